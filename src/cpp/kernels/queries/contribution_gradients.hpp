#pragma once
// Derivatives of the exact per-primitive contributions (geometry.hpp): with
// respect to the query, for gradients of the field, and with respect to the
// primitive's own parameters, for vector-Jacobian products.
//
// Triangle. The solid angle of a triangle seen from q changes with q like the
// field of a unit current around its boundary (Biot-Savart). For an edge from
// corner A to corner B, with a = A - q, b = B - q, e = b - a and
// x(t) = a + t e,
//     dw/dA += -(a x b) J_A / 4pi,  dw/dB += -(a x b) J_B / 4pi,
//     J_A = int_0^1 (1 - t) |x|^-3 dt,  J_B = int_0^1 t |x|^-3 dt,
// and since w depends on q only through the differences,
//     dw/dq = -(dw/dp0 + dw/dp1 + dw/dp2) = sum over edges (a x b) I / 4pi,
//     I = J_A + J_B = (|a| + |b|) / D,     D = |a||b| (|a||b| + a . b),
//     J_B - J_A = 2 S,  S = -(e . m) / (D (|a| + |b|)),  m = (a + b) / 2.
// Both closed forms are free of cancellation: D vanishes only when q lies on
// the closed segment AB, and far from the edge I and S keep full relative
// precision (the textbook form of J_B, (1/|a| - 1/|b| - (a.e) I) / |e|^2,
// loses every digit at a thousand edge lengths in single precision).
//
// On-surface values. The value itself jumps by 1 across the face, but its
// gradient is continuous there: inside the face the formulas above give the
// common limit from both sides. On an edge or a vertex (to float resolution:
// 1 + cos of the angle the edge subtends at q below 2^-21), where the value is
// the constant 0.5 and the true gradient is unbounded, every derivative of
// the triangle is 0, as it is wherever the value takes that constant.
//
// Precision. Near an edge, relative to its length, D's factor |a||b| + a.b
// cancels in single precision (long thin triangles seen from near their long
// sides); such pairs are not resolved (edge_terms) and the exact forms take
// double precision for them, where D's factor is formed without cancellation
// and "on an edge" means exactly on it.
//
// Units. The terms above are products of up to four lengths, which overflow
// or sink into the subnormals at far smaller and larger coordinates than
// float holds; they are formed in the pair's own frame (Triangle::seen_from),
// and the derivatives, inverse lengths, are multiplied back by its scale.
//
// Point. The value is K(r) (d . n) / 4pi with d = p - q, r = |d| and the
// radial kernel K of PointNormal::contributionToQuery, so
//     dw/dp = -dw/dq = (K n + K'(r)/r (d . n) d) / 4pi,   dw/dn = K d / 4pi,
// with K = r^-3, K'/r = -3 r^-5 in the plain range (s = r/epsilon >= 2),
// K = S(s) r^-3, K'/r = (S'(s) s - 3 S(s)) r^-5, S'(s) = 4/sqrt(pi) s^2 e^-s^2
// in the smoothed range, and K constant (K' = 0) in the core s < 0.1: the
// derivative of exactly the piecewise function that is evaluated, formed in
// factors free of units (dipole_kernel). A query on the point gets the
// constant 0 and so no derivative.

#include "../../geometry.hpp"

