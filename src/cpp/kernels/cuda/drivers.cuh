#pragma once
// The CUDA target's query drivers: the warp walk on persistent warps and the
// tiled brute-force body (brute_force.hpp), one block of queries per CUDA block.

#include "../../platform/exec_cuda.cuh"
#include "../bodies/nearest_queries.hpp"
#include "../traversal.hpp"
#include "../drivers.hpp"
#include "vector_jacobian.cuh"

namespace kelvor {

template <>
struct QueryDrivers<CudaTarget> {
    // The warp walk decodes moments as it visits; nothing is kept.
    template <class G>
    struct State {
        explicit State(const HierarchyView<G>& /*hierarchy*/) {}
        void refit(const HierarchyView<G>& /*hierarchy*/) {}
    };

    template <class G, class E>
    static void walk(const ComputeWindingNumbersParams<G, E>& params, const State<G>& /*state*/, Device device,
                     Stream stream) {
        using namespace warp_walk_detail;
        DeviceBuffer<uint64_t> work_counter(device, 1, stream);
        fill_bytes_async(device, work_counter.get(), 0, sizeof(uint64_t), stream);
        WarpWalkBody<CudaTarget, G, E> body{params, work_counter.get(), DeepStacks{}};
        DeviceBuffer<uint32_t> deep_storage;
        const uint32_t entries = walk::stack_bound(params.hierarchy.max_depth);
        if (entries > kLocalStackEntries) {
            deep_storage = DeviceBuffer<uint32_t>(device, 1 + uint64_t(kDeepStackSlots) * entries, stream);
            fill_bytes_async(device, deep_storage.get(), 0, sizeof(uint32_t), stream);
            body.deep = DeepStacks{deep_storage.get(), deep_storage.get() + 1, kDeepStackSlots, entries};
        }
        // The walk reads the caller's queries until it ends, after the call has
        // returned: the caller keeps them alive and unchanged until then, as
        // with any work queued on its stream.
        CudaTarget::template persistent_warps<WarpScratch>(stream, body, 128);
    }

    // The nearest primitive of each query: one thread per query at a time,
    // each with a stack in device memory.
    template <class G>
    static void nearest(const NearestParams<G>& params, const State<G>& /*state*/, Device device, Stream stream) {
        constexpr uint32_t kThreads = 1u << 15;
        const uint32_t threads = params.query_count < kThreads ? params.query_count : kThreads;
        const uint32_t entries = nearest::stack_bound(params.hierarchy.max_depth);
        DeviceBuffer<nearest::StackEntry> stacks(device, uint64_t(threads) * entries, stream);
        CudaTarget::for_each(threads, stream, NearestQueriesBody<CudaTarget, G>{params, stacks.get(), entries, threads},
                             128);
    }

    template <class G, class E>
    static void brute_force(const BruteForceParams<G, E>& params, Stream stream) {
        tiled_brute_force<CudaTarget>(params, stream);
    }

    template <class G>
    static void vector_jacobian(const VectorJacobianParams<G>& params, Stream stream) {
        cuda::vector_jacobian(params, stream);
    }
};

}  // namespace kelvor
