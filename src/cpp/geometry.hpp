#pragma once
// File name fixed by the engine's published layout; keep it.
// The two primitive kinds, Triangle and PointNormal, with the members every
// primitive-generic kernel calls: load, centroid, get_weight, get_scaled_normal,
// get_aabb, max_distance_to, get_tailor_terms and contributionToQuery.

#include "aabb.hpp"
#include "platform/bits.hpp"
#include "tensor3.hpp"

namespace kelvor {

// Structure-of-arrays view of sorted primitives: component k of primitive i
// is data[k * stride + i]; stride is the primitive count.
template <class G>
struct SoAView {
    const float* data;
    uint64_t stride;

    // Component k of primitive i, or 0 without reading when i >= n.
    KELVOR_HD float component_or_zero(uint32_t k, uint32_t i, uint32_t n) const {
        return i < n ? data[k * stride + i] : 0.0f;
    }
};

// A vector in double precision, for the pairs that single precision cannot
// resolve: the difference of two float coordinates is exact in it (wherever
// their exponents lie within 29 of each other), so a pair's geometry enters
// without the rounding of its own differences.
struct Vec3d {
    double x, y, z;

    KELVOR_HD static Vec3d difference(const Vec3& p, const Vec3& q) {
        return {double(p.x) - double(q.x), double(p.y) - double(q.y), double(p.z) - double(q.z)};
    }
    KELVOR_HD Vec3d operator+(const Vec3d& o) const { return {x + o.x, y + o.y, z + o.z}; }
    KELVOR_HD Vec3d operator-(const Vec3d& o) const { return {x - o.x, y - o.y, z - o.z}; }
    KELVOR_HD Vec3d operator*(double s) const { return {x * s, y * s, z * s}; }
    KELVOR_HD double dot(const Vec3d& o) const { return x * o.x + y * o.y + z * o.z; }
    KELVOR_HD Vec3d cross(const Vec3d& o) const { return {y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x}; }
    KELVOR_HD double length() const { return ::sqrt(dot(*this)); }
    KELVOR_HD Vec3 to_float() const { return {float(x), float(y), float(z)}; }
};

namespace geometry_detail {

// Zeroes the moment terms of a lane that holds no primitive.
KELVOR_HD void keep_terms_if(bool valid, Vec3& zero_order, Mat3x3& first_order, Tensor3_compressed& second_order) {
    zero_order = {valid ? zero_order.x : 0.0f, valid ? zero_order.y : 0.0f, valid ? zero_order.z : 0.0f};
    for (int k = 0; k < 9; ++k) first_order.m[k] = valid ? first_order.m[k] : 0.0f;
    for (int k = 0; k < 18; ++k) second_order.t[k] = valid ? second_order.t[k] : 0.0f;
}

// |x||y| + x.y for the corners x, y of a pair (it vanishes as q nears the
// segment between them), formed without cancellation: directly where x.y >= 0,
// else as |x cross y|^2 / (|x||y| - x.y). cross is x cross y. Both forms
// are taken and one kept, so that loops over lanes of pairs vectorise.
KELVOR_LANE_INLINE double opening_of(double lxly, double xy, const Vec3d& cross) {
    const double direct = lxly + xy;
    const double from_cross = cross.dot(cross) / (lxly - xy);
    return xy >= 0.0 ? direct : from_cross;
}

// Triangle::contributionToQuery in double precision, for the pairs whose
// single-precision terms cancel (Triangle::solid_angle's test). The
// denominator |a||b||c| + (a.b)|c| + (a.c)|b| + (b.c)|a| is rebuilt pair by
// pair from whichever of |x||y| + x.y and |x||y| - x.y is small, each formed
// from the cross product (opening_of), so that the large terms that cancel
// about a long edge cancel exactly, in the coefficient of |a||b||c|. Its
// error then grows like the edge length over the distance, not its square.
// On a vertex or an edge the triangle adds 0, as in single precision.
KELVOR_HD_COLD float precise_solid_angle(const Vec3& p0, const Vec3& p1, const Vec3& p2, const Vec3& q) {
    const Vec3d v[3] = {Vec3d::difference(p0, q), Vec3d::difference(p1, q), Vec3d::difference(p2, q)};
    const double l[3] = {v[0].length(), v[1].length(), v[2].length()};
    const double product = (l[0] * l[1]) * l[2];
    if (product == 0.0) return 0.0f;  // on a vertex
    double coefficient = 1.0, rest = 0.0;
    bool on_edge = false;
    for (int k = 0; k < 3; ++k) {
        const Vec3d& x = v[k];
        const Vec3d& y = v[(k + 1) % 3];
        const double lxly = l[k] * l[(k + 1) % 3];
        const double xy = x.dot(y);
        const Vec3d cross = x.cross(y);
        // (x.y)|z| = (|x||y| + x.y)|z| - |a||b||c| or |a||b||c| - (|x||y| - x.y)|z|.
        if (xy < 0.0) {
            const double opening = opening_of(lxly, xy, cross);
            on_edge = on_edge || opening == 0.0;
            rest += opening * l[(k + 2) % 3];
            coefficient -= 1.0;
        } else {
            rest -= cross.dot(cross) / (lxly + xy) * l[(k + 2) % 3];
            coefficient += 1.0;
        }
    }
    if (on_edge) return 0.0f;
    const double det = v[0].dot(v[1].cross(v[2]));
    return float(::atan2(det, coefficient * product + rest) * 0.15915494309189535);
}

}  // namespace geometry_detail

// 1/(4 pi) rounded to single precision.
constexpr float kInv4Pi = 0.07957747f;

// The larger of a and b, b when either is NaN: a plain select, which lane
// loops vectorise even where a is the same for every lane (max_number's NaN
// test on such an a leaves a scalar condition they do not).
KELVOR_HD float larger(float a, float b) { return a > b ? a : b; }

// Largest magnitude among the components of v.
KELVOR_HD float largest_magnitude(const Vec3& v) { return larger(larger(fabsf(v.x), fabsf(v.y)), fabsf(v.z)); }

// The power of two 2^-e with 2^e <= m < 2^(e+1), which scales m into [1, 2),
// read off m's exponent bits: no division, no branch, so lane loops stay
// vectorised. m is a magnitude; 0 and the subnormals give 2^127, and m from
// 2^126 up (also infinity and NaN) is taken as 2^126.
KELVOR_HD float power_of_two_scale(float m) {
    const float bounded = m < 0x1p126f ? m : 0x1p126f;
    return bits_to_float(0x7F000000u - (float_to_bits(bounded) & 0x7F800000u));
}

// Fraction of a Gaussian-smoothed unit source within s (in units of epsilon):
// erf(s) - 2/sqrt(pi) * s * exp(-s^2), with the exponential taken base 2.
KELVOR_HD float S_regularization(float s) { return fast_erf(s) - 1.1283792f * s * fast_exp2(-(s * s) * 1.442695f); }

struct Triangle {
    Vec3 p0, p1, p2;

