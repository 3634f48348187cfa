"""Consistent outward normals for point clouds given without them (or with
normals of unknown sign), found through the winding number's own field.

The winding number of a cloud is linear in its scaled normals n_i:
w(q) = sum_i K(q, p_i) . n_i. Two of its properties steer the method.

- At the points themselves w is 1/2 for a consistently oriented closed
  surface (half of the jump across it). A few least-squares steps towards
  w(p_i) = 1/2, over one sign per point, give a first orientation; being
  global, they also couple sheets that lie close to each other (thin
  walls), where propagation between nearest neighbours fails.
- Its gradient at the points, g = H n, is a symmetric operator in n (the
  dipole Hessian), and for a consistent orientation -g_i points along n_i.
  Choosing s_i = sign(axis_i . -g_i) again and again is a power-type
  iteration whose fixed points are consistent fields. Started with a
  smoothing width of a few point spacings and halved down to one spacing,
  it lets whole wrongly oriented regions turn over. A wide start also
  blurs walls thinner than its width, so the iteration is started at
  several widths and the result of largest consistency n . (-H n), measured
  at one spacing, is kept.

Without given normals, the axes are those of each point's 16 nearest
neighbours (principal component analysis), and after the signs are chosen a
few steps of n_i <- normalize(-g_i) turn them towards the field's own
normals (which also repairs axes that straddle two close sheets).
"""

import sys

import numpy as np

from . import arrays, point_cloud
from .surface import Surface

# Neighbours whose spread gives a point's normal axis.
AXIS_NEIGHBOURS = 16
# Smoothing widths (the engine's epsilon), in point spacings: the first
# least-squares steps, the starts of the sign iteration (each halved down to
# FINEST_WIDTH), and the width at which results are compared and normals
# refined. Measured on clouds of 20k points from the sample meshes and from
# boxes 2 and 5 spacings thick: starting at 4 spacings alone left a thin
# box's side turned over, starting at 1 or 2 alone left patches of concave
# meshes (teapot, suzanne) wrong; the best of the three got every case.
INITIAL_WIDTH = 0.5
START_WIDTHS = (4.0, 2.0, 1.0)
FINEST_WIDTH = 1.0
INITIAL_STEPS = 3
SWEEPS_PER_WIDTH = 4
REFINE_STEPS = 6
FIT_STEPS = 10
# Smoothing length of the surfaces solve_normals returns, in point spacings
# (twice the package's default for clouds): the 0.5 level of 20k points
# sampled from spot, stanford-bunny and teapot came within 1.6e-4, 3.4e-4
# and 4.0e-4 of the mesh (Chamfer, unit diagonal, resolution 256); with
# the default 2.0e-4 on spot, with 4 times it 2.1e-4 and 4.8e-4.
SURFACE_WIDTH = 0.4
# Rows of the neighbourhood analysis per batch (bounds its memory).
AXIS_BATCH = 1 << 16


def orient_normals(points, normals=None, *, progress=None):
    """Unit outward normals (N, 3) for the points (N, 3) of a sampled surface.

    Without `normals`, each point's normal axis comes from its nearest
    neighbours and its sign and direction from the cloud's winding-number
    field. With `normals` (N, 3), only their signs are chosen: the result is
    each given normal, unit length, possibly reversed.

    "Outward" means that the cloud's winding number is 1 inside and 0
    outside a closed object. `progress`: True shows a progress bar on
    standard error, False never; None when standard error is a terminal.
    Ctrl-C stops between iterations. The result is float32, in the library
    and on the device of `points`.

    Raises ValueError for fewer than 4 points, non-finite coordinates,
    points that all coincide or lie on one line, or normals of the wrong
    shape or of zero length.
    """
    cloud, kind = _Cloud.from_input(points, normals)
    with _Progress(progress, cloud.planned_steps(refine=normals is None)) as bar:
        unit = cloud.orient(bar, refine=normals is None)
    return kind.from_host(unit.astype(np.float32))


