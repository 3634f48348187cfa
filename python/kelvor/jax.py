"""Winding numbers as a differentiable JAX function (`jax.custom_vjp`), usable
under `jax.jit` and `jax.vmap` on the CPU.

    import kelvor.jax
    w = kelvor.jax.winding_number(queries, points=points, normals=normals)   # or
    w = kelvor.jax.winding_number(queries, vertices=vertices, faces=faces)   # or
    w = kelvor.jax.winding_number(queries, triangles=triangles)
    loss = lambda p, n: (kelvor.jax.winding_number(queries, points=p, normals=n) ** 2).sum()
    jax.grad(loss, argnums=(0, 1))(points, normals)

The engine runs on the host through `jax.pure_callback`, in float32; the
forward and the backward pass each build one engine over the surface (a JAX
residual cannot hold an engine). Under `jax.vmap` the engine is called once
per batch element. Surfaces, queries and settings are taken as in
kelvor.torch (and `kelvor.Surface`), and derivatives are taken the same way.

First derivatives only: the engine has no Hessian, so differentiating a
gradient again (`jax.grad` of `jax.grad`, `jax.hessian`) raises a
TypeError saying so; forward-mode derivatives (`jax.jvp`, `jax.jacfwd`)
of the function itself are refused by JAX, as for every `jax.custom_vjp`.
"""

import functools

import numpy as np

try:
    import jax
    import jax.numpy as jnp
except ImportError:
    raise ImportError("kelvor.jax needs JAX: pip install 'kelvor[jax]'") from None

from . import arrays
from ._differentiable import (
    SECOND_DERIVATIVES,
    engine_inputs,
    evaluation,
    given_surface,
    point_areas,
    rescaled,
    signed_distance_gradient,
)
from ._differentiable import signed_distance as _signed_distance_of
from ._engine import Options

__all__ = ["signed_distance", "winding_number"]


def winding_number(queries, *, triangles=None, vertices=None, faces=None, points=None, normals=None,
                   areas=None, normal_lengths="auto", beta=None, epsilon=None, exact=False):
    """Winding numbers of a surface at query points, differentiable with
    respect to the queries and every float array of the surface.

    Parameters
    ----------
    queries : (..., 3) jax.Array or ndarray of float
        Query points.
    triangles, vertices, faces, points, normals : jax.Array or ndarray, optional
        The surface, by keyword, as in `kelvor.torch.winding_number`.
    areas, normal_lengths
        How a point cloud's normals are scaled, as in
        `kelvor.torch.winding_number` (the same default, "auto").
    beta, epsilon, exact
        As in `kelvor.torch.winding_number`.

    Returns
    -------
    values : (...) jax.Array
        In the queries' dtype.

    Raises
    ------
    TypeError
        For a surface given in none or more than one of the three forms,
        or a beta or epsilon that is no number.
    ValueError
        For queries not of shape (..., 3), faces with a negative index or
        one not below M, a beta that is not positive or a negative epsilon
        (all checked before any tracing). Faces known when the function is
        called (not traced) are checked before JAX converts them (without
        64-bit mode JAX would wrap large indices to 32 bits); traced faces,
        and traced clouds that `Surface.from_points` refuses, are checked
        when the engine is built, and the error then reaches the caller
        inside JAX's callback error.

    Notes
    -----
    Until this version a point cloud's normals were always read as scaled
    by area; now normals of about unit length are read as directions
    (``normal_lengths="auto"``). Pass ``normal_lengths="area"`` to keep the
    old reading for scaled normals whose areas are close to 1.
    """
    options = Options(beta, epsilon, exact)
    form, surface = given_surface(triangles=triangles, vertices=vertices, faces=faces, points=points, normals=normals)
    if form == "mesh" and not isinstance(faces, jax.core.Tracer):
        arrays.indices(faces, len(vertices))
    if form == "points":
        surface[1] = _scaled_normals(*surface, areas, normal_lengths)
    elif areas is not None:
        raise TypeError("areas= belongs to a point cloud (points= and normals=)")
    queries = jnp.asarray(queries)
    arrays.check_query_shape(queries.shape)
    values = _winding_number((options, form), queries.reshape(-1, 3), tuple(surface))
    return values.reshape(queries.shape[:-1])