    static constexpr uint32_t num_components = 9;

    // Primitive i of a sorted view; i >= n is an empty lane and reads nothing.
    KELVOR_HD static Triangle load(const SoAView<Triangle>& view, uint32_t i, uint32_t n) {
        return {{view.component_or_zero(0, i, n), view.component_or_zero(1, i, n), view.component_or_zero(2, i, n)},
                {view.component_or_zero(3, i, n), view.component_or_zero(4, i, n), view.component_or_zero(5, i, n)},
                {view.component_or_zero(6, i, n), view.component_or_zero(7, i, n), view.component_or_zero(8, i, n)}};
    }

    KELVOR_HD Vec3 centroid() const { return ((p0 + p1) + p2) * 0.333333343f; }

    // Area-weighted normal, right-handed over p0 -> p1 -> p2.
    KELVOR_HD Vec3 get_scaled_normal() const { return Vec3::cross(p1 - p0, p2 - p0) * 0.5f; }
    KELVOR_HD float get_weight() const { return 0.5f * Vec3::cross(p1 - p0, p2 - p0).length(); }

    KELVOR_HD float max_distance_to(const Vec3& c) const {
        const float d2 = max_number(max_number((p0 - c).length2(), (p1 - c).length2()), (p2 - c).length2());
        return fast_sqrt(d2);
    }

    // Vertex bounds with the centroid and the farthest-vertex radius packed in.
    KELVOR_HD AABB get_aabb() const {
        AABB box{p0, p0, {}};
        box.extend(p1);
        box.extend(p2);
        const Vec3 diagonal = box.diagonal();
        const Vec3 g = centroid();
        box.center_of_mass.set(g, box.min, 1.0f / diagonal);
        box.center_of_mass.setMaxDistance(max_distance_to(g), diagonal.inv_length());
        return box;
    }

