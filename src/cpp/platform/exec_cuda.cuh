#pragma once
// CudaTarget: the execution target that runs single-source kernel bodies as
// CUDA kernels. Same names and meanings as HostTarget (exec_host.hpp, which
// also shows how bodies are written); here every warp lane and block thread is
// a GPU thread, Lanes<X> and Threads<X> are one register, and for_lanes /
// for_threads call the function for the calling thread only.
//
// Warp operations use the full 32-lane mask: bodies must reach them with all
// lanes of the warp (warp-uniform control flow). Block operations likewise need
// every thread of the block. Only included from .cu files.

#include <cooperative_groups.h>
#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <thrust/system/cuda/execution_policy.h>
#include <cub/block/block_scan.cuh>

#include "config.hpp"
#include "runtime.hpp"
#include "runtime_cuda.hpp"
#include "targets.hpp"

namespace kelvor {

namespace cuda_detail {

constexpr unsigned kFullMask = 0xFFFFFFFFu;

// Shuffle of any trivially copyable value, word by word when it is not a type
// the intrinsic takes directly.
template <class X>
KELVOR_DEVICE X shfl_any(const X& v, uint32_t src) {
    if constexpr (std::is_same_v<X, float> || std::is_same_v<X, uint32_t> || std::is_same_v<X, int32_t> ||
                  std::is_same_v<X, double> || std::is_same_v<X, uint64_t> || std::is_same_v<X, int64_t>) {
        return __shfl_sync(kFullMask, v, src);
    } else if constexpr (std::is_same_v<X, bool>) {
        return __shfl_sync(kFullMask, static_cast<int>(v), src) != 0;
    } else {
        static_assert(std::is_trivially_copyable_v<X> && sizeof(X) % 4 == 0,
                      "shuffled values must be trivially copyable whole words");
        uint32_t words[sizeof(X) / 4];
        memcpy(words, &v, sizeof(X));
        for (uint32_t k = 0; k < sizeof(X) / 4; ++k) words[k] = __shfl_sync(kFullMask, words[k], src);
        X out;
        memcpy(&out, words, sizeof(X));
        return out;
    }
}

template <class X, class Op>
KELVOR_DEVICE X reduce_xor(X v, Op op) {
    for (int distance = 16; distance > 0; distance >>= 1) {
        v = op(v, __shfl_xor_sync(kFullMask, v, distance));
    }
    return v;
}

// Dynamic shared memory for the per-warp or per-block scratch of a launch.
template <class Scratch>
KELVOR_DEVICE Scratch* scratch_array() {
    extern __shared__ __align__(16) unsigned char kelvor_dynamic_shared[];
    return reinterpret_cast<Scratch*>(kelvor_dynamic_shared);
}

template <class Scratch>
constexpr size_t scratch_bytes(uint32_t count) {
    if constexpr (std::is_void_v<Scratch>) {
        return 0;
    } else {
        static_assert(std::is_trivially_default_constructible_v<Scratch>, "shared scratch cannot have constructors");
        static_assert(alignof(Scratch) <= 16, "shared scratch is aligned to 16 bytes");
        return sizeof(Scratch) * count;
    }
}

inline int current_device() {
    int device = 0;
    KELVOR_CUDA_CHECK(cudaGetDevice(&device));
    return device;
}

inline int multiprocessor_count() {
    int count = 0;
    KELVOR_CUDA_CHECK(cudaDeviceGetAttribute(&count, cudaDevAttrMultiProcessorCount, current_device()));
    return count;
}

// Loads a value through one of the cached-load intrinsics (__ldg, __ldcg),
// word by word for records the intrinsics do not take directly.
template <class X, class Load>
KELVOR_DEVICE X load_with(const X* p, Load load) {
    static_assert(std::is_trivially_copyable_v<X>, "loaded values are copied bytewise");
    if constexpr (std::is_arithmetic_v<X>) {
        return load(p);
    } else if constexpr (sizeof(X) % 4 == 0 && alignof(X) >= 4) {
        const uint32_t* words = reinterpret_cast<const uint32_t*>(p);
        X out;
        uint32_t* dst = reinterpret_cast<uint32_t*>(&out);
        for (uint32_t k = 0; k < sizeof(X) / 4; ++k) dst[k] = load(words + k);
        return out;
    } else {
        static_assert(sizeof(X) == 2 && alignof(X) >= 2, "unsupported record size for a cached load");
        const unsigned short bits = load(reinterpret_cast<const unsigned short*>(p));
        X out;
        memcpy(&out, &bits, sizeof(X));
        return out;
    }
}

struct LoadReadOnly {
    template <class W>
    KELVOR_DEVICE W operator()(const W* p) const {
        return __ldg(p);
    }
};

struct LoadCoherent {
    template <class W>
    KELVOR_DEVICE W operator()(const W* p) const {
        return __ldcg(p);
    }
};

// Thrust's and CUB's temporary storage, allocated and released in order on the
// algorithm's stream (or the runtime's fallback where the device has no
// memory pools). Their default (cudaMalloc / cudaFree) would synchronise the
// whole device on every call and stall every other stream.
struct StreamOrderedAllocator {
    using value_type = char;
    cudaStream_t stream;

