"""Winding numbers as a differentiable PyTorch operation.

    import kelvor.torch
    w = kelvor.torch.winding_number(queries, points=points, normals=scaled_normals)   # or
    w = kelvor.torch.winding_number(queries, vertices=vertices, faces=faces)          # or
    w = kelvor.torch.winding_number(queries, triangles=triangles)
    w.sum().backward()   # gradients reach queries, points and normals, or vertices, or triangles

Tensors on the CPU run on the host device, CUDA tensors on their GPU (on the
current stream). The engine works in float32: inputs of other float types are
converted and their gradients returned in their own type. Each call builds one
engine over the surface, used by the forward and the backward pass.
"""

try:
    import torch
except ImportError:
    raise ImportError("kelvor.torch needs PyTorch: pip install 'kelvor[torch]'") from None

from . import arrays
from ._differentiable import Evaluation, Options, engine_inputs, given_surface

__all__ = ["signed_distance", "winding_number"]


def winding_number(queries, *, triangles=None, vertices=None, faces=None, points=None, normals=None,
                   beta=None, epsilon=None, exact=False):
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
    queries : (Q, 3) torch.Tensor of float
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
        Outward normals scaled by the area each point stands for.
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
    values : (Q,) torch.Tensor
        In the queries' dtype and on their device.

    Raises
    ------
    TypeError
        For a surface given in none or more than one of the three forms,
        integer coordinates or float faces.
    ValueError
        For arrays of the wrong shape, or faces with a negative index or one
        not below M (checked before any conversion).
    """
    form, surface = given_surface(triangles=triangles, vertices=vertices, faces=faces, points=points, normals=normals)
    return _WindingNumber.apply(Options(beta, epsilon, exact), form, queries, *surface)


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
        evaluation = Evaluation(form, engine_inputs(form, surface), options, _stream(queries))
        values = torch.from_dlpack(evaluation.signed_distance(engine_queries))
        ctx.evaluation, ctx.engine_queries, ctx.values = evaluation, engine_queries, values.detach()
        ctx.query_dtype = queries.dtype
        return values.to(queries.dtype)

    @staticmethod
    def backward(ctx, grad_output):
        gradient = ctx.evaluation.signed_distance_gradient(ctx.engine_queries, ctx.values)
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
        evaluation = Evaluation(form, engine_surface, options, _stream(queries))
        ctx.evaluation = evaluation
        ctx.settings = (form, engine_surface, options, _stream(queries))
        ctx.engine_queries = engine_queries
        ctx.input_dtypes = [queries.dtype] + [t.dtype for t in surface]
        ctx.float_inputs = [not _is_integer(t) for t in surface]
        return torch.from_dlpack(evaluation.value(engine_queries)).to(queries.dtype)

    @staticmethod
    def backward(ctx, grad_output):
        # The forward pass's engine serves one backward pass and is then let go
        # (a graph kept alive would otherwise hold it); a second backward pass
        # through a retained graph builds it again. The engine reads the
        # surface's arrays in place, so ctx.settings keeps them alive.
        evaluation = ctx.evaluation or Evaluation(*ctx.settings)
        ctx.evaluation = None
        queries = ctx.engine_queries
        weights = grad_output.detach().to(torch.float32).contiguous()
        grads = [None] * (1 + len(ctx.float_inputs))
        if ctx.needs_input_grad[2]:
            gradient = torch.from_dlpack(evaluation.query_gradient(queries))
            grads[0] = (weights[:, None] * gradient).to(ctx.input_dtypes[0])
        wanted = [need and is_float for need, is_float in zip(ctx.needs_input_grad[3:], ctx.float_inputs)]
        if any(wanted):
            geometry_grads = iter(evaluation.geometry_vjp(queries, weights))
            for k, is_float in enumerate(ctx.float_inputs):
                if is_float:
                    grad = torch.from_dlpack(next(geometry_grads))
                    grads[1 + k] = grad.to(ctx.input_dtypes[1 + k]) if wanted[k] else None
        return (None, None, *grads)
