"""Winding numbers as a differentiable PyTorch operation.

    import kelvor.torch
    w = kelvor.torch.winding_number(queries, points=points, normals=normals)          # or
    w = kelvor.torch.winding_number(queries, vertices=vertices, faces=faces)          # or
    w = kelvor.torch.winding_number(queries, triangles=triangles)
    w.sum().backward()   # gradients reach queries, points and normals, or vertices, or triangles

Tensors on the CPU run on the host device, CUDA tensors on their GPU (on the
current stream). The engine works in float32: inputs of other float types are
converted and their gradients returned in their own type. Each call builds one
engine over the surface, used by the forward and the backward pass.

Surfaces, queries and settings are taken as `kelvor.Surface` takes them:
queries of any leading shape (..., 3); a point cloud's normals may be unit
directions, whose areas are then estimated from the points' spacing
(`normal_lengths`, `areas`, as in `Surface.from_points`); beta and epsilon
are checked with Surface's messages.

First derivatives only: the engine has no Hessian, so the backward pass is
not itself differentiable. A gradient taken with ``create_graph=True`` is
returned (requiring grad, as the graph says it should), but backpropagating
through it (a penalty on the gradient, `torch.autograd.functional.hessian`)
raises a RuntimeError saying so, as PyTorch's `once_differentiable`
functions do; it never contributes a silent zero.
"""

try:
    import torch
