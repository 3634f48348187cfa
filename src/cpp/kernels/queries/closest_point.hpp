#pragma once
// The exact distance from a query to one primitive, shared by every target:
// the closest point of a triangle (with its barycentric coordinates) and of
// a point.
//
// A triangle's closest point is the nearest of four candidates, each a point
// of the triangle itself: the projection onto its plane where that falls
// inside, and the nearest point of each edge. Because every candidate lies
// on the triangle and the distance is measured to the candidate point, a
// rounding error in a barycentric coordinate moves the point along the
// surface, which changes the distance only to second order; slivers and
// triangles of no area (whose plane projection is skipped) are then exact
// to the rounding of their edges. Everything is written as selects, so that
// a loop over the primitives of a leaf vectorises on the host.

#include "../../geometry.hpp"

namespace kelvor {

struct TriangleClosestPoint {
    Vec3 point;
    float b1, b2;     // barycentric weights of p1 and p2 (p0 has 1 - b1 - b2)
    float distance2;  // squared distance from the query to `point`
};

namespace closest_point_detail {

KELVOR_LANE_INLINE float clamp01(float t) { return t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t); }

// The parameter in [0, 1] of the point of segment a + t e nearest to q
// (a - q = aq): 0 for an edge of no length.
KELVOR_LANE_INLINE float segment_parameter(const Vec3& qa, const Vec3& e) {
    const float ee = e.dot(e);
    const float t = -qa.dot(e) / (ee > 0.0f ? ee : 1.0f);
    return ee > 0.0f ? clamp01(t) : 0.0f;
}

}  // namespace closest_point_detail

// The point of triangle (p0, p1, p2) nearest to q.
KELVOR_LANE_INLINE TriangleClosestPoint closest_point_on_triangle(const Vec3& q, const Vec3& p0, const Vec3& p1,
                                                                  const Vec3& p2) {
    using namespace closest_point_detail;
    const Vec3 e1 = p1 - p0, e2 = p2 - p0, e3 = p2 - p1;
    const Vec3 a0 = p0 - q, a1 = p1 - q;

    // Edges p0p1, p0p2, p1p2, each as (b1, b2) and the offset of its point from q.
    const float t1 = segment_parameter(a0, e1);
    const float t2 = segment_parameter(a0, e2);
    const float t3 = segment_parameter(a1, e3);
    TriangleClosestPoint best{{}, t1, 0.0f, (a0 + e1 * t1).length2()};
    const float d2 = (a0 + e2 * t2).length2();
    const bool take2 = d2 < best.distance2;
    best = {{}, take2 ? 0.0f : best.b1, take2 ? t2 : best.b2, take2 ? d2 : best.distance2};
    const float d3 = (a1 + e3 * t3).length2();
    const bool take3 = d3 < best.distance2;
    best = {{}, take3 ? 1.0f - t3 : best.b1, take3 ? t3 : best.b2, take3 ? d3 : best.distance2};

    // The plane's foot, where the triangle has an area and the foot is inside.
    const Vec3 n = Vec3::cross(e1, e2);
    const float nn = n.dot(n);
    const float inv_nn = 1.0f / (nn > 0.0f ? nn : 1.0f);
    const Vec3 qp0 = q - p0;
    const float f1 = Vec3::cross(qp0, e2).dot(n) * inv_nn;
    const float f2 = Vec3::cross(e1, qp0).dot(n) * inv_nn;
    const float df = (a0 + e1 * f1 + e2 * f2).length2();
    const bool take_face = (nn > 0.0f) & (f1 >= 0.0f) & (f2 >= 0.0f) & (f1 + f2 <= 1.0f) & (df < best.distance2);
    best = {{}, take_face ? f1 : best.b1, take_face ? f2 : best.b2, take_face ? df : best.distance2};
    // Made from the corner, the point is as accurate as the triangle's own
    // coordinates however far the query is.
    best.point = p0 + e1 * best.b1 + e2 * best.b2;
    return best;
}

// Primitive i (< n) of a sorted view, read without the bounds test of
// G::load, which keeps a host loop over a leaf from vectorising.
KELVOR_LANE_INLINE Triangle load_present(const SoAView<Triangle>& v, uint32_t i) {
    const float* d = v.data;
    const uint64_t s = v.stride;
    return {{d[i], d[s + i], d[2 * s + i]}, {d[3 * s + i], d[4 * s + i], d[5 * s + i]},
            {d[6 * s + i], d[7 * s + i], d[8 * s + i]}};
}
KELVOR_LANE_INLINE PointNormal load_present(const SoAView<PointNormal>& v, uint32_t i) {
    const float* d = v.data;
    const uint64_t s = v.stride;
    return {{d[i], d[s + i], d[2 * s + i]}, {d[3 * s + i], d[4 * s + i], d[5 * s + i]}};
}

// Squared distance from q to each primitive kind: the triangle's nearest
// point, the point itself.
KELVOR_LANE_INLINE float primitive_distance2(const Triangle& t, const Vec3& q) {
    return closest_point_on_triangle(q, t.p0, t.p1, t.p2).distance2;
}
KELVOR_LANE_INLINE float primitive_distance2(const PointNormal& p, const Vec3& q) { return (p.position - q).length2(); }

// The nearest point of a primitive to q.
KELVOR_HD Vec3 primitive_closest_point(const Triangle& t, const Vec3& q) {
    return closest_point_on_triangle(q, t.p0, t.p1, t.p2).point;
}
KELVOR_HD Vec3 primitive_closest_point(const PointNormal& p, const Vec3& /*q*/) { return p.position; }

// |v| without overflow or underflow of the squares: for queries far beyond
// the float range of a squared distance.
KELVOR_HD float scaled_length(const Vec3& v) {
    const float m = largest_magnitude(v);
    if (!(m > 0.0f) || m > 3.4e38f) return m;  // 0, NaN or infinite
    const float s = 1.0f / m;
    const Vec3 u = v * s;
    return sqrtf(u.length2()) * m;
}

}  // namespace kelvor
