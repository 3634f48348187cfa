/*
 * Supplies the help texts for the query gradients, the vector-Jacobian products, the normal refit
 * and the transpose. They are raw strings, so line breaks and backslashes reach the user as typed,
 * including the newline right after the opening parenthesis. The texts lean on each other and on
 * `compute` for the meaning of beta and epsilon, so a change to one default or rule has to be
 * followed through all of them.
 */
#pragma once
// Docstrings of the derivative methods of KelvorEngine.

namespace kelvor::text {

// Sharing the acceptance tests matters: a query then splits the primitives into near and far as
// `compute` does, and the gradient belongs to the same approximation as the value.
inline constexpr const char* k_compute_gradient_doc = R"(
Gradient of the winding number with respect to each query position, with the
hierarchy of `compute`.

Near primitives contribute the closed-form derivative of their exact
contribution (as in `brute_force_gradient`); far groups the derivative of
their second-order expansion, accepted by the same tests as in `compute`.

Parameters
----------
queries : Array
    (Q, 3) float32 array of query points on the engine's device.
beta : float, optional
    Accuracy of the far-field acceptance, as for `compute`; negative selects
    2.0 for point clouds and 2.3 for triangles.
epsilon : float, optional
    Smoothing radius of the point kernel; negative selects 1/250.
stream : int, optional
    Raw CUDA stream handle (ignored on the CPU).

Returns
-------
(Q, 3) float32 array: d w / d q for each query.
)";

// The jump across a face is a constant step, and a constant has no derivative, which is why the
// limits from both sides agree. An edge or vertex has no such common limit, hence the separate
// rule.
inline constexpr const char* k_brute_force_gradient_doc = R"(
Gradient of the winding number with respect to each query position, exact.

Sums the closed-form derivative of every primitive's contribution (the
triangle's solid angle, or the regularised dipole of a point, smoothed
within 2 * epsilon exactly as `brute_force` evaluates it): O(N * Q).

Parameters
----------
queries : Array
    (Q, 3) float32 array of query points on the engine's device.
epsilon : float, optional
    Smoothing radius of the point kernel; negative selects 1/250.
stream : int, optional
    Raw CUDA stream handle (ignored on the CPU).

Returns
-------
(Q, 3) float32 array: d w / d q for each query.

Note
----
Where a triangle's value is its on-surface constant (a query on one of its
edges or vertices) that triangle contributes no derivative. On the face
itself the value jumps by 1 but its gradient is continuous: the result is
the common limit from both sides.
)";

// All three bounds have to be met. 2048 points and 4096 queries are only about 8.4 million pairs
// and still get the exact sum; with 2048 points it takes roughly 33 thousand queries to reach 67
// million. The figures restate limits that the engine applies, so they must follow any change
// there.
inline constexpr const char* k_vjp_doc = R"(
Vector-Jacobian product of the winding numbers with respect to the geometry.

For a scalar loss L with dL/dw = grad_output at the queries, returns dL/d
(geometry) = sum_q grad_output[q] * d w(q) / d (geometry), in the order the
geometry was given:

- point cloud: a tuple (d/d points, d/d scaled normals), (N, 3) each;
- indexed mesh: d/d vertices, (M, 3);
- triangle soup: d/d triangle corners, (N, 3, 3).

Meshes and soups, and point clouds with few points or queries, get the
exact sum over every primitive-query pair, O(N * Q), as `brute_force_vjp`.
Larger point clouds get it from a hierarchy over the weighted queries (see
`transpose`), O((N + Q) log), with groups of queries accepted at `beta` as
`compute` accepts its groups, where that is faster than the exact sum (from
about 67 million pairs on, at least 2048 points and 4096 queries).

Queries whose grad_output is 0 touch nothing in the exact sum; a non-finite
query or weight makes every row it touches non-finite (the exact sum is then
taken).

Parameters
----------
queries : Array
    (Q, 3) float32 array of query points on the engine's device.
grad_output : Array
    (Q,) float32 array, dL/dw at each query.
beta : float, optional
    Accuracy of the hierarchy's far field, as for `compute`; negative selects
    2.0 for point clouds. Exact sums ignore it.
epsilon : float, optional
    Smoothing radius of the point kernel; negative selects 1/250.
stream : int, optional
    Raw CUDA stream handle (ignored on the CPU).
)";

// Deliberately short: shapes, row order and the treatment of zero weights are those described in
// k_vjp_doc, so they need editing only in that text.
inline constexpr const char* k_brute_force_vjp_doc = R"(
Vector-Jacobian product of the winding numbers with respect to the geometry,
exact at every size: the sum over every primitive-query pair, O(N * Q).
Results and arguments as for `vjp` (without `beta`).
)";

// The promise that a refused call leaves the engine as it was requires the row count and
// finiteness to be checked before any moment is overwritten.
inline constexpr const char* k_refit_normals_doc = R"(
Replaces the scaled normals of a point-cloud engine, keeping its points.

The hierarchy's topology, boxes and centres depend on the positions alone, so
only its moments are recomputed, bottom-up, in time linear in N: afterwards
`compute`, `brute_force` and the derivatives give what a new engine built
from the same points and these normals gives. Earlier calls on the engine
finish first; the call returns when the engine is ready.

Parameters
----------
normals : Array
    (N, 3) float32 array of scaled normals on the engine's device, one row per
    point in the order the points were given.
stream : int, optional
    Raw CUDA stream handle on which `normals` were written (ignored on the
    CPU).

Raises
------
RuntimeError
    For an engine built from triangles.
ValueError
    Unless there is one row per point, or for a non-finite normal; the
    engine is left as it was.
)";

// The roles are swapped here: queries act as sources and points as targets, so the hierarchy is
// built over the queries for each set of weights. A single query with weight 1 returns K(q, p_i)
// in row i. A useful check is that the dot product of the result with the normals equals sum_q
// weights[q] * w(q), up to the approximation.
inline constexpr const char* k_transpose_doc = R"(
Transpose of a point cloud's map from scaled normals to winding numbers.

The winding number is linear in the scaled normals, w = A n, with
w(q) = sum_i K(q, p_i) . n_i. This returns A^T applied to one weight per
query: for every point, sum_q weights[q] * K(q, p_i), which is the vector
d/dn_i of sum_q weights[q] * w(q) (the scaled-normal part of `vjp`). It is
the smoothed Coulomb field at the points of charges `weights` placed at the
queries, evaluated in O((N + Q) log) time with a hierarchy over the weighted
queries: near charges exactly, far groups by the second-order expansion of
their charges, accepted at `beta` as `compute` accepts its groups.

Parameters
----------
queries : Array
    (Q, 3) float32 array of query points on the engine's device.
weights : Array
    (Q,) float32 array, one weight per query.
beta : float, optional
    Accuracy of the far-field acceptance, as for `compute`; negative selects
    2.0.
epsilon : float, optional
    Smoothing radius of the point kernel; negative selects 1/250.
stream : int, optional
    Raw CUDA stream handle (ignored on the CPU).

Returns
-------
(N, 3) float32 array, one row per point in the order the points were given.

Raises
------
RuntimeError
    For an engine built from triangles.
ValueError
    Unless there is one weight per query, or for a non-finite query or
    weight.
)";

}  // namespace kelvor::text
