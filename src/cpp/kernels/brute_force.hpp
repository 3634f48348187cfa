#pragma once
// Exact winding numbers: every query sums the contributions of all primitives,
// visited in sorted order, with Kahan-compensated summation.
//
// The two targets share the per-pair work (G::contributionToQuery) and the
// compensated step (kahan_add); only the loop skeletons differ. On CUDA a block
// of 256 queries streams the primitives through a shared-memory tile. On the
// host a block of queries is a set of lanes that all see one primitive at a
// time, so the lane loop vectorises and each primitive is read once per block;
// a primitive that smooths no lane's contribution skips the smoothing.

#include <cstdint>

#include "../geometry.hpp"
#include "../platform/runtime.hpp"
#include "../platform/targets.hpp"

namespace kelvor {

// One step of Kahan summation. Device code uses the _rn intrinsics, which the
// compiler never contracts or reassociates; the host build never enables
// reassociation (see the finite-math guard in vec3.hpp).
KELVOR_HD void kahan_add(float& sum, float& compensation, float value) {
#if KELVOR_DEVICE_PASS
    const float y = __fsub_rn(value, compensation);
    const float t = __fadd_rn(sum, y);
    compensation = __fsub_rn(__fsub_rn(t, sum), y);
#else
    const float y = value - compensation;
    const float t = sum + y;
    compensation = (t - sum) - y;
#endif
    sum = t;
}

namespace brute_force_detail {

template <class Target>
struct Launcher;

template <>
struct Launcher<HostTarget> {
    // Queries per lane block: eight AVX-512 (sixteen AVX2) vectors of floats.
    static constexpr uint32_t kLanes = 128;

    template <class G>
    static void run(const Vec3* queries, SoAView<G> geometry, uint32_t query_count,
                    uint32_t primitive_count, float* output, float inverse_epsilon,
                    Stream /*host work is synchronous*/) {
        const int64_t blocks = (int64_t(query_count) + kLanes - 1) / kLanes;
#pragma omp parallel for schedule(dynamic, 1)
        for (int64_t block = 0; block < blocks; ++block) {
            const uint32_t first = uint32_t(block) * kLanes;
            const uint32_t lanes = query_count - first < kLanes ? query_count - first : kLanes;
            alignas(64) float qx[kLanes], qy[kLanes], qz[kLanes];
            alignas(64) float sum[kLanes], compensation[kLanes];
            for (uint32_t l = 0; l < kLanes; ++l) {
                const Vec3 q = l < lanes ? queries[first + l] : Vec3{0.0f, 0.0f, 0.0f};
                qx[l] = q.x;
                qy[l] = q.y;
                qz[l] = q.z;
                sum[l] = 0.0f;
                compensation[l] = 0.0f;
            }
            for (uint32_t i = 0; i < primitive_count; ++i) {
                const G primitive = G::load(geometry, i, primitive_count);
                // Left to the auto-vectoriser: an omp simd pragma would turn
                // the inlined Vec3 temporaries into per-lane memory arrays.
                const auto add_all = [&](auto contribution) {
                    for (uint32_t l = 0; l < kLanes; ++l)
                        kahan_add(sum[l], compensation[l], contribution(Vec3{qx[l], qy[l], qz[l]}));
                };
                uint32_t smoothed = 0;  // an integer reduction vectorises, a bool one does not
                for (uint32_t l = 0; l < kLanes; ++l)
                    smoothed |= uint32_t(primitive.may_be_smoothed(Vec3{qx[l], qy[l], qz[l]}, inverse_epsilon));
                if (smoothed) {
                    add_all([&](const Vec3& q) { return primitive.contributionToQuery(q, inverse_epsilon); });
                } else {  // the same values without the smoothing
                    add_all([&](const Vec3& q) { return primitive.plain_contribution(q, inverse_epsilon); });
                }
            }
            for (uint32_t l = 0; l < lanes; ++l) output[first + l] = sum[l];
        }
    }
};

#if defined(__CUDACC__)
constexpr uint32_t kBlockThreads = 256;

// One thread per query; the block loads tiles of 256 primitives into shared
// memory and every thread walks the tile in order (a broadcast read).
template <class G>
__global__ void __launch_bounds__(kBlockThreads)
    compute_winding_numbers_brute_force_kernel(const Vec3* queries, SoAView<G> geometry,
                                               uint32_t query_count, uint32_t primitive_count,
                                               float* output, float inverse_epsilon) {
    extern __shared__ float4 shared_mem[];  // float4 for alignment only
    G* tile = reinterpret_cast<G*>(shared_mem);

    const uint32_t g = blockIdx.x * blockDim.x + threadIdx.x;
    const bool active = g < query_count;
    const Vec3 q = active ? queries[g] : Vec3{0.0f, 0.0f, 0.0f};
    float sum = 0.0f;
    float compensation = 0.0f;

    for (uint32_t base = 0; base < primitive_count; base += blockDim.x) {
        const uint32_t i = base + threadIdx.x;
        if (i < primitive_count) tile[threadIdx.x] = G::load(geometry, i, primitive_count);
        __syncthreads();
        if (active) {
            const uint32_t in_tile = min(blockDim.x, primitive_count - base);
            for (uint32_t j = 0; j < in_tile; ++j) {
                kahan_add(sum, compensation, tile[j].contributionToQuery(q, inverse_epsilon));
            }
        }
        __syncthreads();
    }
    if (active) output[g] = sum;
}

template <>
struct Launcher<CudaTarget> {
    template <class G>
    static void run(const Vec3* queries, SoAView<G> geometry, uint32_t query_count,
                    uint32_t primitive_count, float* output, float inverse_epsilon,
                    Stream stream) {
        const uint32_t blocks = (query_count + kBlockThreads - 1) / kBlockThreads;
        compute_winding_numbers_brute_force_kernel<G>
            <<<blocks, kBlockThreads, kBlockThreads * sizeof(G), static_cast<cudaStream_t>(stream)>>>(
                queries, geometry, query_count, primitive_count, output, inverse_epsilon);
        KELVOR_CHECK_LAUNCH();
    }
};
#endif

}  // namespace brute_force_detail

// Writes output[g] = exact winding number of queries[g] for g < query_count.
// `geometry` is the sorted structure-of-arrays buffer of primitive_count
// primitives. Nothing is launched for zero queries.
template <class T, class G>
void compute_brute_force(const Vec3* queries, const float* geometry, uint32_t query_count,
                         uint32_t primitive_count, float* output, float epsilon, Stream stream) {
    if (query_count == 0) return;
    const SoAView<G> view{geometry, primitive_count};
    brute_force_detail::Launcher<T>::template run<G>(queries, view, query_count, primitive_count,
                                                     output, 1.0f / epsilon, stream);
}

}  // namespace kelvor