    // The triangle relative to c with every length times s: its moments
    // about the origin are its moments about c in a frame of lengths times s
    // (moment_frame.hpp), formed there rather than in world units, where
    // they may overflow or lose their bits to the subnormals.
    KELVOR_HD Triangle about(const Vec3& c, float s) const { return {(p0 - c) * s, (p1 - c) * s, (p2 - c) * s}; }

    // Moments of the triangle about c: the scaled normal N, the first moment
    // (g - c) N^T, and half the second moment of area times N. The second
    // moment comes from the edge-midpoint rule, exact for quadratics.
    KELVOR_HD void get_tailor_terms(const Vec3& c, bool valid, Vec3& zero_order, Mat3x3& first_order,
                                    Tensor3_compressed& second_order) const {
        const Vec3 n = get_scaled_normal();
        const Vec3 d = centroid() - c;
        const Vec3 m01 = (p0 + p1) * 0.5f - c;
        const Vec3 m12 = (p1 + p2) * 0.5f - c;
        const Vec3 m02 = (p0 + p2) * 0.5f - c;
        const SymMat3x3 s = (SymMat3x3::outer(m01) + SymMat3x3::outer(m12) + SymMat3x3::outer(m02)) * 0.333333343f;
        zero_order = n;
        first_order = d.outer_product(n);
        second_order = Tensor3_compressed::outer(s * 0.5f, n);
        geometry_detail::keep_terms_if(valid, zero_order, first_order, second_order);
    }

    // The corners relative to q, a = p0 - q, b = p1 - q, c = p2 - q, with
    // every length times `scale`: the power of two that brings the largest
    // coordinate of the corners and of q into [1, 2). The products of three
    // and four lengths that the solid angle and its derivatives are made of
    // then stay far from float's limits wherever the coordinates lie, from
    // the subnormals to 1e38 (in world units they overflow beyond about 1e12
    // and sink into the subnormals below about 1e-12). Lengths that float
    // resolves next to those coordinates keep all their bits: a power of two
    // scales exactly, and a difference float can tell from zero is at least
    // its coordinates' ulp. The corner part is the same for every query, so
    // loops over queries hoist it.
    struct SeenFrom {
        Vec3 a, b, c;
        float scale;
    };
    KELVOR_HD SeenFrom seen_from(const Vec3& q) const {
        const float s = power_of_two_scale(larger(magnitude(), largest_magnitude(q)));
        return {(p0 - q) * s, (p1 - q) * s, (p2 - q) * s, s};
    }
    // The same in world units (scale 1): the cheaper plain form, which gives
    // the same results where in_plain_range holds.
    KELVOR_HD SeenFrom seen_from_unscaled(const Vec3& q) const { return {p0 - q, p1 - q, p2 - q, 1.0f}; }

    // Whether the pair of q and the triangle lies where the plain forms are
    // exact: its largest coordinate magnitude within 2^-24 .. 2^24, where no
    // product of four lengths overflows or loses bits to the subnormals, so
    // that the frame's power of two changes no bit of the results. False
    // for NaN.
    KELVOR_HD bool in_plain_range(const Vec3& q) const {
        return in_plain_range(larger(magnitude(), largest_magnitude(q)));
    }
    // Whether may_be_smoothed is false for every q whose largest coordinate
    // magnitude lies within least .. largest: a test once for a block of
    // queries in place of one per query.
    KELVOR_HD bool never_smoothed_between(float least, float largest) const {
        const float m = magnitude();
        return in_plain_range(larger(m, least)) && in_plain_range(larger(m, largest));
    }

    // Signed solid angle of the triangle at q over 4 pi (half-angle form);
    // positive behind the triangle, +-0.5 inside its face. The angle does not
    // depend on the unit of length, so it is taken in seen_from's frame. The
    // inverse epsilon is unused.
    // Pairs that single precision cannot resolve (see solid_angle) take the
    // double-precision form.
    KELVOR_HD float contributionToQuery(const Vec3& q, float /*inv_epsilon*/) const {
        const Angle angle = solid_angle(seen_from(q));
        return angle.resolved ? angle.value : geometry_detail::precise_solid_angle(p0, p1, p2, q);
    }

