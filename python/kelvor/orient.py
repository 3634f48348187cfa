"""Consistent outward normals for point clouds given without them (or with
normals of unknown sign), found through the winding number's own field.

The winding number of a cloud is linear in its scaled normals n_i:
w(q) = sum_i K(q, p_i) . n_i. Two of its properties steer the method.

- At the points themselves w is 1/2 for a consistently oriented closed
  surface (half of the jump across it). A few least-squares steps towards
  w(p_i) = 1/2 give a first orientation, over one sign per patch: points
  on one smooth sheet whose signs follow from their neighbours' (see
  `patches`). Patches keep the two sides of interpenetrating or folded
  sheets apart, which the field alone blurs; being global, the steps
  still couple sheets that lie close to each other (thin walls), where
  propagation between nearest neighbours fails and patches stay small.
- Its gradient at the points, g = H n, is a symmetric operator in n (the
  dipole Hessian), and for a consistent orientation -g_i points along n_i.
  Choosing s_i = sign(axis_i . -g_i) again and again is a power-type
  iteration whose fixed points are consistent fields. Started with a
  smoothing width of a few point spacings and halved down to one spacing,
  it lets whole wrongly oriented regions turn over. A wide start also
  blurs walls thinner than its width, so the iteration is started at
  several widths and the result of largest consistency n . (-H n), measured
  at one spacing, is kept, unless its w at the points misses 1/2 by far
  more than another result's (a blurred wall).

Without given normals, the axes are those of each point's 16 nearest
neighbours (principal component analysis), and after the signs are chosen a
few steps of n_i <- normalize(-g_i) turn them towards the field's own
normals (which also repairs axes that straddle two close sheets).

Around this: the points are centred and scaled in float64 before they are
rounded to float32 (any offset, any unit). Groups of points that lie apart
(beyond several of their spacings) are oriented apart, each at its own
spacing, and a part that lies inside an odd number of the others is turned
to face into their interior (a cavity). Strays, points spaced far more
widely than the rest of their part, carry no area: they take their normals
from the surface's field. One engine serves each part: its normals are
refitted for every evaluation, and its transpose gives the adjoint of the
least-squares steps. A width is left as soon as its sweeps settle.
"""

import sys

import numpy as np

