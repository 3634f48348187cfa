#pragma once
// The nearest-primitive walk as a body of one thread per stack: thread t
// answers the Morton positions t, t + threads, ... with its own stack of
// `entries` entries, so that the threads of a warp hold neighbouring queries.

#include "../walks/nearest_rules.hpp"

namespace kelvor {

template <class T, class G>
struct NearestQueriesBody {
    NearestParams<G> params;
    nearest::StackEntry* stacks;  // threads * entries
    uint32_t entries;
    uint32_t threads;

    KELVOR_HD void operator()(uint32_t thread) const {
        nearest::StackEntry* stack = stacks + uint64_t(thread) * entries;
        for (uint32_t k = thread; k < params.query_count; k += threads) {
            nearest::nearest_queries<T>(params, k, k + 1, [&](const Vec3& q, const nearest::Candidate& start) {
                return nearest::nearest_primitive(params.hierarchy, q, start, stack);
            });
        }
    }
};

}  // namespace kelvor