    // Triangles are never smoothed (see PointNormal), but loops over many
    // pairs take the same choice between an exact form and a cheaper plain
    // one: plain_contribution works in world units and equals
    // contributionToQuery bit for bit where the pair is in_plain_range and
    // plain_resolves.
    KELVOR_HD bool may_be_smoothed(const Vec3& q, float /*inv_epsilon*/) const { return !in_plain_range(q); }
    // plain_contribution is exact only where plain_resolves holds as well,
    // and 0 elsewhere; loops over many pairs take the plain value and add
    // contributionToQuery for the rare others.
    KELVOR_HD float plain_contribution(const Vec3& q, float /*inv_epsilon*/) const {
        return solid_angle(seen_from_unscaled(q)).value;
    }
    KELVOR_HD bool plain_resolves(const Vec3& q) const { return solid_angle(seen_from_unscaled(q)).resolved; }

private:
    KELVOR_HD static bool in_plain_range(float magnitude) { return magnitude >= 0x1p-24f && magnitude <= 0x1p24f; }

    // Largest coordinate magnitude of the corners.
    KELVOR_HD float magnitude() const {
        return larger(larger(largest_magnitude(p0), largest_magnitude(p1)), largest_magnitude(p2));
    }

    // The half-angle form's value, and whether single precision resolves it.
    // Its numerator and denominator carry rounding errors of a few ulps of
    // |a||b||c|, while the pair of them has the length
    // |a||b||c| sqrt(2 (1 + cos ab)(1 + cos bc)(1 + cos ca)), which vanishes
    // as q nears an edge relative to the edge's length (a long thin
    // triangle seen from near its long sides: both of its cosines tend to
    // -1). Where the larger of the two is below 2^-6 of |a||b||c| the
    // angle's error could pass about 1e-6, and the pair is left to the
    // double-precision form (about one pair in a million of queries on a
    // real mesh's surface). The test costs a comparison on terms the angle
    // needs anyway, and no unit of length changes it; NaN counts as resolved.
    struct Angle {
        float value;
        bool resolved;
    };
    KELVOR_HD static Angle solid_angle(const SeenFrom& v) {
        const Vec3& a = v.a;
        const Vec3& b = v.b;
        const Vec3& c = v.c;
        const float la = a.length();
        const float lb = b.length();
        const float lc = c.length();
        const float det = a.dot(Vec3::cross(b, c));
        const float product = la * lb * lc;
        const float den = product + a.dot(b) * lc + a.dot(c) * lb + b.dot(c) * la;
        const float angle = fast_atan2(det, den) * 0.15915494f;
        // The larger magnitude as fast_atan2 forms it, which it then shares.
        const bool resolved = !((fabsf(det) > fabsf(den) ? fabsf(det) : fabsf(den)) < 0x1p-6f * product);
        // On a vertex or an edge both vanish, and the triangle adds 0 there:
        // the mean of its two sides (+-0.5 just behind and in front, 0 beside
        // it in its plane), so that a closed surface gives a value in [0, 1]
        // at its own vertices and edges. Near the surface den alone may be
        // small (about an edge the solid angle is a half turn), and how small
        // depends on the unit of length, so only exact zeros count. On an
        // edge both are rounding noise rather than zeros; such a pair is not
        // resolved, and the double-precision form, whose zero is exact,
        // gives its 0. A pair not resolved gets 0 here, in the same select.
        return {(den == 0.0f && det == 0.0f) | !resolved ? 0.0f : angle, resolved};
    }
};

struct PointNormal {
    Vec3 position;
    Vec3 normal;  // direction = orientation, length = represented area

    static constexpr uint32_t num_components = 6;

    // Primitive i of a sorted view; i >= n is an empty lane and reads nothing.
    KELVOR_HD static PointNormal load(const SoAView<PointNormal>& view, uint32_t i, uint32_t n) {
        return {{view.component_or_zero(0, i, n), view.component_or_zero(1, i, n), view.component_or_zero(2, i, n)},
                {view.component_or_zero(3, i, n), view.component_or_zero(4, i, n), view.component_or_zero(5, i, n)}};
    }

    KELVOR_HD Vec3 centroid() const { return position; }
    KELVOR_HD Vec3 get_scaled_normal() const { return normal; }
    // Every point weighs 1, so a cluster's centre is the mean position.
    KELVOR_HD float get_weight() const { return 1.0f; }
    KELVOR_HD float max_distance_to(const Vec3& c) const { return (position - c).length(); }
    KELVOR_HD AABB get_aabb() const { return position.get_aabb(); }