def _scaled_normals(points, normals, areas, normal_lengths):
    """The normals scaled to the areas `Surface.from_points` would give
    them, differentiably (areas estimated from the points held fixed).
    Traced clouds are read in a callback, which also says whether to scale."""
    given = [points, normals] + ([] if areas is None else [areas])
    if not any(isinstance(a, jax.core.Tracer) for a in given):
        chosen = point_areas(points, normals, areas, normal_lengths)
        if chosen is None:
            return normals
        normals = jnp.asarray(normals)
        return rescaled(normals, jnp.asarray(chosen if areas is None else areas, normals.dtype), jnp.where)
    normals = jnp.asarray(normals)

    def choose(p, n, *a):
        chosen = point_areas(p, n, a[0] if a else None, normal_lengths)
        if chosen is None:
            return np.zeros(len(p), np.float32), np.bool_(False)
        return chosen, np.bool_(True)

    shapes = (jax.ShapeDtypeStruct(normals.shape[:1], jnp.float32), jax.ShapeDtypeStruct((), jnp.bool_))
    chosen, scale = jax.pure_callback(choose, shapes, *map(jax.lax.stop_gradient, given), vmap_method="sequential")
    target = chosen if areas is None else jnp.asarray(areas)
    return jnp.where(scale, rescaled(normals, target.astype(normals.dtype), jnp.where), normals)


def _is_integer(array):
    return jnp.issubdtype(jnp.asarray(array).dtype, jnp.integer)


def _evaluation(settings, geometry):
    options, form = settings
    return evaluation(form, engine_inputs(form, geometry), options)


def _queries(queries):
    return np.ascontiguousarray(queries, np.float32)


@functools.partial(jax.custom_vjp, nondiff_argnums=(0,))
def _winding_number(settings, queries, surface):
    return _value(settings, queries, surface)


def _value(settings, queries, surface):
    def evaluate(q, *geometry):
        return np.asarray(np.from_dlpack(_evaluation(settings, geometry).value(_queries(q))), np.float32)

    result = jax.ShapeDtypeStruct(queries.shape[:1], jnp.float32)
    return _engine_call(evaluate, result, queries, *surface).astype(queries.dtype)


def _forward(settings, queries, surface):
    return _value(settings, queries, surface), (queries, surface)


def _backward(settings, residuals, grad_output):
    queries, surface = residuals
    float_inputs = [a for a in surface if not _is_integer(a)]

    def derivatives(q, weights, *geometry):
        one_pass = _evaluation(settings, geometry)
        q = _queries(q)
        weights = np.ascontiguousarray(weights, np.float32)
        by_query = weights[:, None] * np.from_dlpack(one_pass.query_gradient(q))
        by_geometry = [np.from_dlpack(g) for g in one_pass.geometry_vjp(q, weights)]
        return tuple(np.asarray(g, np.float32) for g in [by_query, *by_geometry])

    shapes = tuple(jax.ShapeDtypeStruct(a.shape, jnp.float32) for a in [queries, *float_inputs])
    grads = iter(_engine_call(derivatives, shapes, queries, grad_output, *surface))
    by_query = next(grads).astype(queries.dtype)
    by_surface = tuple(
        np.zeros(a.shape, jax.dtypes.float0) if _is_integer(a) else next(grads).astype(a.dtype) for a in surface
    )
    return by_query, by_surface


def _engine_call(function, shapes, *inputs):
    """`function` run on the host (once per batch element under vmap). A
    derivative of it is only ever asked for in differentiating a gradient
    again (the forward and backward passes' own derivatives), and is refused
    with a clear error rather than JAX's message about callbacks."""

    @jax.custom_jvp
    def call(*inputs):
        return jax.pure_callback(function, shapes, *inputs, vmap_method="sequential")

    @call.defjvp
    def refuse(primals, tangents):
        raise TypeError(f"kelvor.jax.winding_number: {SECOND_DERIVATIVES}")

    return call(*inputs)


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
        return np.asarray(np.from_dlpack(_signed_distance_of(_evaluation(settings, geometry), _queries(q))), np.float32)

    result = jax.ShapeDtypeStruct(queries.shape[:1], jnp.float32)
    return jax.pure_callback(evaluate, result, queries, *surface).astype(queries.dtype)


def _signed_forward(settings, queries, surface):
    values = _signed_value(settings, queries, surface)
    return values, (queries, surface, values)


def _signed_backward(settings, residuals, grad_output):
    queries, surface, values = residuals

    def gradient(q, v, *geometry):
        options, form = settings
        engine_geometry = engine_inputs(form, geometry)
        one_pass = evaluation(form, engine_geometry, options)
        return signed_distance_gradient(one_pass, form, engine_geometry, _queries(q), np.asarray(v, np.float32))

    by_query = jax.pure_callback(gradient, jax.ShapeDtypeStruct(queries.shape, jnp.float32), queries, values, *surface)
    by_query = (grad_output.astype(jnp.float32)[:, None] * by_query).astype(queries.dtype)
    no_surface = tuple(
        np.zeros(a.shape, jax.dtypes.float0) if _is_integer(a) else jnp.zeros(a.shape, a.dtype) for a in surface
    )
    return by_query, no_surface


_signed_distance.defvjp(_signed_forward, _signed_backward)
