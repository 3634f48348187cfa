"""`Surface`: a triangle soup, indexed mesh or oriented point cloud with its
engine, and the jobs done with it (winding numbers, inside/outside labels,
grids, watertight surfaces)."""

import math
import sys
import time
import warnings
from collections import namedtuple

import numpy as np

from . import _engine, _foreign, arrays, point_cloud
from ._engine import check_option as _check_option

Grid = namedtuple("Grid", ["values", "axes"])
Grid.__doc__ = """The winding number on a regular grid: `values` (nx, ny, nz)
float32, `values[i, j, k]` at (axes[0][i], axes[1][j], axes[2][k]);
`axes` three float32 coordinate vectors."""

# Queries per engine call while filling a grid: a second or less of work on
# two cores, so Ctrl-C is answered quickly and memory stays small (a few MB
# of queries and results per chunk).
GRID_CHUNK = 1 << 18
# Points per block edge of the engine's grid walk (compute_grid).
GRID_BLOCK = 8

# contains(): the engine's walk runs at CONTAINS_BETA and is trusted where
# it is at least CONTAINS_MARGIN from 0.5 and from -0.5; the rest are walked
# again at the default accuracy within the same walk (side_winding).
# Largest errors of compute against the exact sum on the host
# (bench/bench_contains.py: 100k queries per input, half uniform in the box
# grown by 10%, half within 1% of the box diagonal of the surface):
#   input                  beta 1.25          default beta
#                          box      near      box      near
#   spot                   2.4e-2   2.8e-2    1.3e-3   1.3e-3
#   stanford-bunny (open)  3.6e-2   3.4e-2    1.8e-3   2.2e-3
#   rocker-arm             3.2e-2   3.0e-2    2.1e-3   1.5e-3
#   suzanne (soup)         1.8e-2   1.8e-2    1.0e-3   8.9e-4
#   spot, 20k points       5.3e-2   7.7e-2    4.4e-3   5.0e-3
# (the GPU's walk, measured the same way before the host had its own tree:
# at most 6.0e-2 and 6.2e-3). The margin is 2.5 times the largest low-beta
# error, the tolerance 4 times the largest default error. Beta 1.0 was
# rejected: errors up to 0.17 on meshes and 0.2 on the point cloud.
# contains() took 0.3-0.4 of the time of one default pass on the larger
# meshes, 0.67 on the bunny and on the point cloud.
CONTAINS_BETA = 1.25
CONTAINS_MARGIN = 0.19
# Queries farther than this from the 0.5 level are on the exact sum's side.
CONTAINS_TOLERANCE = 0.02
# What "inside" means to contains(): the winding number is 1 inside a
# surface oriented outwards and -1 inside one oriented inwards.
ORIENTATIONS = ("outward", "inward", "either")


class InwardSurfaceWarning(UserWarning):
    """Winding numbers near -1 where a surface oriented outwards has 1: the
    faces or normals point inwards."""


def inward_shares(values):
    """(share below -0.5, share above 0.5) of winding numbers when more lie
    near -1 than near 1, the mark of a surface whose faces or normals point
    inwards; None otherwise. `values` may come from any array library (and
    stay on its device)."""
    below, above = int((values < -0.5).sum()), int((values > 0.5).sum())
    if below <= above:
        return None
    count = math.prod(values.shape)
    return below / count, above / count


# What Surface.grid evaluates.
GRID_FIELDS = ("winding_number", "signed_distance")


