#pragma once
// A smaller OpenMP team for work that is small for the team the engine
// runs: one thread per `share` items, for as long as the limit lives. A
// build is a chain of short passes, each ending at a barrier; a small one
// gains little from many threads, and on a machine that other processes
// keep busy every barrier waits for whichever thread was descheduled. Teams
// never affect the results.

#include <omp.h>

#include <algorithm>
#include <cstdint>

namespace kelvor::host {

class TeamLimit {
public:
    TeamLimit(uint64_t items, uint64_t share) : before_(omp_get_max_threads()) {
        const uint64_t wanted = std::max<uint64_t>(1, (items + share - 1) / share);
        if (wanted < uint64_t(before_)) omp_set_num_threads(int(wanted));
    }
    ~TeamLimit() { omp_set_num_threads(before_); }
    TeamLimit(const TeamLimit&) = delete;
    TeamLimit& operator=(const TeamLimit&) = delete;

private:
    int before_;
};

// Primitives per thread of a build.
constexpr uint64_t kBuildShare = 32768;

}  // namespace kelvor::host
