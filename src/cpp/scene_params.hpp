#pragma once
// The scene frame of a build.

#include <cstddef>

#include "aabb.hpp"

namespace kelvor {

// The frame in which a build orders its primitives (and its queries): Morton
// coordinates are scale * (p - bounds.min) on every axis, so the scene maps
// into a unit cube whose edge is its largest extent.
struct SceneParams {
    float scale;  // 1 / largest extent, or 0 for a scene without extent
    AABB bounds;  // only bounds.min is used for ordering

    // Any extent whose inverse is a finite float counts, however small: a
    // scene a nanometre wide is ordered like any other.
    KELVOR_HD static SceneParams from_bounds(const AABB& bounds) {
        const Vec3 e = bounds.diagonal();
        const float largest = max_number(max_number(e.y, e.z), e.x);  // NaN extents are ignored
        return {largest >= kSmallestExtent ? 1.0f / largest : 0.0f, bounds};
    }
    static constexpr float kSmallestExtent = 1.17549435e-38f;  // the smallest normal float
};

static_assert(sizeof(SceneParams) == 32, "SceneParams must be 32 bytes");
static_assert(offsetof(SceneParams, bounds) == 4, "SceneParams::bounds follows scale");

}  // namespace kelvor