except ImportError:
    raise ImportError("kelvor.torch needs PyTorch: pip install 'kelvor[torch]'") from None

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
    respect to the queries and every float tensor of the surface.

    The surface is given by keyword, as exactly one of `triangles`;
    `vertices` and `faces`; `points` and `normals`. The value and its
    gradient with respect to the queries come from the hierarchy
    (`compute`, `compute_gradient`), or with ``exact=True`` from exact sums
    (`brute_force`, `brute_force_gradient`); the derivatives with respect
    to the surface come from `vjp` (for large point clouds its hierarchy over
    the weighted queries), or with ``exact=True`` from the exact sum over all
    primitive-query pairs (`brute_force_vjp`), O(N Q).

    Parameters
    ----------
    queries : (..., 3) torch.Tensor of float
        Query points.
    triangles : (N, 3, 3) torch.Tensor of float, optional
        A triangle soup, counter-clockwise seen from outside.
    vertices : (M, 3) torch.Tensor of float, optional
        Vertices of an indexed mesh, with `faces`.
    faces : (N, 3) torch.Tensor of integers, optional
        Vertex indices of each triangle, each in [0, M).
    points : (N, 3) torch.Tensor of float, optional
        Positions of an oriented point cloud, with `normals`.
    normals : (N, 3) torch.Tensor of float, optional
        Outward normals, with `points`: unit directions or scaled by the
        area each point stands for (see `normal_lengths`).
    areas : (N,) torch.Tensor or array_like of float, optional
        Area of each point's patch; the normals then give directions only.
        Gradients reach a tensor that requires them.
    normal_lengths : {"auto", "unit", "area"}, optional
        What the normals' lengths mean when `areas` is None, as in
        `kelvor.Surface.from_points`: "unit", directions only, the areas
        estimated from the points' spacing (`kelvor.estimate_areas`, held
        fixed in the derivatives; needs SciPy); "area", the lengths are the
        areas; "auto" (default), "unit" when the median length of the
        non-zero normals lies within 5% of 1, else "area". Gradients with
        respect to `normals` are those of the normals as given (through
        their scaling).
    beta : float, optional
        Accuracy of the hierarchy (default: the engine's, 2.3 for triangles
        and 2.0 for points).
    epsilon : float, optional
        Smoothing length of point contributions. Default: the cloud's own,
        `kelvor.point_cloud.default_epsilon` (held fixed in the derivatives).
    exact : bool, optional
        Exact sums for the value, the query gradient and the surface's
        derivatives.

    Returns
    -------
    values : (...) torch.Tensor
        In the queries' dtype and on their device.

    Raises
    ------
    TypeError
        For a surface given in none or more than one of the three forms,
        float faces, or a beta or epsilon that is no number.
    ValueError
        For arrays of the wrong shape, faces with a negative index or one
        not below M (checked before any conversion), a beta that is not
        positive, a negative epsilon, and the point clouds
        `Surface.from_points` refuses.

    Notes
    -----
    Until this version a point cloud's normals were always read as scaled
    by area; now normals of about unit length are read as directions
    (``normal_lengths="auto"``, as `kelvor.Surface` reads them). Pass
    ``normal_lengths="area"`` to keep the old reading for scaled normals
    whose areas are close to 1.
    """
    options = Options(beta, epsilon, exact)
    form, surface = given_surface(triangles=triangles, vertices=vertices, faces=faces, points=points, normals=normals)
    if form == "points":
        surface[1] = _scaled_normals(*surface, areas, normal_lengths)
    elif areas is not None:
        raise TypeError("areas= belongs to a point cloud (points= and normals=)")
    arrays.check_query_shape(queries.shape)
    values = _WindingNumber.apply(options, form, queries.reshape(-1, 3), *surface)
    return values.reshape(queries.shape[:-1])


def _scaled_normals(points, normals, areas, normal_lengths):
    """The normals scaled to the areas `Surface.from_points` would give
    them, differentiably (areas estimated from the points held fixed)."""
    chosen = point_areas(points, normals, areas, normal_lengths)
    if chosen is None:
        return normals
    if not torch.is_tensor(areas):
        areas = torch.from_numpy(chosen)
    return rescaled(normals, areas.to(normals.device, normals.dtype), torch.where)


def signed_distance(queries, *, triangles=None, vertices=None, faces=None, points=None, normals=None,
                    beta=None, epsilon=None):
    """Signed distances (negative inside) of a surface at query points,
    differentiable with respect to the queries.

    The surface is given by keyword as in `winding_number` and held fixed:
    no gradient reaches it (its tensors' .grad stays None). The gradient
    with respect to a query is the unit direction from its nearest point,
    times the side's sign (`kelvor.Surface.signed_distance`); on the
    surface itself, the unit normal there.

    Parameters
    ----------
    queries : (Q, 3) torch.Tensor of float
        Query points.
    triangles, vertices, faces, points, normals
        The surface, as in `winding_number`.
    beta, epsilon : float, optional
        As in `winding_number`; they decide the side.

    Returns
    -------
    values : (Q,) torch.Tensor
        In the queries' dtype and on their device.
    """
    form, surface = given_surface(triangles=triangles, vertices=vertices, faces=faces, points=points, normals=normals)
    return _SignedDistance.apply(Options(beta, epsilon), form, queries, *[t.detach() for t in surface])


class _SignedDistance(torch.autograd.Function):
    @staticmethod
    def forward(ctx, options, form, queries, *surface):
        engine_queries = arrays.coordinates(queries.detach(), "queries")[0]
        geometry = engine_inputs(form, surface)
        one_pass = evaluation(form, geometry, options, _stream(queries))
        values = torch.from_dlpack(_signed_distance_of(one_pass, engine_queries))
        ctx.settings = (one_pass, form, geometry)
        ctx.engine_queries, ctx.values, ctx.query_dtype = engine_queries, values.detach(), queries.dtype
        return values.to(queries.dtype)

    @staticmethod
    def backward(ctx, grad_output):
        gradient = signed_distance_gradient(*ctx.settings, ctx.engine_queries, ctx.values)
        gradient = torch.from_numpy(gradient).to(grad_output.device)
        by_query = (grad_output.detach().to(torch.float32)[:, None] * gradient).to(ctx.query_dtype)
        return (None, None, by_query, *([None] * (len(ctx.needs_input_grad) - 3)))


def _is_integer(tensor):
    return not (tensor.dtype.is_floating_point or tensor.dtype.is_complex)


def _stream(tensor):
    return torch.cuda.current_stream(tensor.device).cuda_stream if tensor.is_cuda else 0


class _WindingNumber(torch.autograd.Function):
    @staticmethod
    def forward(ctx, options, form, queries, *surface):
        engine_surface = engine_inputs(form, [t.detach() for t in surface])
        engine_queries = arrays.coordinates(queries.detach(), "queries")[0]
        one_pass = evaluation(form, engine_surface, options, _stream(queries))
        ctx.evaluation = one_pass
        ctx.settings = (form, engine_surface, options, _stream(queries))
        ctx.engine_queries = engine_queries
        ctx.save_for_backward(queries, *surface)
        ctx.input_dtypes = [queries.dtype] + [t.dtype for t in surface]
        ctx.float_inputs = [not _is_integer(t) for t in surface]
        return torch.from_dlpack(one_pass.value(engine_queries)).to(queries.dtype)

    @staticmethod
    def backward(ctx, grad_output):
        with torch.no_grad():
            grads = _WindingNumber._first_derivatives(ctx, grad_output)
        if torch.is_grad_enabled():  # create_graph=True: the gradients must not pass for constants
            grads = _NoSecondDerivatives.mark(grads, (grad_output, *ctx.saved_tensors))
        return (None, None, *grads)

    @staticmethod
    def _first_derivatives(ctx, grad_output):
        # The forward pass's engine serves one backward pass and is then let go
        # (a graph kept alive would otherwise hold it); a second backward pass
        # through a retained graph builds it again. The engine reads the
        # surface's arrays in place, so ctx.settings keeps them alive.
        one_pass = ctx.evaluation or evaluation(*ctx.settings)
        ctx.evaluation = None
        queries = ctx.engine_queries
        weights = grad_output.detach().to(torch.float32).contiguous()
        grads = [None] * (1 + len(ctx.float_inputs))
        if ctx.needs_input_grad[2]:
            gradient = torch.from_dlpack(one_pass.query_gradient(queries))
            grads[0] = (weights[:, None] * gradient).to(ctx.input_dtypes[0])
        wanted = [need and is_float for need, is_float in zip(ctx.needs_input_grad[3:], ctx.float_inputs)]
        if any(wanted):
            geometry_grads = iter(one_pass.geometry_vjp(queries, weights))
            for k, is_float in enumerate(ctx.float_inputs):
                if is_float:
                    grad = torch.from_dlpack(next(geometry_grads))
                    grads[1 + k] = grad.to(ctx.input_dtypes[1 + k]) if wanted[k] else None
        return grads


class _NoSecondDerivatives(torch.autograd.Function):
    """Passes gradients through unchanged as functions of the inputs they
    were taken at, so that they require grad, and refuses to be
    differentiated: the engine has no second derivatives."""

    @staticmethod
    def mark(grads, inputs):
        present = [g for g in grads if g is not None]
        marked = iter(_NoSecondDerivatives.apply(len(present), *present, *inputs))
        return [None if g is None else next(marked) for g in grads]

    @staticmethod
    def forward(ctx, count, *tensors):
        return tuple(t.clone() for t in tensors[:count])

    @staticmethod
    def backward(ctx, *grads):
        raise RuntimeError(f"kelvor.torch.winding_number: {SECOND_DERIVATIVES}")