    char* allocate(std::ptrdiff_t bytes) const {
        return static_cast<char*>(cuda_runtime::allocate_async(static_cast<size_t>(bytes), stream));
    }
    void deallocate(char* pointer, size_t) const noexcept { cuda_runtime::free_async(pointer, stream); }
};

}  // namespace cuda_detail

struct CudaTarget {
    static constexpr bool is_device = true;
    static constexpr uint32_t warp_size = 32;

    struct Warp {
        template <class X>
        struct Lanes {
            X value;
            KELVOR_DEVICE X& operator[](uint32_t) { return value; }
            KELVOR_DEVICE const X& operator[](uint32_t) const { return value; }
        };

        KELVOR_DEVICE static uint32_t lane() { return threadIdx.x & 31u; }

        template <class F>
        KELVOR_DEVICE void for_lanes(F&& f) const {
            f(lane());
        }

        KELVOR_DEVICE uint32_t ballot(const Lanes<bool>& predicate) const {
            return __ballot_sync(cuda_detail::kFullMask, predicate.value);
        }

        template <class X>
        KELVOR_DEVICE X shfl(const Lanes<X>& v, uint32_t src) const {
            return cuda_detail::shfl_any(v.value, src);
        }

        KELVOR_DEVICE float reduce_add_xor(const Lanes<float>& v) const {
            return cuda_detail::reduce_xor(v.value, lane_ops::Sum{});
        }
        KELVOR_DEVICE float reduce_max_xor(const Lanes<float>& v) const {
            return cuda_detail::reduce_xor(v.value, lane_ops::Max{});
        }
        KELVOR_DEVICE uint32_t reduce_max_xor(const Lanes<uint32_t>& v) const {
            return cuda_detail::reduce_xor(v.value, lane_ops::Max{});
        }
        KELVOR_DEVICE float reduce_min_xor(const Lanes<float>& v) const {
            return cuda_detail::reduce_xor(v.value, lane_ops::Min{});
        }
        KELVOR_DEVICE uint32_t reduce_min_xor(const Lanes<uint32_t>& v) const {
            return cuda_detail::reduce_xor(v.value, lane_ops::Min{});
        }

        // Lanes whose source is past lane 31 receive their own value; the
        // total ends in lane 0 and is broadcast so the result is uniform.
        KELVOR_DEVICE float reduce_add_down(const Lanes<float>& v) const {
            float s = v.value;
            for (int distance = 16; distance > 0; distance >>= 1) {
                s += __shfl_down_sync(cuda_detail::kFullMask, s, distance);
            }
            return __shfl_sync(cuda_detail::kFullMask, s, 0);
        }

        KELVOR_DEVICE void sync() const { __syncwarp(cuda_detail::kFullMask); }
    };

