/*
 * Cuts a backend's primitives into runs of consecutive stored elements and precomputes a bounding
 * box and Taylor moments for each, and turns the global counters into a text report. configure
 * replaces the knobs and groups together, while reset_stats clears only the counters and
 * histogram. It reads the backend's geometry directly on the CPU, and nothing here locks the
 * shared globals.
 */
#include "proto_knobs.hpp"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "kelvor_cuda.hpp"
#include "moment_frame.hpp"
#include "kernels/build_binary_tree.hpp"
namespace kelvor::proto {
Knobs g_knobs;
std::vector<Group> g_groups;
Stats g_stats;
uint64_t g_hist[33];
void reset_stats() { g_stats = Stats{}; for (auto& h : g_hist) h = 0; }
std::string stats_text(uint64_t q) {
    char b[256];
    std::snprintf(b, sizeof b, "chunks/q %.1f pairs/q %.0f grpexp/q %.1f leafexp/q %.1f nodeexp/q %.1f tests/q %.0f calls/q %.1f",
                  double(g_stats.leaf_exact) / q, double(g_stats.exact_pairs) / q, double(g_stats.group_exp) / q, double(g_stats.leaf_exp) / q,
                  double(g_stats.node_exp) / q, double(g_stats.group_tests) / q, double(g_stats.exact_calls) / q);
    // Bucket 0 counts towards the total but is not printed, so the 32 fractions can sum to less
    // than 1.
    std::string h = b; h += "\n hist:"; uint64_t tot = 0; for (auto x : g_hist) tot += x;
    for (int i = 1; i <= 32; ++i) { char c[16]; std::snprintf(c, 16, " %.2f", tot ? double(g_hist[i]) / tot : 0.0); h += c; }
    return h;
}
template <class G> void configure(const KelvorBackend<G>& backend, const char* spec) {
    Knobs k;
    // A spec such as "s64o1m2" gives size 64, order 1 and mode 2; without a leading 's' the size
    // stays 0, which leaves the group list empty.
    if (spec[0] == 's') k.size = std::atoi(spec + 1);
    if (const char* o = std::strchr(spec, 'o')) k.order = std::atoi(o + 1);
    if (const char* m = std::strchr(spec, 'm')) k.mode = std::atoi(m + 1);
    g_knobs = k;
    g_groups.clear();
    if (k.size == 0) return;
    const uint32_t n = uint32_t(backend.count);
    const SoAView<G> view{backend.d_geometry, n};
    // Rounds up so that a short last group is kept: 130 primitives at size 64 give 193 / 64 = 3
    // groups, the last holding 2.
    const uint32_t groups = (n + k.size - 1) / k.size;
    g_groups.resize(groups);
    for (uint32_t g = 0; g < groups; ++g) {
        Group& out = g_groups[g];
        AABB box = AABB::empty();
        for (uint32_t i = g * k.size; i < std::min(n, (g + 1) * k.size); ++i) {
            const AABB b = G::load(view, i, n).get_aabb();
            box.min = {fminf(box.min.x, b.min.x), fminf(box.min.y, b.min.y), fminf(box.min.z, b.min.z)};
            box.max = {fmaxf(box.max.x, b.max.x), fmaxf(box.max.y, b.max.y), fmaxf(box.max.z, b.max.z)};
        }
        out.lo[0] = box.min.x; out.lo[1] = box.min.y; out.lo[2] = box.min.z;
        out.hi[0] = box.max.x; out.hi[1] = box.max.y; out.hi[2] = box.max.z;
        out.centre = (box.min + box.max) * 0.5f;
        // The moments are taken about the box centre, hence this second pass; summing in double
        // limits the rounding error over many primitives.
        double sums[30] = {};
        for (uint32_t i = g * k.size; i < std::min(n, (g + 1) * k.size); ++i) {
            TailorCoefficients t;
            G::load(view, i, n).get_tailor_terms(out.centre, true, t.zero_order, t.first_order, t.second_order);
            for (uint32_t f = 0; f < 30; ++f) sums[f] += moment_value(t, f);
        }
        float v[30];
        for (int f = 0; f < 30; ++f) v[f] = float(sums[f]);
        const TailorCoefficients r = rescale_lengths(moments_from_values(v), backend.moment_scale);
        for (uint32_t f = 0; f < 30; ++f) out.moments[f] = moment_value(r, f);
        // Fields 0-2 are zero order, 3-11 first and 12-29 second, so order 1 clears the last 18
        // and order 0 clears 27.
        if (k.order < 2) for (int f = 12; f < 30; ++f) out.moments[f] = 0;
        if (k.order < 1) for (int f = 3; f < 12; ++f) out.moments[f] = 0;
    }
}
template void configure<Triangle>(const KelvorBackend<Triangle>&, const char*);
template void configure<PointNormal>(const KelvorBackend<PointNormal>&, const char*);
}
