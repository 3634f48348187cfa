#pragma once
// The hierarchical vector-Jacobian product of a point cloud for any target T
// (kernels/point_vjp.hpp gives the identity it rests on): three point
// hierarchies over the queries, with the weights along x, y and z as scaled
// normals, evaluated with compute and compute_gradient at the cloud's points.
// Cost: three builds over Q queries and six walks at N points, instead of
// the N x Q pairs of the exact sum. Included by entry_points_impl.hpp.

#include <array>
#include <cstdint>
#include <optional>

#include "build_impl.hpp"
#include "kernels/point_vjp.hpp"
#include "queries_impl.hpp"

namespace kelvor {

// Rows of 6 floats (dL/dp, dL/dn) per point in the caller's order, or none
// when the queries cannot form a hierarchy (a non-finite query, or too many
// for 32-bit indices); the caller then takes the exact sum, whose rows a
// non-finite query makes non-finite.
template <class T>
std::optional<DeviceBuffer<float>> hierarchical_point_vjp(const HierarchyView<PointNormal>& cloud, const float* queries,
                                                          const float* weights, uint64_t q, float beta, float epsilon,
                                                          Device device, Stream stream) {
    if (q > UINT32_MAX / PointNormal::num_components || !all_finite<T>(queries, 3 * q, stream)) return std::nullopt;
    const uint32_t n = cloud.primitive_count;
    DeviceBuffer<float> positions(device, 3ull * n, stream);
    DeviceBuffer<float> normals(device, 3ull * n, stream);
    T::for_each(n, stream, CallerOrderPointsBody{cloud.geometry, cloud.sorted_indices, positions.get(), normals.get()},
                256);

    Event built = event_create(device);
    std::array<DeviceBuffer<float>, 3> field, gradient;
    try {
        DeviceBuffer<float> axis_normals(device, 3 * q, stream);
        for (uint32_t axis = 0; axis < 3; ++axis) {
            T::for_each(uint32_t(q), stream, AxisWeightsBody{weights, axis_normals.get(), axis}, 256);
            const HierarchyRecord<PointNormal> over_queries =
                build_hierarchy<T, PointNormal>(queries, axis_normals.get(), q, device, stream);
            event_record(device, built, stream);
            const TargetQueries<T, PointNormal> at_points(over_queries.view(), device, built);
            field[axis] = at_points.compute(positions.get(), n, beta, epsilon, stream);
            gradient[axis] = at_points.compute_gradient(positions.get(), n, beta, epsilon, stream);
            // The record's buffers are released on `stream`, after the walks.
        }
    } catch (...) {
        event_destroy(device, built);
        throw;
    }
    event_destroy(device, built);

    DeviceBuffer<float> output(device, 6ull * n, stream);
    T::for_each(n, stream,
                CombinePointVjpBody{normals.get(),
                                    {field[0].get(), field[1].get(), field[2].get()},
                                    {gradient[0].get(), gradient[1].get(), gradient[2].get()},
                                    output.get()},
                256);
    return output;
}

}  // namespace kelvor
