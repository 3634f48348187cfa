#pragma once
// Winding-number queries, one instantiation per execution target T
// (queries_host.cpp for HostTarget, queries_cuda.cu for CudaTarget). They run
// with the backend's device current, on `stream`, after the backend has
// checked that n < 2^32.

#include <cstdint>

#include "kelvor_cuda.hpp"
#include "platform/targets.hpp"

namespace kelvor {

// Hierarchical evaluation at n query rows of 3 floats. `beta` and `epsilon`
// arrive as given by the caller (negative selects the defaults). Returns n
// floats in caller order, allocated on `stream`.
template <class T, class G>
DeviceBuffer<float> compute_queries(const KelvorBackend<G>& backend, const float* queries, uint64_t n, float beta,
                                    float epsilon, Stream stream);

// Exact sum over all primitives; otherwise as compute_queries.
template <class T, class G>
DeviceBuffer<float> brute_force_queries(const KelvorBackend<G>& backend, const float* queries, uint64_t n,
                                        float epsilon, Stream stream);

}  // namespace kelvor
