"""`Surface`: a triangle soup, indexed mesh or oriented point cloud with its
engine, and the jobs done with it (winding numbers, inside/outside labels,
grids, watertight surfaces)."""

import sys
import time
from collections import namedtuple

import numpy as np

import kelvor_module

from . import arrays
from ._quiet import silenced_stdout

Grid = namedtuple("Grid", ["values", "axes"])
Grid.__doc__ = """The winding number on a regular grid: `values` (nx, ny, nz)
float32, `values[i, j, k]` at (axes[0][i], axes[1][j], axes[2][k]);
`axes` three float32 coordinate vectors."""

# Queries per engine call while filling a grid: a second or less of work on
# two cores, so Ctrl-C is answered quickly and memory stays small (a few MB
# of queries and results per chunk).
GRID_CHUNK = 1 << 18

# contains(): the first pass runs at CONTAINS_BETA and is trusted where it
# is at least CONTAINS_MARGIN from 0.5; the rest are evaluated again at the
# default accuracy. Largest errors of compute against the exact sum
# (bench/bench_contains.py: 200k queries per input, half uniform in the box
# grown by 10%, half within 1% of the box diagonal of the surface):
#   input                  beta 1.25          default beta
#                          box      near      box      near
#   spot                   3.8e-2   3.1e-2    1.4e-3   1.4e-3
#   stanford-bunny (open)  4.0e-2   4.6e-2    2.2e-3   2.0e-3
#   rocker-arm             4.7e-2   4.0e-2    2.3e-3   1.8e-3
#   suzanne (soup)         1.7e-2   1.6e-2    3.9e-4   3.4e-4
#   spot, 20k points       5.3e-2   6.0e-2    6.2e-3   6.0e-3
# The margin is 2.5 times the largest low-beta error, the tolerance 3.2
# times the largest default error. Beta 1.0 was rejected: errors up to 0.3
# on meshes and 1.1 on the point cloud. contains() took 0.35-0.38 of the time
# of one default pass on the larger meshes, 0.54 on suzanne and on the point
# cloud.
CONTAINS_BETA = 1.25
CONTAINS_MARGIN = 0.15
# Queries farther than this from the 0.5 level are on the exact sum's side.
CONTAINS_TOLERANCE = 0.02

# Normals within this of unit length are taken as directions without areas.
UNIT_NORMAL_TOLERANCE = 1e-3
AREA_NEIGHBOURS = 8


