#pragma once
// Derivative queries, one instantiation per execution target T
// (gradient_queries_host.cpp for HostTarget, gradient_queries_cuda.cu for
// CudaTarget). Like the value queries (queries.hpp) they run with the
// backend's device current, on `stream`, after the backend has checked n.

#include <cstdint>

#include "kelvor_cuda.hpp"
#include "platform/targets.hpp"

namespace kelvor {

// d w / d q at n query rows of 3 floats, exact; 3n floats in caller order.
template <class T, class G>
DeviceBuffer<float> exact_gradient_queries(const KelvorBackend<G>& backend, const float* queries, uint64_t n,
                                           float epsilon, Stream stream);

// The derivative of sum_g grad_output[g] w(queries[g]) with respect to the
// geometry, exact: one row of G::num_components floats per primitive in the
// caller's order, or, for an engine made from an indexed mesh, one row of 3
// per vertex.
template <class T, class G>
DeviceBuffer<float> exact_vjp_queries(const KelvorBackend<G>& backend, const float* queries,
                                      const float* grad_output, uint64_t n, float epsilon, Stream stream);

}  // namespace kelvor