from . import _engine, arrays, patches, point_cloud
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
# Of the iteration's results the most consistent is kept, unless its
# winding number at the points misses 1/2 by this much more (mean absolute
# difference) than another result's: consistency favours fields blurred
# over walls closer than the starting width, which the winding number at
# the points sees (w near -1/2 or 3/2 on one wall). Measured at 20k points:
# on walls and shells one spacing thick, the most consistent result (from
# 4 spacings) missed by 0.50 and 0.28, the one from 1 spacing by 0.19 and
# 0.17 (98.7% and 98.9% outward against 52%); on the sample meshes, clean,
# noisy and open, the results lay within 0.02 of each other. The misses
# are taken with each point standing for its own sheet's area (the plain
# estimate halves it on such walls, and then neither result came near
# 1/2). Noise raises every result's miss, so the most consistent one is
# also kept unless it misses by RESIDUAL_RATIO times the least: at 20k
# points the box and the hollow ball one spacing thick gave 3.2 and 3.0
# times, suzanne with noise of 1% of the diagonal 1.3 times (the most
# consistent result 95.3% outward, the closest 78.2%).
RESIDUAL_MARGIN = 0.05
RESIDUAL_RATIO = 1.5
# A width is left once a sweep changes at most this share of the signs (the
# next would change as few again; the narrower widths and the refinement
# settle them); refinement stops once at most this share of the normals
# still turns. Signs given normals keep are final, so there one spacing is
# left only when a sweep changes none.
SETTLED_SHARE = 1e-3
# The engine's accuracy parameter for the sign sweeps, the first least
# squares steps and the turning of the normals: a sign needs only the side
# the field points to. At 1.0 instead of the default 2.0 the gradient takes
# 40-60% of the time, and every case of bench_orient.py got the same shares
# within 0.05 points; turned at 1.0, the normals' median angle to the true
# ones moved by at most 0.01 degree but on the box one spacing thick (16.9
# -> 17.0 degrees, the axes there straddle both walls).
SIGN_BETA = 1.0
REFINE_STEPS = 6
# Normals that turn by less than this (5 degrees) in a refinement step have
# settled.
SETTLED_COSINE = float(np.cos(np.radians(5.0)))
FIT_STEPS = 10
# Smoothing length of the surfaces solve_normals returns, in point spacings
# (twice the package's default for clouds): the 0.5 level of 20k points
# sampled from spot, stanford-bunny and teapot came within 1.6e-4, 3.4e-4
# and 4.0e-4 of the mesh (Chamfer, unit diagonal, resolution 256); with
# the default 2.0e-4 on spot, with 4 times it 2.1e-4 and 4.8e-4.
SURFACE_WIDTH = 0.4
# Rows of the neighbourhood analysis per batch (bounds its memory).
AXIS_BATCH = 1 << 16
# Nearest neighbours that link a point to the rest of its part.
LINK_NEIGHBOURS = 8
# Groups of points farther apart than this many of their spacings (the
# geometric mean of the two) are oriented apart, each at its own spacing:
# at the widths used the field couples little across such a gap, and a
# width that suits a dense part blurs a sparse one away.
PART_SEPARATION = 8.0
# Groups of fewer distinct points (strays) go with the largest part; with more
# groups than MAX_PARTS the cloud is oriented as one.
MIN_PART_POINTS = 100
MAX_PARTS = 16
# Smoothing width of the parts' field at each other's points, in the
# densest part's spacings (any width well below the gaps between parts).
EPSILON_OF_OTHERS = 0.2
# A part bounds something when its own winding number at its points lies
# within this of 1/2.
SURFACE_LIKE = 0.2
# Points spaced more than this many times the median of their part are
# strays (outliers between the surfaces), not samples of a surface.
STRAY_SPACINGS = 6.0
# Nearest-neighbour links longer than this many spacings of the denser end
# do not join two points into one group (a dense part seen from a sparse
# one, strays seen from a surface).
LINK_REACH = 4.0
# Points whose spread is within this many units of rounding of their dtype
# (relative to their magnitude) coincide.
COINCIDENT_RESOLUTIONS = 16


def orient_normals(points, normals=None, *, progress=None):
    """Unit outward normals (N, 3) for the points (N, 3) of a sampled surface.

    Without `normals`, each point's normal axis comes from its nearest
    neighbours and its sign and direction from the cloud's winding-number
    field. With `normals` (N, 3), only their signs are chosen: the result is
    each given normal, unit length, possibly reversed.

    "Outward" means that the cloud's winding number is 1 inside and 0
    outside a closed object. Points are centred and scaled in float64 before
    anything is rounded to float32, so clouds far from the origin or of any
    size are oriented as well as at the origin; parts of a cloud that lie
    apart are each oriented at their own point spacing. `progress`: True
    shows a progress bar on standard error, False never; None when standard
    error is a terminal. Ctrl-C stops between iterations. The result is
    float32, in the library and on the device of `points`.

    Raises ValueError for fewer than 4 points, non-finite coordinates,
    points that all coincide or lie on one line, or normals of the wrong
    shape or of zero length.
    """
    layout, kind = _Layout.from_input(points, normals)
    refine = normals is None
    with _Progress(progress, layout.planned_steps(refine)) as bar:
        unit = layout.orient(bar, refine)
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
    layout, kind = _Layout.from_input(points, None)
    whole = layout.whole()
    targets = _Targets.from_input(layout, extra_points, extra_wn, pc_wn, alpha_extra)
    steps = layout.planned_steps(refine=True) + (FIT_STEPS if targets.given else 0)
    with _Progress(progress, steps) as bar:
        scaled = whole.areas[:, None] * layout.orient(bar, refine=True)
        if targets.given:
            scaled = targets.fit(whole, scaled, bar)
    scale = layout.frame.scale
    return Surface.from_points(kind.from_host(layout.raw.astype(np.float32)),
                               kind.from_host((scaled * scale**2).astype(np.float32)), normal_lengths="area",
                               epsilon=whole.width(SURFACE_WIDTH) * scale if epsilon is None else epsilon)


