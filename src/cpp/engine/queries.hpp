#pragma once
// The queries of one built engine on its device. Each execution target makes
// its own (entry_points.hpp), holding what its drivers keep per engine (the
// host device's own tree); they run with the engine's device
// current, on `stream`, after the engine has checked that n < 2^32.

#include <cstdint>

#include "../hierarchy_view.hpp"
#include "../kernels/bodies/grid_points.hpp"
#include "../platform/runtime.hpp"
#include "../query_options.hpp"

namespace kelvor {

// The nearest primitive of each query, in caller order (nearest_rules.hpp).
struct ClosestPoints {
    DeviceBuffer<float> distance;  // n; +inf beyond max_distance, NaN for a NaN query
    DeviceBuffer<float> point;     // 3n; NaN where there is none
    DeviceBuffer<int64_t> index;   // n; the primitive's caller index, -1 where there is none
};

template <class G>
class DeviceQueries {
public:
    virtual ~DeviceQueries() = default;

    // Hierarchical evaluation at n query rows of 3 floats, with the options
    // resolved by the engine. Returns n floats in caller order, allocated on
    // `stream`.
    virtual DeviceBuffer<float> compute(const float* queries, uint64_t n, const ResolvedOptions& options,
                                        Stream stream) const = 0;
    // compute at every point of a grid: grid.point_count() floats in the
    // grid's order. The axes are on the engine's device.
    virtual DeviceBuffer<float> compute_grid(const GridAxes& grid, const ResolvedOptions& options,
                                             Stream stream) const = 0;
    // Exact sum over all primitives (options.beta unused); otherwise as compute.
    virtual DeviceBuffer<float> brute_force(const float* queries, uint64_t n, const ResolvedOptions& options,
                                            Stream stream) const = 0;

    // d w / d q at n query rows: 3n floats in caller order, hierarchical
    // (compute_gradient) or exact (brute_force_gradient).
    virtual DeviceBuffer<float> compute_gradient(const float* queries, uint64_t n, const ResolvedOptions& options,
                                                 Stream stream) const = 0;
    virtual DeviceBuffer<float> brute_force_gradient(const float* queries, uint64_t n, const ResolvedOptions& options,
                                                     Stream stream) const = 0;
    // The derivative of sum_g weights[g] w(queries[g]) with respect to the
    // geometry, exact: G::num_components floats per primitive in the caller's
    // order, or 3 per vertex for a hierarchy built from an indexed mesh.
    virtual DeviceBuffer<float> vjp(const float* queries, const float* weights, uint64_t n,
                                    const ResolvedOptions& options, Stream stream) const = 0;

    // Winding numbers good for the side of 0.5 or -0.5 of each of n query
    // rows: compute's at cheap_beta where that lies `margin` or more from
    // both levels, compute's with the options elsewhere. n floats in caller
    // order.
    virtual DeviceBuffer<float> side_winding(const float* queries, uint64_t n, const ResolvedOptions& options,
                                             float cheap_beta, float margin, Stream stream) const = 0;

    // The nearest primitive within max_distance (>= 0, checked by the
    // engine) of each of n query rows.
    virtual ClosestPoints closest_points(const float* queries, uint64_t n, float max_distance, Stream stream) const = 0;
    // The distance to the nearest primitive, negative where the winding
    // number is at least 0.5 (compute with the options, and the exact sum
    // wherever that lies near 0.5): n floats in caller order.
    virtual DeviceBuffer<float> signed_distance(const float* queries, uint64_t n, const ResolvedOptions& options,
                                                Stream stream) const = 0;
    // signed_distance at every point of a grid, in the grid's order.
    virtual DeviceBuffer<float> signed_distance_grid(const GridAxes& grid, const ResolvedOptions& options,
                                                     Stream stream) const = 0;

    // After the hierarchy's normals were refitted in place (same positions,
    // same topology): what the queries derive from them made anew.
    virtual void refit(const HierarchyView<G>& hierarchy) = 0;
};

}  // namespace kelvor
