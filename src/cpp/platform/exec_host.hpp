#pragma once
// HostTarget: the execution target that runs single-source kernel bodies on the
// CPU with OpenMP.
//
// Model. A warp is one object standing for all 32 lanes; lane-local values are
// arrays of 32 (Lanes<X>) and warp.for_lanes(f) is a loop over the lanes, which
// the compiler can vectorise. A block of N threads is likewise one object with
// arrays of N (Threads<X>). Lanes of a warp and threads of a block never run
// concurrently on the host, so warp and block barriers are no-ops: a barrier is
// the end of one for_lanes/for_threads loop and the start of the next.
// Concurrency comes from OpenMP: warps, blocks and elements are spread over the
// threads of a parallel region.
//
// Warp reductions replay the exact exchange pattern of the GPU shuffles, lane by
// lane, so both targets produce the same bits whenever the per-lane arithmetic is
// the same.
//
// Writing bodies (the same source compiles for CudaTarget):
//
//   template <class T> struct ScaleBody {              // T::for_each
//       float* data;
//       KELVOR_HD void operator()(uint32_t i) const { data[i] *= 2.0f; }
//   };
//
//   template <class T> struct WarpSumBody {            // T::for_each_warp
//       const float* in; float* out;
//       KELVOR_HD void operator()(typename T::Warp& warp, uint32_t w) const {
//           typename T::Warp::template Lanes<float> v;
//           warp.for_lanes([&](uint32_t lane) { v[lane] = in[32 * w + lane]; });
//           const float total = warp.reduce_add_xor(v);
//           warp.for_lanes([&](uint32_t lane) { if (lane == 0) out[w] = total; });
//       }
//   };
//
// Per-warp (for_each_warp, persistent_warps) or per-block (for_each_block,
// cooperative) shared scratch: pass a trivially constructible struct type as
// the Scratch template argument of the launch; the body then receives a
// reference to it as its last argument. On CUDA it lives in shared memory (one per warp or per block, its
// contents undefined at the start); on the host each OpenMP thread keeps one in
// a local variable and reuses it for every warp it runs.
//
//   struct Stack { uint32_t entries[64]; };
//   T::template persistent_warps<Stack>(stream, body);   // body(Warp&, Stack&)
//
// Cooperative grids: body(Block<256>& block, Grid& grid). On the host each
// OpenMP thread of one team plays exactly one block (block_count() is the team
// size) and grid.sync() is a barrier of the team, so every block must reach
// every grid.sync() the same number of times, as on the GPU. A grid-stride loop
// whose rounds are uniform within a block, with block-wide steps inside:
//
//   const uint32_t threads = block.block_count() * 256;
//   const uint32_t padded = (size + 255) / 256 * 256;
//   for (uint32_t first = block.block_index() * 256; first < padded; first += threads) {
//       typename Block::template Threads<uint32_t> count, offset, base;
//       block.for_threads([&](uint32_t t) { count[t] = first + t < size ? work(first + t) : 0; });
//       const uint32_t total = block.exclusive_scan(count, offset);
//       block.for_threads([&](uint32_t t) { if (t == 0) base[t] = T::atomic_add(counter, total); });
//       const uint32_t block_base = block.broadcast(base, 0);
//       block.for_threads([&](uint32_t t) { if (first + t < size) emit(block_base + offset[t]); });
//   }
//   grid.sync();

#include <omp.h>

#include <atomic>
#include <cstdint>
#include <type_traits>

#include <thrust/system/cpp/execution_policy.h>
#include <thrust/system/omp/execution_policy.h>

#include "config.hpp"
#include "runtime.hpp"
#include "targets.hpp"

