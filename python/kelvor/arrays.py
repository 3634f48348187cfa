"""Array conversion between the caller's libraries and the engine.

The engine takes C-contiguous float32 coordinates and uint32 indices through
DLPack, on the device where they live, and returns float32 arrays that offer
DLPack. These helpers turn whatever a caller passes (NumPy, PyTorch, JAX,
CuPy, any array-like such as lists or trimesh's TrackedArray) into that form
and turn results back into the caller's library on the caller's device.

Host arrays of every library go through NumPy views (no copy when the dtype
and layout already fit); arrays on a GPU are converted by their own library
on their own device. What DLPack cannot hand over is undone first: PyTorch
tensors that require gradients are read detached (the engine needs their
values only), and bfloat16, which NumPy lacks, is widened to float32 (exactly)
by the array's own library. Autograd wrappers reuse `ArrayKind`, `coordinates`,
`indices` and `ArrayKind.wrap`.
"""

import importlib

import numpy as np

DLPACK_CPU = 1

# Float types that NumPy has no dtype for, widened to float32 before reading.
_WIDENED_FLOATS = ("bfloat16",)

# The module whose `from_dlpack` rebuilds a result for each library, keyed by
# the top-level module of the caller's array type.
_RESULT_MODULES = {"torch": "torch", "jax": "jax.numpy", "jaxlib": "jax.numpy", "cupy": "cupy"}


class ArrayKind:
    """The library and device an array belongs to, so that results can be
    handed back in the same form."""

    def __init__(self, array):
        if isinstance(array, np.ndarray) or not hasattr(array, "__dlpack__"):
            self.library, self.device = "numpy", (DLPACK_CPU, 0)
        else:
            self.library = type(array).__module__.split(".")[0]
            device_type, device_id = array.__dlpack_device__()
            self.device = (int(device_type), int(device_id))

    @property
    def on_host(self):
        return self.device[0] == DLPACK_CPU

    def describe(self):
        where = "CPU" if self.on_host else f"device {self.device[0]}:{self.device[1]}"
        return f"{self.library} on {where}"

    def wrap(self, result):
        """An engine result (or NumPy array) as an array of this kind, without
        a copy: the result already lives on this kind's device."""
        if self.library == "numpy" or self.library not in _RESULT_MODULES:
            return np.from_dlpack(result)
        return importlib.import_module(_RESULT_MODULES[self.library]).from_dlpack(result)

    def stream(self):
        """The raw handle of the CUDA stream this library queues its work on
        for this kind's device, for the engine to queue its own there: work of
        the library that wrote an array, and the library's reuse of an array's
        memory once it is dropped, are then ordered with the engine's. 0 on
        the host (and for libraries without streams)."""
        if self.on_host:
            return 0
        device_id = self.device[1]
        if self.library == "torch":
            import torch

            return torch.cuda.current_stream(device_id).cuda_stream
        if self.library == "cupy":
            import cupy

            with cupy.cuda.Device(device_id):
                return cupy.cuda.get_current_stream().ptr
        if self.library in ("jax", "jaxlib"):
            import jax

            # The stream JAX itself hands to DLPack producers.
            return jax.devices("gpu")[device_id].get_stream_for_external_ready_events()
        return 0

    def from_host(self, array):
        """A NumPy array copied to this kind's library and device (on the
        host: shared, unless NumPy holds it read-only, which DLPack cannot
        hand over)."""
        if self.on_host:
            return self.wrap(array if array.flags.writeable else array.copy())
        device_id = self.device[1]
        if self.library == "torch":
            import torch

            return torch.as_tensor(array, device=f"cuda:{device_id}")
        if self.library == "cupy":
            import cupy

            with cupy.cuda.Device(device_id):
                return cupy.asarray(array)
        if self.library in ("jax", "jaxlib"):
            import jax

            return jax.device_put(array, jax.devices("gpu")[device_id])
        raise TypeError(f"cannot place arrays on {self.describe()}; use NumPy, PyTorch, JAX or CuPy arrays")


def to_host(array):
    """The values of an array of any library as a NumPy array.

    Parameters
    ----------
    array : array_like
        NumPy, PyTorch, JAX or CuPy array, or any array-like.

    Returns
    -------
    ndarray
        A view for host arrays, a copy for arrays on a GPU.
    """
    kind = ArrayKind(array)
    array = _exportable(array, kind)
    if kind.on_host:
        return np.from_dlpack(array) if hasattr(array, "__dlpack__") else np.asarray(array)
    if hasattr(array, "get"):  # CuPy
        return array.get()
    if hasattr(array, "cpu"):  # PyTorch
        return array.detach().cpu().numpy()
    return np.asarray(array)  # JAX copies device arrays through __array__


def _dtype_name(array):
    """The last part of an array's dtype name (torch.float64 -> float64)."""
    return str(getattr(array, "dtype", "")).split(".")[-1]


def _exportable(array, kind):
    """The array as DLPack can hand it to NumPy or the engine: PyTorch
    tensors detached from autograd, bfloat16 widened to float32 by the
    array's own library."""
    if kind.library == "torch":
        array = array.detach()
    if _dtype_name(array) in _WIDENED_FLOATS:
        # NumPy holds bfloat16 only through an extension type (ml_dtypes).
        if isinstance(array, np.ndarray):
            array = array.astype(np.float32)
        else:
            array = _convert_on_device(array, kind, np.float32)
    return array


