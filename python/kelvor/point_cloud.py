"""Oriented point clouds: the area each point stands for, what the lengths
of given normals mean, and the smoothing length that suits a cloud.

The engine wants scaled normals (direction and area in one vector) and an
absolute smoothing length `epsilon`. Files and samplers mostly give unit
normals, often with repeated points, in any unit of length. These functions
turn such clouds into the engine's input so that results depend neither on
the unit nor on repeated points.
"""

import numpy as np

AREA_NEIGHBOURS = 8
# estimate_areas: the outer count as a multiple of the inner, and the most
# sites the distances are taken to.
AREA_OUTER_FACTOR = 4
AREA_SAMPLE = 20000
# estimate_areas with axes: a neighbour lies off the tangent plane when its
# offset along the axis exceeds this share of the outer distance. Another
# sheet one spacing away lies at about 0.45 of it (the outer ball then
# holds both sheets); the point's own sheet, clean, within 0.1 unless it
# bends sharply.
AREA_SHEET_BAND = 0.2
# Rows of neighbours examined at once (bounds the memory of the side counts).
AREA_BATCH = 1 << 16

# normal_lengths="auto" takes normals as directions when the median length
# of the non-zero ones lies within this of 1. Normals stored with 8 bits per
# component are off unit length by up to 0.7%, half floats by 0.1%; scaled
# normals whose typical area is one square unit within 5% are taken as
# directions too, which gives areas of that size again when the spacing
# agrees (and better ones when it does not).
UNIT_LENGTH_TOLERANCE = 0.05
NORMAL_LENGTHS = ("auto", "unit", "area")

# default_epsilon: epsilon as a multiple c of the spacing h = sqrt(area /
# distinct points). Exact sums of area-uniform samples of spot, the Stanford
# bunny and rocker-arm against their meshes (bench/bench_point_epsilon.py):
# for 1k to 30k points alike, the labels and the volume are as good at c =
# 0.2 as at 0.03 (within 0.1 points of the share of wrong labels, e.g. 0.38%
# at 10k points of spot), and degrade from c = 0.35 on (at c = 1: 1.3% to
# 2.4% of the labels wrong at 10k points, 10% to 15% at 1k). The best c does
# not move with the density, so epsilon follows the spacing, not the object's
# size. Less smoothing roughens the 0.5 level (each point's own term passes
# 0.5 within about 0.4 h of it): the watertight surface of spot's 3k / 10k
# clouds at 128^3 has 1.6-1.8% / 4.2-4.4% more area than the mesh at c = 0.1,
# 0.0-0.1% / 1.9-2.0% at c = 0.2. At spot's own unit and 10k points, c = 0.2 gives 0.0047,
# close to the engine's absolute default of 0.004.
EPSILON_PER_SPACING = 0.2

# Odd 64-bit constants (from the golden ratio and sqrt(2)): multiplying by
# them spreads a row's bits over the whole word.
_MIX_XY = np.uint64(0x9E3779B97F4A7C15)
_MIX_Z = np.uint64(0x6A09E667F3BCC909)


def distinct_sites(points):
    """The distinct positions of a cloud and how its points map to them.

    Parameters
    ----------
    points : (N, 3) array_like of float
        Positions; rows that are equal in float32 are the same site.

    Returns
    -------
    sites : (S, 3) ndarray of float32
        Each distinct position once.
    site_of_point : (N,) ndarray of intp
        Index into `sites` of each point.
    copies : (S,) ndarray of intp
        Number of points at each site.
    """
    # +0.0 turns -0.0 into 0.0, so that equal positions have equal bits.
    rows = np.ascontiguousarray(np.asarray(points, dtype=np.float32).reshape(-1, 3) + np.float32(0.0))
    bits = rows.view(np.uint32)
    # Equal rows are brought together by sorting one 64-bit mix of each
    # row's bits, many times faster than sorting the rows (NumPy's fast sort
    # is for single numbers). Different rows that happen to mix alike are
    # caught, and then the rows themselves are sorted.
    wide = bits.astype(np.uint64)
    mix = ((wide[:, 0] << 32) | wide[:, 1]) * _MIX_XY ^ wide[:, 2] * _MIX_Z
    order = np.argsort(mix)
    sorted_mix = mix[order]
    first = np.ones(len(rows), dtype=bool)
    first[1:] = sorted_mix[1:] != sorted_mix[:-1]
    alike = np.flatnonzero(~first[1:])
    if np.any(bits[order[alike]] != bits[order[alike + 1]]):
        order = np.lexsort(bits.T[::-1])
        first[1:] = np.any(bits[order[1:]] != bits[order[:-1]], axis=1)
    site_of_point = np.empty(len(rows), dtype=np.intp)
    site_of_point[order] = np.cumsum(first) - 1
    starts = np.flatnonzero(first)
    return rows[order[starts]], site_of_point, np.diff(np.append(starts, len(rows)))


