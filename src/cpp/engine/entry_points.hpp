#pragma once
// What the engine asks of an execution target: build a hierarchy, and make
// the queries of a built one. DeviceEntryPoints<G> is the interface, one
// implementation per target (TargetEntryPoints<T, G>, entry_points_impl.hpp),
// instantiated by the target's files (targets/) and listed per device in
// target_list.cpp. Everything runs with the engine's device current.

#include <cstdint>
#include <memory>
#include <optional>

#include "../mesh_indices.hpp"
#include "../platform/targets.hpp"
#include "../query_options.hpp"
#include "hierarchy.hpp"
#include "queries.hpp"

namespace kelvor {

// What every primitive kind asks of a target.
template <class G>
class BuildAndQueries {
public:
    virtual ~BuildAndQueries() = default;
    // The hierarchy of n primitives: `primary` holds n rows of 9 floats
    // (triangles) or 3 floats (points), `normals` n rows of 3 scaled normals
    // (points only; null for n = 0). Queued on `stream`.
    virtual HierarchyRecord<G> build(const float* primary, const float* normals, uint64_t n, Device device,
                                     Stream stream) const = 0;
    // The 8-wide part of a record built with it pending (bvh8_pending);
    // queued on `stream`.
    virtual void build_bvh8(HierarchyRecord<G>& record, Device device, Stream stream) const = 0;
    // The queries over a built hierarchy; `build_done` is recorded once the
    // build's work is complete.
    virtual std::unique_ptr<DeviceQueries<G>> make_queries(const HierarchyView<G>& hierarchy, Device device,
                                                           Event build_done) const = 0;
};

template <class G>
class DeviceEntryPoints;

template <>
class DeviceEntryPoints<Triangle> : public BuildAndQueries<Triangle> {
public:
    // The hierarchy of an indexed mesh of n triangles over vertex_count
    // vertices; throws check_mesh_indices's errors for an index out of range.
    virtual HierarchyRecord<Triangle> build_from_mesh(const float* vertices, uint64_t vertex_count,
                                                      const MeshIndices& indices, uint64_t n, Device device,
                                                      Stream stream) const = 0;
};

template <>
class DeviceEntryPoints<PointNormal> : public BuildAndQueries<PointNormal> {
public:
    // Gives a built point cloud new scaled normals (n rows of 3, the
    // caller's order of its build) and the moments a build with them makes,
    // keeping its topology; throws std::invalid_argument for a non-finite
    // normal before changing anything. Queued on `stream`.
    virtual void refit_normals(HierarchyRecord<PointNormal>& record, const float* normals, Device device,
                               Stream stream) const = 0;
    // The transpose of a built point cloud's normals-to-winding-number map
    // at q queries (rows of 3 floats) with one weight each: 3 floats per
    // point in the cloud's input order (transpose_impl.hpp). Queued on `stream`.
    virtual DeviceBuffer<float> transpose(const HierarchyView<PointNormal>& cloud, const float* queries,
                                          const float* weights, uint64_t q, const ResolvedOptions& options,
                                          Device device, Stream stream) const = 0;
    // The whole vector-Jacobian product of a point cloud (rows of 6 floats:
    // d/dpoints, d/dnormals) with the hierarchy over the weighted queries;
    // none for a non-finite query or weight (transpose_impl.hpp).
    virtual std::optional<DeviceBuffer<float>> hierarchical_vjp(const HierarchyView<PointNormal>& cloud,
                                                                const float* queries, const float* weights, uint64_t q,
                                                                const ResolvedOptions& options, Device device,
                                                                Stream stream) const = 0;
};

// The entry points of target T for primitives G (entry_points_impl.hpp).
template <class T, class G>
const DeviceEntryPoints<G>& target_entry_points();

// The entry points of the target serving `device` (target_list.cpp); throws
// std::runtime_error for a device this build does not serve.
template <class G>
const DeviceEntryPoints<G>& entry_points_for(Device device);

}  // namespace kelvor
