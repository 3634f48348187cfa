#pragma once
// File name fixed by the engine's published layout; keep it.
// Axis-aligned box with its packed centre of mass: seven 4-byte words.

#include <cstddef>

#include "center_of_mass.hpp"

namespace kelvor {

struct AABB8BitApprox;

struct AABB {
    Vec3 min;
    Vec3 max;
    CenterOfMass_quantized center_of_mass;

    // The seed of a box reduction: min = +inf, max = -inf on every axis.
    KELVOR_HD static AABB empty() {
        const float inf = bits_to_float(0x7F800000u);
        return {{inf, inf, inf}, {-inf, -inf, -inf}, {0, 0, 0, 0}};
    }

    KELVOR_HD Vec3 diagonal() const { return max - min; }
    KELVOR_HD float radius_sq() const { return 0.25f * diagonal().length2(); }

    // Dequantized centre of mass.
    KELVOR_HD Vec3 center() const { return center_of_mass.get(min, diagonal()); }

    // Grows the corners to hold p, or box b; the centre bytes stay as they
    // are. NaN coordinates are ignored.
    KELVOR_HD void extend(const Vec3& p) {
        min = {min_number(min.x, p.x), min_number(min.y, p.y), min_number(min.z, p.z)};
        max = {max_number(max.x, p.x), max_number(max.y, p.y), max_number(max.z, p.z)};
    }
    KELVOR_HD void extend(const AABB& b) {
        min = {min_number(min.x, b.min.x), min_number(min.y, b.min.y), min_number(min.z, b.min.z)};
        max = {max_number(max.x, b.max.x), max_number(max.y, b.max.y), max_number(max.z, b.max.z)};
    }

    // Union of two boxes whose centre is the mix of the two dequantized centres
    // with fractions fa and fb, re-quantized against the union. The distance
    // byte is left 0: it belongs to whoever measures the content.
    KELVOR_HD static AABB merge_fractions(const AABB& a, const AABB& b, float fa, float fb) {
        AABB r{a.min, a.max, {}};
        r.extend(b);
        const Vec3 c = a.center() * fa + b.center() * fb;
        r.center_of_mass.set(c, r.min, 1.0f / r.diagonal());
        return r;
    }

    KELVOR_HD static AABB merge(const AABB& a, const AABB& b, uint32_t wa, uint32_t wb) {
        const float total = float(wa + wb);
        return merge_fractions(a, b, fast_div(float(wa), total), fast_div(float(wb), total));
    }

    // As merge with float weights; a non-positive total weighs both halves.
    KELVOR_HD static AABB merge_weighted(const AABB& a, const AABB& b, float wa, float wb) {
        const float total = wa + wb;
        const bool weighted = total > 0.0f;
        return merge_fractions(a, b, weighted ? fast_div(wa, total) : 0.5f, weighted ? fast_div(wb, total) : 0.5f);
    }

    // Child box decoded from its 8-bit approximation inside this parent box;
    // defined in bvh8.hpp.
    KELVOR_HD static AABB from_approximation(const AABB& parent, const AABB8BitApprox& approx);
};

static_assert(sizeof(AABB) == 28, "AABB must be seven 4-byte words");
static_assert(offsetof(AABB, max) == 12 && offsetof(AABB, center_of_mass) == 24, "AABB fields must be packed in order");

KELVOR_HD AABB Vec3::get_aabb() const {
    // The centre bytes of a zero-extent box are all 0 ((c - min) * inf = NaN
    // saturates to 0), so they need no computation.
    return {*this, *this, {0, 0, 0, 0}};
}

}  // namespace kelvor
