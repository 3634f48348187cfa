"""What the autograd functions of kelvor.torch and kelvor.jax share: one
engine per surface and call, its value, and the two derivatives a backward
pass needs (with respect to the queries, and the vector-Jacobian product with
respect to the geometry), on arrays that offer DLPack.

A surface is given as one of
    (triangles,)          soup, (N, 3, 3) float
    (vertices, faces)     indexed mesh, (M, 3) float and (N, 3) integer
    (points, normals)     oriented point cloud, (N, 3) float each, the
                          normals scaled by the area each point stands for
and its differentiable inputs are every float array among them.
"""

from dataclasses import dataclass
from typing import Optional

import kelvor_module

from ._quiet import silenced_stdout


def is_mesh(geometry, is_integer):
    """Whether a two-array surface is an indexed mesh (integer second array)
    rather than a point cloud; `is_integer` tells for the caller's arrays."""
    if len(geometry) not in (1, 2):
        raise TypeError(
            "expected the surface as (triangles,), (vertices, faces) or (points, normals), "
            f"followed by the queries; got {len(geometry)} surface arrays"
        )
    return len(geometry) == 2 and is_integer(geometry[1])


@dataclass(frozen=True)
class Options:
    """Settings of one evaluation. `beta` and `epsilon` of None select the
    engine's defaults; `exact` sums every primitive instead of walking the
    hierarchy, for the value and its gradient with respect to the queries
    (the derivatives with respect to the geometry are exact sums either way)."""

    beta: Optional[float] = None
    epsilon: Optional[float] = None
    exact: bool = False

    @property
    def engine_beta(self):
        return -1.0 if self.beta is None else float(self.beta)

    @property
    def engine_epsilon(self):
        return -1.0 if self.epsilon is None else float(self.epsilon)


class Evaluation:
    """One engine over `geometry` (float32 coordinates, uint32 faces, on one
    device) for the calls of one forward and backward pass."""

    def __init__(self, geometry, options, point_cloud, stream=0):
        with silenced_stdout():
            self.engine = kelvor_module.KelvorEngine(*geometry)
        self.options = options
        self.point_cloud = point_cloud
        self.stream = stream

    def value(self, queries):
        o = self.options
        if o.exact:
            return self.engine.brute_force(queries, o.engine_epsilon, self.stream)
        return self.engine.compute(queries, o.engine_beta, o.engine_epsilon, self.stream)

    def query_gradient(self, queries):
        """d w / d q, (Q, 3), by the same method as the value."""
        o = self.options
        if o.exact:
            return self.engine.brute_force_gradient(queries, o.engine_epsilon, self.stream)
        return self.engine.compute_gradient(queries, o.engine_beta, o.engine_epsilon, self.stream)

    def geometry_vjp(self, queries, weights):
        """sum_q weights[q] d w(q) / d (float inputs), one array per float
        input of the surface, in its shape."""
        o = self.options
        if o.exact:
            result = self.engine.brute_force_vjp(queries, weights, o.engine_epsilon, self.stream)
        else:
            result = self.engine.vjp(queries, weights, o.engine_beta, o.engine_epsilon, self.stream)
        return tuple(result) if self.point_cloud else (result,)

