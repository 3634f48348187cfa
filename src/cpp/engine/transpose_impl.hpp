#pragma once
// The transpose of a point cloud's normals-to-winding-number map on an
// execution target T, in O((N + Q) log) time: the weights at the Q queries
// become charges (a point hierarchy over the queries with scaled normals
// (g, 0, 0), kernels/queries/charge_field.hpp) whose field is walked at the cloud's N
// points. Included by the targets' entry points.

#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include <thrust/functional.h>
#include <thrust/transform_reduce.h>

#include "../kernels/queries/charge_field.hpp"
#include "build_impl.hpp"
#include "queries_impl.hpp"

namespace kelvor {

namespace transpose_detail {

inline constexpr const char* kNonFiniteInput =
    "The transpose needs finite queries and weights (found NaN or infinity).";

// The hierarchy over the queries indexes its flat arrays with 32 bits.
inline constexpr const char* kTooManyQueries = "Too many queries for the transpose: at most 715827882 are supported.";

// normals[g] = (weights[g] / unit, 0, 0): the charges as the scaled normals
// of points, in a unit of charge of the caller's choosing.
struct ChargesAsNormalsBody {
    const float* weights;
    float* normals;
    double unit;

    KELVOR_HD void operator()(uint32_t g) const {
        normals[3ull * g] = float(double(weights[g]) / unit);
        normals[3ull * g + 1] = 0.0f;
        normals[3ull * g + 2] = 0.0f;
    }
};

struct AbsoluteValue {
    KELVOR_HD double operator()(float v) const { return fabs(double(v)); }
};

// The unit of charge that makes the summed charges' magnitude the square of
// the queries' extent, as if they were the area of a surface of that size.
// The moment frame (moment_frame.hpp) bounds every moment by that total, so
// with charges far heavier than an area its scale would shrink until the
// small groups' higher moments sank into half precision's subnormals (300k
// points sampled from spot, queries at the points, unit-variance weights:
// 3.7e-2 against 1.2e-2 largest error). The transpose
// is linear in the weights, so its result is simply multiplied back. The
// unit is a double: a few thousand weights near float's largest sum past it,
// and in the charges' own sizes the field's Jacobian overflows where the
// rows it makes do not; the rows are formed from it in double.
template <class T>
double charge_unit(const float* queries, const float* weights, uint32_t q, Stream stream) {
    const SceneParams scene = compute_scene_params<T>(reinterpret_cast<const Vec3*>(queries), q, stream);
    const double total =
        thrust::transform_reduce(T::policy(stream), weights, weights + q, AbsoluteValue{}, 0.0, thrust::plus<double>());
    const double unit = total * double(scene.scale) * double(scene.scale);
    return unit > 0.0 && std::isfinite(unit) ? unit : 1.0;
}

struct ScaleBody {
    float* values;
    double factor;
    KELVOR_HD void operator()(uint32_t i) const { values[i] = float(double(values[i]) * factor); }
};

// The positions of the sorted points as rows in the caller's order.
struct CallerOrderPositionsBody {
    SoAView<PointNormal> geometry;
    const uint32_t* sorted_indices;
    float* positions;

