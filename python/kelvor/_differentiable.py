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