def solve_normals(points, *, extra_points=None, extra_wn=None, pc_wn=None, alpha_extra=0.2, epsilon=None,
                  progress=None):
    """A point-cloud `Surface` whose scaled normals (`surface.normals`) make
    the winding number of the points (N, 3) match the targets.

    The targets are `pc_wn` (N,) at the points themselves (default 0.5: the
    points lie on the surface) and `extra_wn` (K,) at `extra_points` (K, 3)
    (say 1 at known inside and 0 at known outside points), the latter
    weighted by `alpha_extra` in the sum of squared differences. The
    normals are first oriented as in `orient_normals` and given the areas
    their points stand for; when targets other than the default are given,
    their lengths and signs are then fitted by least squares (conjugate
    gradients on the normal equations). `epsilon` is the returned surface's
    smoothing length (default: 0.4 point spacings, twice the package's
    default for clouds, which gave closer reconstructions).

    Raises ValueError as `orient_normals` does, and for targets of the wrong
    shape or a negative `alpha_extra`.
    """
    cloud, kind = _Cloud.from_input(points, None)
    targets = _Targets.from_input(cloud, extra_points, extra_wn, pc_wn, alpha_extra)
    steps = cloud.planned_steps(refine=True) + (FIT_STEPS if targets.given else 0)
    with _Progress(progress, steps) as bar:
        scaled = cloud.areas[:, None] * cloud.orient(bar, refine=True)
        if targets.given:
            scaled = targets.fit(cloud, scaled, bar)
    return Surface.from_points(kind.from_host(cloud.points), kind.from_host(scaled.astype(np.float32)),
                               normal_lengths="area",
                               epsilon=cloud.width(SURFACE_WIDTH) if epsilon is None else epsilon)


class _Cloud:
    """A cloud's points, their normal axes, areas and spacing, and the
    field evaluations the orientation needs (all on the host)."""

    def __init__(self, points, axes, areas, spacing):
        self.points = points
        self.axes = axes
        self.areas = areas
        self.spacing = spacing

    @classmethod
    def from_input(cls, points, normals):
        host, kind = arrays.coordinates(points, "points")
        host = np.ascontiguousarray(arrays.to_host(host), dtype=np.float32)
        _check_points(host)
        # Copies of one position share its area and its neighbourhood's axis.
        sites, site_of_point, _ = point_cloud.distinct_sites(host)
        areas = point_cloud.estimate_areas(host)
        if normals is None:
            axes = _principal_axes(sites)[site_of_point]
        else:
            given, _ = arrays.coordinates(normals, "normals")
            given = np.asarray(arrays.to_host(given), dtype=np.float64)
            if len(given) != len(host):
                raise ValueError(f"there are {len(host)} points but {len(given)} normals")
            lengths = np.linalg.norm(given, axis=1)
            if not np.isfinite(given).all():
                raise ValueError("normals must be finite")
            if (lengths == 0).any():
                raise ValueError(f"normals must have non-zero length ({int((lengths == 0).sum())} have none)")
            axes = given / lengths[:, None]
        return cls(host, axes, areas, point_cloud.spacing(areas, len(sites))), kind

    @staticmethod
    def planned_steps(refine):
        sweeps = sum(SWEEPS_PER_WIDTH * _halvings(start) for start in START_WIDTHS)
        return INITIAL_STEPS + sweeps + len(START_WIDTHS) + (REFINE_STEPS if refine else 0)

    def width(self, spacings):
        return float(spacings * self.spacing)

    def winding(self, scaled, queries=None, spacings=FINEST_WIDTH):
        """w of the cloud with these scaled normals at `queries` (default:
        the points themselves)."""
        engine = Surface._build(self.points, np.ascontiguousarray(scaled, dtype=np.float32))
        at = self.points if queries is None else queries
        return np.from_dlpack(engine.compute(at, -1.0, self.width(spacings))).astype(np.float64)

    def gradient(self, scaled, spacings):
        """The gradient of w at the points."""
        engine = Surface._build(self.points, np.ascontiguousarray(scaled, dtype=np.float32))
        return np.from_dlpack(engine.compute_gradient(self.points, -1.0, self.width(spacings))).astype(np.float64)

    def field_of_charges(self, sources, charges, spacings):
        """sum_k c_k K(p_j, s_k), (N, 3) at the points p_j: the transpose of
        the winding-number operator, as three winding numbers of clouds whose
        normals are the charges along each axis."""
        rows = []
        for axis in np.eye(3, dtype=np.float32):
            engine = Surface._build(sources, np.ascontiguousarray(np.outer(charges, axis), dtype=np.float32))
            rows.append(-np.from_dlpack(engine.compute(self.points, -1.0, self.width(spacings))))
        return np.stack(rows, axis=1).astype(np.float64)

    def signed(self, signs):
        return (self.areas * signs)[:, None] * self.axes

    def along_axes(self, vectors):
        return np.einsum("ij,ij->i", self.axes, vectors)

    def orient(self, bar, refine):
        """Unit normals: the axes with chosen signs, and with refine their
        directions turned towards the field's own normals."""
        signs = self._initial_signs(bar)
        best, best_score = None, -np.inf
        for start in START_WIDTHS:
            candidate = self._sweep_down(signs, start, bar)
            score = self._consistency(self.signed(candidate))
            bar.step("compare", start, f"consistency {score:.4g}")
            if score > best_score:
                best, best_score = candidate, score
        normals = best[:, None] * self.axes
        if refine:
            normals = self._refine(normals, bar)
        return normals * self._outward_sign(normals)

    def _initial_signs(self, bar):
        """Signs t (then rounded) by conjugate gradients on the least-squares
        problem w(p_i) = 1/2 from t = 0: the first steps capture the
        orientation of whole regions; more would fit noise."""

        def forward(t):
            return self.winding(self.signed(t), spacings=INITIAL_WIDTH)

        def transpose(r):
            return self.areas * self.along_axes(self.field_of_charges(self.points, r, INITIAL_WIDTH))

        t = _least_squares(forward, transpose, np.zeros(len(self.points)), np.full(len(self.points), 0.5),
                           INITIAL_STEPS,
                           lambda residual: bar.step("least squares", INITIAL_WIDTH, f"residual {_rms(residual):.3g}"))
        return np.where(t < 0, -1.0, 1.0)

    def _sweep_down(self, signs, start, bar):
        """The sign iteration at widths start, start/2, ... down to one
        spacing."""
        width = start
        for _ in range(_halvings(start)):
            for _ in range(SWEEPS_PER_WIDTH):
                pull = -self.along_axes(self.gradient(self.signed(signs), width))
                new = np.where(pull == 0, signs, np.sign(pull))
                changed = np.count_nonzero(new != signs) / len(signs)
                signs = new
                bar.step("signs", width, f"changed {changed:.2%}")
            width /= 2
        return signs

    def _consistency(self, scaled):
        return float(-(scaled * self.gradient(scaled, FINEST_WIDTH)).sum())

    def _refine(self, normals, bar):
        for _ in range(REFINE_STEPS):
            pull = -self.gradient(self.areas[:, None] * normals, FINEST_WIDTH)
            lengths = np.linalg.norm(pull, axis=1, keepdims=True)
            # A point whose field vanishes keeps its normal.
            new = np.divide(pull, lengths, out=normals.copy(), where=lengths > 0)
            turned = float(np.median(np.einsum("ij,ij->i", new, normals)))
            normals = new
            bar.step("directions", FINEST_WIDTH, f"median cos {turned:.4f}")
        return normals

    def _outward_sign(self, normals):
        """+1 or -1: outward means a positive enclosed volume (divergence
        theorem: V = 1/3 sum_i a_i p_i . n_i about the centroid)."""
        centred = self.points - self.points.mean(axis=0)
        volume = float((self.areas * np.einsum("ij,ij->i", centred, normals)).sum())
        return -1.0 if volume < 0 else 1.0


