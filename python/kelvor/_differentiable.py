"""What the autograd functions of kelvor.torch and kelvor.jax share: the
surface given by keyword, its engine inputs, one engine per surface and
call, its value, and the two derivatives a backward pass needs (with respect
to the queries, and the vector-Jacobian product with respect to the
geometry), on arrays that offer DLPack.

A surface is given as exactly one of
    triangles=              soup, (N, 3, 3) float
    vertices=, faces=       indexed mesh, (M, 3) float and (N, 3) integer
    points=, normals=       oriented point cloud, (N, 3) float each, the
                            normals scaled by the area each point stands for
and its differentiable inputs are its float arrays.
"""

from dataclasses import dataclass
from typing import Optional

import numpy as np

import kelvor_module

from . import arrays, point_cloud
from ._quiet import hidden_construction_line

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


@dataclass(frozen=True)
class Options:
    """Settings of one evaluation. `beta` of None selects the engine's
    default, `epsilon` of None the package's (the engine's for triangles,
    which ignore it; `kelvor.point_cloud.default_epsilon` for points);
    `exact` sums every primitive instead of walking the hierarchy, for the
    value and its gradient with respect to the queries (the derivatives
    with respect to the geometry are exact sums either way)."""

    beta: Optional[float] = None
    epsilon: Optional[float] = None
    exact: bool = False

    @property
    def engine_beta(self):
        return -1.0 if self.beta is None else float(self.beta)


class Evaluation:
    """One engine over the engine inputs of a surface of `form` (on one
    device) for the calls of one forward and backward pass."""

    def __init__(self, form, geometry, options, stream=0):
        with hidden_construction_line():
            self.engine = kelvor_module.KelvorEngine(*geometry, stream=stream)
        self.form, self.geometry = form, geometry
        self.options = options
        self.point_cloud = form == "points"
        self.epsilon = -1.0 if options.epsilon is None else float(options.epsilon)
        if self.point_cloud and options.epsilon is None:
            points, normals = (arrays.to_host(a) for a in geometry)
            self.epsilon = point_cloud.default_epsilon(points, np.linalg.norm(normals, axis=1))
        self.stream = stream

    def value(self, queries):
        o = self.options
        if o.exact:
            return self.engine.brute_force(queries, self.epsilon, self.stream)
        return self.engine.compute(queries, o.engine_beta, self.epsilon, self.stream)

    def query_gradient(self, queries):
        """d w / d q, (Q, 3), by the same method as the value."""
        o = self.options
        if o.exact:
            return self.engine.brute_force_gradient(queries, self.epsilon, self.stream)
        return self.engine.compute_gradient(queries, o.engine_beta, self.epsilon, self.stream)

    def geometry_vjp(self, queries, weights):
        """sum_q weights[q] d w(q) / d (float inputs), one array per float
        input of the surface, in its shape."""
        o = self.options
        if o.exact:
            result = self.engine.brute_force_vjp(queries, weights, self.epsilon, self.stream)
        else:
            result = self.engine.vjp(queries, weights, o.engine_beta, self.epsilon, self.stream)
        return tuple(result) if self.point_cloud else (result,)

    def signed_distance(self, queries):
        """The signed distance (negative inside) at the queries."""
        return self.engine.signed_distance(queries, self.options.engine_beta, self.epsilon, self.stream)

    def signed_distance_gradient(self, queries, values):
        """d (signed distance) / d q, (Q, 3) NumPy float32, given the values:
        the unit direction from the nearest point to the query, times the
        side's sign. At a vertex or an edge that direction is still the
        derivative; on the surface itself (distance 0) it is the nearest
        triangle's unit normal (right-handed over its corners) or the
        nearest point's unit normal."""
        q = arrays.to_host(queries).astype(np.float64)
        distance, point, index = (arrays.to_host(a) for a in self.engine.closest_points(queries, np.inf, self.stream))
        sign = np.where(arrays.to_host(values) < 0, -1.0, 1.0)[:, None]
        offset = q - point
        with np.errstate(invalid="ignore", divide="ignore"):
            gradient = sign * offset / distance[:, None]
        on_surface = (distance == 0) & (index >= 0)
        if on_surface.any():
            gradient[on_surface] = self._unit_normals(index[on_surface])
        return np.ascontiguousarray(gradient, np.float32)

    def _unit_normals(self, index):
        geometry = [arrays.to_host(a) for a in self.geometry]
        if self.form == "points":
            normals = geometry[1][index].astype(np.float64)
        else:
            corners = geometry[0][index] if self.form == "triangles" else geometry[0][geometry[1][index]]
            corners = corners.astype(np.float64)
            normals = np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
        length = np.linalg.norm(normals, axis=1, keepdims=True)
        return np.divide(normals, length, out=np.zeros_like(normals), where=length > 0)
