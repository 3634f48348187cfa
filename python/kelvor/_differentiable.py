"""What the autograd functions of kelvor.torch and kelvor.jax share: the
surface given by keyword, its engine inputs, and one evaluation (engine and
settings, `kelvor._engine`) per surface and call, whose value and first
derivatives (with respect to the queries, and the vector-Jacobian product
with respect to the geometry) a forward and backward pass need, on arrays
that offer DLPack.

A surface is given as exactly one of
    triangles=              soup, (N, 3, 3) float
    vertices=, faces=       indexed mesh, (M, 3) float and (N, 3) integer
    points=, normals=       oriented point cloud, (N, 3) float each; the
                            normals' lengths are read as `Surface.from_points`
                            reads them (`point_areas`)
and its differentiable inputs are its float arrays.

There are no second derivatives: the engine has no Hessian, so a gradient
of these functions is not differentiable again (both libraries raise).
"""

import numpy as np

from . import _engine, arrays, point_cloud

SECOND_DERIVATIVES = ("the winding number's derivatives cannot be differentiated again: the engine computes the "
                      "value and its first derivatives only (no Hessian)")

SURFACE_FORMS = {"triangles": ("triangles",), "mesh": ("vertices", "faces"), "points": ("points", "normals")}


def given_surface(**given):
    """(form, arrays in the engine's order) of the one surface form whose
    arrays are exactly the given ones (those not None)."""
    names = {name for name, value in given.items() if value is not None}
    for form, needed in SURFACE_FORMS.items():
        if names == set(needed):
            return form, [given[name] for name in needed]
    got = ", ".join(f"{name}=" for name in given if name in names) or "nothing"
    raise TypeError("give the surface as triangles=, as vertices= and faces=, or as points= and normals=; "
                    f"got {got}")


def engine_inputs(form, surface):
    """The engine's arrays for a surface (float32 coordinates, uint32 faces
    checked against the vertex count), from arrays of any library that need
    no gradient (detached)."""
    if form == "triangles":
        return [arrays.coordinates(surface[0], "triangles", tail=(3, 3))[0]]
    first, second = (arrays.coordinates(array, name)[0] for array, name in zip(surface, SURFACE_FORMS[form]))
    if form == "mesh":
        return [first, arrays.indices(surface[1], len(first))[0]]
    return [first, second]


def evaluation(form, geometry, options, stream=0):
    """An `_engine.Evaluation` over the engine inputs of a surface of `form`
    (on one device), with a point cloud's own smoothing length
    (`kelvor.point_cloud.default_epsilon`, from the lengths of its scaled
    normals) where `options` sets none."""
    engine = _engine.build(*geometry, stream=stream)
    default_epsilon = None
    if form == "points" and options.epsilon is None:
        points, normals = (arrays.to_host(a) for a in geometry)
        # Lengths in float64: the squares of large areas overflow float32.
        default_epsilon = point_cloud.default_epsilon(points, np.linalg.norm(normals.astype(np.float64), axis=1))
    return _engine.Evaluation(engine, options, default_epsilon=default_epsilon, stream=stream,
                              point_cloud=form == "points")


def point_areas(points, normals, areas=None, normal_lengths="auto"):
    """The areas a cloud's normals are to be scaled to, as
    `Surface.from_points` chooses and estimates them
    (`kelvor.point_cloud.scaled_normals`): (N,) float32 NumPy, or None when
    the normals' lengths already are the areas (and for an empty cloud).

    Raises ValueError and ImportError as `Surface.from_points` does."""
    host_points, host_normals = arrays.to_host(points), arrays.to_host(normals)
    if not len(host_points):
        return None
    host_areas = None if areas is None else arrays.to_host(areas)
    scaled = point_cloud.scaled_normals(host_points, host_normals, host_areas, normal_lengths)
    if scaled is host_normals:
        return None
    return np.linalg.norm(np.asarray(scaled, dtype=np.float64), axis=1).astype(np.float32)


def rescaled(normals, areas, where):
    """`normals` scaled to lengths `areas`, in the normals' own library (so
    that gradients reach both); `where` is that library's. Zero normals
    stay zero, with a zero gradient rather than NaN."""
    squared = (normals * normals).sum(-1)
    present = squared > 0
    lengths = where(present, squared, 1) ** 0.5
    return normals * where(present, areas / lengths, 0)[..., None]


def signed_distance(evaluation, queries):
    """The signed distance (negative inside) at the queries, under the
    evaluation's settings (which decide the side)."""
    return evaluation.engine.signed_distance(queries, evaluation.beta, evaluation.epsilon, evaluation.stream)


def signed_distance_gradient(evaluation, form, geometry, queries, values):
    """d (signed distance) / d q, (Q, 3) NumPy float32, given the values:
    the unit direction from the nearest point to the query, times the side's
    sign. At a vertex or an edge that direction is still the derivative; on
    the surface itself (distance 0) it is the nearest triangle's unit normal
    (right-handed over its corners) or the nearest point's unit normal.
    `geometry` is the surface's engine inputs."""
    q = arrays.to_host(queries).astype(np.float64)
    nearest = evaluation.engine.closest_points(queries, np.inf, evaluation.stream)
    distance, point, index = (arrays.to_host(a) for a in nearest)
    sign = np.where(arrays.to_host(values) < 0, -1.0, 1.0)[:, None]
    with np.errstate(invalid="ignore", divide="ignore"):
        gradient = sign * (q - point) / distance[:, None]
    on_surface = (distance == 0) & (index >= 0)
    if on_surface.any():
        gradient[on_surface] = _unit_normals(form, [arrays.to_host(a) for a in geometry], index[on_surface])
    return np.ascontiguousarray(gradient, np.float32)


def _unit_normals(form, geometry, index):
    if form == "points":
        normals = geometry[1][index].astype(np.float64)
    else:
        corners = geometry[0][index] if form == "triangles" else geometry[0][geometry[1][index]]
        corners = corners.astype(np.float64)
        normals = np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
    length = np.linalg.norm(normals, axis=1, keepdims=True)
    return np.divide(normals, length, out=np.zeros_like(normals), where=length > 0)