def estimate_areas(points, neighbours=AREA_NEIGHBOURS, axes=None):
    """The area of surface each point of an area-uniform sample stands for.

    The density of sites on the surface is read from how the count of
    sites in a ball grows with its radius: with r1 and r2 the distances to
    the `neighbours`-th and (AREA_OUTER_FACTOR x `neighbours`)-th nearest
    sites, a locally flat surface holds k2 - k1 of them in pi (r2^2 - r1^2),
    so each stands for that area over k2 - k1. Noise spreads the sites
    across a slab, which shrinks both counts by the same amount and so
    leaves the difference alone, where the distance to one neighbour alone
    over-estimated the areas (1.4x the true total at 20k points with noise
    of 0.5% of the diagonal, 2.3x at 100k, 5x at 1M). The distances are
    taken to a random sample of at most AREA_SAMPLE sites (and the areas
    scaled by its share), so the balls stay wider than the noise at any
    density. Totals on samples of spot and the Stanford bunny, clean and
    with 0.5% noise, came within 2% of the true area from 20k to 1M points,
    within 8% at 3k; noise of 1% of the diagonal, wider than the sample's
    spacing, still gave 1.15x on a sphere at 80k. Points repeated at one site share that site's area
    equally, so repeats change no total.

    Where another sheet lies closer than the outer distance (the two sides
    of a thin wall), both sheets' sites fill the balls and the areas come
    out up to halved. Given each point's normal axis, the estimate counts
    only its own sheet: another sheet lies on one side of the tangent
    plane, noise and the sheet's own bending spread sites to both sides
    alike, so the sites on one side beyond a band (AREA_SHEET_BAND of the
    outer distance) in excess of those on the other are taken for another
    sheet, and the area is scaled up by the share of the outer count they
    take (at most doubled: the two sheets of a wall). On a hollow ball
    whose shell is one spacing thick (20k points) the total came to 82% of
    the true area against 50% without axes; on clean samples of the bench
    meshes (20k points) to 1.05-1.16 times the estimate without them. A
    point that noise has moved off its sheet sees the sheet on one side:
    with noise of 0.5% and 1% of the diagonal the totals were 1.5 times
    those without axes (1.4 times at 200k points).

    Parameters
    ----------
    points : (N, 3) array_like of float
        Positions, at least two distinct.
    neighbours : int, optional
        The inner count k1 (default 8).
    axes : (N, 3) array_like of float, optional
        Each point's normal axis (either sign, unit length); copies of one
        position take the first copy's.

    Returns
    -------
    areas : (N,) ndarray of float64
        Area per point, in the square of the points' unit.

    Raises
    ------
    ValueError
        If fewer than two of the points are distinct.
    ImportError
        If SciPy is not installed.
    """
    plain, own_sheet = plain_and_own_sheet_areas(points, axes, neighbours)
    return plain if axes is None else own_sheet


def plain_and_own_sheet_areas(points, axes, neighbours=AREA_NEIGHBOURS):
    """Both of `estimate_areas`' estimates, without and with `axes`, from
    one pass over the points; the second is None when `axes` is."""
    try:
        from scipy.spatial import cKDTree
    except ImportError:
        raise ImportError("estimating point areas needs SciPy: pip install 'kelvor[repair]', or pass areas") from None

    sites, site_of_point, copies = distinct_sites(points)
    if len(sites) < 2:
        raise ValueError("estimating areas from point spacing needs at least 2 distinct points; pass areas")
    sites = sites.astype(np.float64)
    chosen = np.arange(len(sites))
    if len(sites) > AREA_SAMPLE:
        chosen = np.random.default_rng(0).choice(len(sites), AREA_SAMPLE, replace=False)
    sample = sites[chosen]
    # Counts include the site itself where it is in the sample; the
    # difference of the two counts does not depend on that.
    outer = min(AREA_OUTER_FACTOR * neighbours, len(sample))
    inner = min(neighbours, outer - 1)
    tree = cKDTree(sample)
    distances, nearest = tree.query(sites, k=[1] + ([inner] if inner > 0 else []) + [outer], workers=-1)
    ring = distances[:, -1] ** 2 - (distances[:, 1] ** 2 if inner > 0 else 0.0)
    site_areas = np.pi * ring / (outer - inner) * (len(sample) / len(sites))
    plain = (site_areas / copies)[site_of_point]
    if axes is None:
        return plain, None
    # The count of sheets is a property of the neighbourhood: taken at the
    # sample's sites and passed to each site from its nearest.
    first = np.unique(site_of_point, return_index=True)[1]
    sample_axes = np.asarray(axes, dtype=np.float64)[first][chosen]
    site_areas *= _own_sheet_factor(tree, sample, sample_axes, outer)[nearest[:, 0]]
    return plain, (site_areas / copies)[site_of_point]