class Surface:
    """A surface whose winding numbers can be evaluated: a triangle soup, an
    indexed triangle mesh or an oriented point cloud, with its engine.

    ``Surface(vertices, faces)`` makes an indexed mesh;
    ``Surface.from_triangles(triangles)`` (or ``Surface(triangles)``) a
    triangle soup; ``Surface.from_points(points, normals)`` an oriented
    point cloud. Arrays may come from NumPy, PyTorch, JAX or CuPy (on their
    device: the engine runs where the geometry lives) or be any array-like
    (lists, trimesh's TrackedArray). Triangles are counter-clockwise seen
    from outside, so that the winding number is 1 inside a closed surface.

    ``Surface(mesh)`` also takes a trimesh or Open3D triangle mesh, and an
    Open3D point cloud with normals.

    Parameters
    ----------
    vertices : (M, 3) array_like of real numbers
        Vertex coordinates; with `faces` omitted, the (N, 3, 3) triangles of
        a soup instead.
    faces : (N, 3) array_like of integers, optional
        Vertex indices of each triangle, each below M.

    Attributes
    ----------
    kind : {"triangles", "points"}
        The engine's primitives: triangles (soups and meshes) or points.
    count : int
        Number of primitives (triangles or points).
    bounds : (2, 3) ndarray of float64
        Lowest and highest coordinates.
    epsilon : float or None
        Smoothing length of point contributions used when a call passes
        none (see `from_points`); None for triangles, which need none.

    Raises
    ------
    ValueError
        For arrays of the wrong shape, an empty surface, indices out of
        range or arrays on different devices.
    TypeError
        For arrays that hold no real numbers (coordinates) or no integers
        (faces).
    """

    # A point cloud's scaled normals (N, 3) as the engine has them (lengths
    # are areas), in the library of the points; None for triangles.
    normals = None

    def __init__(self, vertices, faces=None):
        self.epsilon = None
        if faces is None:
            mesh = _foreign.mesh_arrays(vertices)
            if mesh is not None:
                vertices, faces = mesh
            elif (cloud := _foreign.cloud_arrays(vertices)) is not None:
                self._take_cloud(type(vertices).__name__, *cloud)
                return
        if faces is None:
            triangles, self._array_kind = arrays.coordinates(vertices, "triangles", tail=(3, 3))
            self._assemble("triangles", triangles.reshape(-1, 3), triangles)
        else:
            points, self._array_kind = arrays.coordinates(vertices, "vertices")
            indices, index_kind = arrays.indices(faces, len(points))
            self._same_device(index_kind, "vertices", "faces")
            self._assemble("triangles", points, points, indices, count=len(indices), name="faces")

    def _take_cloud(self, name, points, normals):
        """Become the surface of another library's point cloud."""
        if normals is None:
            raise ValueError(f"a {name} without normals; a point cloud's surface needs outward normals: "
                             "Surface.from_points(points, normals)")
        vars(self).update(vars(Surface.from_points(points, normals)))

    @classmethod
    def from_triangles(cls, triangles):
        """A triangle soup: every triangle on its own, in any order and
        orientation consistency.

        Parameters
        ----------
        triangles : (N, 3, 3) array_like of real numbers
            Corners of each triangle, counter-clockwise seen from outside.

        Returns
        -------
        Surface
            The same as ``Surface(triangles)``.
        """
        return cls(triangles)

    @classmethod
    def from_points(cls, points, normals, areas=None, *, normal_lengths="auto", epsilon=None):
        """An oriented point cloud.

        Each point stands for a patch of the surface: its normal's direction
        is the patch's orientation (outwards), and the patch's area comes
        from `areas`, from the normals' lengths or from the spacing of the
        points (`kelvor.point_cloud.estimate_areas`: the 8th nearest distinct
        neighbour's distance; repeated points share their site's area).

        Parameters
        ----------
        points : (N, 3) array_like of real numbers
            Positions.
        normals : (N, 3) array_like of real numbers
            Outward normals, on the device of `points`.
        areas : (N,) array_like of float, optional
            Area of each point's patch; the normals then give directions only.
        normal_lengths : {"auto", "unit", "area"}, optional
            What the normals' lengths mean when `areas` is None. "unit":
            nothing, the normals are directions and the areas are estimated
            (needs SciPy). "area": the lengths are the areas, used as given.
            "auto" (default): "unit" when the median length of the non-zero
            normals lies within 5% of 1 (unit normals, also when stored
            with 8 bits per component), else "area".
        epsilon : float, optional
            Smoothing length of the point contributions (each point's
            contribution is smoothed within 2 epsilon of it), in the points'
            unit. Default: `kelvor.point_cloud.default_epsilon`, a fifth of
            the points' spacing, so that results do not depend on the unit
            of length. Calls may override it.

        Returns
        -------
        Surface
            With ``kind == "points"``.

        Raises
        ------
        ValueError
            For arrays of the wrong shape or on different devices, a
            normals count unlike the points count, bad `areas`, an unknown
            `normal_lengths`, `areas` with ``normal_lengths="area"``, areas
            to estimate from fewer than 2 distinct points, or a negative
            `epsilon`.
        ImportError
            When areas are to be estimated and SciPy is missing.
        """
        _check_option("epsilon", epsilon, "a non-negative number", lambda v: v >= 0)
        surface = cls.__new__(cls)
        positions, surface._array_kind = arrays.coordinates(points, "points")
        scaled, normal_kind = arrays.coordinates(normals, "normals")
        surface._same_device(normal_kind, "points", "normals")
        if len(scaled) != len(positions):
            raise ValueError(f"there are {len(positions)} points but {len(scaled)} normals")
        host_positions, host_normals = arrays.to_host(positions), arrays.to_host(scaled)
        if len(positions):
            host_areas = None if areas is None else arrays.to_host(areas)
            host_scaled = point_cloud.scaled_normals(host_positions, host_normals, host_areas, normal_lengths)
            if host_scaled is not host_normals:
                host_normals = host_scaled
                scaled = surface._array_kind.from_host(host_scaled)
        surface.normals = scaled
        surface._assemble("points", positions, positions, scaled)
        # In float64: squared lengths of float32 areas overflow beyond 1e19 and underflow below 1e-19.
        areas_used = np.linalg.norm(np.asarray(host_normals, dtype=np.float64), axis=1)
        surface.epsilon = point_cloud.default_epsilon(host_positions, areas_used) if epsilon is None else float(epsilon)
        return surface

    def _same_device(self, other, name, other_name):
        if other.device != self._array_kind.device:
            raise ValueError(f"{name} are on {self._array_kind.describe()} but {other_name} on {other.describe()}")

    def _assemble(self, kind, points, *engine_inputs, count=None, name=None):
        """Record what the surface is and build its engine; `points` are all
        its coordinates (for the bounds)."""
        self.kind = kind
        self.count = len(engine_inputs[0]) if count is None else count
        if self.count == 0:
            raise ValueError(f"a surface needs at least one element, but {name or kind} is empty")
        host = arrays.to_host(points)
        self.bounds = np.stack([host.min(axis=0), host.max(axis=0)]).astype(np.float64)
        # Vertices or points on the host: where a fine level surface starts
        # looking, so that parts thinner than its coarse lattice are found.
        self._host_points = host
        # A mesh's faces on the host (None for soups and clouds), for repairs.
        self._host_faces = arrays.to_host(engine_inputs[1]) if kind == "triangles" and len(engine_inputs) == 2 else None
        self._engine = _engine.build(*engine_inputs)

    @property
    def engine(self):
        """The underlying `kelvor_module.KelvorEngine`."""
        return self._engine

    def __repr__(self):
        return f"<kelvor.Surface: {self.count:,} {self.kind} on {self._array_kind.describe()}>"

    def winding_number(self, queries, *, beta=None, epsilon=None, exact=False):
        """Winding numbers at query points.

        Parameters
        ----------
        queries : (..., 3) array_like of real numbers
            Query points, on the surface's device.
        beta : float, optional
            Accuracy of the hierarchical evaluation: larger is slower and
            closer to the exact sum (default 2.3 for triangles, 2.0 for
            points).
        epsilon : float, optional
            Smoothing length of point contributions, in scene units
            (default `self.epsilon`); triangles ignore it.
        exact : bool, optional
            Sum over every element instead of using the hierarchy.

        Returns
        -------
        values : (...) array of float32
            In the queries' own library and on their device.

        Raises
        ------
        ValueError
            For queries of the wrong shape or on another device.
        TypeError
            For queries that hold no real numbers.
        """
        points, kind, shape = self._queries(queries)
        values = kind.wrap(self._evaluate(points, beta, epsilon, exact))
        return values if len(shape) == 1 else values.reshape(shape)

    def _queries(self, queries):
        """(engine-ready points, their ArrayKind, leading shape), on the
        surface's device."""
        points, kind, shape = arrays.queries(queries)
        if kind.device != self._array_kind.device:
            raise ValueError(f"queries are on {kind.describe()} but the surface on {self._array_kind.describe()}")
        return points, kind, shape

    def _evaluation(self, beta, epsilon, exact=False, stream=0):
        """The engine under these settings, checked (see `_engine.Options`)."""
        return _engine.Evaluation(self._engine, _engine.Options(beta, epsilon, exact), default_epsilon=self.epsilon,
                                  stream=stream, point_cloud=self.kind == "points")

    def _engine_options(self, beta, epsilon):
        """beta and epsilon checked and as the engine takes them (negative: its default)."""
        evaluation = self._evaluation(beta, epsilon)
        return evaluation.beta, evaluation.epsilon

    def _evaluate(self, points, beta, epsilon, exact):
        stream = arrays.ArrayKind(points).stream()  # the stream of the library that made `points`
        return self._evaluation(beta, epsilon, exact, stream).value(points)

    def contains(self, queries, *, epsilon=None, orientation="outward"):
        """Whether each query point is inside (winding number above 0.5, or
        below -0.5 for a surface oriented inwards).

        Every query whose exact winding number is farther than
        CONTAINS_TOLERANCE (0.02) from 0.5 gets the exact sum's answer. One
        walk at low accuracy decides the queries far from 0.5; only those
        within its margin (2.5 times its largest measured error) of 0.5 or
        -0.5 are walked again at the default accuracy, within the same walk.

        Parameters
        ----------
        queries : (..., 3) array_like of real numbers
            Query points, on the surface's device.
        epsilon : float, optional
            As in `winding_number`.
        orientation : {"outward", "inward", "either"}, optional
            Which way the surface's faces or normals point, and so which
            winding number means inside: "outward" (default), near 1;
            "inward" (clockwise faces, normals pointing in), near -1;
            "either", a magnitude above 0.5 (each closed part counted
            inside whichever way it is oriented).

        Returns
        -------
        inside : (...) array of bool
            In the queries' own library and on their device.

        Raises
        ------
        ValueError, TypeError
            As `winding_number`, for queries with NaN coordinates, and for an
            unknown `orientation`.

        Warns
        -----
        InwardSurfaceWarning
            With orientation "outward", when more queries have a winding
            number below -0.5 than above 0.5: the surface most likely points
            inwards, and the labels call its inside outside. Pass
            ``orientation="inward"`` (or "either"), or reverse the surface
            (``kelvor.load(path, flip=True)``, ``faces[:, ::-1]``,
            ``-normals``).
        """
        if orientation not in ORIENTATIONS:
            raise ValueError(f"orientation must be one of {', '.join(map(repr, ORIENTATIONS))}, got {orientation!r}")
        points, kind, shape = self._queries(queries)
        # Masks are made beside the engine's input: NumPy for host queries,
        # the queries' own library on a GPU.
        side = arrays.ArrayKind(points)
        stream = side.stream()
        beta, epsilon = self._engine_options(None, epsilon)
        values = side.wrap(self._engine.side_winding(points, CONTAINS_BETA, CONTAINS_MARGIN, beta, epsilon, stream))
        undefined = int((values != values).sum())  # NaN queries give NaN
        if undefined:
            raise ValueError(f"{undefined:,} of the queries have NaN coordinates: they are neither inside nor outside")
        if orientation == "outward":
            self._warn_if_inward(values)
        # The side of 0.5 of the winding number, or of its negation or its
        # magnitude: the same margins hold for all three.
        oriented = {"outward": lambda w: w, "inward": lambda w: -w, "either": abs}[orientation]
        inside = kind.wrap(oriented(values) > 0.5)
        return inside if len(shape) == 1 else inside.reshape(shape)

    @staticmethod
    def _warn_if_inward(values):
        shares = inward_shares(values)
        if shares is not None:
            warnings.warn(
                f"{shares[0]:.2%} of the queries have a winding number below -0.5 (near -1) and {shares[1]:.2%} "
                "above 0.5: the surface's faces or normals point inwards, and its inside is labelled outside; "
                "pass orientation='inward' (or 'either'), or reverse the surface (kelvor.load(..., flip=True), "
                "faces[:, ::-1], -normals)", InwardSurfaceWarning, stacklevel=3)

    def closest_points(self, queries, *, max_distance=None):
        """The nearest point of the surface to each query.

        Distances are exact to float32 rounding: to the nearest point of the
        nearest triangle, or to the nearest point of a point cloud.

        Parameters
        ----------
        queries : (..., 3) array_like of real numbers
            Query points, on the surface's device.
        max_distance : float, optional
            Nothing farther than this is reported (default: no limit).

        Returns
        -------
        distance : (...) array of float32
            inf where nothing lies within max_distance, NaN for a query with
            a NaN coordinate.
        point : (..., 3) array of float32
            The nearest point; NaN where there is none.
        index : (...) array of int64
            The nearest triangle (its row in the faces or triangles given)
            or point; -1 where there is none.
            All three in the queries' own library and on their device.

        Raises
        ------
        ValueError
            For a negative or NaN max_distance, and as `winding_number`.
        TypeError
            As `winding_number`.
        """
        _check_option("max_distance", max_distance, "a non-negative number", lambda v: v >= 0)
        points, kind, shape = self._queries(queries)
        limit = math.inf if max_distance is None else float(max_distance)
        distance, point, index = self._engine.closest_points(points, limit, arrays.ArrayKind(points).stream())
        distance, point, index = kind.wrap(distance), kind.wrap(point), kind.wrap(index)
        if len(shape) == 1:
            return distance, point, index
        return distance.reshape(shape), point.reshape((*shape, 3)), index.reshape(shape)

    def distance(self, queries, *, max_distance=None):
        """The unsigned distance from each query to the surface: the first
        result of `closest_points`."""
        return self.closest_points(queries, max_distance=max_distance)[0]

    def signed_distance(self, queries, *, beta=None, epsilon=None):
        """The distance to the surface, negative inside.

        Inside is where the winding number is at least 0.5, decided as in
        `contains` (a cheap pass, then `beta`'s), with the exact sum within
        0.05 of 0.5, so the side agrees with the exact winding number
        wherever that is farther than CONTAINS_TOLERANCE (0.02) from 0.5 (at
        the default beta). Open
        surfaces, soups and point clouds get the side their winding number
        gives.

        Parameters
        ----------
        queries : (..., 3) array_like of real numbers
            Query points, on the surface's device.
        beta, epsilon : float, optional
            As in `winding_number`.

        Returns
        -------
        values : (...) array of float32
            In the queries' own library and on their device.

        Raises
        ------
        ValueError, TypeError
            As `winding_number`.
        """
        points, kind, shape = self._queries(queries)
        beta, epsilon = self._engine_options(beta, epsilon)
        values = kind.wrap(self._engine.signed_distance(points, beta, epsilon, arrays.ArrayKind(points).stream()))
        return values if len(shape) == 1 else values.reshape(shape)

    def grid_axes(self, resolution, *, bounds=None, padding=0.1):
        """Coordinates of a regular grid over the surface.

        Parameters
        ----------
        resolution : int or (3,) sequence of int
            Points per axis, each at least 2.
        bounds : ((3,), (3,)) array_like of float, optional
            Lowest and highest corner. Default: the surface's bounding box
            grown by `padding` times its extent on each side; a flat axis (no
            extent) is padded by `padding` times the largest extent instead.
        padding : float, optional
            See `bounds` (default 0.1).

        Returns
        -------
        axes : tuple of three 1-D ndarray of float32
            Coordinates along x, y and z.

        Raises
        ------
        ValueError
            For a resolution that is not an integer of at least 2 (or three
            of them).
        """
        counts = np.asarray(resolution)
        if counts.shape not in ((), (3,)) or counts.dtype.kind not in "iu" or (counts < 2).any():
            raise ValueError(f"resolution must be an integer of at least 2 (or three of them), got {resolution!r}")
        counts = np.broadcast_to(counts, (3,))
        if bounds is None:
            _check_option("padding", padding, "a non-negative number", lambda v: v >= 0)
            low, high = self.bounds
            extent = high - low
            # A single point has no extent at all: its box is sized by its distance from the origin.
            largest = extent.max() or np.abs(low).max() or 1.0
            pad = padding * np.where(extent > 0, extent, largest)
            low, high = low - pad, high + pad
        else:
            try:
                low, high = (np.asarray(b, dtype=np.float64).reshape(3) for b in bounds)
            except (TypeError, ValueError):
                raise ValueError(f"bounds must be ((3,) low, (3,) high), got {bounds!r}") from None
            if not (np.isfinite(low).all() and np.isfinite(high).all()):
                raise ValueError(f"bounds must be finite, got low {low} and high {high}")
        return tuple(np.linspace(a, b, int(n), dtype=np.float32) for a, b, n in zip(low, high, counts))

    def grid(self, resolution, *, bounds=None, padding=0.1, progress=None, beta=None, epsilon=None,
             field="winding_number"):
        """The winding number (or the signed distance) on a regular grid.

        The grid is evaluated a few hundred thousand points at a time, so
        memory beyond the result stays small, and Ctrl-C stops it between
        two such chunks. Blocks of 8 x 8 x 8 grid points share the far field
        of the surface (the engine's `compute_grid`): the values agree with
        `winding_number` at the same points to within its accuracy, are
        several times faster to get, and do not depend on the chunk size.

        Parameters
        ----------
        resolution, bounds, padding
            As in `grid_axes`.
        progress : bool, optional
            True shows a progress bar on standard error, False never; None
            (default) shows one when standard error is a terminal and the
            work is expected to last over a second.
        beta, epsilon : float, optional
            As in `winding_number`.
        field : {"winding_number", "signed_distance"}, optional
            What is evaluated: the winding number (default), or the signed
            distance of `signed_distance`, whose side comes from the same
            grid walk.

        Returns
        -------
        Grid
            `values` (nx, ny, nz) NumPy float32 and `axes`.

        Raises
        ------
        ValueError
            As `grid_axes`.
        KeyboardInterrupt
            On Ctrl-C, after the current chunk.
        """
        if field not in GRID_FIELDS:
            raise ValueError(f"field must be one of {', '.join(map(repr, GRID_FIELDS))}, got {field!r}")
        axes = self.grid_axes(resolution, bounds=bounds, padding=padding)
        x, y, z = axes
        values = np.empty((len(x), len(y), len(z)), dtype=np.float32)
        # Slabs of whole blocks of the engine's grid walk, so that the values
        # do not depend on the slab size.
        planes = max(GRID_BLOCK, GRID_CHUNK // (len(y) * len(z)) // GRID_BLOCK * GRID_BLOCK)
        options = self._engine_options(beta, epsilon)
        on_device = (lambda a: a) if self._array_kind.on_host else self._array_kind.from_host
        y_axis, z_axis = on_device(y), on_device(z)
        bar = None
        start = time.perf_counter()
        try:
            for first in range(0, len(x), planes):
                stop = min(first + planes, len(x))
                values[first:stop] = self._grid_slab(on_device(np.ascontiguousarray(x[first:stop])), y_axis, z_axis,
                                                     *options, field)
                if bar is None and _wants_progress(progress, time.perf_counter() - start, stop / len(x)):
                    from tqdm.auto import tqdm

                    bar = tqdm(total=values.size, initial=stop * len(y) * len(z), unit="pt", unit_scale=True,
                               desc=field.replace("_", " ") + "s", file=sys.stderr, leave=False)
                elif bar is not None:
                    bar.update((stop - first) * len(y) * len(z))
        finally:
            if bar is not None:
                bar.close()
        return Grid(values, axes)

    def _grid_slab(self, x, y, z, beta, epsilon, field="winding_number"):
        """compute_grid (or signed_distance_grid) on axes of the engine's device, as a NumPy array."""
        evaluate = self._engine.compute_grid if field == "winding_number" else self._engine.signed_distance_grid
        result = evaluate(x, y, z, beta, epsilon, arrays.ArrayKind(x).stream())
        return arrays.to_host(self._array_kind.wrap(result))

    def watertight(self, resolution=256, *, padding=0.1, progress=None, beta=None, epsilon=None,
                   extraction="band"):
        """A closed manifold mesh: the 0.5 level of the winding number, by
        marching cubes.

        Works for meshes with holes, self-intersecting soups and oriented
        point clouds alike: the winding number is defined everywhere, and the
        outermost samples are set outside, so the surface has no border.
        Needs scikit-image (``pip install kelvor[repair]``).

        Parameters
        ----------
        resolution : int or (3,) sequence of int, optional
            Cells along the box's longest side (default 256); with
            ``extraction="grid"`` grid points per axis, or three of them.
        padding, progress, beta, epsilon
            As in `grid` (`progress` applies to the grid only).
        extraction : {"band", "grid"}, optional
            "band" (default): the winding number is evaluated only in a
            narrow band of 8^3-cell blocks around the level, grown from a
            coarse lattice and from the surface's own vertices or points, so
            memory and time grow with the surface's area (a 1024-cell band
            of spot: about 1 GB). "grid": on the whole regular grid of
            `grid`, memory growing with its volume (16 bytes a point).

        Returns
        -------
        trimesh.Trimesh
            Closed, manifold, outward-oriented.

        Raises
        ------
        ImportError
            Without scikit-image, before any work.
        ValueError
            As `grid`, when nothing is inside, or when more of the samples
            lie near -1 than near 1 (a surface whose faces or normals point
            inwards: reverse it, e.g. ``kelvor.load(path, flip=True)``).
        """
        _marching_cubes()  # fail before the work when scikit-image is missing
        if extraction == "grid":
            grid = self.grid(resolution, padding=padding, progress=progress, beta=beta, epsilon=epsilon)
            return level_surface(grid)
        if extraction != "band":
            raise ValueError(f"extraction must be 'band' or 'grid', got {extraction!r}")
        if np.ndim(resolution) != 0 or not isinstance(resolution, (int, np.integer)):
            raise ValueError(f"a band's resolution is one integer (cells along the longest side), got "
                             f"{resolution!r}; three counts need extraction='grid'")
        _check_option("padding", padding, "a non-negative number", lambda v: v >= 0)
        from .extraction import band_level_surface

        return band_level_surface(self, int(resolution), padding=padding, seeds=self._host_points, beta=beta,
                                  epsilon=epsilon)


def refuse_inward(values, what):
    """ValueError when more of `values` lie near -1 than near 1: the
    winding number of a surface whose faces or normals point inwards, whose
    level set would wrap the wrong region."""
    refuse_inward_counts(int((values < -0.5).sum()), int((values > 0.5).sum()), math.prod(values.shape), what)


def refuse_inward_counts(below, above, count, what):
    """`refuse_inward` from the counts of values below -0.5 and above 0.5
    among `count`."""
    if below > above:
        raise ValueError(f"{below / count:.2%} of {what} has a winding number below -0.5 (near -1) and "
                         f"{above / count:.2%} above 0.5: the surface's faces or normals point inwards; reverse "
                         "them (kelvor.load(..., flip=True), faces[:, ::-1], -normals)")


def level_surface(grid, level=0.5):
    """A level set of a grid of winding numbers as a closed mesh.

    Parameters
    ----------
    grid : Grid
        Values and axes, as `Surface.grid` returns them.
    level : float, optional
        The value whose level set is wanted (default 0.5).

    Returns
    -------
    trimesh.Trimesh
        Closed, outward-oriented (values above `level` inside).

    Raises
    ------
    ValueError
        When no grid value is above `level`, or when more grid values lie
        below -0.5 than above 0.5 (the winding number of a surface whose
        faces or normals point inwards, whose level set would wrap the
        wrong region).
    ImportError
        Without scikit-image.
    """
    import trimesh

    refuse_inward(grid.values, "the grid")
    if not (grid.values > level).any():
        raise ValueError(f"no grid point has a winding number above {level}: there is no inside to wrap")
    spacing = [float(a[1] - a[0]) for a in grid.axes]
    # One layer of outside values around the grid closes the level set
    # wherever the inside touches the grid's border.
    volume = np.pad(grid.values, 1, constant_values=0.0)
    vertices, faces, _, _ = _marching_cubes()(volume, level, spacing=spacing, allow_degenerate=False,
                                            gradient_direction="ascent")
    vertices += [a[0] - s for a, s in zip(grid.axes, spacing)]
    # Marching cubes already shares its vertices. Merging those closer than
    # trimesh's tolerance (a grid value a rounding step from the level puts
    # the vertices of its edges within it) would pinch the surface into
    # edges of four faces.
    mesh = trimesh.Trimesh(vertices, faces, process=False)
    mesh.remove_unreferenced_vertices()
    return mesh


def _marching_cubes():
    """scikit-image's marching cubes, or ImportError saying how to get it."""
    try:
        from skimage.measure import marching_cubes
    except ImportError:
        raise ImportError("watertight surfaces need scikit-image: pip install 'kelvor[repair]'") from None
    return marching_cubes


def _wants_progress(progress, elapsed, done_fraction):
    if progress is not None:
        return bool(progress)
    if not (_in_notebook() or (sys.stderr is not None and sys.stderr.isatty())) or done_fraction >= 1:
        return False
    return elapsed / done_fraction > 1.0


def _in_notebook():
    """Whether this runs in a Jupyter kernel, where tqdm draws a widget."""
    shell = sys.modules.get("IPython") and sys.modules["IPython"].get_ipython()
    return type(shell).__name__ == "ZMQInteractiveShell"