def _convert_on_device(array, kind, dtype):
    """C-contiguous `dtype` copy (or the array itself when it fits) made by
    the array's own library on its own device."""
    if kind.library == "torch":
        import torch

        return array.detach().to(dtype=getattr(torch, np.dtype(dtype).name)).contiguous()
    if kind.library == "cupy":
        import cupy

        return cupy.ascontiguousarray(array, dtype=dtype)
    if kind.library in ("jax", "jaxlib"):
        return array.astype(dtype)  # JAX arrays are always row-major
    raise TypeError(f"arrays from {kind.describe()} are not supported; use NumPy, PyTorch, JAX or CuPy arrays")


def _device_dtype(array):
    """NumPy's dtype for the dtype of a GPU array (torch.float64 -> float64;
    float32 for the float types NumPy lacks)."""
    name = _dtype_name(array)
    return np.dtype(np.float32 if name in _WIDENED_FLOATS else name)


def _host_view(array, name):
    try:
        array = _exportable(array, ArrayKind(array))
        if hasattr(array, "__dlpack__") and not isinstance(array, np.ndarray):
            return np.from_dlpack(array)
        return np.asarray(array)
    except (TypeError, ValueError) as error:
        raise TypeError(f"{name} could not be read as an array: {error}") from None


def check_query_shape(shape, name="queries"):
    """Refuses query points whose shape is not (..., 3)."""
    shape = tuple(shape)
    if not shape or shape[-1] != 3:
        raise ValueError(f"{name} must have shape (..., 3), got {shape}")


def _check_shape(shape, name, tail):
    wanted = "(N, " + ", ".join(map(str, tail)) + ")"
    if len(shape) != len(tail) + 1 or tuple(shape[1:]) != tail:
        raise ValueError(f"{name} must have shape {wanted}, got {tuple(shape)}")


def coordinates(array, name, tail=(3,)):
    """Coordinates in the engine's form, converted on their own device.

    Parameters
    ----------
    array : (N, *tail) array_like of real numbers
        Coordinates of any real dtype and memory order.
    name : str
        What the array is, for error messages.
    tail : tuple of int, optional
        The shape after the first axis (default (3,)).

    Returns
    -------
    converted : (N, *tail) array of float32
        C-contiguous; NumPy for host arrays (the input itself when it
        fits), the input's library on a GPU.
    kind : ArrayKind
        The input's library and device.

    Raises
    ------
    TypeError
        For a dtype that is not real, or an array that cannot be read.
    ValueError
        For another shape.
    """
    kind = ArrayKind(array)
    if kind.on_host:
        host = _host_view(array, name)
        if host.dtype.kind not in "fiu":
            raise TypeError(f"{name} must hold real numbers, got dtype {host.dtype}")
        _check_shape(host.shape, name, tail)
        return np.ascontiguousarray(host, dtype=np.float32), kind
    dtype = _device_dtype(array)
    if dtype.kind not in "fiu":
        raise TypeError(f"{name} must hold real numbers, got dtype {dtype}")
    _check_shape(array.shape, name, tail)
    return _convert_on_device(array, kind, np.float32), kind


def indices(array, vertex_count, name="faces"):
    """Triangle indices in the engine's form, checked before conversion.

    Parameters
    ----------
    array : (N, 3) array_like of integers
        Indices of any integer dtype.
    vertex_count : int
        Number of vertices; every index must be in [0, vertex_count).
    name : str, optional
        What the array is, for error messages (default "faces").

    Returns
    -------
    converted : (N, 3) array of uint32
        C-contiguous, on the input's device.
    kind : ArrayKind
        The input's library and device.

    Raises
    ------
    TypeError
        For a dtype that is not integer.
    ValueError
        For another shape or an index out of range (naming it).
    """
    kind = ArrayKind(array)
    host = _host_view(array, name) if kind.on_host else to_host(array)
    if host.dtype.kind not in "iu":
        raise TypeError(f"{name} must hold integers, got dtype {host.dtype}")
    _check_shape(host.shape, name, (3,))
    if host.size:
        low, high = int(host.min()), int(host.max())
        if low < 0:
            raise ValueError(f"{name} hold the negative vertex index {low}")
        if high >= vertex_count:
            raise ValueError(
                f"{name} refer to vertex {high}, but there are only {vertex_count} vertices "
                f"(indices run from 0 to {vertex_count - 1})"
            )
    if kind.on_host:
        return np.ascontiguousarray(host, dtype=np.uint32), kind
    return _convert_on_device(array, kind, np.uint32), kind


def queries(array, name="queries"):
    """Query points of any leading shape in the engine's form.

    Parameters
    ----------
    array : (..., 3) array_like of real numbers
        Query points.
    name : str, optional
        What the array is, for error messages.

    Returns
    -------
    converted : (Q, 3) array of float32
        The points in one row each, as `coordinates` converts them.
    kind : ArrayKind
        The input's library and device.
    shape : tuple of int
        The leading shape, to which results are reshaped.

    Raises
    ------
    ValueError, TypeError
        As `coordinates`.
    """
    kind = ArrayKind(array)
    values = _host_view(array, name) if kind.on_host else array
    shape = tuple(values.shape)
    check_query_shape(shape, name)
    points, _ = coordinates(values.reshape(-1, 3), name)
    return points, kind, shape[:-1]
