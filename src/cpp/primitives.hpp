#pragma once
// The primitives an engine is built over, named as one interface: what every
// kind provides (the concept Primitive) and what tells the kinds apart
// (PrimitiveTraits), so that code above the per-primitive functions asks for
// a property of its primitive instead of testing for a type.

#include <concepts>
#include <cstdint>

#include "geometry.hpp"

namespace kelvor {

template <class G>
struct PrimitiveTraits;

template <>
struct PrimitiveTraits<Triangle> {
    static constexpr const char* kPlural = "triangles";
    // One row of the caller's primary input, as the build orders it (a
    // triangle by its centroid, a point by its position).
    using InputRow = Triangle;
    // Whether its kernel has a smoothing radius (the queries' epsilon).
    static constexpr bool kSmoothed = false;
    // Whether an engine may be built from an indexed mesh of them.
    static constexpr bool kFromIndexedMesh = true;
    // Whether they are oriented points, whose normals a refit replaces and
    // whose winding number is linear in them (refit, transpose, solver).
    static constexpr bool kOrientedPoints = false;
    // The accuracy of the far-field acceptance test when the caller leaves it.
    static constexpr float kDefaultBeta = 2.3f;
};

template <>
struct PrimitiveTraits<PointNormal> {
    static constexpr const char* kPlural = "points";
    using InputRow = Vec3;  // the scaled normals come as rows of their own
    static constexpr bool kSmoothed = true;
    static constexpr bool kFromIndexedMesh = false;
    static constexpr bool kOrientedPoints = true;
    // Points tolerate a looser test than triangles.
    static constexpr float kDefaultBeta = 2.0f;
};

// A kind of primitive: its floats in the hierarchy's geometry and its exact
// contribution at a query, smoothed or plain.
template <class G>
concept Primitive = requires(const G& p, const Vec3& q, float inverse_epsilon) {
    { G::num_components } -> std::convertible_to<uint32_t>;
    { p.contributionToQuery(q, inverse_epsilon) } -> std::same_as<float>;
    { p.may_be_smoothed(q, inverse_epsilon) } -> std::same_as<bool>;
    { p.plain_contribution(q, inverse_epsilon) } -> std::same_as<float>;
    { PrimitiveTraits<G>::kPlural } -> std::convertible_to<const char*>;
};

template <class G>
concept OrientedPoints = Primitive<G> && PrimitiveTraits<G>::kOrientedPoints;

template <class G>
concept MeshTriangles = Primitive<G> && PrimitiveTraits<G>::kFromIndexedMesh;

}  // namespace kelvor