class Surface:
    """A surface whose winding numbers can be evaluated.

    ``Surface(vertices, faces)``: an indexed triangle mesh, vertices (M, 3) of
    any real dtype, faces (N, 3) of any integer dtype, each index below M.
    ``Surface(triangles)``: a triangle soup (N, 3, 3).
    ``Surface.from_points(points, normals, areas=None)``: an oriented point
    cloud.

    Arrays may come from NumPy, PyTorch, JAX or CuPy (on their device: the
    engine runs where the geometry lives) or be any array-like (lists,
    trimesh's TrackedArray). Triangles are counter-clockwise seen from
    outside, so that the winding number is 1 inside a closed surface.
    """

    # A point cloud's scaled normals (N, 3) as the engine has them (lengths
    # are areas), in the library of the points; None for triangles.
    normals = None

    def __init__(self, vertices, faces=None):
        if faces is None:
            triangles, self._kind = arrays.coordinates(vertices, "triangles", tail=(3, 3))
            self._assemble("triangles", triangles.reshape(-1, 3), triangles)
        else:
            points, self._kind = arrays.coordinates(vertices, "vertices")
            indices, index_kind = arrays.indices(faces, len(points))
            self._same_device(index_kind, "vertices", "faces")
            self._assemble("triangles", points, points, indices, count=len(indices), name="faces")

    @classmethod
    def from_points(cls, points, normals, areas=None):
        """An oriented point cloud: points (N, 3), normals (N, 3).

        Each point stands for a patch of the surface: its normal's direction
        is the patch's orientation (outwards), its length the patch's area.
        With `areas` (N,), the normals are taken as directions and scaled to
        those areas. Without `areas`, normals of unit length are scaled to
        areas estimated from the spacing of the points: with r the distance
        from a point to its 8th nearest neighbour (SciPy's cKDTree), 8 other
        points share a disc of area pi r^2 on a locally flat surface, so the
        point stands for pi r^2 / 8. For area-uniform samples this estimate is
        unbiased (its total came within 1% of the true area on spot and on a
        sphere, 10,000 samples each) and varies by about 35% from point to
        point, which the winding number averages out over many points.
        Normals of other lengths are used as given.
        """
        surface = cls.__new__(cls)
        positions, surface._kind = arrays.coordinates(points, "points")
        scaled, normal_kind = arrays.coordinates(normals, "normals")
        surface._same_device(normal_kind, "points", "normals")
        if len(scaled) != len(positions):
            raise ValueError(f"there are {len(positions)} points but {len(scaled)} normals")
        if len(positions) and (areas is not None or _unit_length(arrays.to_host(scaled))):
            host_normals = arrays.to_host(scaled)
            host_areas = estimate_areas(arrays.to_host(positions)) if areas is None else _areas(areas, len(positions))
            lengths = np.linalg.norm(host_normals, axis=1, keepdims=True)
            unit = np.divide(host_normals, lengths, out=np.zeros_like(host_normals), where=lengths > 0)
            scaled = surface._kind.from_host(np.ascontiguousarray(unit * host_areas[:, None], dtype=np.float32))
        surface.normals = scaled
        surface._assemble("points", positions, positions, scaled)
        return surface

    def _same_device(self, other, name, other_name):
        if other.device != self._kind.device:
            raise ValueError(f"{name} are on {self._kind.describe()} but {other_name} on {other.describe()}")

    def _assemble(self, kind, points, *engine_inputs, count=None, name=None):
        """Record what the surface is and build its engine; `points` are all
        its coordinates (for the bounds)."""
        self.kind = kind
        self.count = len(engine_inputs[0]) if count is None else count
        if self.count == 0:
            raise ValueError(f"a surface needs at least one element, but {name or kind} is empty")
        host = arrays.to_host(points)
        self.bounds = np.stack([host.min(axis=0), host.max(axis=0)]).astype(np.float64)
        self._engine = self._build(*engine_inputs)

    @staticmethod
    def _build(*inputs):
        with silenced_stdout():
            return kelvor_module.KelvorEngine(*inputs)

    @property
    def engine(self):
        """The underlying `kelvor_module.KelvorEngine`."""
        return self._engine

    def __repr__(self):
        return f"<kelvor.Surface: {self.count:,} {self.kind} on {self._kind.describe()}>"

    def winding_number(self, queries, *, beta=None, epsilon=None, exact=False):
        """Winding numbers at `queries` (..., 3): float32 (...), in the
        queries' own library and on their device.

        `beta` trades speed for accuracy of the hierarchical evaluation
        (default 2.3 for triangles, 2.0 for points; larger is closer to the
        exact sum); `exact=True` sums over every element instead. `epsilon`
        (default 0.004, scene units) smooths point contributions within
        2 epsilon of each point; triangles ignore it.
        """
        points, kind, shape = arrays.queries(queries)
        if kind.device != self._kind.device:
            raise ValueError(f"queries are on {kind.describe()} but the surface on {self._kind.describe()}")
        values = kind.wrap(self._evaluate(points, beta, epsilon, exact))
        return values if len(shape) == 1 else values.reshape(shape)

    def _evaluate(self, points, beta, epsilon, exact):
        epsilon = -1.0 if epsilon is None else float(epsilon)
        if exact:
            return self._engine.brute_force(points, epsilon)
        return self._engine.compute(points, -1.0 if beta is None else float(beta), epsilon)

    def contains(self, queries, *, epsilon=None):
        """Whether each query (..., 3) is inside: a boolean array (...) in the
        queries' own library and on their device.

        Inside means a winding number above 0.5. Every query whose exact
        winding number is farther than CONTAINS_TOLERANCE (0.02) from 0.5
        gets the exact sum's answer. A fast low-accuracy pass decides the
        queries far from 0.5; only those within its margin (2.7 times its
        largest measured error) of 0.5 are evaluated again at the default
        accuracy.
        """
        points, kind, shape = arrays.queries(queries)
        if kind.device != self._kind.device:
            raise ValueError(f"queries are on {kind.describe()} but the surface on {self._kind.describe()}")
        # Masks are made beside the engine's input: NumPy for host queries,
        # the queries' own library on a GPU.
        side = arrays.ArrayKind(points)
        values = side.wrap(self._evaluate(points, CONTAINS_BETA, epsilon, False))
        unsure = abs(values - 0.5) < CONTAINS_MARGIN
        inside = values > 0.5
        again = side.wrap(self._evaluate(points[unsure], None, epsilon, False)) > 0.5
        if hasattr(inside, "at"):  # JAX arrays are immutable
            inside = inside.at[unsure].set(again)
        else:
            inside[unsure] = again
        inside = kind.wrap(inside)
        return inside if len(shape) == 1 else inside.reshape(shape)

    def grid_axes(self, resolution, *, bounds=None, padding=0.1):
        """Three float32 coordinate vectors: `resolution` (an int, or one per
        axis) points spanning `bounds` ((3,) low, (3,) high), by default the
        surface's bounding box grown by `padding` times its extent on each
        side."""
        counts = np.asarray(resolution)
        if counts.shape not in ((), (3,)) or counts.dtype.kind not in "iu" or (counts < 2).any():
            raise ValueError(f"resolution must be an integer of at least 2 (or three of them), got {resolution!r}")
        counts = np.broadcast_to(counts, (3,))
        if bounds is None:
            low, high = self.bounds
            pad = padding * (high - low)
            low, high = low - pad, high + pad
        else:
            low, high = (np.asarray(b, dtype=np.float64).reshape(3) for b in bounds)
        return tuple(np.linspace(a, b, int(n), dtype=np.float32) for a, b, n in zip(low, high, counts))

    def grid(self, resolution, *, bounds=None, padding=0.1, progress=None, beta=None, epsilon=None):
        """The winding number on a regular grid: a `Grid(values, axes)` with
        NumPy values of shape (nx, ny, nz).

        The grid is evaluated a few hundred thousand points at a time, so
        memory beyond the result stays small, and Ctrl-C stops it between
        two such chunks. `progress`: True shows a progress bar on standard
        error, False never; None (default) shows one when standard error is
        a terminal and the work is expected to last over a second.
        """
        axes = self.grid_axes(resolution, bounds=bounds, padding=padding)
        x, y, z = axes
        values = np.empty((len(x), len(y), len(z)), dtype=np.float32)
        planes = max(1, GRID_CHUNK // (len(y) * len(z)))
        chunk = np.empty((planes, len(y), len(z), 3), dtype=np.float32)
        chunk[..., 1] = y[None, :, None]
        chunk[..., 2] = z[None, None, :]
        bar = None
        start = time.perf_counter()
        try:
            for first in range(0, len(x), planes):
                stop = min(first + planes, len(x))
                part = chunk[: stop - first]
                part[..., 0] = x[first:stop, None, None]
                queries = part.reshape(-1, 3) if self._kind.on_host else self._kind.from_host(part.reshape(-1, 3))
                result = self._evaluate(queries, beta, epsilon, False)
                values[first:stop] = arrays.to_host(self._kind.wrap(result)).reshape(part.shape[:-1])
                if bar is None and _wants_progress(progress, time.perf_counter() - start, stop / len(x)):
                    from tqdm import tqdm

                    bar = tqdm(total=values.size, initial=stop * len(y) * len(z), unit="pt", unit_scale=True,
                               desc="winding numbers", file=sys.stderr, leave=False)
                elif bar is not None:
                    bar.update((stop - first) * len(y) * len(z))
        finally:
            if bar is not None:
                bar.close()
        return Grid(values, axes)

    def watertight(self, resolution=256, *, padding=0.1, progress=None, beta=None, epsilon=None):
        """A closed manifold `trimesh.Trimesh`: the 0.5 level of the winding
        number on a `resolution`^3 grid (see `grid`), by marching cubes.

        Works for meshes with holes, self-intersecting soups and oriented
        point clouds alike: the winding number is defined everywhere, and the
        grid is closed by a layer of outside values, so the surface has no
        border. Needs scikit-image (``pip install kelvor[repair]``).
        """
        marching_cubes()  # fail before the grid's work when scikit-image is missing
        grid = self.grid(resolution, padding=padding, progress=progress, beta=beta, epsilon=epsilon)
        return level_surface(grid)


def level_surface(grid, level=0.5):
    """The `level` set of a `Grid` as a closed, outward-oriented trimesh."""
    import trimesh

    if not (grid.values > level).any():
        raise ValueError(f"no grid point has a winding number above {level}: there is no inside to wrap")
    spacing = [float(a[1] - a[0]) for a in grid.axes]
    # One layer of outside values around the grid closes the level set
    # wherever the inside touches the grid's border.
    volume = np.pad(grid.values, 1, constant_values=0.0)
    vertices, faces, _, _ = marching_cubes()(volume, level, spacing=spacing, allow_degenerate=False,
                                           gradient_direction="ascent")
    vertices += [a[0] - s for a, s in zip(grid.axes, spacing)]
    return trimesh.Trimesh(vertices, faces, process=True)


def marching_cubes():
    """scikit-image's marching cubes, or ImportError saying how to get it."""
    try:
        from skimage.measure import marching_cubes as function
    except ImportError:
        raise ImportError("watertight surfaces need scikit-image: pip install 'kelvor[repair]'") from None
    return function


def estimate_areas(points, neighbours=AREA_NEIGHBOURS):
    """Area each point of a sampled surface stands for, from the distance to
    its `neighbours`-th nearest neighbour (see `Surface.from_points`)."""
    try:
        from scipy.spatial import cKDTree
    except ImportError:
        raise ImportError("estimating point areas needs SciPy: pip install 'kelvor[repair]', or pass areas") from None

    points = np.asarray(points, dtype=np.float64)
    if len(points) < 2:
        raise ValueError("estimating areas from point spacing needs at least 2 points; pass areas")
    k = min(neighbours, len(points) - 1)
    distances, _ = cKDTree(points).query(points, k=k + 1)
    return np.pi * distances[:, k] ** 2 / k


def _unit_length(normals):
    lengths = np.linalg.norm(normals, axis=1)
    return bool(np.all(np.abs(lengths - 1) < UNIT_NORMAL_TOLERANCE))


def _areas(areas, count):
    host = np.asarray(arrays.to_host(areas), dtype=np.float64)
    if host.shape != (count,):
        raise ValueError(f"areas must have shape ({count},), one per point, got {host.shape}")
    if (host < 0).any() or not np.isfinite(host).all():
        raise ValueError("areas must be finite and non-negative")
    return host


def _wants_progress(progress, elapsed, done_fraction):
    if progress is not None:
        return bool(progress)
    if sys.stderr is None or not sys.stderr.isatty() or done_fraction >= 1:
        return False
    return elapsed / done_fraction > 1.0
