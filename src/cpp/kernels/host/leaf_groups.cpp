#include "leaf_groups.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#if defined(__F16C__)
#include <immintrin.h>
#endif

#include "../../geometry.hpp"
#include "../../tailor_coefficients.hpp"

namespace kelvor {

namespace {

// The byte whose decoded value is at most (min face) or at least (max face)
// `value`; the leaf box bounds both searches.
uint8_t quantize_outward(float value, float min, float extent, bool round_up) {
    if (!(extent > 0.0f)) return round_up ? 255 : 0;
    const float fraction = (value - min) / extent * 255.0f;
    int q = int(round_up ? std::ceil(fraction) : std::floor(fraction));
    q = std::clamp(q, 0, 255);
    if (round_up) {
        while (q < 255 && HostLeafGroups::decode(min, extent, uint8_t(q)) < value) ++q;
    } else {
        while (q > 0 && HostLeafGroups::decode(min, extent, uint8_t(q)) > value) --q;
    }
    return uint8_t(q);
}

// An extent whose decoded maximum (byte 255) reaches `max`.
float covering_extent(float min, float max) {
    float extent = max - min;
    while (HostLeafGroups::decode(min, extent, 255) < max) extent = std::nextafter(extent, INFINITY);
    return extent;
}

// Orders the primitives idx[0, count) so that the first `half` and the rest
// are the two halves of a median split of their centroids, on the longest
// axis of the centroids' bounds.
void split_at(uint8_t* idx, uint32_t count, uint32_t half, const Vec3* centroid) {
    if (count <= half) return;
    Vec3 lo = centroid[idx[0]], hi = lo;
    for (uint32_t i = 1; i < count; ++i) {
        const Vec3& c = centroid[idx[i]];
        lo = {std::min(lo.x, c.x), std::min(lo.y, c.y), std::min(lo.z, c.z)};
        hi = {std::max(hi.x, c.x), std::max(hi.y, c.y), std::max(hi.z, c.z)};
    }
    const Vec3 extent = hi - lo;
    const int axis = extent.x >= extent.y && extent.x >= extent.z ? 0 : extent.y >= extent.z ? 1 : 2;
    struct Keyed {
        float key;
        uint8_t index;
        // Ties go by index, so that the split does not depend on the library.
        bool operator<(const Keyed& o) const { return key < o.key || (key == o.key && index < o.index); }
    };
    Keyed keyed[32];
    for (uint32_t i = 0; i < count; ++i) keyed[i] = {centroid[idx[i]][axis], idx[i]};
    std::nth_element(keyed, keyed + half, keyed + count);
    for (uint32_t i = 0; i < count; ++i) idx[i] = keyed[i].index;
}

float group_diagonal(const AABB& box, float moment_scale) { return box.diagonal().length() * moment_scale; }

}  // namespace

template <class G>
HostLeafGroups HostLeafGroups::build(const float* geometry, uint32_t n, float moment_scale) {
    HostLeafGroups out;
    out.moment_scale = moment_scale;
    const uint32_t leaf_count = (n + 31) / 32;
    out.leaves.resize(leaf_count);
    out.groups.assign(size_t(leaf_count) * kPerLeaf, Group{});
    const SoAView<G> view{geometry, n};
#pragma omp parallel for schedule(static)
    for (int64_t j = 0; j < int64_t(leaf_count); ++j) {
        const uint32_t first = uint32_t(j) * 32u;
        const uint32_t end = std::min(n, first + 32u);
        const uint32_t count = end - first;
        uint8_t order[32];  // the leaf's places, group by group
        Vec3 centroid[32];
        AABB boxes[32];
        for (uint32_t i = 0; i < 32; ++i) order[i] = uint8_t(i);
        for (uint32_t i = 0; i < count; ++i) {
            const G p = G::load(view, first + i, n);
            centroid[i] = p.centroid();
            boxes[i] = p.get_aabb();
        }
        split_at(order, count, 16, centroid);
        split_at(order, std::min(count, 16u), 8, centroid);
        if (count > 16) split_at(order + 16, count - 16, 8, centroid);
        AABB exact[kPerLeaf];
        Vec3 lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY};
        for (uint32_t g = 0; g < kPerLeaf; ++g) {
            exact[g] = AABB::empty();
            for (uint32_t m = g * kSize; m < std::min(count, (g + 1) * kSize); ++m) {
                const AABB& b = boxes[order[m]];
                exact[g].min = {min_number(exact[g].min.x, b.min.x), min_number(exact[g].min.y, b.min.y),
                                min_number(exact[g].min.z, b.min.z)};
                exact[g].max = {max_number(exact[g].max.x, b.max.x), max_number(exact[g].max.y, b.max.y),
                                max_number(exact[g].max.z, b.max.z)};
            }
            if (first + g * kSize < end) {
                lo = {min_number(lo.x, exact[g].min.x), min_number(lo.y, exact[g].min.y),
                      min_number(lo.z, exact[g].min.z)};
                hi = {max_number(hi.x, exact[g].max.x), max_number(hi.y, exact[g].max.y),
                      max_number(hi.z, exact[g].max.z)};
            }
        }
        LeafBox& leaf = out.leaves[j];
        leaf.min = lo;
        leaf.extent = {covering_extent(lo.x, hi.x), covering_extent(lo.y, hi.y), covering_extent(lo.z, hi.z)};
        for (uint32_t g = 0; g < kPerLeaf && first + g * kSize < end; ++g) {
            Group& group = out.groups[size_t(j) * kPerLeaf + g];
            uint64_t places = 0;
            for (uint32_t m = 0; m < kSize; ++m) places |= uint64_t(order[g * kSize + m]) << (5 * m);
            for (uint32_t b = 0; b < sizeof group.members; ++b) group.members[b] = uint8_t(places >> (8 * b));
            for (int a = 0; a < 3; ++a) {
                group.min[a] = quantize_outward(exact[g].min[a], leaf.min[a], leaf.extent[a], false);
                group.max[a] = quantize_outward(exact[g].max[a], leaf.min[a], leaf.extent[a], true);
            }
            const AABB box = out.box(uint32_t(j), g);
            const float exact_diagonal = exact[g].diagonal().length();
            if (!(exact_diagonal > 0.0f && exact_diagonal >= kSmallestExpandedFraction * box.diagonal().length())) {
                group.exponent = kNotExpanded;  // moments stay zero
                continue;
            }
            // Moments about the centre of the box the walk decodes, formed in
            // the moment frame (Triangle::about).
            const Vec3 centre = (box.min + box.max) * 0.5f;
            double sums[30] = {};
            for (uint32_t m = g * kSize; m < std::min(count, (g + 1) * kSize); ++m) {
                TailorCoefficients t;
                G::load(view, first + order[m], n)
                    .about(centre, moment_scale)
                    .get_tailor_terms(Vec3{0.0f, 0.0f, 0.0f}, true, t.zero_order, t.first_order, t.second_order);
                for (int k = 0; k < 3; ++k) sums[k] += t.zero_order[k];
                for (int k = 0; k < 9; ++k) sums[3 + k] += t.first_order.m[k];
                for (int k = 0; k < 18; ++k) sums[12 + k] += t.second_order.t[k];
            }
            // Moments in the moment frame, the first order over D and the
            // second over D^2.
            const double diagonal = group_diagonal(box, moment_scale);
            const double unit = diagonal > 0.0 ? 1.0 / diagonal : 1.0;
            for (int k = 3; k < 12; ++k) sums[k] *= unit;
            for (int k = 12; k < 30; ++k) sums[k] *= unit * unit;
            double compact[compact_moments::kCount];
            compact_moments::from_moments(sums, compact);
            double largest = 0.0;
            for (double value : compact) largest = std::max(largest, std::fabs(value));
            group.exponent = int8_t(largest > 0.0 ? std::clamp(std::ilogb(largest), -100, 100) : 0);
            for (uint32_t k = 0; k < compact_moments::kCount; ++k)
                group.moments[k] = half_from_float(float(std::ldexp(compact[k], -group.exponent))).bits;
        }
    }
    return out;
}

