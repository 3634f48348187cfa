"""The package's one way into the engine: settings checked once (with the
same messages wherever they come from), engines built with their
construction line hidden, and the value and derivatives of one engine under
those settings.

`Surface`, the autograd functions of kelvor.torch and kelvor.jax, and the
field evaluations of the point-cloud orientation all go through here:

    engine = build(points, scaled_normals)                  # engine inputs (float32, uint32)
    options = Options(beta=beta, epsilon=epsilon, exact=exact)   # raises for bad settings
    evaluation = Evaluation(engine, options, default_epsilon=0.01, point_cloud=True)
    values = evaluation.value(queries)                      # (Q,) float32, offers DLPack
    gradient = evaluation.query_gradient(queries)           # (Q, 3)

A caller with settings already in the engine's form (a negative beta or
epsilon selecting the engine's default) may read `evaluation.beta` and
`evaluation.epsilon` and call the engine itself, as the grid walk does.
"""

from dataclasses import dataclass
from typing import Optional

import numpy as np

import kelvor_module

from . import arrays
from ._quiet import hidden_construction_line


def build(*inputs, stream=None):
    """A `kelvor_module.KelvorEngine` over engine inputs (as
    `arrays.coordinates` and `arrays.indices` give them: triangles; vertices
    and faces; points and scaled normals), without the line the engine
    prints on construction.

    `stream` is the raw CUDA stream the build is queued on; by default the
    stream of the library that made `inputs[0]` (0 on the host)."""
    if stream is None:
        stream = arrays.ArrayKind(inputs[0]).stream()
    with hidden_construction_line():
        return kelvor_module.KelvorEngine(*inputs, stream=stream)


def check_option(name, value, meaning, holds):
    """Refuses a set option that is not a finite number for which `holds`:
    TypeError for what is no number, ValueError for a number outside."""
    if value is None:
        return
    try:
        number = float(value)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be {meaning}, got {value!r}") from None
    if not (np.isfinite(number) and holds(number)):
        raise ValueError(f"{name} must be {meaning}, got {value!r}")


@dataclass(frozen=True)
class Options:
    """Settings of evaluations, checked when made.

    `beta` of None selects the engine's default accuracy; `epsilon` of None
    the smoothing length of the surface (its `default_epsilon`, else the
    engine's); `exact` sums every primitive instead of walking the
    hierarchy, for the value and its gradient with respect to the queries
    (the derivatives with respect to the geometry are exact sums either
    way).

    Raises
    ------
    ValueError
        For a beta that is not a positive number, or an epsilon that is not
        a non-negative number.
    TypeError
        For either when it is no number at all.
    """

    beta: Optional[float] = None
    epsilon: Optional[float] = None
    exact: bool = False

    def __post_init__(self):
        check_option("beta", self.beta, "a positive number", lambda v: v > 0)
        check_option("epsilon", self.epsilon, "a non-negative number", lambda v: v >= 0)

    @property
    def engine_beta(self):
        """beta as the engine takes it (negative: its default)."""
        return -1.0 if self.beta is None else float(self.beta)

    def engine_epsilon(self, default=None):
        """epsilon as the engine takes it: the set one, else `default`, else
        negative (the engine's default)."""
        epsilon = self.epsilon if self.epsilon is not None else default
        return -1.0 if epsilon is None else float(epsilon)


class Evaluation:
    """An engine under one set of `Options`: its value, the gradient with
    respect to the queries, and the vector-Jacobian product with respect to
    the geometry.

    Parameters
    ----------
    engine : kelvor_module.KelvorEngine
    options : Options
    default_epsilon : float, optional
        The surface's smoothing length, used when `options` sets none.
    stream : int, optional
        Raw CUDA stream the calls are queued on (0: the engine's default,
        and on the host).
    point_cloud : bool, optional
        Whether the engine's primitives are points (whose geometry has two
        float inputs, points and normals).
    """

    def __init__(self, engine, options, *, default_epsilon=None, stream=0, point_cloud=False):
        self.engine = engine
        self.options = options
        self.beta = options.engine_beta
        self.epsilon = options.engine_epsilon(default_epsilon)
        self.stream = stream
        self.point_cloud = point_cloud

    def value(self, queries):
        """w at engine-ready queries (Q, 3), by the hierarchy or exactly."""
        if self.options.exact:
            return self.engine.brute_force(queries, self.epsilon, self.stream)
        return self.engine.compute(queries, self.beta, self.epsilon, self.stream)

    def query_gradient(self, queries):
        """d w / d q, (Q, 3), by the same method as the value."""
        if self.options.exact:
            return self.engine.brute_force_gradient(queries, self.epsilon, self.stream)
        return self.engine.compute_gradient(queries, self.beta, self.epsilon, self.stream)

    def geometry_vjp(self, queries, weights):
        """sum_q weights[q] d w(q) / d (float inputs): one array per float
        input of the surface, in its shape (triangles or vertices; points
        and normals)."""
        if self.options.exact:
            result = self.engine.brute_force_vjp(queries, weights, self.epsilon, self.stream)
        else:
            result = self.engine.vjp(queries, weights, self.beta, self.epsilon, self.stream)
        return tuple(result) if self.point_cloud else (result,)
