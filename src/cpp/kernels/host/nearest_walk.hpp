#pragma once
// The host's nearest-primitive walk: the Morton-ordered queries in runs of
// kRun, each run answered by one thread with its own stack and each query
// starting from its predecessor's answer (nearest_rules.hpp). Neighbouring
// queries mostly share their nearest primitive, so the walk starts with a
// tight radius and opens few boxes.

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "../../platform/exec_host.hpp"
#include "../walks/nearest_rules.hpp"

namespace kelvor::host {

template <class G>
void nearest_walk(const NearestParams<G>& p) {
    constexpr uint32_t kRun = 64;
    const uint32_t n = p.query_count;
    const int64_t runs = (int64_t(n) + kRun - 1) / kRun;
    const uint32_t entries = nearest::stack_bound(p.hierarchy.max_depth);
#pragma omp parallel
    {
        std::vector<nearest::StackEntry> stack(entries);
#pragma omp for schedule(dynamic, 4)
        for (int64_t r = 0; r < runs; ++r) {
            const uint32_t begin = uint32_t(r) * kRun;
            nearest::nearest_queries<HostTarget>(p, begin, std::min(n, begin + kRun), stack.data());
        }
    }
}

}  // namespace kelvor::host