class _Targets:
    """Winding numbers wanted at the points and at extra points, with the
    least-squares fit of the normals' lengths and signs to them."""

    def __init__(self, at_points, extra_points, extra_values, weight, given):
        self.at_points = at_points
        self.extra_points = extra_points
        self.extra_values = extra_values
        self.weight = weight
        self.given = given

    @classmethod
    def from_input(cls, cloud, extra_points, extra_wn, pc_wn, alpha_extra):
        count = len(cloud.points)
        if (extra_points is None) != (extra_wn is None):
            raise ValueError("extra_points and extra_wn go together: give both or neither")
        if extra_points is None:
            extra, values = np.empty((0, 3), dtype=np.float32), np.empty(0)
        else:
            extra, _ = arrays.coordinates(extra_points, "extra_points")
            extra = np.ascontiguousarray(arrays.to_host(extra), dtype=np.float32)
            values = _values(extra_wn, len(extra), "extra_wn", "extra point")
            if not np.isfinite(extra).all():
                raise ValueError("extra_points must be finite")
        at_points = np.full(count, 0.5) if pc_wn is None else _values(pc_wn, count, "pc_wn", "point")
        alpha = float(alpha_extra)
        if not alpha >= 0 or not np.isfinite(alpha):
            raise ValueError(f"alpha_extra must be finite and non-negative, got {alpha_extra!r}")
        return cls(at_points, extra, values, np.sqrt(alpha), pc_wn is not None or len(extra) > 0)

    def fit(self, cloud, scaled, bar):
        """The scaled normals times t_i, t fitted from t = 1 by conjugate
        gradients on the normal equations of the weighted least-squares
        problem."""
        sources = np.concatenate([cloud.points, self.extra_points])
        targets = np.concatenate([self.at_points, self.weight * self.extra_values])

        def forward(t):
            normals = t[:, None] * scaled
            at_extra = cloud.winding(normals, self.extra_points) if len(self.extra_points) else np.empty(0)
            return np.concatenate([cloud.winding(normals), self.weight * at_extra])

        def transpose(r):
            charges = np.concatenate([r[: len(cloud.points)], self.weight * r[len(cloud.points):]])
            return np.einsum("ij,ij->i", scaled, cloud.field_of_charges(sources, charges, FINEST_WIDTH))

        t = np.ones(len(cloud.points))
        t = _least_squares(forward, transpose, t, targets - forward(t), FIT_STEPS,
                           lambda residual: bar.step("fit", FINEST_WIDTH, f"residual {_rms(residual):.3g}"))
        return t[:, None] * scaled