class _Frame:
    """A centre and a scale, in float64, that bring points into [-1, 1]^3:
    rounding to float32 after them keeps the points' relative precision
    wherever they lie and whatever their unit."""

    def __init__(self, points):
        low, high = points.min(axis=0), points.max(axis=0)
        self.centre = (low + high) / 2
        self.scale = float((high - low).max() / 2)

    def local(self, points):
        return np.ascontiguousarray((points - self.centre) / self.scale, dtype=np.float32)


class _Layout:
    """A whole cloud read in float64: its frame, its points in that frame,
    their areas (also those of each point's own sheet alone) and normal
    axes, and the parts that are oriented apart."""

    def __init__(self, raw, axes, areas, sheet_areas, site_of_point, parts, patch, local):
        self.raw = raw
        self.patch = patch
        self.local = local
        self.frame = _Frame(raw)
        self.points = self.frame.local(raw)
        self.axes = axes
        self.areas = areas
        self.sheet_areas = sheet_areas
        self.site_of_point = site_of_point
        self.parts = parts

    @classmethod
    def from_input(cls, points, normals):
        raw, kind = _read_points(points)
        points32 = _Frame(raw).local(raw)
        # Copies of one position share its area and its neighbourhood's axis.
        sites, site_of_point, _ = point_cloud.distinct_sites(points32)
        site_axes, links, lengths = _neighbourhoods(sites, with_axes=normals is None)
        axes = site_axes[site_of_point] if normals is None else _given_axes(normals, len(raw))
        # The signs are chosen with each point standing for the area of its
        # own sheet: on a thin wall the plain estimate shares one side's
        # area between both sides, and w at the points then no longer tells
        # a wall blurred over from one resolved (a hollow ball's shell one
        # spacing thick, 20k points: 51% outward against 98.8%). Turning
        # the normals, the enclosed volume and the surfaces solve_normals
        # returns keep the plain areas (with the own sheet's there, a box
        # one spacing thick at 8k points came out 98.2% outward, not 99.5%).
        areas, sheet_areas = point_cloud.plain_and_own_sheet_areas(points32, axes)
        site_areas = np.zeros(len(sites))
        np.add.at(site_areas, site_of_point, areas)
        parts = _parts(sites, links, lengths, site_areas, site_of_point)
        areas = _without_strays(areas, site_areas, site_of_point, parts)
        sheet_areas = np.where(areas > 0, sheet_areas, 0.0)
        # Each site's axis is that of its first point (copies with given
        # normals may disagree); a point's sign within its patch follows.
        first = np.unique(site_of_point, return_index=True)[1]
        site_patch, site_signs = patches.propagate(sites, axes[first], links, areas[first] > 0)
        local = site_signs[site_of_point] * np.where(np.einsum("ij,ij->i", axes, axes[first][site_of_point]) < 0,
                                                      -1.0, 1.0)
        return cls(raw, axes, areas, sheet_areas, site_of_point, parts, site_patch[site_of_point], local), kind

    def planned_steps(self, refine):
        return len(self.parts) * _Cloud.planned_steps(refine)

    def whole(self):
        """The whole cloud as one `_Cloud`, in the layout's frame."""
        return self.part(np.arange(len(self.raw)), own_frame=False)

    def part(self, index, own_frame=True):
        """Some of the points as a `_Cloud`, centred and scaled on their own
        (in float64, from the points as given) or in the layout's frame."""
        if own_frame:
            frame = _Frame(self.raw[index])
            points, ratio = frame.local(self.raw[index]), self.frame.scale / frame.scale
        else:
            points, ratio = self.points[index], 1.0
        areas, sheet_areas = self.areas[index] * ratio**2, self.sheet_areas[index] * ratio**2
        carrying = self.site_of_point[index][areas > 0]
        sites = len(np.unique(carrying)) if len(index) < len(self.raw) else np.count_nonzero(np.bincount(carrying))
        patch = np.unique(self.patch[index], return_inverse=True)[1]
        return _Cloud(points, self.axes[index], areas, sheet_areas, point_cloud.spacing(areas, sites), patch,
                      self.local[index])

    def orient(self, bar, refine):
        """Unit normals: each part oriented on its own, then each part
        nested inside others an odd number of times turned inside out."""
        if len(self.parts) == 1:
            return self.whole().orient(bar, refine)
        unit = np.empty((len(self.raw), 3))
        for index in self.parts:
            unit[index] = self.part(index).orient(bar, refine)
        self._nest(unit)
        return unit

    def _nest(self, unit):
        """A part lying inside an odd number of the others bounds a cavity:
        its normals point into the others' interior, away from its own.
        The winding number of the other parts at a part's points counts
        the parts around it; parts whose own winding number at their points
        is not about 1/2 (strays oriented among themselves) count for none."""
        spacings = [self.part(index, own_frame=False).spacing for index in self.parts]
        width = EPSILON_OF_OTHERS * min(spacings)
        scaled = np.ascontiguousarray(self.areas[:, None] * unit, dtype=np.float32)
        own = []
        for index in self.parts:
            at = np.ascontiguousarray(self.points[index])
            part = _engine.build(at, np.ascontiguousarray(scaled[index]))
            own.append(np.from_dlpack(part.compute(at, -1.0, width)).astype(np.float64))
            if abs(np.median(own[-1]) - 0.5) > SURFACE_LIKE:
                scaled[index] = 0
                own[-1][:] = 0
        everything = _engine.build(self.points, scaled)
        for index, alone in zip(self.parts, own):
            others = np.from_dlpack(everything.compute(self.points[index], -1.0, width)) - alone
            if int(np.round(np.median(others))) % 2 == 1:
                unit[index] *= -1


