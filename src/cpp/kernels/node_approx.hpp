#pragma once
// File name fixed by the engine's published layout; keep it.
// Far-field evaluation of a group of primitives (a hierarchy node or a leaf
// cluster), as the 8-wide walk does it: the acceptance tests that decide
// whether a query is far enough from the group, and the second-order
// multipole expansion of the group's dipole field from its half moments.
//
// Expansion. A source element at p with scaled normal n contributes
//     K(p) = (p - q) . n / (4 pi |p - q|^3) = -n . grad(phi)(p - q) / (4 pi),
// phi(x) = 1/|x|. With the group centre c, r = c - q, d = p - c and h = r/|r|,
// expanding in d to second order needs
//     d_k phi         = -h_k / |r|^2
//     d_a d_k phi     = (3 h_a h_k - delta_ak) / |r|^3
//     d_a d_b d_k phi = (-15 h_a h_b h_k
//                        + 3 (delta_ab h_k + delta_ak h_b + delta_bk h_a)) / |r|^4
// and summing over the group with the stored moments a_k = sum n_k,
// m_ik = sum d_i n_k, T_abk = 1/2 sum d_a d_b n_k gives
//     4 pi sum K = t0/|r|^2 + t1/|r|^3 + t2/|r|^4 + O(|d|^3/|r|^5) with
//     t0 = a . h
//     t1 = tr(m) - 3 h.m.h
//     t2 = 15 C - 3 (h . tr_T + 2 h . v),   where
//          C      = sum_abk T_abk h_a h_b h_k (off-diagonal pairs ab count twice)
//          tr_T_k = T_xxk + T_yyk + T_zzk
//          v_a    = sum_b T_abb              (v_x = T_xxx + T_xyy + T_xzz, ...).
// The two delta_ak / delta_bk terms give the same sum by the symmetry of T in
// (a, b), hence the factor 2 in front of v. t2 is evaluated as
//     15 (h . S) - 3 (h . e),   S_k = sum_p w_p T_pk,   e = tr_T + 2 v,
// with the pair weights w = (hx^2, 2 hx hy, 2 hx hz, hy^2, 2 hy hz, hz^2).
//
// The terms are written once over an arithmetic policy: HalfArith rounds
// after every operation like the GPU's half-precision units; the tests run
// the same terms in float and double as references. The host's tree keeps
// its moments in a compact form of its own (kernels/host/compact_moments.hpp).

#include <type_traits>

#include "../aabb.hpp"
#include "../geometry.hpp"
#include "../mat3x3.hpp"
#include "../platform/half.hpp"
#include "../primitives.hpp"
#include "../tensor3.hpp"

namespace kelvor {

struct HalfArith {
    using value = half;
    using pair = half2;