class _Progress:
    """A tqdm bar on standard error (iteration, stage, width and residual),
    or nothing."""

    def __init__(self, progress, total):
        show = progress if progress is not None else (sys.stderr is not None and sys.stderr.isatty())
        self._bar = None
        if show:
            from tqdm import tqdm

            self._bar = tqdm(total=total, desc="orienting normals", unit="step", file=sys.stderr, leave=False)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self._bar is not None:
            self._bar.close()

    def step(self, stage, width, measure):
        if self._bar is not None:
            # Every step redraws: steps take long enough, and tqdm's own
            # pacing would skip the stages that run fast.
            self._bar.update()
            self._bar.set_postfix_str(f"{stage}, width {width:g} spacings, {measure}")


def _check_points(points):
    if len(points) < 4:
        raise ValueError(f"orienting normals needs at least 4 points, got {len(points)}")
    if not np.isfinite(points).all():
        raise ValueError("points must be finite (found NaN or infinity)")
    centred = points.astype(np.float64) - points.mean(axis=0, dtype=np.float64)
    extent = np.linalg.svd(centred[:: max(1, len(points) // 100_000)], compute_uv=False)
    scale = np.abs(points).max()
    if extent[0] <= 1e-6 * scale:
        raise ValueError("all points coincide: they span no surface to orient")
    if extent[1] <= 1e-6 * extent[0]:
        raise ValueError("all points lie on one line: they span no surface to orient")


def _principal_axes(points):
    """Each point's normal axis: the direction of least spread of its
    AXIS_NEIGHBOURS nearest neighbours (itself included)."""
    from scipy.spatial import cKDTree

    k = min(AXIS_NEIGHBOURS, len(points))
    tree = cKDTree(points)
    axes = np.empty((len(points), 3))
    for first in range(0, len(points), AXIS_BATCH):
        batch = points[first:first + AXIS_BATCH]
        _, neighbours = tree.query(batch, k=k, workers=-1)
        around = points[neighbours].astype(np.float64)
        around -= around.mean(axis=1, keepdims=True)
        _, vectors = np.linalg.eigh(np.einsum("nki,nkj->nij", around, around))
        axes[first:first + AXIS_BATCH] = vectors[:, :, 0]
    return axes


def _values(array, count, name, what):
    values = np.asarray(arrays.to_host(array), dtype=np.float64)
    if values.shape != (count,):
        raise ValueError(f"{name} must have shape ({count},), one value per {what}, got {values.shape}")
    if not np.isfinite(values).all():
        raise ValueError(f"{name} must be finite")
    return values


def _least_squares(forward, transpose, t, residual, steps, on_step):
    """`steps` steps of conjugate gradients on the normal equations of
    min |target - forward(t)| (CGLS), from t whose residual target - forward(t)
    is given; `on_step(residual)` after each. Returns the last t."""
    tiny = np.finfo(float).tiny
    t, residual = t.copy(), residual.copy()
    direction = step = transpose(residual)
    norm2 = step @ step
    for _ in range(steps):
        if norm2 == 0:
            break
        image = forward(direction)
        alpha = norm2 / max(image @ image, tiny)
        t += alpha * direction
        residual -= alpha * image
        step = transpose(residual)
        new_norm2 = step @ step
        direction = step + new_norm2 / norm2 * direction
        norm2 = new_norm2
        on_step(residual)
    return t


def _halvings(start):
    """Widths start, start/2, ... down to FINEST_WIDTH."""
    return int(round(np.log2(start / FINEST_WIDTH))) + 1


def _rms(values):
    return float(np.sqrt(np.mean(values * values))) if len(values) else 0.0