class _Cloud:
    """A cloud's points, their normal axes, areas (also of their own sheet
    alone) and spacing, and the field evaluations the orientation needs
    (all on the host, through one engine whose normals are refitted for
    each evaluation)."""

    def __init__(self, points, axes, areas, sheet_areas, spacing, patch, local):
        self.points = points
        self.patch = patch
        self.local = local
        self.axes = axes
        self.areas = areas
        self.sheet_areas = sheet_areas
        self.spacing = spacing
        self._engine = None
        # Sweeps already made, by width and signs: the starts of the sign
        # iteration often pass through the same signs at the same width
        # (a start whose sweeps change nothing reaches the next width with
        # the signs the next start begins from).
        self._sweeps = {}

    @staticmethod
    def planned_steps(refine):
        sweeps = sum(SWEEPS_PER_WIDTH * _halvings(start) for start in START_WIDTHS)
        return INITIAL_STEPS + sweeps + len(START_WIDTHS) + (REFINE_STEPS if refine else 0)

    def width(self, spacings):
        return float(spacings * self.spacing)

    def engine(self, scaled=None):
        """The cloud's engine, with these scaled normals when given."""
        if scaled is not None:
            scaled = np.ascontiguousarray(scaled, dtype=np.float32)
        if self._engine is None:
            self._engine = _engine.build(self.points, np.zeros_like(self.points) if scaled is None else scaled)
        elif scaled is not None:
            self._engine.refit_normals(scaled)
        return self._engine

    def winding(self, scaled, queries=None, spacings=FINEST_WIDTH, beta=-1.0):
        """w of the cloud with these scaled normals at `queries` (default:
        the points themselves)."""
        at = self.points if queries is None else queries
        return np.from_dlpack(self.engine(scaled).compute(at, beta, self.width(spacings))).astype(np.float64)

    def gradient(self, scaled, spacings, beta=-1.0):
        """The gradient of w at the points."""
        engine = self.engine(scaled)
        return np.from_dlpack(engine.compute_gradient(self.points, beta, self.width(spacings))).astype(np.float64)

    def field_of_charges(self, sources, charges, spacings, beta=-1.0):
        """sum_k c_k K(s_k, p_j), (N, 3) at the points p_j: the transpose of
        the winding-number operator from the points' normals to w at the
        sources."""
        weights = np.ascontiguousarray(charges, dtype=np.float32)
        return np.from_dlpack(self.engine().transpose(sources, weights, beta, self.width(spacings))).astype(
            np.float64)

    def signed(self, signs):
        """Scaled normals of the axes with these signs, each point standing
        for its own sheet's area (the signs' measures)."""
        return (self.sheet_areas * signs)[:, None] * self.axes

    def along_axes(self, vectors):
        return np.einsum("ij,ij->i", self.axes, vectors)

    def orient(self, bar, refine):
        """Unit normals: the axes with chosen signs, and with refine their
        directions turned towards the field's own normals."""
        signs = self._initial_signs(bar)
        candidates = []
        for number, start in enumerate(START_WIDTHS):
            candidate, score, first_change = self._sweep_down(signs, start, bar, strict=not refine)
            if number == 0 and first_change <= SETTLED_SHARE * len(signs):
                # The first signs already hold at the widest start: the
                # narrower starts would follow the same path from there.
                bar.skip(1 + sum(SWEEPS_PER_WIDTH * _halvings(later) + 1 for later in START_WIDTHS[1:]))
                candidates.append((candidate, 0.0, 0.0))
                break
            if any(np.array_equal(candidate, earlier) for earlier, _, _ in candidates):
                bar.step("compare", start, "as before")
                continue
            if score is None:
                score = self._consistency(self.signed(candidate))
            residual = self._residual(candidate)
            bar.step("compare", start, f"consistency {score:.4g}, residual {residual:.3g}")
            candidates.append((candidate, score, residual))
        best, _, residual = max(candidates, key=lambda c: c[1])
        closest, _, least = min(candidates, key=lambda c: c[2])
        if residual > max(least + RESIDUAL_MARGIN, RESIDUAL_RATIO * least):
            best = closest
        normals = best[:, None] * self.axes
        if refine:
            normals = self._refine(normals, bar)
        return normals * self._outward_sign(normals)

    def _initial_signs(self, bar):
        """Signs from one sign t_P per patch (then rounded), found by
        conjugate gradients on the least-squares problem w(p_i) = 1/2 from
        t = 0: the first steps capture the orientation of whole regions;
        more would fit noise. A patch of m points enters scaled by
        1/sqrt(m), so that its column weighs about as much as a single
        point's: unscaled, the few large patches led the steps and the
        single points between close sheets (most of a shell one spacing
        thick) were left to chance (52% outward against 97.5%)."""
        count = int(self.patch.max()) + 1
        members = np.bincount(self.patch, minlength=count)
        weight = self.local / np.sqrt(members[self.patch])

        def spread(t):
            return t[self.patch] * weight

        def forward(t):
            return self.winding(self.signed(spread(t)), spacings=INITIAL_WIDTH, beta=SIGN_BETA)

        def transpose(r):
            along = self.along_axes(self.field_of_charges(self.points, r, INITIAL_WIDTH, SIGN_BETA))
            return np.bincount(self.patch, weight * self.sheet_areas * along, minlength=count)

        def settled(previous, t):
            # A step that turns no patch over leaves the rounded signs as
            # they were; the ones after it only fit their lengths.
            return bool(previous.any()) and np.array_equal(previous < 0, t < 0)

        taken = []

        def on_step(residual):
            taken.append(None)
            bar.step("least squares", INITIAL_WIDTH, f"residual {_rms(residual):.3g}")

        t = _least_squares(forward, transpose, np.zeros(count), np.full(len(self.points), 0.5), INITIAL_STEPS, on_step,
                           settled)
        bar.skip(INITIAL_STEPS - len(taken))
        return np.where(spread(t) < 0, -1.0, 1.0)

    def _sweep_down(self, signs, start, bar, strict):
        """The sign iteration at widths start, start/2, ... down to one
        spacing; a width is left as soon as a sweep changes (almost) no
        sign, and with `strict` one spacing only when a sweep changes
        none (the signs are then final: no refinement follows). Also
        returns the consistency of the result when the last sweep measured
        it (it settled at one spacing), else None, and the number of signs
        the first sweep changed."""
        width, score, levels, first_change = start, None, _halvings(start), None
        for level in range(levels):
            for sweep in range(SWEEPS_PER_WIDTH):
                new, consistency = self._sweep(signs, width)
                changed = np.count_nonzero(new != signs)
                first_change = changed if first_change is None else first_change
                signs = new
                bar.step("signs", width, f"changed {changed / len(signs):.2%}")
                if changed <= (0 if strict and level == levels - 1 else SETTLED_SHARE * len(signs)):
                    bar.skip(SWEEPS_PER_WIDTH - sweep - 1)
                    if level == levels - 1:
                        score = consistency
                    break
            width /= 2
        return signs, score, first_change

    def _sweep(self, signs, width):
        """New signs s_i = sign(axis_i . -g_i) at this width (a point
        whose pull vanishes keeps its sign) and their consistency
        sum_i a_i s_i axis_i . -g_i (a_i: own sheet's area)."""
        key = (width, np.packbits(signs > 0).tobytes())
        if key not in self._sweeps:
            pull = -self.along_axes(self.gradient(self.signed(signs), width, SIGN_BETA))
            new = np.where(pull == 0, signs, np.sign(pull))
            self._sweeps[key] = (new.astype(np.int8), float((self.sheet_areas * new * pull).sum()))
        new, consistency = self._sweeps[key]
        return new.astype(np.float64), consistency

    def _residual(self, signs):
        """Mean |w(p_i) - 1/2| at the points, at the width of the first
        steps."""
        w = self.winding(self.signed(signs), spacings=INITIAL_WIDTH, beta=SIGN_BETA)
        return float(np.mean(np.abs(w - 0.5)))

    def _consistency(self, scaled):
        return float(-(scaled * self.gradient(scaled, FINEST_WIDTH, SIGN_BETA)).sum())

    def _refine(self, normals, bar):
        """Normals turned to the field's own, n_i <- normalize(-g_i), until
        (almost) none turns by more than a few degrees."""
        for step in range(REFINE_STEPS):
            pull = -self.gradient(self.areas[:, None] * normals, FINEST_WIDTH, SIGN_BETA)
            lengths = np.linalg.norm(pull, axis=1, keepdims=True)
            # A point whose field vanishes keeps its normal.
            new = np.divide(pull, lengths, out=normals.copy(), where=lengths > 0)
            cosines = np.einsum("ij,ij->i", new, normals)
            normals = new
            turned = np.count_nonzero(cosines < SETTLED_COSINE)
            bar.step("directions", FINEST_WIDTH, f"turned {turned / len(normals):.2%}")
            if turned <= SETTLED_SHARE * len(normals):
                bar.skip(REFINE_STEPS - step - 1)
                break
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
    def from_input(cls, layout, extra_points, extra_wn, pc_wn, alpha_extra):
        count = len(layout.raw)
        if (extra_points is None) != (extra_wn is None):
            raise ValueError("extra_points and extra_wn go together: give both or neither")
        if extra_points is None:
            extra, values = np.empty((0, 3), dtype=np.float32), np.empty(0)
        else:
            extra, _, _ = _read_coordinates(extra_points, "extra_points")
            values = _values(extra_wn, len(extra), "extra_wn", "extra point")
            if not np.isfinite(extra).all():
                raise ValueError("extra_points must be finite")
            extra = layout.frame.local(extra)
        at_points = np.full(count, 0.5) if pc_wn is None else _values(pc_wn, count, "pc_wn", "point")
        alpha = float(alpha_extra)
        if not alpha >= 0 or not np.isfinite(alpha):
            raise ValueError(f"alpha_extra must be finite and non-negative, got {alpha_extra!r}")
        return cls(at_points, extra, values, np.sqrt(alpha), pc_wn is not None or len(extra) > 0)

    def fit(self, cloud, scaled, bar):
        """The scaled normals times t_i, t fitted from t = 1 by conjugate
        gradients on the normal equations of the weighted least-squares
        problem."""
        sources = np.ascontiguousarray(np.concatenate([cloud.points, self.extra_points]))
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

    def skip(self, steps):
        """Steps planned but not needed (a width left early)."""
        if self._bar is not None and steps:
            self._bar.update(steps)


