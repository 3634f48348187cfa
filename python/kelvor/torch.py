"""Winding numbers as a differentiable PyTorch operation.

    import kelvor.torch
    w = kelvor.torch.winding_number(points, scaled_normals, queries)   # or
    w = kelvor.torch.winding_number(vertices, faces, queries)          # or
    w = kelvor.torch.winding_number(triangles, queries)
    w.sum().backward()   # gradients reach queries, points and normals, or vertices, or triangles

Tensors on the CPU run on the host device, CUDA tensors on their GPU (on the
current stream). The engine works in float32: inputs of other float types are
converted and their gradients returned in their own type. Each call builds one
engine over the surface, used by the forward and the backward pass.
"""

import torch

from ._differentiable import Evaluation, Options, is_mesh

__all__ = ["winding_number"]


def winding_number(*surface_and_queries, beta=None, epsilon=None, exact=False):
    """Winding numbers (Q,) of the surface at the queries (Q, 3), differentiable
    with respect to the queries and every float tensor of the surface.

    `beta` and `epsilon` are those of `KelvorEngine.compute` (None selects the
    defaults). The value and its gradient with respect to the queries come
    from the hierarchy (`compute`, `compute_gradient`), or with `exact=True`
    from exact sums (`brute_force`, `brute_force_gradient`); the derivatives
    with respect to the surface come from `vjp` (for large point clouds its
    hierarchy over the weighted queries), or with `exact=True` from the exact
    sum over all primitive-query pairs (`brute_force_vjp`), O(N Q).
    """
    *surface, queries = surface_and_queries
    point_cloud = len(surface) == 2 and not is_mesh(surface, _is_integer)
    return _WindingNumber.apply(Options(beta, epsilon, exact), point_cloud, queries, *surface)


def _is_integer(tensor):
    return not (tensor.dtype.is_floating_point or tensor.dtype.is_complex)


def _engine_input(tensor):
    if _is_integer(tensor):
        return tensor.detach().to(torch.uint32).contiguous()
    return tensor.detach().to(torch.float32).contiguous()


def _stream(tensor):
    return torch.cuda.current_stream(tensor.device).cuda_stream if tensor.is_cuda else 0


class _WindingNumber(torch.autograd.Function):
    @staticmethod
    def forward(ctx, options, point_cloud, queries, *surface):
        engine_surface = [_engine_input(t) for t in surface]
        engine_queries = _engine_input(queries)
        evaluation = Evaluation(engine_surface, options, point_cloud, _stream(queries))
        ctx.evaluation = evaluation
        ctx.settings = (options, point_cloud, _stream(queries))
        ctx.engine_queries = engine_queries
        ctx.input_dtypes = [queries.dtype] + [t.dtype for t in surface]
        ctx.float_inputs = [not _is_integer(t) for t in surface]
        # The engine reads its inputs in place until the backward pass is done.
        ctx.engine_surface = engine_surface
        return torch.from_dlpack(evaluation.value(engine_queries)).to(queries.dtype)

    @staticmethod
    def backward(ctx, grad_output):
        # The forward pass's engine serves one backward pass and is then let go
        # (a graph kept alive would otherwise hold it); a second backward pass
        # through a retained graph builds it again.
        evaluation = ctx.evaluation or Evaluation(ctx.engine_surface, *ctx.settings)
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
