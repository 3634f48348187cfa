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
class TargetBuildAndQueries : public DeviceEntryPoints<G> {
public:
    HierarchyRecord<G> build(const float* primary, const float* normals, uint64_t n, Device device,
                             Stream stream) const override {
        return build_hierarchy<T, G>(primary, normals, n, device, stream);
    }

    void build_bvh8(HierarchyRecord<G>& record, Device device, Stream stream) const override {
        kelvor::build_bvh8<T, G>(record, device, stream);
    }

    std::unique_ptr<DeviceQueries<G>> make_queries(const HierarchyView<G>& hierarchy, Device device,
                                                   Event build_done) const override {
        return std::make_unique<TargetQueries<T, G>>(hierarchy, device, build_done);
    }
};

template <class T, class G>
class TargetEntryPoints;

template <class T>
class TargetEntryPoints<T, Triangle> final : public TargetBuildAndQueries<T, Triangle> {
public:
    HierarchyRecord<Triangle> build_from_mesh(const float* vertices, uint64_t vertex_count, const MeshIndices& indices,
                                              uint64_t n, Device device, Stream stream) const override {
        return build_hierarchy_from_mesh<T>(vertices, vertex_count, indices, n, device, stream);
    }
};

template <class T>
class TargetEntryPoints<T, PointNormal> final : public TargetBuildAndQueries<T, PointNormal> {
public:
    void refit_normals(HierarchyRecord<PointNormal>& record, const float* normals, Device device,
                       Stream stream) const override {
        refit_point_normals<T>(record, normals, device, stream);
    }

    DeviceBuffer<float> transpose(const HierarchyView<PointNormal>& cloud, const float* queries, const float* weights,
                                  uint64_t q, const ResolvedOptions& options, Device device,
                                  Stream stream) const override {
        return point_cloud_transpose<T>(cloud, queries, weights, q, options, device, stream);
    }

    std::optional<DeviceBuffer<float>> hierarchical_vjp(const HierarchyView<PointNormal>& cloud, const float* queries,
                                                        const float* weights, uint64_t q,
                                                        const ResolvedOptions& options, Device device,
                                                        Stream stream) const override {
        return point_cloud_hierarchical_vjp<T>(cloud, queries, weights, q, options, device, stream);
    }
};

template <class T, class G>
const DeviceEntryPoints<G>& target_entry_points() {
    static const TargetEntryPoints<T, G> entry_points;
    return entry_points;
}

}  // namespace kelvor