namespace {

// The 23 stored halves widened to float, in out[0, 23). F16C converts eight
// at a time, the last eight ending at the last half (straight from the
// group: a copy to a padded buffer would cost a failed store forwarding);
// without it the portable widening is used.
void widen_moments(const uint16_t* halves, float* out) {
    static_assert(compact_moments::kCount == 23, "three overlapping runs of eight");
#if defined(__F16C__)
    for (int first : {0, 8, 15}) {
        __m128i h;
        std::memcpy(&h, halves + first, sizeof h);
        _mm256_storeu_ps(out + first, _mm256_cvtph_ps(h));
    }
#else
    for (uint32_t k = 0; k < compact_moments::kCount; ++k) out[k] = half_to_float(half{halves[k]});
#endif
}

}  // namespace

void HostLeafGroups::moments(uint32_t leaf, uint32_t g, const AABB& box, float* out) const {
    const Group& group = groups[size_t(leaf) * kPerLeaf + g];
    const float diagonal = group_diagonal(box, moment_scale);
    const float length = diagonal > 0.0f ? diagonal : 1.0f;
    // 2^exponent, built from its bits: the exponent lies in [-100, 100], or is
    // kNotExpanded, whose scale is 0.
    const float zero = std::bit_cast<float>(uint32_t(group.exponent + 127) << 23);
    const float first = zero * length;
    const float second = first * length;
    alignas(32) float wide[compact_moments::kCount];
    widen_moments(group.moments, wide);
    for (uint32_t k = 0; k < compact_moments::kCount; ++k)
        out[k] = wide[k] * (k < compact_moments::kFirstOrder    ? zero
                            : k < compact_moments::kSecondOrder ? first
                                                                : second);
}

template HostLeafGroups HostLeafGroups::build<Triangle>(const float*, uint32_t, float);
template HostLeafGroups HostLeafGroups::build<PointNormal>(const float*, uint32_t, float);

}  // namespace kelvor
