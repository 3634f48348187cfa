#pragma once
// Definitions of build_hierarchy and expand_indexed_mesh for an execution
// target T; build_pipeline_host.cpp and build_pipeline_cuda.cu instantiate
// them. Everything runs in order on the backend's stream. Temporaries are
// stream-ordered buffers released as soon as the last step reading them has
// been queued (and on every exit path), so a later temporary can reuse the
// memory and peak use stays near the size of the hierarchy.

#include <stdexcept>
#include <type_traits>

#include "build_pipeline.hpp"
#include "host_leaf_groups.hpp"
#include "host_moment_tables.hpp"
#include "kernels/binary2bvh8.hpp"
#include "kernels/build_binary_tree.hpp"
#include "kernels/bvh8_m2m.hpp"
#include "kernels/mesh.hpp"

namespace kelvor {

namespace build_detail {

inline constexpr const char* kNonFiniteCoordinates = "Input coordinates must be finite (found NaN or infinity).";

template <class G>
uint32_t read_device_count(const KelvorBackend<G>& backend, const uint32_t* value) {
    uint32_t host = 0;
    copy_to_host(backend.device, &host, value, sizeof host, backend.stream);
    return host;
}

}  // namespace build_detail

template <class T, class G>
void build_hierarchy(KelvorBackend<G>& backend, const float* primary, const float* normals) {
    constexpr bool is_triangle = std::is_same_v<G, Triangle>;
    // Triangles are ordered by their centroids, points by their positions.
    using Input = std::conditional_t<is_triangle, Triangle, Vec3>;
    const Device device = backend.device;
    const Stream stream = backend.stream;
    const uint32_t n = static_cast<uint32_t>(backend.count);
    const uint32_t c = static_cast<uint32_t>(backend.cluster_count());

    event_record(device, backend.build_start_event, stream);
    backend.node_count_host = 0;
    backend.max_depth = 0;
    if (n == 0) {  // an empty engine: no buffers, nothing to build
        event_record(device, backend.build_done_event, stream);
        return;
    }

    // Non-finite coordinates would poison the scene frame and every box
    // above them, and the collapse relies on finite box sizes.
    const uint64_t coordinate_count = uint64_t(is_triangle ? 9 : 3) * n;
    if (!all_finite<T>(primary, coordinate_count, stream)) throw std::invalid_argument(build_detail::kNonFiniteCoordinates);

    // Morton order of the primitives in this build's own frame.
    const Input* input = reinterpret_cast<const Input*>(primary);
    DeviceBuffer<uint64_t> morton_codes(device, n, stream);
    backend.scene = compute_scene_params<T>(input, n, stream);
    compute_morton_codes<T>(input, n, backend.scene, morton_codes.get(), stream);
    sort_by_morton_code<T>(morton_codes.get(), backend.d_sorted_indices, n, stream);

    if constexpr (is_triangle) {
        gather_triangles_soa<T>(primary, backend.d_sorted_indices, backend.d_geometry, n, stream);
    } else {
        gather_point_normals_soa<T>(primary, normals, backend.d_sorted_indices, backend.d_geometry, n, stream);
    }

    DeviceBuffer<uint64_t> cluster_codes(device, c, stream);
    copy_cluster_keys<T>(morton_codes.get(), c, cluster_codes.get(), stream);
    morton_codes.reset();

    DeviceBuffer<BinaryNode> binary_nodes(device, c - 1, stream);
    DeviceBuffer<uint32_t> binary_parents(device, 2 * c - 1, stream);
    build_binary_topology<T>(cluster_codes.get(), binary_nodes.get(), binary_parents.get(), c, device, stream);
    cluster_codes.reset();

    // Leaf and node moments are stored in the scene's moment frame.
    backend.moment_scale = moment_scale_for(backend.scene, total_normal_length<T, G>(backend.d_geometry, n, stream));
    const float scale = backend.moment_scale;
    DeviceBuffer<float> node_weights(device, c - 1, stream);
    fill_float(device, node_weights.get(), c - 1, 0.0f, stream);
    populate_binary_tree_aabb_and_leaf_coefficients<T, G>(backend.d_geometry, backend.d_leaf_coefficients, c,
                                                          binary_nodes.get(), backend.d_binary_aabbs,
                                                          binary_parents.get(), node_weights.get(), n, scale, stream);
    binary_parents.reset();
    node_weights.reset();

    DeviceBuffer<uint32_t> queue_a(device, c - 1, stream);
    DeviceBuffer<uint32_t> queue_b(device, c - 1, stream);
    DeviceBuffer<uint32_t> node_parents(device, c - 1, stream);
    DeviceBuffer<uint32_t> level_counter(device, 1, stream);
    DeviceBuffer<uint32_t> leaf_parents(device, c, stream);
    const ConvertBinary2BVH8Params collapse{queue_a.get(),          queue_b.get(),        node_parents.get(),
                                            level_counter.get(),    c,                    backend.d_binary_aabbs,
                                            binary_nodes.get(),     leaf_parents.get(),   backend.d_bvh8_nodes,
                                            backend.d_leaf_pointers, backend.d_node_count};
    convert_binary_tree_to_bvh8<T>(collapse, device, stream);
    // After the collapse the level counter holds the number of levels.
    backend.max_depth = build_detail::read_device_count(backend, level_counter.get());
    queue_a.reset();
    queue_b.reset();
    level_counter.reset();
    binary_nodes.reset();
    backend.node_count_host = build_detail::read_device_count(backend, backend.d_node_count);
    const uint32_t node_count = backend.node_count_host;

    DeviceBuffer<float> max_dists(device, node_count, stream);
    fill_float(device, max_dists.get(), node_count, 0.0f, stream);
    compute_max_distances<T, G>(backend.d_bvh8_nodes, backend.d_geometry, leaf_parents.get(), node_parents.get(),
                                max_dists.get(), n, node_count, stream);
    max_dists.reset();

    DeviceBuffer<uint32_t> counters(device, c - 1, stream);
    fill_bytes_async(device, counters.get(), 0, counters.size() * sizeof(uint32_t), stream);
    DeviceBuffer<TailorCoefficients> scratch(device, c - 1, stream);
    compute_internal_tailor_coefficients_m2m<T>(backend.d_bvh8_nodes, node_parents.get(), backend.d_binary_aabbs + (c - 1),
                                                backend.d_leaf_coefficients, leaf_parents.get(), backend.d_leaf_pointers,
                                                scratch.get(), c, counters.get(), scale, stream);
    scratch.reset();
    counters.reset();
    node_parents.reset();
    leaf_parents.reset();

    if constexpr (!T::is_device) {
        backend.host_moment_tables = std::make_shared<const HostMomentTables>(
            HostMomentTables::decode(backend.d_bvh8_nodes, node_count, backend.d_leaf_coefficients, c));
        backend.host_leaf_groups =
            std::make_shared<const HostLeafGroups>(HostLeafGroups::build<G>(backend.d_geometry, n, scale));
    }

    event_record(device, backend.build_done_event, stream);
}

template <class T>
void expand_indexed_mesh(KelvorBackend<Triangle>& backend, const float* vertices, uint64_t vertex_count,
                         const uint32_t* indices, uint64_t triangle_count) {
    const uint64_t index_count = 3 * triangle_count;
    check_mesh_indices(vertex_count, max_vertex_index<T>(indices, index_count, backend.stream));
    DeviceBuffer<float> soup(backend.device, 9 * triangle_count, backend.stream);
    gather_triangles<T>(vertices, indices, static_cast<uint32_t>(triangle_count), soup.get(), backend.stream);
    build_hierarchy<T, Triangle>(backend, soup.get(), nullptr);
}

}  // namespace kelvor
