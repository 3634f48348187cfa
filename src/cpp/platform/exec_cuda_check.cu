// Instantiates every operation and launch of CudaTarget with small bodies, so
// that a CUDA build compiles the whole target even before kernels use all of it.
// Nothing calls these functions.

#include "exec_cuda.cuh"
#include "half.hpp"

namespace kelvor {
namespace {

template <class T>
struct ElementCheck {
    float* data;
    KELVOR_HD void operator()(uint32_t i) const { data[i] = T::load_readonly(data + i) * 2.0f; }
};

struct WarpScratch {
    uint32_t stack[64];
};

template <class T>
struct WarpCheck {
    const float* in;
    half* out;
    uint32_t* counter;

    KELVOR_HD void operator()(typename T::Warp& warp, uint32_t w, WarpScratch& scratch) const {
        typename T::Warp::template Lanes<float> v;
        typename T::Warp::template Lanes<uint32_t> u;
        typename T::Warp::template Lanes<bool> p;
        warp.for_lanes([&](uint32_t lane) {
            v[lane] = in[32 * w + lane];
            u[lane] = lane * w;
            p[lane] = v[lane] > 0.0f;
            scratch.stack[lane] = lane;
        });
        warp.sync();
        const uint32_t mask = warp.ballot(p);
        const float total = warp.reduce_add_xor(v) + warp.reduce_add_down(v) + warp.reduce_max_xor(v) +
                            warp.reduce_min_xor(v) + warp.shfl(v, 3);
        const uint32_t span = warp.reduce_max_xor(u) - warp.reduce_min_xor(u) + mask;
        warp.for_lanes([&](uint32_t lane) {
            if (lane == 0) {
                out[w] = hfma(half_from_float(total), half_from_float(1.0f), half{0});
                T::atomic_max(counter, span + scratch.stack[5]);
                T::atomic_min(counter + 1, span);
                T::fence();
            }
        });
    }
};

template <class T>
struct PersistentCheck {
    uint32_t* counter;
    uint32_t count;
    float* sums;

    KELVOR_HD void operator()(typename T::Warp& warp) const {
        for (;;) {
            typename T::Warp::template Lanes<uint32_t> base;
            warp.for_lanes([&](uint32_t lane) { base[lane] = lane == 0 ? T::atomic_add(counter, 32u) : 0u; });
            const uint32_t first = warp.shfl(base, 0);
            if (first >= count) break;
            warp.for_lanes([&](uint32_t lane) {
                if (first + lane < count) T::atomic_add(sums + (first + lane) % 7, 1.0f);
            });
        }
    }
};

struct BlockScratch {
    uint32_t level_size;
};

struct Tile {
    float value[128];
};

template <class T>
struct BlockCheck {
    const float* in;
    float* out;
    uint64_t* counter;

    template <class Block>
    KELVOR_HD void operator()(Block& block, Tile& tile) const {
        const uint32_t first = block.block_index() * Block::size;
        block.for_threads([&](uint32_t t) { tile.value[t] = in[first + t]; });
        block.sync();
        block.for_threads([&](uint32_t t) {
            out[first + t] = tile.value[Block::size - 1 - t];
            if (t == 0) T::atomic_add(counter, uint64_t(block.block_count()));
        });
    }
};

template <class T>
struct CooperativeCheck {
    uint32_t* level_counter;
    int32_t* deepest;

    template <class Block, class Grid>
    KELVOR_HD void operator()(Block& block, Grid& grid, BlockScratch& scratch) const {
        typename Block::template Threads<uint32_t> count, offset, base;
        block.for_threads([&](uint32_t t) { count[t] = (t + grid.rank()) % 3; });
        const uint32_t total = block.exclusive_scan(count, offset);
        block.for_threads([&](uint32_t t) { base[t] = t == 0 ? T::atomic_add(level_counter, total) : 0u; });
        const uint32_t block_base = block.broadcast(base, 0);
        grid.sync();
        block.for_threads([&](uint32_t t) {
            if (t == 0) scratch.level_size = T::load_coherent(level_counter);
        });
        block.sync();
        block.for_threads([&](uint32_t t) {
            T::atomic_max(deepest, static_cast<int32_t>(block_base + offset[t] + scratch.level_size +
                                                        block.block_index() + block.block_count() + grid.size()));
        });
    }
};

// Thrust algorithms queue their work and return: the policy is the
// non-blocking one, with the stream-ordered allocator.
using NonBlockingPolicy = decltype(thrust::cuda::par_nosync(cuda_detail::StreamOrderedAllocator{}).on(cudaStream_t{}));
static_assert(std::is_same_v<decltype(CudaTarget::policy(Stream{})), NonBlockingPolicy>);
static_assert(std::is_same_v<decltype(CudaTarget::sort_policy(Stream{})), NonBlockingPolicy>);
// Releases run in destructors: they must not throw.
static_assert(noexcept(cuda_runtime::free_async(nullptr, Stream{})));
static_assert(noexcept(cuda_detail::StreamOrderedAllocator{}.deallocate(nullptr, 0)));

}  // namespace

// Referenced so the instantiations above are compiled; never called.
void exec_cuda_compile_check(Stream stream, float* f, half* h, uint32_t* u, int32_t* i, uint64_t* l) {
    CudaTarget::for_each(100, stream, ElementCheck<CudaTarget>{f});
    CudaTarget::for_each_warp<WarpScratch>(10, stream, WarpCheck<CudaTarget>{f, h, u});
    CudaTarget::persistent_warps(stream, PersistentCheck<CudaTarget>{u, 1000, f});
    CudaTarget::cooperative<BlockScratch>(stream, CooperativeCheck<CudaTarget>{u, i});
    CudaTarget::for_each_block<128, Tile>(5, stream, BlockCheck<CudaTarget>{f, f + 640, l});
    (void)CudaTarget::policy(stream);
}

}  // namespace kelvor