    KELVOR_HD void operator()(uint32_t i) const {
        const uint64_t row = 3ull * sorted_indices[i];
        for (uint32_t c = 0; c < 3; ++c) positions[row + c] = geometry.data[c * geometry.stride + i];
    }
};

// An event that lives as long as the scope.
struct ScopedEvent {
    Device device;
    Event event;
    explicit ScopedEvent(Device d) : device(d), event(event_create(d)) {}
    ~ScopedEvent() { event_destroy(device, event); }
    ScopedEvent(const ScopedEvent&) = delete;
    ScopedEvent& operator=(const ScopedEvent&) = delete;
};

}  // namespace transpose_detail

// Evaluator E (ChargeField or ChargeFieldAndJacobian) of the charges
// weights[g] at the q queries (rows of 3 floats), at the points of `cloud`,
// with the far field of groups of queries accepted at `options.beta` as in compute:
// E::kComponents floats per point in the cloud's input order, in units of
// `unit` (charge_unit), queued on `stream`. Throws std::invalid_argument for a
// non-finite query or weight, std::length_error for too many queries.
template <class T, class E>
DeviceBuffer<float> walk_charges(const HierarchyView<PointNormal>& cloud, const float* queries, const float* weights,
                                 uint64_t q, const ResolvedOptions& options, double& unit, Device device,
                                 Stream stream) {
    using namespace transpose_detail;
    const uint32_t n = cloud.primitive_count;
    DeviceBuffer<float> output(device, uint64_t(E::kComponents) * n, stream);
    unit = 1.0;
    if (n == 0) return output;
    if (q > UINT32_MAX / PointNormal::num_components) throw std::length_error(kTooManyQueries);
    if (!all_finite<T>(queries, 3 * q, stream) || !all_finite<T>(weights, q, stream))
        throw std::invalid_argument(kNonFiniteInput);
    if (q == 0) {
        fill_float(device, output.get(), uint64_t(E::kComponents) * n, 0.0f, stream);
        return output;
    }

    unit = charge_unit<T>(queries, weights, uint32_t(q), stream);
    HierarchyRecord<PointNormal> over_queries;
    {
        DeviceBuffer<float> charges(device, 3 * q, stream);
        T::for_each(uint32_t(q), stream, ChargesAsNormalsBody{weights, charges.get(), unit}, 256);
        over_queries = build_hierarchy<T, PointNormal>(queries, charges.get(), q, device, stream);
    }
    DeviceBuffer<float> positions(device, 3ull * n, stream);
    T::for_each(n, stream, CallerOrderPositionsBody{cloud.geometry, cloud.sorted_indices, positions.get()}, 256);

    const ScopedEvent built(device);
    event_record(device, built.event, stream);
    const TargetQueries<T, PointNormal> at_points(over_queries.view(), device, built.event);
    at_points.template charge_walk<E>(positions.get(), n, options, output.get(), stream);
    // The buffers of over_queries and positions are released on `stream`, after the walk.
    return output;
}

// For every point i of `cloud`, sum_g weights[g] K(|p_i - q_g|) (p_i - q_g) / 4pi
// over the q queries: 3 floats per point in the cloud's input order.
template <class T>
DeviceBuffer<float> point_cloud_transpose(const HierarchyView<PointNormal>& cloud, const float* queries,
                                          const float* weights, uint64_t q, const ResolvedOptions& options,
                                          Device device, Stream stream) {
    double unit = 1.0;
    DeviceBuffer<float> output =
        walk_charges<T, ChargeField>(cloud, queries, weights, q, options, unit, device, stream);
    if (unit != 1.0)
        T::for_each(3 * cloud.primitive_count, stream, transpose_detail::ScaleBody{output.get(), unit}, 256);
    return output;
}

namespace transpose_detail {

// Row i of the vector-Jacobian product (d/dp_i, d/dn_i) = (J n_i, t_i) times
// the unit of charge, from the field and Jacobian of point i.
struct PointRowsBody {
    SoAView<PointNormal> geometry;
    const uint32_t* sorted_indices;
    const FieldAndJacobian* fields;  // caller order
    double unit;
    float* rows;  // 6 per point, caller order

    KELVOR_HD void operator()(uint32_t i) const {
        const uint32_t row = sorted_indices[i];
        const FieldAndJacobian& f = fields[row];
        const uint32_t n = uint32_t(geometry.stride);
        const Vec3 normal = PointNormal::load(geometry, i, n).normal;
        const float* j = f.jacobian;  // xx xy xz yy yz zz
        const Vec3 position{j[0] * normal.x + j[1] * normal.y + j[2] * normal.z,
                            j[1] * normal.x + j[3] * normal.y + j[4] * normal.z,
                            j[2] * normal.x + j[4] * normal.y + j[5] * normal.z};
        const auto in_caller_units = [this](float v) { return float(double(v) * unit); };
        float* out = rows + 6ull * row;
        out[0] = in_caller_units(position.x);
        out[1] = in_caller_units(position.y);
        out[2] = in_caller_units(position.z);
        out[3] = in_caller_units(f.field.x);
        out[4] = in_caller_units(f.field.y);
        out[5] = in_caller_units(f.field.z);
    }
};

}  // namespace transpose_detail

// The whole vector-Jacobian product of the cloud at q weighted queries, with
// the hierarchy over the queries: rows of 6 floats (d/dpoints, d/dnormals) in
// the cloud's input order, as the exact product gives them; none for a
// non-finite query or weight, whose rows only the exact sum makes (non-finite).
template <class T>
std::optional<DeviceBuffer<float>> point_cloud_hierarchical_vjp(const HierarchyView<PointNormal>& cloud,
                                                                const float* queries, const float* weights, uint64_t q,
                                                                const ResolvedOptions& options, Device device,
                                                                Stream stream) {
    if (!all_finite<T>(queries, 3 * q, stream) || !all_finite<T>(weights, q, stream)) return std::nullopt;
    double unit = 1.0;
    const DeviceBuffer<float> fields =
        walk_charges<T, ChargeFieldAndJacobian>(cloud, queries, weights, q, options, unit, device, stream);
    const uint32_t n = cloud.primitive_count;
    DeviceBuffer<float> rows(device, 6ull * n, stream);
    if (n > 0) {
        const transpose_detail::PointRowsBody body{cloud.geometry, cloud.sorted_indices,
                                                   reinterpret_cast<const FieldAndJacobian*>(fields.get()), unit,
                                                   rows.get()};
        T::for_each(n, stream, body, 256);
    }
    return rows;
}

}  // namespace kelvor