namespace kelvor {
inline namespace KELVOR_HOST_ISA_NAMESPACE {

namespace host_detail {

// Read-modify-write with an arbitrary update, for the operations std::atomic_ref
// lacks (integer max/min).
template <class X, class Op>
X atomic_update(X* p, X v, Op op) {
    std::atomic_ref<X> ref(*p);
    X old = ref.load(std::memory_order_relaxed);
    while (!ref.compare_exchange_weak(old, op(old, v), std::memory_order_acq_rel, std::memory_order_relaxed)) {
    }
    return old;
}

// Applies the body to one warp (and its scratch when the launch has one).
template <class Scratch, class F, class... Args>
void call_with_scratch(const F& body, Scratch* scratch, Args&... args) {
    if constexpr (std::is_void_v<Scratch>) {
        body(args...);
    } else {
        body(args..., *scratch);
    }
}

template <class Scratch>
struct ScratchSlot {
    Scratch value;
    Scratch* get() { return &value; }
};

template <>
struct ScratchSlot<void> {
    void* get() { return nullptr; }
};

}  // namespace host_detail

struct HostTarget {
    static constexpr bool is_device = false;
    static constexpr uint32_t warp_size = 32;

    struct Warp {
        template <class X>
        struct Lanes {
            X lane[32];
            X& operator[](uint32_t l) { return lane[l]; }
            const X& operator[](uint32_t l) const { return lane[l]; }
        };

        template <class F>
        void for_lanes(F&& f) const {
            for (uint32_t l = 0; l < 32; ++l) f(l);
        }

        uint32_t ballot(const Lanes<bool>& predicate) const {
            uint32_t bits = 0;
            for (uint32_t l = 0; l < 32; ++l) bits |= static_cast<uint32_t>(predicate[l]) << l;
            return bits;
        }

        template <class X>
        X shfl(const Lanes<X>& v, uint32_t src) const {
            return v[src & 31u];
        }

        // Butterfly: at each distance every lane combines its own value with
        // the one of lane ^ distance. Every lane ends with the same result.
        template <class X, class Op>
        X reduce_xor(const Lanes<X>& v, Op op) const {
            // Only lanes below the distance feed lane 0 later, so each round
            // folds the upper half onto the lower one in place: the same
            // operations, in the same order, as lane 0 performs on the GPU.
            Lanes<X> a = v;
            for (uint32_t distance = 16; distance > 0; distance >>= 1) {
                for (uint32_t l = 0; l < distance; ++l) a[l] = op(a[l], a[l + distance]);
            }
            return a[0];
        }

        float reduce_add_xor(const Lanes<float>& v) const { return reduce_xor(v, lane_ops::Sum{}); }
        float reduce_max_xor(const Lanes<float>& v) const { return reduce_xor(v, lane_ops::Max{}); }
        uint32_t reduce_max_xor(const Lanes<uint32_t>& v) const { return reduce_xor(v, lane_ops::Max{}); }
        float reduce_min_xor(const Lanes<float>& v) const { return reduce_xor(v, lane_ops::Min{}); }
        uint32_t reduce_min_xor(const Lanes<uint32_t>& v) const { return reduce_xor(v, lane_ops::Min{}); }

        // Shuffle-down: lane l adds lane l + distance. The total is the value
        // of lane 0, which depends only on lanes below the current distance,
        // so only those are updated (each reads a lane the step leaves alone).
        float reduce_add_down(const Lanes<float>& v) const {
            Lanes<float> a = v;
            for (uint32_t distance = 16; distance > 0; distance >>= 1) {
                for (uint32_t l = 0; l < distance; ++l) a[l] += a[l + distance];
            }
            return a[0];
        }

        void sync() const {}
    };

    template <int N>
    struct Block {
        static_assert(N > 0 && N % 32 == 0, "a block is a whole number of warps");
        static constexpr uint32_t size = N;

        template <class X>
        struct Threads {
            X thread[N];
            X& operator[](uint32_t t) { return thread[t]; }
            const X& operator[](uint32_t t) const { return thread[t]; }
        };

        uint32_t index;
        uint32_t count;

        template <class F>
        void for_threads(F&& f) const {
            for (uint32_t t = 0; t < static_cast<uint32_t>(N); ++t) f(t);
        }

        void sync() const {}

        // Exclusive prefix sum in thread order; returns the block total.
        uint32_t exclusive_scan(const Threads<uint32_t>& in, Threads<uint32_t>& out) const {
            uint32_t running = 0;
            for (uint32_t t = 0; t < static_cast<uint32_t>(N); ++t) {
                const uint32_t value = in[t];  // in and out may alias
                out[t] = running;
                running += value;
            }
            return running;
        }

        // The value thread src holds, for every thread of the block.
        template <class X>
        X broadcast(const Threads<X>& v, uint32_t src) const {
            return v[src];
        }

        uint32_t block_index() const { return index; }
        uint32_t block_count() const { return count; }
    };

    struct Grid {
        uint32_t block_rank;
        uint32_t block_total;

        // Every OpenMP thread of the team plays one block; the barrier also
        // flushes memory, so writes before it are visible after it.
        void sync() const {
#pragma omp barrier
        }
        uint32_t rank() const { return block_rank; }
        uint32_t size() const { return block_total; }
    };

    // Atomics return the previous value. Read-modify-writes are acq_rel so that,
    // together with fence(), they order surrounding plain accesses like the
    // device-scope fences do on the GPU.
    static uint32_t atomic_add(uint32_t* p, uint32_t v) {
        return std::atomic_ref<uint32_t>(*p).fetch_add(v, std::memory_order_acq_rel);
    }
    static uint64_t atomic_add(uint64_t* p, uint64_t v) {
        return std::atomic_ref<uint64_t>(*p).fetch_add(v, std::memory_order_acq_rel);
    }
    static float atomic_add(float* p, float v) {
        return std::atomic_ref<float>(*p).fetch_add(v, std::memory_order_acq_rel);
    }
    static uint32_t atomic_max(uint32_t* p, uint32_t v) { return host_detail::atomic_update(p, v, lane_ops::Max{}); }
    static int32_t atomic_max(int32_t* p, int32_t v) {
        return host_detail::atomic_update(p, v, [](int32_t a, int32_t b) { return a < b ? b : a; });
    }
    static uint32_t atomic_min(uint32_t* p, uint32_t v) { return host_detail::atomic_update(p, v, lane_ops::Min{}); }

    static void fence() { std::atomic_thread_fence(std::memory_order_seq_cst); }

    template <class X>
    static X load_readonly(const X* p) {
        return *p;
    }

    // A load that observes the latest value written by other threads, also
    // while they keep writing it through atomics.
    template <class X>
    static X load_coherent(const X* p) {
        return std::atomic_ref<X>(*const_cast<X*>(p)).load(std::memory_order_acquire);
    }

    // One call of body(i) for every i < n.
    template <class F>
    static void for_each(uint32_t n, Stream, const F& body, uint32_t /*block*/ = 256) {
#pragma omp parallel for schedule(static)
        for (int64_t i = 0; i < static_cast<int64_t>(n); ++i) body(static_cast<uint32_t>(i));
    }

    // One warp per w < num_warps: body(warp, w[, scratch]). Warps may differ a
    // lot in cost, so they are handed out dynamically in small chunks.
    template <class Scratch = void, class F>
    static void for_each_warp(uint32_t num_warps, Stream, const F& body, uint32_t /*block*/ = 256) {
#pragma omp parallel
        {
            Warp warp;
            host_detail::ScratchSlot<Scratch> scratch;
#pragma omp for schedule(dynamic, 8)
            for (int64_t w = 0; w < static_cast<int64_t>(num_warps); ++w) {
                uint32_t index = static_cast<uint32_t>(w);
                host_detail::call_with_scratch<Scratch>(body, scratch.get(), warp, index);
            }
        }
    }

    // One warp per OpenMP thread: body(warp[, scratch]) fetches work itself
    // (typically from an atomic counter) until none is left.
    template <class Scratch = void, class F>
    static void persistent_warps(Stream, const F& body, uint32_t /*block*/ = 128) {
#pragma omp parallel
        {
            Warp warp;
            host_detail::ScratchSlot<Scratch> scratch;
            host_detail::call_with_scratch<Scratch>(body, scratch.get(), warp);
        }
    }

    // Independent blocks of N threads, one call per block: body(block[,
    // scratch]) with block.block_index() < num_blocks. Blocks are handed out
    // dynamically; each OpenMP thread reuses its scratch for every block.
    template <int N, class Scratch = void, class F>
    static void for_each_block(uint32_t num_blocks, Stream, const F& body) {
#pragma omp parallel
        {
            Block<N> block{0, num_blocks};
            host_detail::ScratchSlot<Scratch> scratch;
#pragma omp for schedule(dynamic, 1)
            for (int64_t b = 0; b < static_cast<int64_t>(num_blocks); ++b) {
                block.index = static_cast<uint32_t>(b);
                host_detail::call_with_scratch<Scratch>(body, scratch.get(), block);
            }
        }
    }

    static constexpr int cooperative_block = 256;

    // A grid whose blocks may wait for each other: body(block, grid[, scratch]),
    // one block per OpenMP thread of a single team.
    template <class Scratch = void, class F>
    static void cooperative(Stream, const F& body) {
#pragma omp parallel
        {
            const uint32_t rank = static_cast<uint32_t>(omp_get_thread_num());
            const uint32_t total = static_cast<uint32_t>(omp_get_num_threads());
            Block<cooperative_block> block{rank, total};
            Grid grid{rank, total};
            host_detail::ScratchSlot<Scratch> scratch;
            host_detail::call_with_scratch<Scratch>(body, scratch.get(), block, grid);
        }
    }

    // Thrust algorithms run on the OpenMP system and return when done.
    static auto policy(Stream) { return thrust::omp::par; }

    // Sorts run on the calling thread. The OpenMP system's sort allocates its
    // temporaries inside a parallel region, where a failed allocation cannot
    // be caught (the process aborts); here it is an exception of the call.
    static auto sort_policy(Stream) { return thrust::cpp::par; }
};

}  // namespace KELVOR_HOST_ISA_NAMESPACE
}  // namespace kelvor