    template <int N>
    struct Block {
        static_assert(N > 0 && N % 32 == 0, "a block is a whole number of warps");
        static constexpr uint32_t size = N;

        template <class X>
        struct Threads {
            X value;
            KELVOR_DEVICE X& operator[](uint32_t) { return value; }
            KELVOR_DEVICE const X& operator[](uint32_t) const { return value; }
        };

        template <class F>
        KELVOR_DEVICE void for_threads(F&& f) const {
            f(threadIdx.x);
        }

        KELVOR_DEVICE void sync() const { __syncthreads(); }

        // Exclusive prefix sum in thread order; returns the block total to
        // every thread. The closing barrier lets the scan storage be reused.
        KELVOR_DEVICE uint32_t exclusive_scan(const Threads<uint32_t>& in, Threads<uint32_t>& out) const {
            using Scan = cub::BlockScan<uint32_t, N>;
            __shared__ typename Scan::TempStorage storage;
            uint32_t total;
            Scan(storage).ExclusiveSum(in.value, out.value, total);
            __syncthreads();
            return total;
        }

        // The value thread src holds, for every thread of the block.
        template <class X>
        KELVOR_DEVICE X broadcast(const Threads<X>& v, uint32_t src) const {
            static_assert(std::is_trivially_copyable_v<X>, "broadcast values are copied bytewise");
            __shared__ __align__(16) unsigned char slot[sizeof(X)];
            if (threadIdx.x == src) memcpy(slot, &v.value, sizeof(X));
            __syncthreads();
            X out;
            memcpy(&out, slot, sizeof(X));
            __syncthreads();
            return out;
        }

        KELVOR_DEVICE uint32_t block_index() const { return blockIdx.x; }
        KELVOR_DEVICE uint32_t block_count() const { return gridDim.x; }
    };

    // Only valid inside a cooperative launch.
    struct Grid {
        KELVOR_DEVICE void sync() const { cooperative_groups::this_grid().sync(); }
        KELVOR_DEVICE uint32_t rank() const { return blockIdx.x; }
        KELVOR_DEVICE uint32_t size() const { return gridDim.x; }
    };

    KELVOR_DEVICE static uint32_t atomic_add(uint32_t* p, uint32_t v) { return atomicAdd(p, v); }
    KELVOR_DEVICE static uint64_t atomic_add(uint64_t* p, uint64_t v) {
        static_assert(sizeof(uint64_t) == sizeof(unsigned long long), "64-bit atomics take unsigned long long");
        return atomicAdd(reinterpret_cast<unsigned long long*>(p), static_cast<unsigned long long>(v));
    }
    KELVOR_DEVICE static float atomic_add(float* p, float v) { return atomicAdd(p, v); }
    KELVOR_DEVICE static uint32_t atomic_max(uint32_t* p, uint32_t v) { return atomicMax(p, v); }
    KELVOR_DEVICE static int32_t atomic_max(int32_t* p, int32_t v) { return atomicMax(p, v); }
    KELVOR_DEVICE static uint32_t atomic_min(uint32_t* p, uint32_t v) { return atomicMin(p, v); }

    KELVOR_DEVICE static void fence() { __threadfence(); }

    template <class X>
    KELVOR_DEVICE static X load_readonly(const X* p) {
        return cuda_detail::load_with(p, cuda_detail::LoadReadOnly{});
    }

    // Reads from L2, past the non-coherent L1 / read-only caches.
    template <class X>
    KELVOR_DEVICE static X load_coherent(const X* p) {
        return cuda_detail::load_with(p, cuda_detail::LoadCoherent{});
    }

    static constexpr int cooperative_block = 256;
    // The largest blocks the launchers below accept; their kernels are
    // compiled for them, so registers never keep a block from launching.
    static constexpr uint32_t max_block = 256;
    static constexpr uint32_t max_persistent_block = 128;

