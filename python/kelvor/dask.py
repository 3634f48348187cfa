"""Winding numbers, distances and grids over a Dask cluster.

    import dask.array as da, kelvor.dask
    queries = da.random.uniform(-1, 1, size=(10**8, 3), chunks=(10**6, 3))
    w = kelvor.dask.winding_number("spot.obj", queries)       # lazy (Q,) float32
    d = kelvor.dask.signed_distance("spot.obj", queries)      # likewise (distance too)
    grids = kelvor.dask.fields(["a.obj", "b.obj"], 128)         # lazy Grids
    dask.compute(w.sum(), *grids)

Each worker process builds the engine of a source once and keeps it for the
chunks that follow (a few recent sources per process): tasks carry only a
small description of the source, or, for arrays, a reference to a single
graph node holding them, which Dask moves to each worker once. Needs
``pip install 'kelvor[dask]'``.
"""

import os
import threading
from collections import OrderedDict

import numpy as np

try:
    import dask
    import dask.array as da
except ImportError:
    raise ImportError("kelvor.dask needs Dask: pip install 'kelvor[dask]'") from None

from . import arrays
from .io import load
from .surface import Surface

# Engines a worker process keeps, most recently used last.
CACHED_SURFACES = 4

_cache = OrderedDict()
_cache_lock = threading.Lock()
_builds = 0  # engines built by this process, for monitoring and tests


class Source:
    """What a worker needs to build a surface: a file path, or host copies
    of the arrays a `Surface` takes. `token` names the surface in caches."""

    def __init__(self, source):
        if isinstance(source, Surface):
            # Its engine lives in this process and cannot be sent to workers.
            raise TypeError("a Surface cannot be sent to Dask workers; pass what it was made from: "
                            "a file path, (vertices, faces), triangles or dict(points=, normals=)")
        if isinstance(source, (str, os.PathLike)):
            path = os.path.abspath(os.fspath(source))
            if not os.path.isfile(path):
                raise FileNotFoundError(f"{path}: no such file")
            stat = os.stat(path)
            self.path, self.arrays = path, None
            self.token = ("file", path, stat.st_mtime_ns, stat.st_size)
        elif isinstance(source, dict):
            self.path = None
            self.arrays = {name: arrays.to_host(value) for name, value in source.items() if value is not None}
            if not {"points", "normals"} <= set(self.arrays) <= {"points", "normals", "areas"}:
                raise ValueError("a point-cloud source is a dict with points, normals and optionally areas")
            self.token = ("points", dask.base.tokenize(self.arrays))
        else:
            parts = tuple(arrays.to_host(a) for a in (source if isinstance(source, (tuple, list)) else (source,)))
            if len(parts) not in (1, 2):
                raise ValueError("a triangle source is (vertices, faces) or a (N, 3, 3) soup")
            self.path, self.arrays = None, parts
            self.token = ("triangles", dask.base.tokenize(*parts))

    def __dask_tokenize__(self):
        return self.token

    def build(self):
        if self.path is not None:
            return load(self.path)
        if isinstance(self.arrays, dict):
            return Surface.from_points(**self.arrays)
        return Surface(*self.arrays)


def _surface(source):
    """This process's surface for `source`, built on first use (under the
    lock, so that threads of one worker never build the same one twice)."""
    global _builds
    with _cache_lock:
        surface = _cache.get(source.token)
        if surface is None:
            surface = source.build()
            _builds += 1
            _cache[source.token] = surface
            while len(_cache) > CACHED_SURFACES:
                _cache.popitem(last=False)
        _cache.move_to_end(source.token)
    return surface


def _query_block(source, block, method, options):
    return getattr(_surface(source), method)(np.asarray(block), **options)


def winding_number(source, queries, **options):
    """Winding numbers of a Dask array of queries, computed chunk by chunk.

    Parameters
    ----------
    source : str, os.PathLike, (N, 3, 3) array, (vertices, faces) or dict
        A mesh or point-cloud file (read by `kelvor.load` on each worker,
        so the path must be valid there), a triangle soup, an indexed mesh,
        or ``dict(points=, normals=, areas=None)``.
    queries : (Q, 3) dask.array.Array of real numbers
        Query points.
    **options
        Those of `Surface.winding_number` (beta, epsilon, exact).

    Returns
    -------
    values : (Q,) dask.array.Array of float32
        Lazy, one chunk per chunk of `queries`.

    Raises
    ------
    FileNotFoundError
        For a path that does not exist here.
    ValueError
        For queries not of shape (Q, 3) or a source of none of the forms.
    """
    return _per_query("winding_number", source, queries, options)


def signed_distance(source, queries, **options):
    """Signed distances (negative inside) of a Dask array of queries, chunk
    by chunk; as `winding_number`, with the options of
    `Surface.signed_distance` (beta, epsilon)."""
    return _per_query("signed_distance", source, queries, options)


def distance(source, queries, **options):
    """Unsigned distances of a Dask array of queries, chunk by chunk; as
    `winding_number`, with the options of `Surface.distance` (max_distance)."""
    return _per_query("distance", source, queries, options)


def _per_query(method, source, queries, options):
    """One float32 per query from Surface.<method>, one task per chunk."""
    described = Source(source)
    if queries.ndim != 2 or queries.shape[1] != 3:
        raise ValueError(f"queries must have shape (Q, 3), got {queries.shape}")
    queries = queries.rechunk({1: 3})
    source_node = dask.delayed(described, pure=True, traverse=False)
    blocks = [
        da.from_delayed(
            dask.delayed(_query_block, pure=True)(source_node, block, method, options),
            shape=(rows,), dtype=np.float32,
        )
        for block, rows in zip(queries.to_delayed().ravel(), queries.chunks[0])
    ]
    return da.concatenate(blocks) if blocks else da.zeros((0,), dtype=np.float32)


def _field(path, resolution, options):
    return load(path).grid(resolution, progress=False, **options)


def fields(paths, resolution, **options):
    """One lazy grid of winding numbers per mesh or point-cloud file, each
    computed by one task; compute them with ``dask.compute(*fields(...))``.

    Parameters
    ----------
    paths : iterable of str or os.PathLike
        Files, readable by `kelvor.load` on the workers.
    resolution : int or (3,) sequence of int
        Grid points per axis, as in `Surface.grid`.
    **options
        Those of `Surface.grid` (bounds, padding, beta, epsilon, and
        field="signed_distance" for signed distances).

    Returns
    -------
    list of dask.delayed.Delayed
        Each computes to a `Grid`.
    """
    return [dask.delayed(_field, pure=True)(os.path.abspath(os.fspath(p)), resolution, options) for p in paths]
