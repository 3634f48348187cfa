#pragma once
// What the engine asks of an execution target: build a hierarchy, and make
// the queries of a built one. TargetEntryPoints<T, G> is defined for every
// target in one place (entry_points_impl.hpp) and instantiated by the
// target's list (targets/host.cpp, targets/cuda.cu).
// Everything runs with the engine's device current.

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>

#include "../mesh_indices.hpp"
#include "../platform/targets.hpp"
#include "hierarchy.hpp"
#include "queries.hpp"

namespace kelvor {

template <class T, class G>
struct TargetEntryPoints {
    // The hierarchy of n primitives: `primary` holds n rows of 9 floats
    // (triangles) or 3 floats (points), `normals` n rows of 3 scaled normals
    // (points only; null for n = 0). Queued on `stream`.
    static HierarchyRecord<G> build(const float* primary, const float* normals, uint64_t n, Device device,
                                    Stream stream);
    // The hierarchy of an indexed mesh of n triangles over vertex_count
    // vertices; throws check_mesh_indices's errors for an index out of range.
    static HierarchyRecord<G> build_from_mesh(const float* vertices, uint64_t vertex_count, const MeshIndices& indices,
                                              uint64_t n, Device device,
                                              Stream stream) requires std::is_same_v<G, Triangle>;
    // Gives a built point cloud new scaled normals (n rows of 3, the
    // caller's order of its build) and the moments a build with them makes,
    // keeping its topology; throws std::invalid_argument for a non-finite
    // normal before changing anything. Queued on `stream`.
    static void refit_normals(HierarchyRecord<G>& record, const float* normals, Device device,
                              Stream stream) requires std::is_same_v<G, PointNormal>;
    // The transpose of a built point cloud's normals-to-winding-number map
    // at q queries (rows of 3 floats) with one weight each: 3 floats per
    // point in the cloud's input order (transpose_impl.hpp). Queued on `stream`.
    static DeviceBuffer<float> transpose(const HierarchyView<G>& cloud, const float* queries, const float* weights,
                                         uint64_t q, const ResolvedOptions& options, Device device,
                                         Stream stream) requires std::is_same_v<G, PointNormal>;
    // The whole vector-Jacobian product of a point cloud (rows of 6 floats:
    // d/dpoints, d/dnormals) with the hierarchy over the weighted queries;
    // none for a non-finite query or weight (transpose_impl.hpp).
    static std::optional<DeviceBuffer<float>> hierarchical_vjp(const HierarchyView<G>& cloud, const float* queries,
                                                               const float* weights, uint64_t q,
                                                               const ResolvedOptions& options, Device device,
                                                               Stream stream) requires std::is_same_v<G, PointNormal>;
    // The queries over a built hierarchy; `build_done` is recorded once the
    // build's work is complete.
    static std::unique_ptr<DeviceQueries<G>> make_queries(const HierarchyView<G>& hierarchy, Device device,
                                                          Event build_done);
};

// Every index must name a vertex and fit an unsigned 32-bit index; otherwise
// throws std::runtime_error naming the offending index as given: "The triangle
// indices are not allowed to exceed the number of vertices. Vertex count is
// {M}, max index is {max}." for one not below M, or a message of its own for a
// negative one (kelvor_cuda.cpp).
void check_mesh_indices(uint64_t vertex_count, IndexRange range);

}  // namespace kelvor