    template <class F>
    static void for_each(uint32_t n, Stream stream, const F& body, uint32_t block = 256);
    template <class Scratch = void, class F>
    static void for_each_warp(uint32_t num_warps, Stream stream, const F& body, uint32_t block = 256);
    template <class Scratch = void, class F>
    static void persistent_warps(Stream stream, const F& body, uint32_t block = 128);
    template <int N, class Scratch = void, class F>
    static void for_each_block(uint32_t num_blocks, Stream stream, const F& body);
    template <class Scratch = void, class F>
    static void cooperative(Stream stream, const F& body);

    // Thrust algorithms on the CUDA system, ordered on the stream, with
    // stream-ordered temporaries. They return once their work is queued,
    // without waiting for it (a wait would hold the caller, and in Python the
    // interpreter lock, after every algorithm); those that return a value
    // computed on the device (reductions) wait for it, as they must.
    static auto policy(Stream stream) {
        const auto s = static_cast<cudaStream_t>(stream);
        return thrust::cuda::par_nosync(cuda_detail::StreamOrderedAllocator{s}).on(s);
    }
    // Queries are sorted by their full Morton code: CUB's sort of 32-bit keys
    // needs stack memory on some architectures, and the GPU's sort is a
    // small part of a call.
    static auto sort_policy(Stream stream) { return policy(stream); }
};

namespace cuda_detail {

template <class F>
__global__ void __launch_bounds__(CudaTarget::max_block) for_each_kernel(uint32_t n, F body) {
    const uint64_t i = uint64_t(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i < n) body(static_cast<uint32_t>(i));
}

template <class Scratch, class F, class... Args>
KELVOR_DEVICE void call_with_scratch(const F& body, Scratch* scratch, Args&... args) {
    if constexpr (std::is_void_v<Scratch>) {
        body(args...);
    } else {
        body(args..., *scratch);
    }
}

template <class Scratch>
KELVOR_DEVICE Scratch* warp_scratch() {
    if constexpr (std::is_void_v<Scratch>) {
        return nullptr;
    } else {
        return scratch_array<Scratch>() + threadIdx.x / 32;
    }
}

// Whole warps leave together: w is the same in all lanes of a warp.
template <class Scratch, class F>
__global__ void __launch_bounds__(CudaTarget::max_block) for_each_warp_kernel(uint32_t num_warps, F body) {
    const uint64_t w = (uint64_t(blockIdx.x) * blockDim.x + threadIdx.x) / 32;
    if (w >= num_warps) return;
    CudaTarget::Warp warp;
    uint32_t index = static_cast<uint32_t>(w);
    call_with_scratch<Scratch>(body, warp_scratch<Scratch>(), warp, index);
}

template <class Scratch, class F>
__global__ void __launch_bounds__(CudaTarget::max_persistent_block) persistent_warps_kernel(F body) {
    CudaTarget::Warp warp;
    call_with_scratch<Scratch>(body, warp_scratch<Scratch>(), warp);
}

template <int N, class Scratch, class F>
__global__ void __launch_bounds__(N) for_each_block_kernel(F body) {
    CudaTarget::Block<N> block;
    Scratch* scratch = nullptr;
    if constexpr (!std::is_void_v<Scratch>) scratch = scratch_array<Scratch>();
    call_with_scratch<Scratch>(body, scratch, block);
}

template <class Scratch, class F>
__global__ void __launch_bounds__(CudaTarget::cooperative_block) cooperative_kernel(F body) {
    CudaTarget::Block<CudaTarget::cooperative_block> block;
    CudaTarget::Grid grid;
    Scratch* scratch = nullptr;
    if constexpr (!std::is_void_v<Scratch>) scratch = scratch_array<Scratch>();
    call_with_scratch<Scratch>(body, scratch, block, grid);
}

// Launches use whole warps and stay within the block their kernel is compiled for.
inline void require_block(uint32_t block, uint32_t most) {
    if (block == 0 || block % 32 != 0 || block > most) {
        throw std::invalid_argument("CUDA launch with " + std::to_string(block) +
                                    " threads per block; whole warps up to " + std::to_string(most) +
                                    " are supported.");
    }
}

// Blocks of `block` threads that fit on the current device at once.
template <class Kernel>
uint32_t resident_grid(Kernel kernel, uint32_t block, size_t shared_bytes) {
    int per_multiprocessor = 0;
    KELVOR_CUDA_CHECK(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(
        &per_multiprocessor, kernel, static_cast<int>(block), shared_bytes, cudaOccupancyDefault));
    return static_cast<uint32_t>(per_multiprocessor) * static_cast<uint32_t>(multiprocessor_count());
}

}  // namespace cuda_detail

template <class F>
void CudaTarget::for_each(uint32_t n, Stream stream, const F& body, uint32_t block) {
    cuda_detail::require_block(block, max_block);
    if (n == 0) return;
    const uint32_t blocks = static_cast<uint32_t>((uint64_t(n) + block - 1) / block);
    cuda_detail::for_each_kernel<<<blocks, block, 0, static_cast<cudaStream_t>(stream)>>>(n, body);
    KELVOR_CHECK_LAUNCH();
}

template <class Scratch, class F>
void CudaTarget::for_each_warp(uint32_t num_warps, Stream stream, const F& body, uint32_t block) {
    cuda_detail::require_block(block, max_block);
    if (num_warps == 0) return;
    const uint32_t blocks = static_cast<uint32_t>((uint64_t(num_warps) * 32 + block - 1) / block);
    const size_t shared = cuda_detail::scratch_bytes<Scratch>(block / 32);
    cuda_detail::for_each_warp_kernel<Scratch>
        <<<blocks, block, shared, static_cast<cudaStream_t>(stream)>>>(num_warps, body);
    KELVOR_CHECK_LAUNCH();
}

template <class Scratch, class F>
void CudaTarget::persistent_warps(Stream stream, const F& body, uint32_t block) {
    cuda_detail::require_block(block, max_persistent_block);
    const size_t shared = cuda_detail::scratch_bytes<Scratch>(block / 32);
    const uint32_t blocks = cuda_detail::resident_grid(cuda_detail::persistent_warps_kernel<Scratch, F>, block, shared);
    cuda_detail::persistent_warps_kernel<Scratch><<<blocks, block, shared, static_cast<cudaStream_t>(stream)>>>(body);
    KELVOR_CHECK_LAUNCH();
}

// One block of N threads per index, its scratch in dynamic shared memory.
template <int N, class Scratch, class F>
void CudaTarget::for_each_block(uint32_t num_blocks, Stream stream, const F& body) {
    static_assert(N % 32 == 0 && N <= 1024, "a block is at most 1024 threads in whole warps");
    if (num_blocks == 0) return;
    const size_t shared = cuda_detail::scratch_bytes<Scratch>(1);
    cuda_detail::for_each_block_kernel<N, Scratch><<<num_blocks, N, shared, static_cast<cudaStream_t>(stream)>>>(body);
    KELVOR_CHECK_LAUNCH();
}

// All blocks are resident at once (grid sized by occupancy), which is what
// makes the grid barrier legal.
template <class Scratch, class F>
void CudaTarget::cooperative(Stream stream, const F& body) {
    const size_t shared = cuda_detail::scratch_bytes<Scratch>(1);
    auto* kernel = cuda_detail::cooperative_kernel<Scratch, F>;
    const uint32_t blocks = cuda_detail::resident_grid(kernel, cooperative_block, shared);
    int supported = 0;
    KELVOR_CUDA_CHECK(cudaDeviceGetAttribute(&supported, cudaDevAttrCooperativeLaunch, cuda_detail::current_device()));
    if (!supported) throw std::runtime_error("Device does not support Cooperative Launch");
    F argument = body;
    void* arguments[] = {&argument};
    // The launch reports its errors through its return value.
    KELVOR_CUDA_CHECK(cudaLaunchCooperativeKernel(reinterpret_cast<const void*>(kernel), dim3(blocks),
                                                  dim3(cooperative_block), arguments, shared,
                                                  static_cast<cudaStream_t>(stream)));
}

}  // namespace kelvor
