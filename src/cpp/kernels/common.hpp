#pragma once
// File name fixed by the engine's published layout; keep it.
// Per-element helpers shared by the build and query kernels: 63-bit Morton
// codes in a scene frame and the functors of the scene-bounds reduction.
//
// Also reachable through this header: SceneParams (scene_params.hpp),
// quantize_value (center_of_mass.hpp) and SoAView (geometry.hpp).

#include "../geometry.hpp"
#include "../scene_params.hpp"

namespace kelvor {

// Keeps the low 21 bits of v and moves bit j to bit 3j.
KELVOR_HD uint64_t splitBy3(uint32_t v) {
    uint64_t x = v & 0x1FFFFFu;
    x = (x | x << 32) & 0x001F00000000FFFFull;
    x = (x | x << 16) & 0x001F0000FF0000FFull;
    x = (x | x << 8) & 0x100F00F00F00F00Full;
    x = (x | x << 4) & 0x10C30C30C30C30C3ull;
    x = (x | x << 2) & 0x1249249249249249ull;
    return x;
}

// Interleaves three 21-bit coordinates: bit 3j is x's bit j, 3j + 1 y's,
// 3j + 2 z's; bit 63 stays 0.
KELVOR_HD uint64_t morton3D_63bit(uint32_t x, uint32_t y, uint32_t z) {
    return splitBy3(x) | (splitBy3(y) << 1) | (splitBy3(z) << 2);
}

// Unit-cube coordinate to 0 .. 2^21 - 1: clamped (NaN gives 0), truncated.
KELVOR_HD uint32_t morton_coordinate(float u) {
    constexpr float kTop = 2097151.0f;
    float f = u * kTop;
    f = f > 0.0f ? f : 0.0f;
    f = f < kTop ? f : kTop;
    return uint32_t(f);
}

// Morton code of a point in the given scene frame. Points outside the scene
// box are clamped to its faces.
KELVOR_HD uint64_t morton_code(const Vec3& p, const SceneParams& scene) {
    const Vec3& lo = scene.bounds.min;
    return morton3D_63bit(morton_coordinate(scene.scale * (p.x - lo.x)), morton_coordinate(scene.scale * (p.y - lo.y)),
                          morton_coordinate(scene.scale * (p.z - lo.z)));
}

// Primitive (Triangle or Vec3) -> its box, for the scene-bounds reduction.
template <class G>
struct GeometryToAABB {
    KELVOR_HD AABB operator()(const G& g) const { return g.get_aabb(); }
};

// Binary operator of the scene-bounds reduction (seed: AABB::empty()).
struct MergeAABB {
    KELVOR_HD AABB operator()(const AABB& a, const AABB& b) const { return AABB::merge(a, b, 1, 1); }
};

// Primitive (Triangle or Vec3) -> Morton code of its centroid in `scene`.
template <class G>
struct GeometryToMorton {
    SceneParams scene;
    KELVOR_HD uint64_t operator()(const G& g) const { return morton_code(g.centroid(), scene); }
};

}  // namespace kelvor