    // The point relative to c with every length times s (see Triangle::about);
    // the normal is an area.
    KELVOR_HD PointNormal about(const Vec3& c, float s) const { return {(position - c) * s, (normal * s) * s}; }

    KELVOR_HD void get_tailor_terms(const Vec3& c, bool valid, Vec3& zero_order, Mat3x3& first_order,
                                    Tensor3_compressed& second_order) const {
        const Vec3 d = position - c;
        zero_order = normal;
        first_order = d.outer_product(normal);
        second_order = Tensor3_compressed::outer(SymMat3x3::outer(d) * 0.5f, normal);
        geometry_detail::keep_terms_if(valid, zero_order, first_order, second_order);
    }

    // Dipole field of the oriented point, smoothed within 2 epsilon of it.
    KELVOR_HD float contributionToQuery(const Vec3& q, float inv_epsilon) const {
        return dipole_field<true>(q, inv_epsilon);
    }

    // Whether q may lie within the smoothing radius 2 epsilon. The test has a
    // margin over the kernel's own choice, so that false guarantees that
    // contributionToQuery takes its plain branch (also for NaN and infinite
    // distances, and when inv_epsilon squared overflows).
    KELVOR_HD bool may_be_smoothed(const Vec3& q, float inv_epsilon) const {
        const Vec3 d = position - q;
        return within_smoothing_reach(d.dot(d), inv_epsilon);
    }
    // The same test at squared distance distance2 from the point; the host's
    // point groups apply it to the distance to their box.
    KELVOR_HD static bool within_smoothing_reach(float distance2, float inv_epsilon) {
        return distance2 * (inv_epsilon * inv_epsilon) < 4.02f;
    }
    // The distance that test reaches: farther points are never smoothed.
    KELVOR_HD static float smoothing_reach(float inv_epsilon) { return 2.005f / inv_epsilon; }
    // The magnitudes of the queries' coordinates say nothing about their
    // distance (Triangle::never_smoothed_between).
    KELVOR_HD bool never_smoothed_between(float /*least*/, float /*largest*/) const { return false; }

    // contributionToQuery, bit for bit, where may_be_smoothed is false,
    // without evaluating the smoothing factor. Loops over many pairs use it
    // when none of their pairs may be smoothed.
    KELVOR_HD float plain_contribution(const Vec3& q, float inv_epsilon) const {
        return dipole_field<false>(q, inv_epsilon);
    }
    // Single precision resolves every pair of a point (Triangle::plain_resolves).
    KELVOR_HD bool plain_resolves(const Vec3& /*q*/) const { return true; }

private:
    template <bool kMaySmooth>
    KELVOR_HD float dipole_field(const Vec3& q, float inv_epsilon) const {
        const Vec3 d = position - q;
        const float r = fast_sqrt(d.dot(d));
        const float s = r * inv_epsilon;
        const bool plain = !(s < 2.0f);  // also taken when s is NaN
        // The kernel K(r) times d . n = r (u . n), u = d / r, is formed as
        // f ((u . n) / l) / l with a length l and a factor f free of units:
        // l = r and f = 1 in the plain range (K = r^-3); l = epsilon and
        // f = S(s) / s^2 where smoothed; l = epsilon and f = 4/(3 sqrt(pi)) s
        // in the core (s < 0.1), where K is its finite maximum
        // 4/(3 sqrt(pi)) / epsilon^3. Every step then stays within float's
        // range wherever the coordinates and areas are (r^3, d . n and
        // epsilon^-3 leave it from about 1e13 and 1e-13).
        const float inv_r = fast_rcp(r);
        const float along = (d * inv_r).dot(normal);
        float factor = 1.0f;
        float inv_length = inv_r;
        if constexpr (kMaySmooth) {
            const bool core = s < 0.1f;
            factor = plain ? factor : (core ? 0.75225276f * s : S_regularization(s) * fast_rcp(s * s));
            inv_length = plain ? inv_length : inv_epsilon;
        }
        // A query on the point gets nothing from it.
        return r == 0.0f ? 0.0f : ((along * inv_length) * inv_length) * (factor * kInv4Pi);
    }
};

static_assert(sizeof(Triangle) == 36, "Triangle must be nine packed floats");
static_assert(sizeof(PointNormal) == 24, "PointNormal must be six packed floats");

}  // namespace kelvor
