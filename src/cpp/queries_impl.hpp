#pragma once
// Definitions of compute_queries and brute_force_queries, templated on the
// execution target. Included by queries_host.cpp and queries_cuda.cu after the
// target's own header (exec_host.hpp / exec_cuda.cuh), which provides
// T::policy for Thrust.

#include <thrust/sequence.h>
#include <thrust/sort.h>
#include <thrust/transform.h>

#include "kernels/brute_force.hpp"
#include "kernels/common.hpp"
#include "kernels/traversal.hpp"
#include "queries.hpp"

namespace kelvor {

namespace query_defaults {

// Accuracy of the far-field acceptance tests; points tolerate a looser test.
template <class G>
constexpr float beta = std::is_same_v<G, PointNormal> ? 2.0f : 2.3f;
// Smoothing radius of the point kernel (1/250).
constexpr float epsilon = 0.004f;

}  // namespace query_defaults

// Any negative value (the caller's way of saying "default") selects `fallback`;
// NaN and zero are kept as given.
inline float value_or_default(float value, float fallback) { return value < 0.0f ? fallback : value; }

// Query indices ordered along the Morton curve of the backend's own scene
// frame, so that the queries a warp takes together are neighbours. The order
// changes only the speed, never a result.
template <class T>
DeviceBuffer<uint32_t> morton_query_order(const Vec3* queries, uint32_t n, const SceneParams& scene,
                                          Device device, Stream stream) {
    DeviceBuffer<uint32_t> order(device, n, stream);
    DeviceBuffer<uint64_t> codes(device, n, stream);
    thrust::transform(T::policy(stream), queries, queries + n, codes.get(), GeometryToMorton<Vec3>{scene});
    thrust::sequence(T::policy(stream), order.get(), order.get() + n);
    thrust::sort_by_key(T::policy(stream), codes.get(), codes.get() + n, order.get());
    return order;
}

template <class T, class G>
DeviceBuffer<float> compute_queries(const KelvorBackend<G>& backend, const float* queries, uint64_t n, float beta,
                                    float epsilon, Stream stream) {
    const Device device = backend.device;
    DeviceBuffer<float> output(device, n, stream);
    if (n == 0) return output;

    const Vec3* points = reinterpret_cast<const Vec3*>(queries);
    const uint32_t query_count = uint32_t(n);
    const DeviceBuffer<uint32_t> order = morton_query_order<T>(points, query_count, backend.scene, device, stream);

    // The sort above may overlap the end of the build; the traversal may not.
    stream_wait_event(device, stream, backend.build_done_event);

    DeviceBuffer<uint32_t> work_counter(device, 1, stream);
    ComputeWindingNumbersParams<G> params{};
    params.queries = points;
    params.query_order = order.get();
    params.nodes = backend.d_bvh8_nodes;
    params.leaf_pointers = backend.d_leaf_pointers;
    params.leaf_coefficients = backend.d_leaf_coefficients;
    params.geometry = SoAView<G>{backend.d_geometry, backend.count};
    params.query_count = query_count;
    params.primitive_count = uint32_t(backend.count);
    params.output = output.get();
    params.work_counter = work_counter.get();
    params.beta = value_or_default(beta, query_defaults::beta<G>);
    params.epsilon = value_or_default(epsilon, query_defaults::epsilon);
    params.moment_scale = backend.moment_scale;
    params.host_moment_tables = backend.host_moment_tables.get();
    params.host_leaf_groups = backend.host_leaf_groups.get();
    compute_winding_numbers<T, G>(params, device, stream, backend.max_depth);
    return output;
}

template <class T, class G>
DeviceBuffer<float> brute_force_queries(const KelvorBackend<G>& backend, const float* queries, uint64_t n,
                                        float epsilon, Stream stream) {
    DeviceBuffer<float> output(backend.device, n, stream);
    // Only the sorted geometry is read, and the build completes it before the
    // backend is handed out, so no wait on the build is needed.
    compute_brute_force<T, G>(reinterpret_cast<const Vec3*>(queries), backend.d_geometry, uint32_t(n),
                              uint32_t(backend.count), output.get(), value_or_default(epsilon, query_defaults::epsilon),
                              stream);
    return output;
}

}  // namespace kelvor