namespace kelvor {

// Derivatives of one triangle's contribution with respect to its corners.
struct TriangleCornerGradients {
    Vec3 p0, p1, p2;
};

// Derivatives of one point's contribution with respect to its position and
// its scaled normal.
struct PointGradients {
    Vec3 position, normal;
};

namespace contribution_gradient_detail {

// The terms of the edge from corner A to corner B, seen from q: a = A - q,
// e = B - A (taken from the corners, not from a and b, so that far from the
// triangle the edge keeps its precision; a x b = a x e).
struct EdgeTerms {
    Vec3 cross;      // a x b
    float integral;  // I = J_A + J_B
    float skew;      // S = (J_B - J_A) / 2
    bool contains;   // q lies on the closed segment AB, to float resolution
    bool resolved;   // single precision resolves D (see edge_terms)
};

KELVOR_LANE_INLINE EdgeTerms edge_terms(const Vec3& a, const Vec3& e) {
    const Vec3 b = a + e;
    const float la = a.length();
    const float lb = b.length();
    const float sum = la + lb;
    // |a||b| + a.b = |a||b| (1 + cos) vanishes on the segment; its rounding
    // error is a few ulps of |a||b|, hence the tolerance.
    const float product = la * lb;
    const float opening = product + a.dot(b);
    // (Written as a difference so that an infinite q, inf - inf, is no edge.)
    const bool contains = opening - 4.76837158e-7f * product <= 0.0f;  // 2^-21
    // So its relative error is a few ulps times |a||b| / opening, which the
    // sum over the edges may magnify where two long edges meet near q; from
    // 2^6 (q within about a tenth of the edge's length from it) D is left to
    // double precision (precise_edge_terms). NaN counts as resolved.
    const bool resolved = !(opening < 0x1p-6f * product);
    const float inv_d = fast_rcp(product * opening);
    const Vec3 m = a + e * 0.5f;
    return {Vec3::cross(a, e), sum * inv_d, -(e.dot(m)) * inv_d * fast_rcp(sum), contains, resolved};
}

// The three edges of triangle t seen from q, in the frame of v (lengths
// times v.scale; Triangle::seen_from), and whether the triangle's value is
// its on-edge constant there: q on an edge or a vertex, or the value's
// denominator a vanishing fraction of |a||b||c|, a test that no unit of
// length changes. Every derivative has the dimension of an inverse length:
// the frame's value times v.scale is the world's. NaN coordinates give no
// edge and NaN terms.
struct TriangleEdges {
    EdgeTerms ab, bc, ca;
    bool on_edge;
    float scale;

