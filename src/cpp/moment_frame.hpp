#pragma once
// The frame in which Taylor moments are stored.
//
// Leaf records hold moments as halves and node blocks decode to halves, whose
// finite range is tiny next to float's (about 6e-8 .. 65504). A moment of
// order k carries k + 2 powers of length, so in world units a mesh some tens
// of units wide overflows to infinity, and a mesh a tenth of a unit wide
// sinks into the subnormals and loses its significant bits. Moments are
// therefore stored in the scene's normalised frame, where lengths count in
// units of the scene's largest extent L: every stored moment of order k is the
// world value times s^(k + 2), s = 1 / L. The far field measures its distance
// in the same frame, and since the expansion's terms scale like the moments
// over the matching powers of distance, its value, the winding number, is the
// same. Boxes, centres and acceptance tests stay in world units.

#include "kernels/common.hpp"
#include "tailor_coefficients.hpp"

namespace kelvor {

// s of a scene: 1 / its largest extent, or 1 for a scene without extent,
// whose moments are all (nearly) zero anyway.
KELVOR_HD float moment_scale_of(const SceneParams& scene) { return scene.scale > 0.0f ? scene.scale : 1.0f; }

// The moments with every length multiplied by s: orders zero, one and two by
// s^2, s^3 and s^4. s = moment_scale_of(scene) turns world moments into
// stored ones, its inverse turns stored moments back into world units.
KELVOR_HD TailorCoefficients rescale_lengths(const TailorCoefficients& t, float s) {
    const float s2 = s * s;
    const float s3 = s2 * s;
    const float s4 = s2 * s2;
    TailorCoefficients out;
    out.zero_order = t.zero_order * s2;
    for (int k = 0; k < 9; ++k) out.first_order.m[k] = t.first_order.m[k] * s3;
    for (int k = 0; k < 18; ++k) out.second_order.t[k] = t.second_order.t[k] * s4;
    return out;
}

}  // namespace kelvor
