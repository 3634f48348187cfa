#pragma once
// File name fixed by the engine's published layout; keep it.
// Centre of mass packed into four bytes relative to its owning box.

#include "vec3.hpp"

namespace kelvor {

// 1/255 rounded to single precision.
constexpr float kInv255 = 0.00392156886f;

// Position of v inside [lo, lo + 1/inv_range] as a byte 0..255: the fraction is
// saturated to [0, 1] (NaN, e.g. from a zero-extent range, gives 0), scaled by
// 255 and rounded to nearest even.
KELVOR_HD uint8_t quantize_value(float v, float lo, float inv_range) {
    return static_cast<uint8_t>(round_to_uint(saturate((v - lo) * inv_range) * 255.0f));
}

struct CenterOfMass_quantized {
    uint8_t x, y, z;       // centre as fractions of the box, 0 = min corner, 255 = max corner
    uint8_t max_distance;  // content radius about the centre, 255 = one full diagonal

    KELVOR_HD void set(const Vec3& c, const Vec3& min, const Vec3& inv_diagonal) {
        x = quantize_value(c.x, min.x, inv_diagonal.x);
        y = quantize_value(c.y, min.y, inv_diagonal.y);
        z = quantize_value(c.z, min.z, inv_diagonal.z);
    }

    KELVOR_HD void setMaxDistance(float d, float inv_diagonal_length) {
        max_distance = static_cast<uint8_t>(round_to_uint(saturate(d * inv_diagonal_length) * 255.0f));
    }

    KELVOR_HD Vec3 get(const Vec3& min, const Vec3& diagonal) const {
        return {fmaf(diagonal.x, float(x) * kInv255, min.x), fmaf(diagonal.y, float(y) * kInv255, min.y),
                fmaf(diagonal.z, float(z) * kInv255, min.z)};
    }

    KELVOR_HD float getMaxDistance(float diagonal_length) const {
        return diagonal_length * fast_div(float(max_distance), 255.0f);
    }
};

static_assert(sizeof(CenterOfMass_quantized) == 4, "CenterOfMass_quantized must be four bytes");

}  // namespace kelvor
