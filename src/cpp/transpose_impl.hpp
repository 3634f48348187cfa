#pragma once
// The transpose of a point cloud's normals-to-winding-number map on an
// execution target T, in O((N + Q) log) time: the weights at the Q queries
// become charges (a point hierarchy over the queries with scaled normals
// (g, 0, 0), kernels/charge_field.hpp) whose field is walked at the cloud's N
// points. Included by the targets' entry points.

#include <cstdint>
#include <stdexcept>

#include "build_impl.hpp"
#include "kernels/charge_field.hpp"
#include "queries_impl.hpp"

namespace kelvor {

namespace transpose_detail {

inline constexpr const char* kNonFiniteInput =
    "The transpose needs finite queries and weights (found NaN or infinity).";

// The hierarchy over the queries indexes its flat arrays with 32 bits.
inline constexpr const char* kTooManyQueries = "Too many queries for the transpose: at most 715827882 are supported.";

// normals[g] = (weights[g], 0, 0): the charges as the scaled normals of points.
struct ChargesAsNormalsBody {
    const float* weights;
    float* normals;

    KELVOR_HD void operator()(uint32_t g) const {
        normals[3ull * g] = weights[g];
        normals[3ull * g + 1] = 0.0f;
        normals[3ull * g + 2] = 0.0f;
    }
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

// For every point i of `cloud`, sum_g weights[g] K(|p_i - q_g|) (p_i - q_g) / 4pi
// over the q queries (rows of 3 floats), with the far field of groups of
// queries accepted at `beta` as in compute: 3 floats per point in the cloud's
// input order, queued on `stream`. Throws std::invalid_argument for a
// non-finite query or weight, std::length_error for too many queries.
template <class T>
DeviceBuffer<float> point_cloud_transpose(const HierarchyView<PointNormal>& cloud, const float* queries,
                                          const float* weights, uint64_t q, float beta, float epsilon, Device device,
                                          Stream stream) {
    using namespace transpose_detail;
    const uint32_t n = cloud.primitive_count;
    DeviceBuffer<float> output(device, 3ull * n, stream);
    if (n == 0) return output;
    if (q > UINT32_MAX / PointNormal::num_components) throw std::length_error(kTooManyQueries);
    if (!all_finite<T>(queries, 3 * q, stream) || !all_finite<T>(weights, q, stream))
        throw std::invalid_argument(kNonFiniteInput);
    if (q == 0) {
        fill_float(device, output.get(), 3ull * n, 0.0f, stream);
        return output;
    }

    HierarchyRecord<PointNormal> over_queries;
    {
        DeviceBuffer<float> charges(device, 3 * q, stream);
        T::for_each(uint32_t(q), stream, ChargesAsNormalsBody{weights, charges.get()}, 256);
        over_queries = build_hierarchy<T, PointNormal>(queries, charges.get(), q, device, stream);
    }
    DeviceBuffer<float> positions(device, 3ull * n, stream);
    T::for_each(n, stream, CallerOrderPositionsBody{cloud.geometry, cloud.sorted_indices, positions.get()}, 256);

    const ScopedEvent built(device);
    event_record(device, built.event, stream);
    const TargetQueries<T, PointNormal> at_points(over_queries.view(), device, built.event);
    at_points.charge_field(positions.get(), n, beta, epsilon, output.get(), stream);
    // The buffers of over_queries and positions are released on `stream`, after the walk.
    return output;
}

}  // namespace kelvor
