"""Winding numbers as a differentiable JAX function (`jax.custom_vjp`), usable
under `jax.jit` on the CPU.

    import kelvor.jax
    w = kelvor.jax.winding_number(points, scaled_normals, queries)   # or
    w = kelvor.jax.winding_number(vertices, faces, queries)          # or
    w = kelvor.jax.winding_number(triangles, queries)
    jax.grad(lambda p, n: loss(kelvor.jax.winding_number(p, n, queries)), argnums=(0, 1))(points, normals)

The engine runs on the host through `jax.pure_callback`, in float32; the
forward and the backward pass each build one engine over the surface (a JAX
residual cannot hold an engine). Derivatives are taken as in kelvor.torch.
"""

import functools

import numpy as np

try:
    import jax
    import jax.numpy as jnp
except ImportError:
    raise ImportError("kelvor.jax needs JAX: pip install 'kelvor[jax]'") from None

from ._differentiable import Evaluation, Options, is_mesh

__all__ = ["winding_number"]


def winding_number(*surface_and_queries, beta=None, epsilon=None, exact=False):
    """Winding numbers (Q,) of the surface at the queries (Q, 3); `beta`,
    `epsilon` and `exact` as in kelvor.torch.winding_number."""
    *surface, queries = surface_and_queries
    point_cloud = len(surface) == 2 and not is_mesh(surface, _is_integer)
    return _winding_number((Options(beta, epsilon, exact), point_cloud), queries, tuple(surface))


def _is_integer(array):
    return jnp.issubdtype(jnp.asarray(array).dtype, jnp.integer)


def _engine_inputs(arrays):
    return [np.ascontiguousarray(a, np.uint32 if _is_integer(a) else np.float32) for a in arrays]


@functools.partial(jax.custom_vjp, nondiff_argnums=(0,))
def _winding_number(settings, queries, surface):
    return _value(settings, queries, surface)


def _value(settings, queries, surface):
    options, point_cloud = settings

    def evaluate(q, *geometry):
        evaluation = Evaluation(_engine_inputs(geometry), options, point_cloud)
        return np.asarray(np.from_dlpack(evaluation.value(_engine_inputs([q])[0])), np.float32)

    result = jax.ShapeDtypeStruct(queries.shape[:1], jnp.float32)
    return jax.pure_callback(evaluate, result, queries, *surface).astype(queries.dtype)


def _forward(settings, queries, surface):
    return _value(settings, queries, surface), (queries, surface)


def _backward(settings, residuals, grad_output):
    options, point_cloud = settings
    queries, surface = residuals
    float_inputs = [a for a in surface if not _is_integer(a)]

    def derivatives(q, weights, *geometry):
        evaluation = Evaluation(_engine_inputs(geometry), options, point_cloud)
        q = _engine_inputs([q])[0]
        weights = np.ascontiguousarray(weights, np.float32)
        by_query = weights[:, None] * np.from_dlpack(evaluation.query_gradient(q))
        by_geometry = [np.from_dlpack(g) for g in evaluation.geometry_vjp(q, weights)]
        return tuple(np.asarray(g, np.float32) for g in [by_query, *by_geometry])

    shapes = [jax.ShapeDtypeStruct(a.shape, jnp.float32) for a in [queries, *float_inputs]]
    grads = iter(jax.pure_callback(derivatives, tuple(shapes), queries, grad_output, *surface))
    by_query = next(grads).astype(queries.dtype)
    by_surface = tuple(
        np.zeros(a.shape, jax.dtypes.float0) if _is_integer(a) else next(grads).astype(a.dtype) for a in surface
    )
    return by_query, by_surface


_winding_number.defvjp(_forward, _backward)
