"""Shared fixtures: small surfaces, and a DLPack exporter that can claim any
device and shape without owning memory of that kind (for checks that must
refuse an array before anything reads it)."""

import ctypes
import os
from pathlib import Path

import numpy as np
import pytest

DLPACK_CPU, DLPACK_CUDA = 1, 2

REPO = Path(__file__).resolve().parents[2]
SAMPLE_DATA = REPO / "data"
# Extra test meshes, used where they exist: the folder named by
# KELVOR_TEST_MESH_DIR, else a `shared/meshes` folder beside the repository.
MESH_DIR = Path(os.environ.get("KELVOR_TEST_MESH_DIR") or REPO.parent / "shared" / "meshes")


def shared_mesh(name):
    """Path of a named test mesh: the repository's own copy for the sample
    mesh (spot), else the extra mesh folder's; skips the calling test when
    that folder does not have it."""
    if (SAMPLE_DATA / f"{name}.obj").exists():
        return SAMPLE_DATA / f"{name}.obj"
    path = MESH_DIR / f"{name}.obj"
    if not path.exists():
        pytest.skip(f"mesh {path} is not available")
    return path


def cuda_gpu_count():
    """Number of usable CUDA GPUs, seen through CuPy when it is installed."""
    try:
        import cupy

        return cupy.cuda.runtime.getDeviceCount()
    except Exception:
        return 0


requires_gpu = pytest.mark.skipif(cuda_gpu_count() == 0, reason="needs a CUDA GPU")
requires_no_gpu = pytest.mark.skipif(cuda_gpu_count() > 0, reason="behaviour of machines without a CUDA GPU")


@pytest.fixture
def tetrahedron():
    """Closed tetrahedron, faces counter-clockwise seen from outside, as a
    (4, 3, 3) soup and as vertices + indices."""
    vertices = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], dtype=np.float32)
    indices = np.array([[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]], dtype=np.uint32)
    return np.ascontiguousarray(vertices[indices]), vertices, indices


@pytest.fixture
def point_cloud():
    """Points on the unit sphere with outward area-weighted normals."""
    rng = np.random.default_rng(7)
    points = rng.normal(size=(200, 3)).astype(np.float32)
    points /= np.linalg.norm(points, axis=1, keepdims=True)
    normals = (points * (4 * np.pi / len(points))).astype(np.float32)
    return points, normals


class _DLDevice(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class _DLDataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class _DLTensor(ctypes.Structure):
    _fields_ = [
        ("data", ctypes.c_void_p),
        ("device", _DLDevice),
        ("ndim", ctypes.c_int32),
        ("dtype", _DLDataType),
        ("shape", ctypes.POINTER(ctypes.c_int64)),
        ("strides", ctypes.POINTER(ctypes.c_int64)),
        ("byte_offset", ctypes.c_uint64),
    ]


class _DLManagedTensor(ctypes.Structure):
    _fields_ = [("dl_tensor", _DLTensor), ("manager_ctx", ctypes.c_void_p), ("deleter", ctypes.c_void_p)]


_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]

_DTYPE_CODES = {np.dtype(np.float32): (2, 32), np.dtype(np.uint32): (1, 32)}


class FakeDLPack:
    """Exports the memory of a small NumPy array through DLPack while claiming
    another device and/or a larger shape. Only reading past the real array or
    treating its memory as another device's would misuse it, which is what the
    tests using it show does not happen."""

    def __init__(self, backing, shape=None, device=(DLPACK_CUDA, 0)):
        self._backing = np.ascontiguousarray(backing)
        shape = tuple(shape or self._backing.shape)
        self._device = device
        self._shape = (ctypes.c_int64 * len(shape))(*shape)
        code, bits = _DTYPE_CODES[self._backing.dtype]
        self._managed = _DLManagedTensor()
        tensor = self._managed.dl_tensor
        tensor.data = self._backing.ctypes.data
        tensor.device = _DLDevice(*device)
        tensor.ndim = len(shape)
        tensor.dtype = _DLDataType(code, bits, 1)
        tensor.shape = self._shape
        tensor.strides = None
        tensor.byte_offset = 0

    def __dlpack__(self, stream=None, **kwargs):
        return _capsule_new(ctypes.addressof(self._managed), b"dltensor", None)

    def __dlpack_device__(self):
        return self._device


@pytest.fixture
def fake_dlpack():
    return FakeDLPack