def _read_coordinates(array, name):
    """(N, 3) float64 host coordinates of any real dtype, the library and
    device they came from, and the relative resolution of their dtype."""
    kind = arrays.ArrayKind(array)
    host = arrays._host_view(array, name) if kind.on_host else np.asarray(arrays.to_host(array))
    if host.dtype.kind not in "fiu":
        raise TypeError(f"{name} must hold real numbers, got dtype {host.dtype}")
    if host.ndim != 2 or host.shape[1] != 3:
        raise ValueError(f"{name} must have shape (N, 3), got {tuple(host.shape)}")
    resolution = float(np.finfo(host.dtype if host.dtype.kind == "f" else np.float64).eps)
    return np.ascontiguousarray(host, dtype=np.float64), kind, resolution


def _read_points(points):
    raw, kind, resolution = _read_coordinates(points, "points")
    if len(raw) < 4:
        raise ValueError(f"orienting normals needs at least 4 points, got {len(raw)}")
    if not np.isfinite(raw).all():
        raise ValueError("points must be finite (found NaN or infinity)")
    centred = raw - raw.mean(axis=0)
    extent = np.linalg.svd(centred[:: max(1, len(raw) // 100_000)], compute_uv=False)
    # Spreads below a few units of the input's own rounding are rounding.
    if extent[0] <= COINCIDENT_RESOLUTIONS * resolution * np.abs(raw).max():
        raise ValueError("all points coincide: they span no surface to orient")
    if extent[1] <= 1e-6 * extent[0]:
        raise ValueError("all points lie on one line: they span no surface to orient")
    return raw, kind


def _given_axes(normals, count):
    given, _, _ = _read_coordinates(normals, "normals")
    if len(given) != count:
        raise ValueError(f"there are {count} points but {len(given)} normals")
    if not np.isfinite(given).all():
        raise ValueError("normals must be finite")
    lengths = np.linalg.norm(given, axis=1)
    if (lengths == 0).any():
        raise ValueError(f"normals must have non-zero length ({int((lengths == 0).sum())} have none)")
    return given / lengths[:, None]


def _without_strays(areas, site_areas, site_of_point, parts):
    """The areas, 0 for strays: points whose own spacing is more than
    STRAY_SPACINGS times the median of their part. A stray's area, set by
    its distance to the surface, would be that of many surface points, and
    its axis is noise; without area it takes its normal from the field of
    the surface around it."""
    spacings = np.sqrt(site_areas)[site_of_point]
    stray = np.zeros(len(areas), dtype=bool)
    for index in parts:
        stray[index] = spacings[index] > STRAY_SPACINGS * np.median(spacings[index])
    return np.where(stray, 0.0, areas)


def _neighbourhoods(sites, with_axes):
    """Each site's normal axis (the direction of least spread of its
    AXIS_NEIGHBOURS nearest neighbours, itself included), or None without
    `with_axes`, its LINK_NEIGHBOURS nearest other sites (S, k) int32 and
    their distances (S, k) float32."""
    from scipy.spatial import cKDTree

    k = min(AXIS_NEIGHBOURS if with_axes else LINK_NEIGHBOURS + 1, len(sites))
    tree = cKDTree(sites)
    axes = np.empty((len(sites), 3)) if with_axes else None
    links = np.empty((len(sites), min(LINK_NEIGHBOURS, k - 1)), dtype=np.int32)
    lengths = np.empty(links.shape, dtype=np.float32)
    for first in range(0, len(sites), AXIS_BATCH):
        batch = slice(first, first + AXIS_BATCH)
        distances, neighbours = tree.query(sites[batch], k=k, workers=-1)
        links[batch] = neighbours[:, 1:links.shape[1] + 1]
        lengths[batch] = distances[:, 1:links.shape[1] + 1]
        if with_axes:
            around = sites[neighbours].astype(np.float64)
            around -= around.mean(axis=1, keepdims=True)
            _, vectors = np.linalg.eigh(np.einsum("nki,nkj->nij", around, around))
            axes[batch] = vectors[:, :, 0]
    return axes, links, lengths


def _parts(sites, links, lengths, site_areas, site_of_point):
    """The points of each part of the cloud (lists of indices): groups of
    sites linked by nearest neighbours, groups closer to each other than
    PART_SEPARATION of their spacings taken together, small groups joined
    to the largest. One part when nothing stands apart."""
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components
    from scipy.spatial import cKDTree

    rows = np.repeat(np.arange(len(sites), dtype=np.int32), links.shape[1])
    columns = links.ravel()
    local = np.sqrt(site_areas)
    near = lengths.ravel() <= LINK_REACH * np.minimum(local[rows], local[columns])
    graph = coo_matrix((np.ones(np.count_nonzero(near), dtype=np.int8), (rows[near], columns[near])),
                       shape=(len(sites),) * 2)
    count, group = connected_components(graph, directed=False)
    if count == 1:
        return [np.arange(len(site_of_point))]
    # Distinct positions, not points: copies of one position span nothing.
    members = np.bincount(group, minlength=count)
    large = np.flatnonzero(members >= MIN_PART_POINTS)
    if not 2 <= len(large) <= MAX_PARTS:
        return [np.arange(len(site_of_point))]
    spacing = {g: np.sqrt(site_areas[group == g].sum() / np.count_nonzero(group == g)) for g in large}
    # Union-find over the large groups.
    root = {g: g for g in large}

    def find(g):
        while root[g] != g:
            g = root[g]
        return g

    for i, g in enumerate(large[:-1]):
        tree = cKDTree(sites[group == g])
        for h in large[i + 1:]:
            reach = PART_SEPARATION * np.sqrt(spacing[g] * spacing[h])
            gap, _ = tree.query(sites[group == h], k=1, distance_upper_bound=reach, workers=-1)
            if np.isfinite(gap).any():
                root[find(h)] = find(g)
    largest = large[np.argmax(members[large])]
    site_part = np.array([find(g) if g in root else find(largest) for g in range(count)])[group]
    point_part = site_part[site_of_point]
    parts = [np.flatnonzero(point_part == p) for p in np.unique(point_part)]
    return parts


def _values(array, count, name, what):
    values = np.asarray(arrays.to_host(array), dtype=np.float64)
    if values.shape != (count,):
        raise ValueError(f"{name} must have shape ({count},), one value per {what}, got {values.shape}")
    if not np.isfinite(values).all():
        raise ValueError(f"{name} must be finite")
    return values


def _least_squares(forward, transpose, t, residual, steps, on_step, settled=None):
    """At most `steps` steps of conjugate gradients on the normal equations
    of min |target - forward(t)| (CGLS), from t whose residual
    target - forward(t) is given; `on_step(residual)` after each, and an
    early end once `settled(previous t, t)` holds. Returns the last t."""
    tiny = np.finfo(float).tiny
    t, residual = t.copy(), residual.copy()
    direction = step = transpose(residual)
    norm2 = step @ step
    for number in range(steps):
        if norm2 == 0:
            break
        image = forward(direction)
        alpha = norm2 / max(image @ image, tiny)
        previous = t.copy()
        t += alpha * direction
        residual -= alpha * image
        on_step(residual)
        if number == steps - 1 or (settled is not None and settled(previous, t)):
            break
        step = transpose(residual)
        new_norm2 = step @ step
        direction = step + new_norm2 / norm2 * direction
        norm2 = new_norm2
    return t


def _halvings(start):
    """Widths start, start/2, ... down to FINEST_WIDTH."""
    return int(round(np.log2(start / FINEST_WIDTH))) + 1


def _rms(values):
    return float(np.sqrt(np.mean(values * values))) if len(values) else 0.0
