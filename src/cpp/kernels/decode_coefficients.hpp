#pragma once
// Decodes the packed moments of every hierarchy node into half-precision
// records, so host code can show them exactly as the far-field evaluation
// reads them.
//
// The launcher is defined here but instantiated only in
// decode_coefficients_host.cpp and decode_coefficients_cuda.cu, which include
// the matching execution target; everyone else calls the explicit
// instantiations declared below.

#include <cstdint>

#include "../bvh8.hpp"
#include "../platform/runtime.hpp"
#include "../platform/targets.hpp"

namespace kelvor {

// The three decoded groups of one node; the record's centre bytes are not
// touched.
KELVOR_HD void decode_node_coefficients(const BVH8Node& node, TailorCoefficientsF16& out) {
    out.zero_order = node.tailor.get_tailor_zero_order();
    out.first_order = node.tailor.get_tailor_first_order();
    out.second_order = node.tailor.get_tailor_second_order();
}

struct DecodeNodeCoefficients {
    const BVH8Node* nodes;
    TailorCoefficientsF16* out;

    KELVOR_HD void operator()(uint32_t i) const { decode_node_coefficients(nodes[i], out[i]); }
};

constexpr uint32_t kDecodeBlockSize = 128;

// out[i] = decoded moments of nodes[i] for i < count, one thread per node in
// blocks of 128, queued on `stream`. Nothing is launched for count 0.
template <class T>
void getTailorCoefficientsKernel(const BVH8Node* nodes, TailorCoefficientsF16* out, uint32_t count,
                                 Stream stream) {
    if (count == 0) return;
    T::for_each(count, stream, DecodeNodeCoefficients{nodes, out}, kDecodeBlockSize);
}

extern template void getTailorCoefficientsKernel<HostTarget>(const BVH8Node*, TailorCoefficientsF16*,
                                                             uint32_t, Stream);
#if KELVOR_WITH_CUDA
extern template void getTailorCoefficientsKernel<CudaTarget>(const BVH8Node*, TailorCoefficientsF16*,
                                                             uint32_t, Stream);
#endif

}  // namespace kelvor
