/*
 * Holds the help text that the Python method `compute_grid` is registered with.
 */
#pragma once
// Docstring of the engine's grid evaluation.

namespace kelvor::text {

// `inline` lets several translation units include this header and share one definition. The raw
// literal keeps its line breaks as typed, so the text begins with a newline. By the block rule it
// states, slabs x[0:8] and x[8:24] reproduce the whole grid's values, while a slab starting at 4
// groups its points into other blocks.
inline constexpr const char* k_compute_grid_doc = R"(
Hierarchical winding numbers at every point of a rectilinear grid.

Point (i, j, k) of the grid is (x[i], y[j], z[k]). The result equals
`compute` at those points to within its accuracy, without the (X * Y * Z, 3)
query array. On the CPU the grid is cut into blocks of 8 x 8 x 8 points
that evaluate their far field once and interpolate it at their points, so
a point's value depends on the coordinates of its block; slabs along x that
start at multiples of 8 give the same values as the whole grid.

Parameters
----------
x, y, z : Array
    1-D float32 arrays of coordinates on the engine's device.
beta : float, optional
    Accuracy of the far-field acceptance, as for `compute`; negative selects
    2.0 for point clouds and 2.3 for triangles.
epsilon : float, optional
    Smoothing radius of the point kernel; negative selects 1/250.
stream : int, optional
    Raw CUDA stream handle (ignored on the CPU).

Returns
-------
(X, Y, Z) float32 array on the engine's device.
)";

}  // namespace kelvor::text
