#pragma once
// PROTOTYPE ONLY: leaf refinement knobs and statistics.
#include <string>
#include <vector>
#include "geometry.hpp"
namespace kelvor {
template <class G> class KelvorBackend;
namespace proto {
struct Knobs {
    uint32_t size = 0;   // 0 off, else primitives per sub-group
    uint32_t order = 2;  // expansion order of sub-groups
    uint32_t mode = 0;   // exact evaluation form
};
struct Group { float lo[3], hi[3]; Vec3 centre; float moments[30]; };
extern Knobs g_knobs;
extern std::vector<Group> g_groups;
struct Stats { uint64_t exact_pairs = 0, group_exp = 0, leaf_exact = 0, group_tests = 0, exact_calls = 0, leaf_exp = 0, node_exp = 0; };
extern Stats g_stats;
extern uint64_t g_hist[33];
template <class G> void configure(const KelvorBackend<G>& backend, const char* spec);
void reset_stats();
std::string stats_text(uint64_t queries);
}
}