    KELVOR_HD static value from_float(float f) { return half_from_float(f); }
    KELVOR_HD static value lit(float f) { return half_from_float(f); }
    KELVOR_HD static float to_float(value v) { return half_to_float(v); }
    KELVOR_HD static pair make(value a, value b) { return {a, b}; }
    KELVOR_HD static value lo(pair p) { return p.x; }
    KELVOR_HD static value hi(pair p) { return p.y; }
    KELVOR_HD static value add(value a, value b) { return hadd(a, b); }
    KELVOR_HD static value mul(value a, value b) { return hmul(a, b); }
    KELVOR_HD static value fma(value a, value b, value c) { return hfma(a, b, c); }
    KELVOR_HD static pair add(pair a, pair b) { return h2add(a, b); }
    KELVOR_HD static pair mul(pair a, pair b) { return h2mul(a, b); }
    KELVOR_HD static pair fma(pair a, pair b, pair c) { return h2fma(a, b, c); }
};

namespace multipole {

// a . h: the (x, y) products in one pair, z fused onto the x lane.
template <class A>
KELVOR_LANE_INLINE typename A::value zero_order_term(const typename A::value* a, const typename A::value* h) {
    const auto zero = A::lit(0.0f);
    auto p = A::mul(A::make(a[0], a[1]), A::make(h[0], h[1]));
    p = A::fma(A::make(a[2], zero), A::make(h[2], zero), p);
    return A::add(A::lo(p), A::hi(p));
}

// tr(m) - 3 h.m.h with the quadratic form split over two lanes:
// lane one m0 hx^2 + m8 hz^2 + (m2 + m6) hx hz,
// lane two m4 hy^2 + (m1 + m3) hx hy + (m5 + m7) hy hz.
template <class A>
KELVOR_LANE_INLINE typename A::value first_order_term(const typename A::value* m, const typename A::value* h) {
    const auto zero = A::lit(0.0f);
    const auto trace = A::add(A::add(m[0], m[4]), m[8]);
    const auto sq_xy = A::mul(A::make(h[0], h[1]), A::make(h[0], h[1]));  // hx^2, hy^2
    const auto zz_xy = A::mul(A::make(h[2], h[0]), A::make(h[2], h[1]));  // hz^2, hx hy
    const auto xz_yz = A::mul(A::make(h[0], h[1]), A::make(h[2], h[2]));  // hx hz, hy hz
    const auto sym_a = A::add(A::make(m[2], m[1]), A::make(m[6], m[3]));  // m2+m6, m1+m3
    const auto sym_b = A::add(m[5], m[7]);
    auto q = A::fma(A::make(m[0], m[4]), sq_xy, A::make(zero, zero));
    q = A::fma(A::make(m[8], A::hi(sym_a)), zz_xy, q);
    q = A::fma(A::make(A::lo(sym_a), sym_b), xz_yz, q);
    const auto form = A::add(A::lo(q), A::hi(q));
    return A::fma(form, A::lit(-3.0f), trace);
}

// 15 (h . S) - 3 (h . e), see the derivation at the top of this file. The t
// entries are T(p, k) at 3p + k, pairs p numbered as in moment_layout.hpp.
template <class A>
KELVOR_LANE_INLINE typename A::value second_order_term(const typename A::value* t, const typename A::value* h) {
    const auto zero = A::lit(0.0f);
    const auto sq_xy = A::mul(A::make(h[0], h[1]), A::make(h[0], h[1]));  // hx^2, hy^2
    const auto zz_xy = A::mul(A::make(h[2], h[0]), A::make(h[2], h[1]));  // hz^2, hx hy
    const auto xz_yz = A::mul(A::make(h[0], h[1]), A::make(h[2], h[2]));  // hx hz, hy hz
    // Off-diagonal pairs appear twice in the full sum over (a, b).
    const auto twice = A::add(A::make(A::hi(zz_xy), A::lo(xz_yz)), A::make(A::hi(zz_xy), A::lo(xz_yz)));
    const auto w_yz = A::add(A::hi(xz_yz), A::hi(xz_yz));
    const typename A::value w[6] = {A::lo(sq_xy), A::lo(twice), A::hi(twice), A::hi(sq_xy), w_yz, A::lo(zz_xy)};

    // S_x and S_y in one pair, S_z split over two lanes of pair indices.
    // Written out: the host vectoriser needs straight-line code over lanes.
    auto s_xy = A::fma(A::make(t[0], t[1]), A::make(w[0], w[0]), A::make(zero, zero));
    s_xy = A::fma(A::make(t[3], t[4]), A::make(w[1], w[1]), s_xy);
    s_xy = A::fma(A::make(t[6], t[7]), A::make(w[2], w[2]), s_xy);
    s_xy = A::fma(A::make(t[9], t[10]), A::make(w[3], w[3]), s_xy);
    s_xy = A::fma(A::make(t[12], t[13]), A::make(w[4], w[4]), s_xy);
    s_xy = A::fma(A::make(t[15], t[16]), A::make(w[5], w[5]), s_xy);
    auto s_z2 = A::mul(A::make(t[2], t[5]), A::make(w[0], w[1]));
    s_z2 = A::fma(A::make(t[8], t[11]), A::make(w[2], w[3]), s_z2);
    s_z2 = A::fma(A::make(t[14], t[17]), A::make(w[4], w[5]), s_z2);
    const auto s_z = A::add(A::lo(s_z2), A::hi(s_z2));

    // e = tr_T + 2 v.
    const auto tr_xy = A::add(A::add(A::make(t[0], t[1]), A::make(t[9], t[10])), A::make(t[15], t[16]));
    const auto v_xy = A::add(A::add(A::make(t[0], t[3]), A::make(t[4], t[10])), A::make(t[8], t[14]));
    const auto e_xy = A::fma(A::make(A::lit(2.0f), A::lit(2.0f)), v_xy, tr_xy);
    const auto trz_vz = A::add(A::add(A::make(t[2], t[6]), A::make(t[11], t[13])), A::make(t[17], t[17]));
    const auto e_z = A::fma(A::lit(2.0f), A::hi(trz_vz), A::lo(trz_vz));

    // (h . S, h . e) side by side.
    auto dots = A::mul(A::make(h[0], h[0]), A::make(A::lo(s_xy), A::lo(e_xy)));
    dots = A::fma(A::make(h[1], h[1]), A::make(A::hi(s_xy), A::hi(e_xy)), dots);
    dots = A::fma(A::make(h[2], h[2]), A::make(s_z, e_z), dots);
    return A::fma(A::lit(15.0f), A::lo(dots), A::mul(A::lit(-3.0f), A::hi(dots)));
}

// The whole expansion at q in arithmetic A: unit direction h rounded to A,
// radial factors 1/(4 pi |r|^k) in float, terms in A, then
// f4 t2 + (f3 t1 + (f2 t0 + 0)) as fused float operations. The moments are
// stored with lengths times moment_scale (moment_frame.hpp), so r is measured
// in that frame too; the value does not depend on the frame.
template <class A>
KELVOR_LANE_INLINE float expansion(const Vec3& q, const Vec3& c, const typename A::value* a, const typename A::value* m,
                                   const typename A::value* t, float moment_scale) {
    const Vec3 r = (c - q) * moment_scale;
    const float u = fast_rsqrt(r.dot(r));
    const typename A::value h[3] = {A::from_float(r.x * u), A::from_float(r.y * u), A::from_float(r.z * u)};
    const float u2 = u * u;
    const float u3 = u * u2;
    const float u4 = u * u3;
    const float f2 = u2 * kInv4Pi;
    const float f3 = u3 * kInv4Pi;
    const float f4 = u4 * kInv4Pi;
    const float t0 = A::to_float(zero_order_term<A>(a, h));
    const float t1 = A::to_float(first_order_term<A>(m, h));
    const float t2 = A::to_float(second_order_term<A>(t, h));
    return fmaf(f4, t2, fmaf(f3, t1, fmaf(f2, t0, 0.0f)));
}

}  // namespace multipole

namespace acceptance {

// Distance from x to the interval [lo, hi] along one axis; 0 inside, and 0
// for NaN so that a NaN query is never accepted.
KELVOR_LANE_INLINE float box_gap(float lo, float hi, float x) {
    const float below = lo - x;
    const float above = x - hi;
    const float outside = below > above ? below : above;
    return outside > 0.0f ? outside : 0.0f;
}

// Squared distance from q to the box; 0 inside, and 0 for NaN.
KELVOR_LANE_INLINE float box_distance2(const Vec3& q, const AABB& box) {
    const float dx = box_gap(box.min.x, box.max.x, q.x);
    const float dy = box_gap(box.min.y, box.max.y, q.y);
    const float dz = box_gap(box.min.z, box.max.z, q.z);
    return dx * dx + dy * dy + dz * dz;
}

// Whether every primitive of kind G inside `box` takes the plain kernel at q.
// Expansions are those of plain dipoles: within 2 epsilon of a point the
// smoothed kernel differs from them by up to the whole kernel, so a group of
// points that reaches that near must be summed exactly, however small it is
// next to its distance (a cloud denser than epsilon passes every radius
// test there). The margin is PointNormal::within_smoothing_reach's. Triangles
// are never smoothed.
template <class G>
KELVOR_LANE_INLINE bool beyond_smoothing(const Vec3& q, const AABB& box, float inv_epsilon) {
    if constexpr (PrimitiveTraits<G>::kSmoothed) {
        return !G::within_smoothing_reach(box_distance2(q, box), inv_epsilon);
    } else {
        return true;
    }
}

}  // namespace acceptance

// --- The half-precision terms the kernels evaluate --------------------------

KELVOR_HD half computeZeroOrderContribution(const Vec3_f16& a, const Vec3_f16& h) {
    const half av[3] = {a.x, a.y, a.z};
    const half hv[3] = {h.x, h.y, h.z};
    return multipole::zero_order_term<HalfArith>(av, hv);
}

KELVOR_HD half computeFirstOrderContribution(const Mat3x3_f16& m, const Vec3_f16& h) {
    const half hv[3] = {h.x, h.y, h.z};
    return multipole::first_order_term<HalfArith>(m.m, hv);
}

KELVOR_HD half computeSecondOrderContribution(const Tensor3_f16_compressed& t, const Vec3_f16& h) {
    const half hv[3] = {h.x, h.y, h.z};
    return multipole::second_order_term<HalfArith>(t.t, hv);
}

// Approximate sum of a group's contributions at q from its moments about the
// centre c, in half precision. Radial factors and the final accumulation are
// single precision. moment_scale is the length scale of the stored moments.
KELVOR_HD float compute_node_approximation(const Vec3& q, const Vec3& c, const Vec3_f16& zero_order,
                                           const Mat3x3_f16& first_order, const Tensor3_f16_compressed& second_order,
                                           float moment_scale) {
    const half a[3] = {zero_order.x, zero_order.y, zero_order.z};
    return multipole::expansion<HalfArith>(q, c, a, first_order.m, second_order.t, moment_scale);
}

// --- Acceptance tests ----------------------------------------------------------

// An internal node is far when the query lies outside beta times the radius
// of the sphere about the node's centre that holds all its primitives.
KELVOR_LANE_INLINE bool should_inner_node_be_approximated(const Vec3& q, const AABB& box, float beta2) {
    const Vec3 diagonal = box.diagonal();
    const Vec3 d = box.center_of_mass.get(box.min, diagonal) - q;
    const float radius = box.center_of_mass.getMaxDistance(diagonal.length());
    return d.length2() > beta2 * (radius * radius);
}

// A leaf child is far when the query's distance to its box exceeds beta times
// the box diagonal. A query on or inside the box is never accepted.
KELVOR_LANE_INLINE bool should_leaf_node_be_approximated(const Vec3& q, const AABB& box, float beta2) {
    return acceptance::box_distance2(q, box) > beta2 * box.diagonal().length2();
}

}  // namespace kelvor