    // Whether single precision resolves the three edges.
    KELVOR_LANE_INLINE bool resolved() const { return ab.resolved & bc.resolved & ca.resolved; }
};

KELVOR_LANE_INLINE TriangleEdges triangle_edges(const Triangle& t, const Triangle::SeenFrom& v) {
    const Vec3& a = v.a;
    const Vec3& b = v.b;
    const Vec3& c = v.c;
    const float s = v.scale;
    TriangleEdges edges{edge_terms(a, (t.p1 - t.p0) * s), edge_terms(b, (t.p2 - t.p1) * s),
                        edge_terms(c, (t.p0 - t.p2) * s), false, s};
    const float la = a.length();
    const float lb = b.length();
    const float lc = c.length();
    const float product = la * lb * lc;
    const float den = product + a.dot(b) * lc + a.dot(c) * lb + b.dot(c) * la;
    // Bitwise or: no short circuit, so that lane loops stay branch-free.
    edges.on_edge = edges.ab.contains | edges.bc.contains | edges.ca.contains | (fabsf(den) < 1e-12f * product);
    return edges;
}

// The edges in the triangle's own frame or, without kMaySmooth, in world
// units, the plain form that is exact where Triangle::in_plain_range holds.
template <bool kMaySmooth>
KELVOR_LANE_INLINE TriangleEdges triangle_edges(const Triangle& t, const Vec3& q) {
    return triangle_edges(t, kMaySmooth ? t.seen_from(q) : t.seen_from_unscaled(q));
}

// The edge terms in double precision from exact differences (Vec3d), D's
// factor |a||b| + a.b formed without cancellation (opening_of): for the
// pairs whose single-precision D is not resolved. a = A - q, b = B - q,
// e = B - A. contains is exact: q on the closed segment AB.
struct PreciseEdgeTerms {
    Vec3d cross;
    double integral, skew;
    bool contains;
};

KELVOR_LANE_INLINE PreciseEdgeTerms precise_edge_terms(const Vec3d& a, const Vec3d& b, const Vec3d& e) {
    const double la = a.length();
    const double lb = b.length();
    const double sum = la + lb;
    const double product = la * lb;
    const Vec3d cross = a.cross(e);
    const double opening = product == 0.0 ? 0.0 : geometry_detail::opening_of(product, a.dot(b), cross);
    const double inv_d = 1.0 / (product * opening);
    const Vec3d m = a + e * 0.5;
    return {cross, sum * inv_d, -(e.dot(m)) * inv_d / sum, opening == 0.0};
}

KELVOR_HD PreciseEdgeTerms precise_edge_terms(const Vec3& A, const Vec3& B, const Vec3& q) {
    return precise_edge_terms(Vec3d::difference(A, q), Vec3d::difference(B, q), Vec3d::difference(B, A));
}

struct PreciseTriangleEdges {
    PreciseEdgeTerms ab, bc, ca;
    bool on_edge;
};

KELVOR_HD PreciseTriangleEdges precise_triangle_edges(const Triangle& t, const Vec3& q) {
    PreciseTriangleEdges edges{precise_edge_terms(t.p0, t.p1, q), precise_edge_terms(t.p1, t.p2, q),
                               precise_edge_terms(t.p2, t.p0, q), false};
    edges.on_edge = edges.ab.contains || edges.bc.contains || edges.ca.contains;
    return edges;
}

// d/dq of the triangle's contribution in double precision (see
// triangle_query_gradient).
KELVOR_HD_COLD_AGGREGATE Vec3 precise_query_gradient(const Triangle& t, const Vec3& q) {
    const PreciseTriangleEdges e = precise_triangle_edges(t, q);
    if (e.on_edge) return {0.0f, 0.0f, 0.0f};
    const Vec3d g = (e.ab.cross * e.ab.integral + e.bc.cross * e.bc.integral) + e.ca.cross * e.ca.integral;
    return (g * 0.079577471545947668).to_float();
}

// d/dp0, d/dp1, d/dp2 in double precision (see triangle_corner_gradients).
KELVOR_HD_COLD_AGGREGATE TriangleCornerGradients precise_corner_gradients(const Triangle& t, const Vec3& q) {
    const PreciseTriangleEdges e = precise_triangle_edges(t, q);
    if (e.on_edge) return {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}};
    constexpr double weight = -0.079577471545947668;
    const auto tail = [](const PreciseEdgeTerms& x) { return x.cross * (weight * (0.5 * x.integral - x.skew)); };
    const auto head = [](const PreciseEdgeTerms& x) { return x.cross * (weight * (0.5 * x.integral + x.skew)); };
    return {(tail(e.ab) + head(e.ca)).to_float(), (tail(e.bc) + head(e.ab)).to_float(),
            (tail(e.ca) + head(e.bc)).to_float()};
}

// The radial kernel K of PointNormal::contributionToQuery and K'(r)/r, for
// d = p - q, in factors free of units: with u = d / r and an inverse length
// l (1/r in the plain range, 1/epsilon where smoothed and in the core),
//     K = k l^3,   K'(r)/r d d^T = dk l^3 u u^T,   K d = k_r l^2 u.
// Products of K or K'/r with powers of d leave float's range at coordinates
// far inside it (r^5 from about 1e7); these factors keep every step within
// it, l applied last (l^2 is within range for epsilon and r from 1e-19 to
// 1e19). All 0 where the value is the constant 0 (q on the point).
struct RadialKernel {
    Vec3 u;
    float inv_length;  // l
    float k, dk, k_r;

