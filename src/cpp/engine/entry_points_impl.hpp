#pragma once
// TargetEntryPoints for any target T; included by each target's
// instantiation list (targets/), which also includes the target's drivers.

#include "build_impl.hpp"
#include "entry_points.hpp"
#include "queries_impl.hpp"
#include "refit_impl.hpp"
#include "transpose_impl.hpp"

namespace kelvor {

template <class T, class G>
HierarchyRecord<G> TargetEntryPoints<T, G>::build(const float* primary, const float* normals, uint64_t n, Device device,
                                                  Stream stream) {
    return build_hierarchy<T, G>(primary, normals, n, device, stream);
}

template <class T, class G>
HierarchyRecord<G> TargetEntryPoints<T, G>::build_from_mesh(const float* vertices, uint64_t vertex_count,
                                                            const MeshIndices& indices, uint64_t n, Device device,
                                                            Stream stream) requires std::is_same_v<G, Triangle> {
    return build_hierarchy_from_mesh<T>(vertices, vertex_count, indices, n, device, stream);
}

template <class T, class G>
void TargetEntryPoints<T, G>::refit_normals(HierarchyRecord<G>& record, const float* normals, Device device,
                                            Stream stream) requires std::is_same_v<G, PointNormal> {
    refit_point_normals<T>(record, normals, device, stream);
}

template <class T, class G>
DeviceBuffer<float> TargetEntryPoints<T, G>::transpose(const HierarchyView<G>& cloud, const float* queries,
                                                       const float* weights, uint64_t q,
                                                       const ResolvedOptions& options, Device device,
                                                       Stream stream) requires std::is_same_v<G, PointNormal> {
    return point_cloud_transpose<T>(cloud, queries, weights, q, options, device, stream);
}

template <class T, class G>
std::optional<DeviceBuffer<float>> TargetEntryPoints<T, G>::hierarchical_vjp(
    const HierarchyView<G>& cloud, const float* queries, const float* weights, uint64_t q,
    const ResolvedOptions& options, Device device, Stream stream) requires std::is_same_v<G, PointNormal> {
    return point_cloud_hierarchical_vjp<T>(cloud, queries, weights, q, options, device, stream);
}

template <class T, class G>
std::unique_ptr<DeviceQueries<G>> TargetEntryPoints<T, G>::make_queries(const HierarchyView<G>& hierarchy, Device device,
                                                                        Event build_done) {
    return std::make_unique<TargetQueries<T, G>>(hierarchy, device, build_done);
}

}  // namespace kelvor