def _own_sheet_factor(tree, sample, axes, outer):
    """outer / (outer - excess) at each sample site: excess is how many more
    of its `outer` nearest sample sites lie beyond the band on one side of
    its tangent plane than on the other (another sheet close by)."""
    factor = np.empty(len(sample))
    for first in range(0, len(sample), AREA_BATCH):
        rows = slice(first, first + AREA_BATCH)
        distances, neighbours = tree.query(sample[rows], k=outer, workers=-1)
        along = np.einsum("skj,sj->sk", sample[neighbours] - sample[rows, None, :], axes[rows])
        band = AREA_SHEET_BAND * distances[:, -1:]
        excess = np.abs(np.count_nonzero(along > band, axis=1) - np.count_nonzero(along < -band, axis=1))
        factor[rows] = outer / np.maximum(outer - excess, outer / 2)
    return factor


def default_epsilon(points, areas):
    """The smoothing length `epsilon` that suits a cloud, in its own unit.

    EPSILON_PER_SPACING times the spacing h = sqrt(A / S), the side of the
    square each of the S distinct points stands for, A being the total area.
    It scales with the cloud, so results do not depend on the unit of
    length, and it ignores repeated points.

    Parameters
    ----------
    points : (N, 3) array_like of float
        Positions.
    areas : (N,) array_like of float
        Area each point stands for (the lengths of the scaled normals).

    Returns
    -------
    epsilon : float
        Positive when the total area is; 0.0 for a cloud without area
        (whose winding number is 0 everywhere).
    """
    sites, _, _ = distinct_sites(points)
    return EPSILON_PER_SPACING * spacing(areas, len(sites))


def spacing(areas, site_count):
    """The spacing h = sqrt(A / S) of a cloud: the side of the square each of
    its S = `site_count` distinct points stands for, A being the total of
    `areas`. 0.0 for a cloud without area or without points."""
    total = float(np.sum(np.asarray(areas, dtype=np.float64)))
    return float(np.sqrt(total / max(site_count, 1)))


def scaled_normals(points, normals, areas=None, normal_lengths="auto"):
    """Normals scaled by the area each point stands for, as the engine takes
    them.

    Parameters
    ----------
    points : (N, 3) ndarray of float
        Positions (for estimating areas).
    normals : (N, 3) ndarray of float
        Outward normals.
    areas : (N,) array_like of float, optional
        Area of each point; the normals then give directions only.
    normal_lengths : {"auto", "unit", "area"}
        What the normals' lengths mean when `areas` is None: "unit", nothing
        (they are directions, areas are estimated with `estimate_areas`);
        "area", the area each point stands for (used as given); "auto"
        (default), "unit" when the median length of the non-zero normals
        lies within 5% of 1, else "area".

    Returns
    -------
    scaled : (N, 3) ndarray of float32
        `normals` itself when its lengths are the areas, else a new array.
        Zero normals stay zero.

    Raises
    ------
    ValueError
        For an unknown `normal_lengths`, for `areas` together with
        ``normal_lengths="area"``, or for areas of the wrong shape,
        negative or not finite.
    """
    if normal_lengths not in NORMAL_LENGTHS:
        choices = ", ".join(map(repr, NORMAL_LENGTHS))
        raise ValueError(f"normal_lengths must be one of {choices}, got {normal_lengths!r}")
    lengths = np.linalg.norm(np.asarray(normals, dtype=np.float64), axis=1)
    if areas is not None:
        if normal_lengths == "area":
            raise ValueError("areas were given, but normal_lengths='area' says the normals' lengths are the areas")
        areas = _checked_areas(areas, len(normals))
    elif normal_lengths == "area" or (normal_lengths == "auto" and not _unit_lengths(lengths)):
        return normals
    else:
        areas = estimate_areas(points)
    factor = np.divide(areas, lengths, out=np.zeros_like(lengths), where=lengths > 0)
    return np.ascontiguousarray(normals * factor[:, None], dtype=np.float32)


def _unit_lengths(lengths):
    nonzero = lengths[lengths > 0]
    return nonzero.size > 0 and abs(np.median(nonzero) - 1) <= UNIT_LENGTH_TOLERANCE