    // K n + K'(r)/r (d . n) d: the derivative with respect to the position.
    KELVOR_LANE_INLINE Vec3 position_term(const Vec3& n) const {
        return ((n * k + u * (dk * u.dot(n))) * inv_length) * (inv_length * inv_length);
    }
    // K d: the derivative with respect to the normal.
    KELVOR_LANE_INLINE Vec3 normal_term() const { return (u * (k_r * inv_length)) * inv_length; }
};

// Branch-free, so that loops over lanes vectorise. Without kMaySmooth only
// the plain kernel is evaluated, which is exact where
// PointNormal::may_be_smoothed is false (as for the value's plain form).
template <bool kMaySmooth>
KELVOR_LANE_INLINE RadialKernel dipole_kernel(const Vec3& d, float inv_epsilon) {
    const float r = fast_sqrt(d.dot(d));
    const float s = r * inv_epsilon;
    const float inv_r = fast_rcp(r);
    // Plain: K = r^-3, K'/r = -3 r^-5.
    float inv_length = inv_r;
    float k = 1.0f;
    float dk = -3.0f;
    float k_r = 1.0f;
    if constexpr (kMaySmooth) {
        const bool plain = !(s < 2.0f);  // also for NaN s
        const bool core = s < 0.1f;
        // K = S(s) / r^3 = S / s^3 l^3, K'/r r^2 = (S'(s) s - 3 S) / s^3 l^3,
        // S'(s) s = 4/sqrt(pi) s^3 exp(-s^2), the exponential taken base 2;
        // the core's K is its finite maximum 4/(3 sqrt(pi)) l^3, K' = 0.
        const float smoothing = S_regularization(s);
        const float inv_s3 = fast_rcp((s * s) * s);
        const float slope = 2.2567583f * fast_exp2(-(s * s) * 1.442695f);  // S'(s) s / s^3
        const float smoothed_k = core ? 0.75225276f : smoothing * inv_s3;
        k = plain ? k : smoothed_k;
        dk = plain ? dk : (core ? 0.0f : slope - 3.0f * smoothing * inv_s3);
        k_r = plain ? k_r : smoothed_k * s;
        inv_length = plain ? inv_length : inv_epsilon;
    }
    // On the point u and l are 0, and so is every term.
    const bool coincident = r == 0.0f;
    return {d * (coincident ? 0.0f : inv_r), coincident ? 0.0f : inv_length, k, dk, k_r};
}

}  // namespace contribution_gradient_detail

// d/dq of Triangle::contributionToQuery; see the top of this file for the
// values on the surface. kMaySmooth = false takes the plain form, exact where
// the triangle's may_be_smoothed is false.
//
// The exact form (kMaySmooth) takes double precision for the pairs that
// single precision does not resolve; the plain form is then exact only where
// triangle_plain_resolves holds as well, and 0 elsewhere (the host's loops
// take it and add the exact form for the rare others).
template <bool kMaySmooth = true>
KELVOR_LANE_INLINE Vec3 triangle_query_gradient(const Triangle& t, const Vec3& q) {
    const contribution_gradient_detail::TriangleEdges e =
        contribution_gradient_detail::triangle_edges<kMaySmooth>(t, q);
    if (kMaySmooth && !e.resolved()) return contribution_gradient_detail::precise_query_gradient(t, q);
    const Vec3 g =
        ((e.ab.cross * e.ab.integral + e.bc.cross * e.bc.integral) + e.ca.cross * e.ca.integral) * (kInv4Pi * e.scale);
    // The plain form gives 0 where it does not resolve the pair, in the
    // same select.
    return e.on_edge | !e.resolved() ? Vec3{0.0f, 0.0f, 0.0f} : g;
}

// Whether the plain forms of the triangle's derivatives at q are exact (see
// triangle_query_gradient).
KELVOR_LANE_INLINE bool triangle_plain_resolves(const Triangle& t, const Vec3& q) {
    return contribution_gradient_detail::triangle_edges<false>(t, q).resolved();
}

// d/dp0, d/dp1, d/dp2 of Triangle::contributionToQuery at q; kMaySmooth as
// for triangle_query_gradient.
template <bool kMaySmooth = true>
KELVOR_LANE_INLINE TriangleCornerGradients triangle_corner_gradients(const Triangle& t, const Vec3& q) {
    using contribution_gradient_detail::EdgeTerms;
    const contribution_gradient_detail::TriangleEdges e =
        contribution_gradient_detail::triangle_edges<kMaySmooth>(t, q);
    if (kMaySmooth && !e.resolved()) return contribution_gradient_detail::precise_corner_gradients(t, q);
    // Edge A -> B gives A the weight J_A = I/2 - S and B the weight J_B = I/2 + S.
    const float weight = -kInv4Pi * e.scale;
    const auto tail = [weight](const EdgeTerms& x) { return x.cross * (weight * (0.5f * x.integral - x.skew)); };
    const auto head = [weight](const EdgeTerms& x) { return x.cross * (weight * (0.5f * x.integral + x.skew)); };
    TriangleCornerGradients g{tail(e.ab) + head(e.ca), tail(e.bc) + head(e.ab), tail(e.ca) + head(e.bc)};
    if (e.on_edge | !e.resolved()) g = {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}};
    return g;
}

