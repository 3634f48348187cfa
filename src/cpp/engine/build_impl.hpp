#pragma once
// The build of a hierarchy on an execution target T; each target's entry
// points instantiate it. Everything runs in order on the given stream, with
// the engine's device current. Temporaries are
// stream-ordered buffers released as soon as the last step reading them has
// been queued (and on every exit path), so a later temporary can reuse the
// memory and peak use stays near the size of the hierarchy.

#include <stdexcept>
#include <string>
#include <type_traits>

#include "../kernels/binary2bvh8.hpp"
#include "../kernels/build_binary_tree.hpp"
#include "../kernels/bvh8_m2m.hpp"
#include "../kernels/drivers.hpp"
#include "../kernels/mesh.hpp"
#include "../primitives.hpp"
#include "entry_points.hpp"
#include "hierarchy.hpp"

namespace kelvor {

namespace build_detail {

inline constexpr const char* kNonFiniteCoordinates = "Input coordinates must be finite (found NaN or infinity).";

// A count written by a device pass, checked against the range the structure
// allows before anything is sized by it: a value outside means the pass did
// not run as it should.
inline uint32_t read_device_count(Device device, const uint32_t* value, Stream stream, uint32_t least, uint32_t most,
                                  const char* what) {
    uint32_t host = 0;
    copy_to_host(device, &host, value, sizeof host, stream);
    if (host < least || host > most) {
        throw std::runtime_error(std::string("The hierarchy build produced an invalid ") + what + ": " +
                                 std::to_string(host) + ", expected " + std::to_string(least) + " to " +
                                 std::to_string(most) + ".");
    }
    return host;
}

// Whether target T's drivers sort the Morton codes themselves.
template <class T>
concept HasOwnMortonSort = requires(uint64_t* codes, uint32_t* indices, uint32_t n, Stream stream) {
    QueryDrivers<T>::sort_by_morton_code(codes, indices, n, stream);
};

// The team a target gives a build of n primitives, where it limits it.
struct NoBuildTeam {
    explicit NoBuildTeam(uint64_t) {}
};
template <class T>
struct BuildTeamOf {
    using type = NoBuildTeam;
};
template <class T>
    requires requires { typename QueryDrivers<T>::BuildTeam; }
struct BuildTeamOf<T> {
    using type = typename QueryDrivers<T>::BuildTeam;
};

// Whether target T's walks read a tree of their own (its drivers' State)
// rather than the 8-wide hierarchy.
template <class T>
concept WalksOwnTree = QueryDrivers<T>::kWalksOwnTree;

}  // namespace build_detail

// The 8-wide part of a record whose primitives are sorted and gathered (see
// bvh8_pending): clusters of 32 sorted primitives, their binary radix tree,
// its boxes and leaf moments, the collapse to 8-wide nodes and their moments.
// It depends on the sorted geometry, the scene frame and the moment scale
// alone, so it is the same whenever it is built. Queued on `stream`.
template <class T, class G>
void build_bvh8(HierarchyRecord<G>& record, Device device, Stream stream) {
    const uint32_t n = static_cast<uint32_t>(record.count);
    const uint32_t c = static_cast<uint32_t>(record.cluster_count());
    if (n == 0) {
        record.bvh8_pending = false;
        return;
    }
    const typename build_detail::BuildTeamOf<T>::type team(n);
    record.allocate_bvh8(device, stream);

    DeviceBuffer<uint64_t> cluster_codes(device, c, stream);
    compute_cluster_keys<T, G>(SoAView<G>{record.d_geometry.get(), n}, record.scene, c, cluster_codes.get(), stream);

    DeviceBuffer<BinaryNode> binary_nodes(device, c - 1, stream);
    DeviceBuffer<uint32_t> binary_parents(device, 2 * c - 1, stream);
    build_binary_topology<T>(cluster_codes.get(), binary_nodes.get(), binary_parents.get(), c, device, stream);
    cluster_codes.reset();

    // Leaf and node moments are stored in the scene's moment frame.
    const float scale = record.moment_scale;
    DeviceBuffer<float> node_weights(device, c - 1, stream);
    fill_float(device, node_weights.get(), c - 1, 0.0f, stream);
    populate_binary_tree_aabb_and_leaf_coefficients<T, G>(record.d_geometry.get(), record.d_leaf_coefficients.get(), c,
                                                          binary_nodes.get(), record.d_binary_aabbs.get(),
                                                          binary_parents.get(), node_weights.get(), n, scale, stream);
    binary_parents.reset();
    node_weights.reset();

    DeviceBuffer<uint32_t> queue_a(device, c - 1, stream);
    DeviceBuffer<uint32_t> queue_b(device, c - 1, stream);
    DeviceBuffer<uint32_t> node_parents(device, c - 1, stream);
    DeviceBuffer<uint32_t> level_counter(device, 1, stream);
    DeviceBuffer<uint32_t> leaf_parents(device, c, stream);
    const ConvertBinary2BVH8Params collapse{queue_a.get(),
                                            queue_b.get(),
                                            node_parents.get(),
                                            level_counter.get(),
                                            c,
                                            record.d_binary_aabbs.get(),
                                            binary_nodes.get(),
                                            leaf_parents.get(),
                                            record.d_bvh8_nodes.get(),
                                            record.d_leaf_pointers.get(),
                                            record.d_node_count.get()};
    convert_binary_tree_to_bvh8<T>(collapse, device, stream);
    // After the collapse the level counter holds the number of levels. With
    // two clusters or more there is a root, and neither the levels nor the
    // nodes can outnumber the c - 1 internal binary nodes they are made from.
    const uint32_t least = c > 1 ? 1 : 0;
    record.max_depth =
        build_detail::read_device_count(device, level_counter.get(), stream, least, c - 1, "level count");
    queue_a.reset();
    queue_b.reset();
    level_counter.reset();
    binary_nodes.reset();
    record.node_count =
        build_detail::read_device_count(device, record.d_node_count.get(), stream, least, c - 1, "node count");
    const uint32_t node_count = record.node_count;

    DeviceBuffer<float> max_dists(device, node_count, stream);
    fill_float(device, max_dists.get(), node_count, 0.0f, stream);
    compute_max_distances<T, G>(record.d_bvh8_nodes.get(), record.d_geometry.get(), leaf_parents.get(),
                                node_parents.get(), max_dists.get(), n, node_count, stream);
    max_dists.reset();

    DeviceBuffer<uint32_t> counters(device, c - 1, stream);
    fill_bytes_async(device, counters.get(), 0, counters.size() * sizeof(uint32_t), stream);
    DeviceBuffer<TailorCoefficients> scratch(device, c - 1, stream);
    compute_internal_tailor_coefficients_m2m<T>(record.d_bvh8_nodes.get(), node_parents.get(),
                                                record.d_binary_aabbs.get() + (c - 1), record.d_leaf_coefficients.get(),
                                                leaf_parents.get(), record.d_leaf_pointers.get(), scratch.get(), c,
                                                counters.get(), scale, stream);
    record.bvh8_pending = false;  // only once every step is queued: a failed one leaves it to the next reader
}

// The hierarchy of n primitives from their caller-order input: `primary`
// holds n rows of 9 floats (triangles) or 3 floats (points); `normals` n rows
// of 3 scaled normals for points (null for triangles and for n = 0). The
// 8-wide part is built here where T's walks read it or where a scene of one
// cluster is walked as a single leaf; elsewhere it is left pending.
template <class T, class G>
HierarchyRecord<G> build_hierarchy(const float* primary, const float* normals, uint64_t primitive_count, Device device,
                                   Stream stream) {
    using Input = typename PrimitiveTraits<G>::InputRow;
    static_assert(sizeof(Input) % sizeof(float) == 0);
    HierarchyRecord<G> record = HierarchyRecord<G>::allocate_primitives(primitive_count, device, stream);
    const uint32_t n = static_cast<uint32_t>(record.count);
    if (n == 0) return record;  // an empty engine: no buffers, nothing to build
    {
        const typename build_detail::BuildTeamOf<T>::type team(n);

        // Non-finite coordinates would poison the scene frame and every box
        // above them, and the collapse relies on finite box sizes; non-finite
        // normals would poison the moments of every group holding them.
        const Input* input = reinterpret_cast<const Input*>(primary);
        const CheckedBounds bounds = checked_bounds<T>(input, n, stream);
        const bool finite_normals = normals == nullptr || all_finite<T>(normals, 3ull * n, stream);
        if (!finite_normals || !bounds.finite) throw std::invalid_argument(build_detail::kNonFiniteCoordinates);

        // Morton order of the primitives in this build's own frame.
        DeviceBuffer<uint64_t> morton_codes(device, n, stream);
        record.scene = SceneParams::from_bounds(bounds.bounds);
        compute_morton_codes<T>(input, n, record.scene, morton_codes.get(), stream);
        if constexpr (build_detail::HasOwnMortonSort<T>) {
            QueryDrivers<T>::sort_by_morton_code(morton_codes.get(), record.d_sorted_indices.get(), n, stream);
        } else {
            sort_by_morton_code<T>(morton_codes.get(), record.d_sorted_indices.get(), n, stream);
        }
        morton_codes.reset();

        if constexpr (PrimitiveTraits<G>::kOrientedPoints) {
            gather_point_normals_soa<T>(primary, normals, record.d_sorted_indices.get(), record.d_geometry.get(), n,
                                        stream);
        } else {
            gather_triangles_soa<T>(primary, record.d_sorted_indices.get(), record.d_geometry.get(), n, stream);
        }
        record.moment_scale =
            moment_scale_for(record.scene, total_normal_length<T, G>(record.d_geometry.get(), n, stream));
    }
    if (build_detail::WalksOwnTree<T> && record.cluster_count() > 1) {
        record.bvh8_pending = true;
    } else {
        build_bvh8<T, G>(record, device, stream);
    }
    return record;
}

// Indexed mesh input: checks every one of the 3N indices with
// check_mesh_indices, expands the mesh into a temporary triangle soup on
// `stream` and builds from it.
template <class T>
HierarchyRecord<Triangle> build_hierarchy_from_mesh(const float* vertices, uint64_t vertex_count,
                                                    const MeshIndices& indices, uint64_t triangle_count, Device device,
                                                    Stream stream) {
    check_mesh_indices(vertex_count, vertex_index_range<T>(indices, triangle_count, stream));
    DeviceBuffer<float> soup(device, 9 * triangle_count, stream);
    gather_triangles<T>(vertices, indices, static_cast<uint32_t>(triangle_count), soup.get(), stream);
    HierarchyRecord<Triangle> record =
        build_hierarchy<T, Triangle>(soup.get(), nullptr, triangle_count, device, stream);
    // Kept for derivatives, which are reported per vertex.
    record.indexed_mesh = true;
    record.d_mesh_indices = DeviceBuffer<uint32_t>(device, 3 * triangle_count, stream);
    pack_indices<T>(indices, static_cast<uint32_t>(triangle_count), record.d_mesh_indices.get(), stream);
    record.mesh_vertex_count = vertex_count;
    return record;
}

}  // namespace kelvor
