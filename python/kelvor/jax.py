"""Winding numbers as a differentiable JAX function (`jax.custom_vjp`), usable
under `jax.jit` on the CPU.

    import kelvor.jax
    w = kelvor.jax.winding_number(queries, points=points, normals=scaled_normals)   # or
    w = kelvor.jax.winding_number(queries, vertices=vertices, faces=faces)          # or
    w = kelvor.jax.winding_number(queries, triangles=triangles)
    loss = lambda p, n: (kelvor.jax.winding_number(queries, points=p, normals=n) ** 2).sum()
    jax.grad(loss, argnums=(0, 1))(points, normals)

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

from . import arrays
from ._differentiable import Evaluation, Options, engine_inputs, given_surface

__all__ = ["signed_distance", "winding_number"]


def winding_number(queries, *, triangles=None, vertices=None, faces=None, points=None, normals=None,
                   beta=None, epsilon=None, exact=False):
    """Winding numbers of a surface at query points, differentiable with
    respect to the queries and every float array of the surface.

    Parameters
    ----------
    queries : (Q, 3) jax.Array of float
        Query points.
    triangles, vertices, faces, points, normals : jax.Array or ndarray, optional
        The surface, by keyword, as in `kelvor.torch.winding_number`.
    beta, epsilon, exact
        As in `kelvor.torch.winding_number`.

    Returns
    -------
    values : (Q,) jax.Array
        In the queries' dtype.

    Raises
    ------
    TypeError
        For a surface given in none or more than one of the three forms.
    ValueError
        For faces with a negative index or one not below M. Faces known
        when the function is called (not traced) are checked before JAX
        converts them (without 64-bit mode JAX would wrap large indices
        to 32 bits); traced faces are checked when the engine is built,
        and the error then reaches the caller inside JAX's callback error.
    """
    form, surface = given_surface(triangles=triangles, vertices=vertices, faces=faces, points=points, normals=normals)
    if form == "mesh" and not isinstance(faces, jax.core.Tracer):
        arrays.indices(faces, len(vertices))
    return _winding_number((Options(beta, epsilon, exact), form), queries, tuple(surface))


def _is_integer(array):
    return jnp.issubdtype(jnp.asarray(array).dtype, jnp.integer)


def _evaluation(settings, geometry):
    options, form = settings
    return Evaluation(form, engine_inputs(form, geometry), options)


def _queries(queries):
    return np.ascontiguousarray(queries, np.float32)


@functools.partial(jax.custom_vjp, nondiff_argnums=(0,))
def _winding_number(settings, queries, surface):
    return _value(settings, queries, surface)


def _value(settings, queries, surface):
    def evaluate(q, *geometry):
        return np.asarray(np.from_dlpack(_evaluation(settings, geometry).value(_queries(q))), np.float32)

    result = jax.ShapeDtypeStruct(queries.shape[:1], jnp.float32)
    return jax.pure_callback(evaluate, result, queries, *surface).astype(queries.dtype)


def _forward(settings, queries, surface):
    return _value(settings, queries, surface), (queries, surface)


def _backward(settings, residuals, grad_output):
    queries, surface = residuals
    float_inputs = [a for a in surface if not _is_integer(a)]

    def derivatives(q, weights, *geometry):
        evaluation = _evaluation(settings, geometry)
        q = _queries(q)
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


def signed_distance(queries, *, triangles=None, vertices=None, faces=None, points=None, normals=None,
                    beta=None, epsilon=None):
    """Signed distances (negative inside) of a surface at query points,
    differentiable with respect to the queries; the surface is held fixed
    (jax.lax.stop_gradient). As `kelvor.torch.signed_distance`.

    Returns
    -------
    values : (Q,) jax.Array
        In the queries' dtype.
    """
    form, surface = given_surface(triangles=triangles, vertices=vertices, faces=faces, points=points, normals=normals)
    if form == "mesh" and not isinstance(faces, jax.core.Tracer):
        arrays.indices(faces, len(vertices))
    fixed = tuple(jax.lax.stop_gradient(jnp.asarray(a)) for a in surface)
    return _signed_distance((Options(beta, epsilon), form), queries, fixed)


@functools.partial(jax.custom_vjp, nondiff_argnums=(0,))
def _signed_distance(settings, queries, surface):
    return _signed_value(settings, queries, surface)


def _signed_value(settings, queries, surface):
    def evaluate(q, *geometry):
        return np.asarray(np.from_dlpack(_evaluation(settings, geometry).signed_distance(_queries(q))), np.float32)

    result = jax.ShapeDtypeStruct(queries.shape[:1], jnp.float32)
    return jax.pure_callback(evaluate, result, queries, *surface).astype(queries.dtype)


def _signed_forward(settings, queries, surface):
    values = _signed_value(settings, queries, surface)
    return values, (queries, surface, values)


def _signed_backward(settings, residuals, grad_output):
    queries, surface, values = residuals

    def gradient(q, v, *geometry):
        return _evaluation(settings, geometry).signed_distance_gradient(_queries(q), np.asarray(v, np.float32))

    by_query = jax.pure_callback(gradient, jax.ShapeDtypeStruct(queries.shape, jnp.float32), queries, values, *surface)
    by_query = (grad_output.astype(jnp.float32)[:, None] * by_query).astype(queries.dtype)
    no_surface = tuple(
        np.zeros(a.shape, jax.dtypes.float0) if _is_integer(a) else jnp.zeros(a.shape, a.dtype) for a in surface
    )
    return by_query, no_surface


_signed_distance.defvjp(_signed_forward, _signed_backward)
