#pragma once
// Docstrings of the engine's distance queries.

namespace kelvor::text {

inline constexpr const char* k_closest_points_doc = R"(
The nearest point of the surface to each query.

The distance is measured to the nearest point of the nearest triangle (or to
the nearest point of a point cloud) in single precision, without any
approximation.

Parameters
----------
queries : Array
    (Q, 3) float32 array on the engine's device.
max_distance : float, optional
    Primitives farther than this are not reported (default: infinity). Must
    be a non-negative number.
stream : int, optional
    CUDA stream handle (0 = default stream); ignored on the CPU.

Returns
-------
(distance, point, index)
    (Q,) float32 distances, (Q, 3) float32 nearest points and (Q,) int64
    primitive indices in the order the engine was given its primitives.
    Where no primitive lies within max_distance the distance is inf, the
    point NaN and the index -1; a query with a NaN coordinate has a NaN
    distance and index -1.

Raises
------
ValueError
    For a negative or NaN max_distance.
)";

inline constexpr const char* k_signed_distance_doc = R"(
The distance to the surface, negative inside.

A query is inside where its winding number is at least 0.5, decided as
`kelvor.Surface.contains` decides it: a cheap pass at beta 1.25 is trusted
0.19 or more from 0.5, `compute` at `beta` for the rest 0.05 or more from
0.5, and the exact sum decides the rest; so at the default beta the side
agrees with the exact winding number wherever that is farther than 0.02 from
0.5.

Parameters
----------
queries : Array
    (Q, 3) float32 array on the engine's device.
beta, epsilon : float, optional
    As in `compute`.
stream : int, optional
    CUDA stream handle (0 = default stream); ignored on the CPU.

Returns
-------
Array
    (Q,) float32 signed distances; NaN for a query with a NaN coordinate,
    inf for an engine without primitives.
)";

inline constexpr const char* k_signed_distance_grid_doc = R"(
`signed_distance` at every point of a rectilinear grid.

Point (i, j, k) of the grid is (x[i], y[j], z[k]); the side comes from
`compute_grid`, summed again exactly near 0.5.

Parameters
----------
x, y, z : Array
    1-D float32 arrays of coordinates on the engine's device.
beta, epsilon : float, optional
    As in `compute`.
stream : int, optional
    CUDA stream handle (0 = default stream); ignored on the CPU.

Returns
-------
Array
    (X, Y, Z) float32 signed distances.
)";

}  // namespace kelvor::text