def _checked_areas(areas, count):
    values = np.asarray(areas, dtype=np.float64)
    if values.shape != (count,):
        raise ValueError(f"areas must have shape ({count},), one per point, got {values.shape}")
    if (values < 0).any() or not np.isfinite(values).all():
        raise ValueError("areas must be finite and non-negative")
    return values


def sign_agreement(points, normals, neighbours=AREA_NEIGHBOURS):
    """How consistently the signs of a cloud's normals are chosen: the share
    of pairs of neighbouring sites, among those whose normals are nearly
    parallel or antiparallel (cosine above 0.5 or below -0.5: the same sheet),
    whose normals point the same way.

    About 0.5 for signs chosen at random, near 1 for a consistently oriented
    sampled surface (pairs across a thin wall or a sharp crease count
    against it).

    Parameters
    ----------
    points, normals : (N, 3) array_like of float
        Positions and normals (any lengths; zero normals take no part).
    neighbours : int, optional
        Nearest other sites of each site compared with it (default 8).

    Returns
    -------
    float
        In [0, 1]; 1.0 when no pair can be compared.

    Raises
    ------
    ImportError
        If SciPy is not installed.
    """
    try:
        from scipy.spatial import cKDTree
    except ImportError:
        raise ImportError("judging the normals' signs needs SciPy: pip install 'kelvor[repair]'") from None

    normals = np.asarray(normals, dtype=np.float64)
    sites, site_of_point, _ = distinct_sites(points)
    first = np.zeros(len(sites), dtype=np.intp)
    first[site_of_point[::-1]] = np.arange(len(site_of_point))[::-1]  # one point's normal per site
    lengths = np.linalg.norm(normals[first], axis=1, keepdims=True)
    unit = np.divide(normals[first], lengths, out=np.zeros_like(normals[first]), where=lengths > 0)
    k = min(neighbours, len(sites) - 1)
    if k < 1:
        return 1.0
    _, near = cKDTree(sites.astype(np.float64)).query(sites, k=k + 1)
    cosines = np.einsum("ij,ikj->ik", unit, unit[near[:, 1:]])
    compared = np.abs(cosines) > 0.5
    return float(np.count_nonzero(cosines[compared] > 0) / compared.sum()) if compared.any() else 1.0


# open_share: how far beside each point the winding number is read, in
# point spacings or in multiples of the points' scatter where that is more
# (inside the noisy slab the winding number is a fraction), and how far
# from a whole number it may be at the best of them.
OPEN_DEPTHS = (1.0, 2.0, 4.0, 8.0)
OPEN_OFFSET = 0.25
OPEN_SAMPLE = 20000


def open_share(surface, seed=0, noise=0.0):
    """The share of a point-cloud surface's points (of a sample of at most
    OPEN_SAMPLE) at which the winding number outside, along the normal, is
    more than OPEN_OFFSET from a whole number at each of OPEN_DEPTHS (times
    the point's spacing, or `noise`, the points' scatter off the surface,
    where that is more). A closed cloud's
    is near 0 there (near -1 when its normals point inwards); an open
    cloud's, near its border or all over a patch, is near -0.5."""
    from . import arrays

    points = np.asarray(arrays.to_host(surface._host_points), dtype=np.float64)
    scaled = np.asarray(arrays.to_host(surface.normals), dtype=np.float64)
    if len(points) > OPEN_SAMPLE:
        pick = np.random.default_rng(seed).choice(len(points), OPEN_SAMPLE, replace=False)
        points, scaled = points[pick], scaled[pick]
    areas = np.linalg.norm(scaled, axis=1)
    used = areas > 0
    outward = scaled[used] / areas[used, None]
    if not used.any():
        return 1.0
    steps = np.multiply.outer(OPEN_DEPTHS, np.maximum(np.sqrt(areas[used]), noise)[:, None] * outward)
    queries = (points[used] + steps).reshape(-1, 3).astype(np.float32)
    kind = surface._array_kind
    values = np.asarray(arrays.to_host(surface.winding_number(queries if kind.on_host else kind.from_host(queries))))
    offsets = np.abs(values - np.round(values)).reshape(len(OPEN_DEPTHS), -1).min(axis=0)
    return float(np.mean(offsets > OPEN_OFFSET))


# find_outliers: a point is an outlier when its distance to its
# OUTLIER_NEIGHBOURS-th nearest other point is over OUTLIER_SPACINGS times
# the median of that distance over the cloud. Area-uniform samples of four
# test meshes (3k and 100k points, clean and with noise of 0.5% of the
# diagonal) had their largest within 3.0 times the median and lost no point;
# of 1% outliers uniform in the box, 72-89% were found at 100k points (the
# rest lie within a few spacings of the surface), 20-43% at 3k.
OUTLIER_NEIGHBOURS = 8
OUTLIER_SPACINGS = 4.0