// d/dq of PointNormal::contributionToQuery at q; kMaySmooth = false as for
// dipole_kernel.
template <bool kMaySmooth = true>
KELVOR_LANE_INLINE Vec3 point_query_gradient(const PointNormal& p, const Vec3& q, float inv_epsilon) {
    const contribution_gradient_detail::RadialKernel kernel =
        contribution_gradient_detail::dipole_kernel<kMaySmooth>(p.position - q, inv_epsilon);
    return kernel.position_term(p.normal) * -kInv4Pi;
}

// d/dposition and d/dnormal of PointNormal::contributionToQuery at q.
template <bool kMaySmooth = true>
KELVOR_LANE_INLINE PointGradients point_parameter_gradients(const PointNormal& p, const Vec3& q, float inv_epsilon) {
    const contribution_gradient_detail::RadialKernel kernel =
        contribution_gradient_detail::dipole_kernel<kMaySmooth>(p.position - q, inv_epsilon);
    return {kernel.position_term(p.normal) * kInv4Pi, kernel.normal_term() * kInv4Pi};
}

// --- The same derivatives under one name per primitive kind, for drivers
// written once over the primitive kind G. kMaySmooth = false evaluates the
// plain form, exact where may_be_smoothed is false: a point's plain kernel, a
// triangle's world-unit form. -----------------------------------------------------

// Whether the plain forms of the derivatives are exact at the pair.
KELVOR_LANE_INLINE bool derivatives_plain_resolve(const Triangle& t, const Vec3& q) {
    return triangle_plain_resolves(t, q);
}
KELVOR_LANE_INLINE bool derivatives_plain_resolve(const PointNormal& /*p*/, const Vec3& /*q*/) { return true; }

template <bool kMaySmooth = true>
KELVOR_LANE_INLINE Vec3 query_gradient(const Triangle& t, const Vec3& q, float /*inv_epsilon*/) {
    return triangle_query_gradient<kMaySmooth>(t, q);
}
template <bool kMaySmooth = true>
KELVOR_LANE_INLINE Vec3 query_gradient(const PointNormal& p, const Vec3& q, float inv_epsilon) {
    return point_query_gradient<kMaySmooth>(p, q, inv_epsilon);
}

// The derivatives with respect to the primitive's components, in the order of
// its structure-of-arrays record (corners p0, p1, p2; position, normal).
template <bool kMaySmooth = true>
KELVOR_LANE_INLINE void parameter_gradient(const Triangle& t, const Vec3& q, float /*inv_epsilon*/,
                                           float (&out)[Triangle::num_components]) {
    const TriangleCornerGradients g = triangle_corner_gradients<kMaySmooth>(t, q);
    const Vec3 rows[3] = {g.p0, g.p1, g.p2};
    for (int r = 0; r < 3; ++r) {
        out[3 * r] = rows[r].x;
        out[3 * r + 1] = rows[r].y;
        out[3 * r + 2] = rows[r].z;
    }
}
template <bool kMaySmooth = true>
KELVOR_LANE_INLINE void parameter_gradient(const PointNormal& p, const Vec3& q, float inv_epsilon,
                                           float (&out)[PointNormal::num_components]) {
    const PointGradients g = point_parameter_gradients<kMaySmooth>(p, q, inv_epsilon);
    out[0] = g.position.x, out[1] = g.position.y, out[2] = g.position.z;
    out[3] = g.normal.x, out[4] = g.normal.y, out[5] = g.normal.z;
}

}  // namespace kelvor
