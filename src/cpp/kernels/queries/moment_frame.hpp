#pragma once
// The frame in which Taylor moments are stored.
//
// Leaf records hold moments as halves and node blocks decode to halves, whose
// range is tiny next to float's (normal from 6.1e-5 to 65504). A moment of
// order k carries k + 2 powers of length, so in world units a mesh some tens
// of units wide overflows to infinity, and a small one, or the fine leaves of
// a large one, sink into the subnormals and lose their significant bits.
// Moments are therefore stored in a frame where every length is the world
// length times s: a moment of order k is the world value times s^(k + 2). The
// far field measures its distance in the same frame, and since the
// expansion's terms scale like the moments over the matching powers of
// distance, its value, the winding number, is the same. Boxes, centres and
// acceptance tests stay in world units.
//
// s = sigma / L, L the scene's largest extent and sigma the largest power of
// two that keeps every moment of every group within kMomentLimit. With A the
// summed lengths of the scaled normals (the total area), a group's moments
// are bounded by A, A L and A L^2 / 2 for orders zero, one and two, since no
// offset from a group's centre exceeds L on any axis. Powers of two keep the
// rescaling exact.

#include <algorithm>
#include <cmath>

#include "../../scene_params.hpp"
#include "../../tailor_coefficients.hpp"

namespace kelvor {

namespace moment_frame_detail {

// Bound on the magnitude of stored moments: a sixteenth of half's range, so
// that the half-precision expansion's intermediate sums stay finite too.
constexpr double kMomentLimit = 4096.0;
constexpr int kLargestExponent = 16;  // sigma stays within 2^-16 .. 2^16

}  // namespace moment_frame_detail

// s of a scene with the given frame and summed normal lengths. A scene
// without extent (all primitives at one point) has zero moments beyond the
// zero order: there s only keeps the summed normals within kMomentLimit.
inline float moment_scale_for(const SceneParams& scene, float normal_length_sum) {
    using namespace moment_frame_detail;
    if (!(scene.scale > 0.0f)) {
        const double area = normal_length_sum;
        if (!(area > kMomentLimit) || !std::isfinite(area)) return 1.0f;
        return std::ldexp(1.0f, std::ilogb(std::sqrt(kMomentLimit / area)));
    }
    // The area in units of L^2; the bounds of orders 0, 1, 2 are then
    // area sigma^2, area sigma^3 and area sigma^4 / 2.
    const double area = double(normal_length_sum) * double(scene.scale) * double(scene.scale);
    int exponent = kLargestExponent;
    for (; exponent > -kLargestExponent; --exponent) {
        const double sigma = std::ldexp(1.0, exponent);
        const double s2 = sigma * sigma;
        if (area * std::max({s2, s2 * sigma, 0.5 * s2 * s2}) <= kMomentLimit) break;
    }
    return std::ldexp(scene.scale, exponent);
}

// The moments with every length multiplied by s: orders zero, one and two by
// s^2, s^3 and s^4. The scene's s (moment_scale_for) turns world moments into
// stored ones, its inverse turns stored moments back into world units.
// The factors are applied one at a time: for a scene a few micrometres wide s
// reaches 1e10, whose fourth power overflows float, while every partial
// product stays between the world moment and the (bounded) stored one.
KELVOR_HD TailorCoefficients rescale_lengths(const TailorCoefficients& t, float s) {
    TailorCoefficients out;
    out.zero_order = t.zero_order * s * s;
    for (int k = 0; k < 9; ++k) out.first_order.m[k] = t.first_order.m[k] * s * s * s;
    for (int k = 0; k < 18; ++k) out.second_order.t[k] = t.second_order.t[k] * s * s * s * s;
    return out;
}

}  // namespace kelvor