def find_outliers(points):
    """Which points lie far from the rest: (N,) bool, True for outliers.

    Stray points of a scan (one in a hundred, say, anywhere in the box) are
    far from their neighbours where the surface's points are close to
    theirs; each would otherwise get an area as large as its distance and
    become a blob of its own in the 0.5 level. A cloud whose density varies
    by more than OUTLIER_SPACINGS^2 in area between regions loses points
    of its sparsest regions too.
    """
    from scipy.spatial import cKDTree

    sites, site_of_point, _ = distinct_sites(points)
    if len(sites) <= OUTLIER_NEIGHBOURS:
        return np.zeros(len(site_of_point), dtype=bool)
    distances, _ = cKDTree(sites.astype(np.float64)).query(sites, k=[OUTLIER_NEIGHBOURS + 1], workers=-1)
    far = distances[:, 0] > OUTLIER_SPACINGS * np.median(distances[:, 0])
    return far[site_of_point]


# noise_scale: neighbours of each probe among a sample of at most
# NOISE_SAMPLE sites (so that they reach past the noise at any density), and
# the number of probes.
NOISE_NEIGHBOURS = 32
NOISE_SAMPLE = 20000
NOISE_PROBES = 5000


def noise_scale(points):
    """How far a cloud's points scatter off its surface: the median, over
    probes, of the root mean square residual of a quadric height field
    fitted to a probe's neighbours in the frame of their best-fitting plane
    (the quadric takes the surface's bending out). On samples of three test
    meshes with Gaussian noise of 0.25% and 0.5% of the diagonal per
    coordinate, 20k to 1M points, it came within 0.92-1.06 times the noise's
    standard deviation; clean samples gave at most 0.43 point spacings.
    Noise beyond about a third of the neighbourhoods' radius is
    under-estimated."""
    from scipy.spatial import cKDTree

    sites = distinct_sites(points)[0].astype(np.float64)
    rng = np.random.default_rng(0)
    sample = sites if len(sites) <= NOISE_SAMPLE else sites[rng.choice(len(sites), NOISE_SAMPLE, replace=False)]
    count = min(NOISE_NEIGHBOURS, len(sample))
    if count <= 6:
        return 0.0
    probes = sample[:NOISE_PROBES]
    _, neighbours = cKDTree(sample).query(probes, k=count)
    around = sample[neighbours]
    around = around - around.mean(axis=1, keepdims=True)
    frames = np.linalg.eigh(np.einsum("bki,bkj->bij", around, around))[1]
    height, x, y = np.moveaxis(np.einsum("bki,bij->bkj", around, frames), -1, 0)
    terms = np.stack([x * x, x * y, y * y, x, y, np.ones_like(x)], axis=-1)
    normal_matrix = np.einsum("bki,bkj->bij", terms, terms) + 1e-30 * np.eye(6)
    fit = np.linalg.solve(normal_matrix, np.einsum("bki,bk->bi", terms, height)[..., None])[..., 0]
    residual = height - np.einsum("bki,bi->bk", terms, fit)
    return float(np.sqrt(np.median((residual**2).sum(axis=1) / (count - 6))))


def fitted_normals(points, normals, batch=1 << 16):
    """Unit normals across the plane that best fits each point's
    NOISE_NEIGHBOURS nearest sites of a sample of at most NOISE_SAMPLE,
    signed as `normals`. The sample's neighbourhoods reach past noise that
    is wider than the points' spacing, where fits to the nearest points
    alone turn every which way and flatten the winding number."""
    from scipy.spatial import cKDTree

    points = np.asarray(points, dtype=np.float64)
    sites = distinct_sites(points)[0].astype(np.float64)
    rng = np.random.default_rng(0)
    sample = sites if len(sites) <= NOISE_SAMPLE else sites[rng.choice(len(sites), NOISE_SAMPLE, replace=False)]
    tree = cKDTree(sample)
    k = min(NOISE_NEIGHBOURS, len(sample))
    out = np.empty_like(points)
    for first in range(0, len(points), batch):
        _, neighbours = tree.query(points[first:first + batch], k=k, workers=-1)
        around = sample[neighbours]
        around = around - around.mean(axis=1, keepdims=True)
        out[first:first + batch] = np.linalg.eigh(np.einsum("bki,bkj->bij", around, around))[1][:, :, 0]
    given = np.asarray(normals, dtype=np.float64)
    return out * np.where(np.einsum("ij,ij->i", out, given) < 0, -1.0, 1.0)[:, None]
