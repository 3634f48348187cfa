"""Point clouds in the kelvor package: areas of repeated points, what the
lengths of normals mean, and a smoothing length that follows the cloud, so
that results depend neither on repeats nor on the unit of length."""

import numpy as np
import pytest

from conftest import SAMPLE_DATA as DATA

kelvor = pytest.importorskip("kelvor")
pytest.importorskip("scipy")
from kelvor import point_cloud  # noqa: E402
from kelvor.io import _read_ply  # noqa: E402


@pytest.fixture(scope="module")
def spot_cloud():
    """spot's sample cloud (unit normals) and queries in its box grown by 10%."""
    points, _, normals = _read_ply(DATA / "spot_points.ply")
    low, high = points.min(axis=0), points.max(axis=0)
    queries = np.random.default_rng(0).uniform(low - 0.1 * (high - low), high + 0.1 * (high - low), size=(20_000, 3))
    return points, normals, queries


@pytest.fixture(scope="module")
def spot_labels(spot_cloud):
    points, normals, queries = spot_cloud
    return kelvor.Surface.from_points(points, normals).contains(queries)


# --- repeated points --------------------------------------------------------


def test_repeated_points_share_their_site_area():
    """Ten copies of every point: each copy gets a tenth of the site's area,
    where the 8th neighbour's distance alone gave 0."""
    sites = np.random.default_rng(1).normal(size=(50, 3))
    repeated = np.repeat(sites, 10, axis=0)
    single = point_cloud.estimate_areas(sites)
    np.testing.assert_allclose(point_cloud.estimate_areas(repeated), np.repeat(single / 10, 10), rtol=1e-6)
    assert point_cloud.default_epsilon(repeated, np.repeat(single / 10, 10)) == pytest.approx(
        point_cloud.default_epsilon(sites, single), rel=1e-6)
    with pytest.raises(ValueError, match="at least 2 distinct points"):
        point_cloud.estimate_areas(np.repeat(sites[:1], 12, axis=0))


@pytest.mark.parametrize("mixing", ["spread", "all alike"])
def test_distinct_sites_are_exact(monkeypatch, mixing):
    """Sites as NumPy's row-wise unique finds them, -0.0 equal to 0.0, also
    when different rows mix alike (then the rows themselves are sorted)."""
    if mixing == "all alike":
        monkeypatch.setattr(point_cloud, "_MIX_XY", np.uint64(0))
        monkeypatch.setattr(point_cloud, "_MIX_Z", np.uint64(0))
    rng = np.random.default_rng(4)
    base = rng.integers(-3, 3, size=(300, 3)).astype(np.float32)  # many repeats, zeros among them
    points = np.concatenate([base, -base[:50]])
    sites, site_of_point, copies = point_cloud.distinct_sites(points)
    expected, expected_copies = np.unique(points + np.float32(0), axis=0, return_counts=True)
    np.testing.assert_array_equal(sites[site_of_point], points + np.float32(0))
    order = np.lexsort(sites.T[::-1])
    np.testing.assert_array_equal(sites[order], expected)
    np.testing.assert_array_equal(copies[order], expected_copies)


def test_cloud_with_repeated_points_gives_the_same_inside_share(spot_cloud, spot_labels):
    """30% of spot's points repeated 10 times: the same labels as the cloud
    itself (0.1% inside before repeats shared their area)."""
    points, normals, queries = spot_cloud
    chosen = np.random.default_rng(2).random(len(points)) < 0.3
    repeats = np.where(chosen, 10, 1)
    surface = kelvor.Surface.from_points(np.repeat(points, repeats, axis=0), np.repeat(normals, repeats, axis=0))
    labels = surface.contains(queries)
    assert 0.1 < spot_labels.mean() < 0.2
    assert np.mean(labels != spot_labels) < 1e-3


# --- what the normals' lengths mean -----------------------------------------


def quantised(normals, bits=8):
    """Normals as stored with `bits` signed bits per component."""
    steps = 2 ** (bits - 1) - 1
    return np.round(normals * steps) / steps


def test_normals_stored_with_8_bits_are_directions(spot_cloud, spot_labels):
    points, normals, queries = spot_cloud
    stored = quantised(normals)
    lengths = np.linalg.norm(stored, axis=1)
    assert lengths.min() < 0.995 and lengths.max() > 1.005  # as 8-bit files have them
    surface = kelvor.Surface.from_points(points, stored)
    assert np.mean(surface.contains(queries) != spot_labels) < 1e-3


@pytest.mark.parametrize(
    "lengths, normal_lengths, taken_as",
    [
        (1.0, "auto", "unit"),
        (1.04, "auto", "unit"),
        (0.9, "auto", "area"),
        (1e-3, "auto", "area"),
        (1e-3, "unit", "unit"),
        (1.0, "area", "area"),
    ],
)
def test_normal_lengths_rule_and_explicit_choice(lengths, normal_lengths, taken_as):
    rng = np.random.default_rng(3)
    points = rng.normal(size=(40, 3))
    directions = points / np.linalg.norm(points, axis=1, keepdims=True)
    normals = directions * lengths * rng.uniform(0.99, 1.01, size=(40, 1))
    normals[0] = 0.0  # a missing normal stays zero and does not sway the rule
    scaled = point_cloud.scaled_normals(points, normals, normal_lengths=normal_lengths)
    expected = normals if taken_as == "area" else directions * point_cloud.estimate_areas(points)[:, None]
    expected[0] = 0.0
    np.testing.assert_allclose(scaled, expected, rtol=1e-5, atol=1e-12)


@pytest.mark.parametrize(
    "arguments, words",
    [
        (dict(normal_lengths="scaled"), "normal_lengths must be one of 'auto', 'unit', 'area'"),
        (dict(areas=np.ones(4), normal_lengths="area"), "areas were given, but normal_lengths='area'"),
        (dict(areas=np.ones(3)), "areas must have shape (4,)"),
        (dict(areas=[1, 2, -1, 0]), "finite and non-negative"),
        (dict(epsilon=-1.0), "epsilon must be a non-negative number"),
    ],
)
def test_contradictory_or_bad_point_options_are_refused(tetrahedron, arguments, words):
    _, vertices, _ = tetrahedron
    with pytest.raises(ValueError) as raised:
        kelvor.Surface.from_points(vertices, vertices, **arguments)
    assert words in str(raised.value)


# --- the unit of length -----------------------------------------------------


@pytest.mark.parametrize("scale", [1e-3, 1e3, 1e-11, 1e12])
def test_results_do_not_depend_on_the_unit(spot_cloud, spot_labels, scale):
    """The same cloud in millimetres or kilometres: the same labels and the
    same watertight surface, scaled (with an absolute epsilon, 10 cm of spot
    got 1.1% of the labels wrong, 1 cm 8.2%). At 1e12 the squared areas
    overflowed float32 (epsilon inf, w = 0 everywhere), at 1e-11 they
    vanished (epsilon 0)."""
    pytest.importorskip("skimage")
    points, normals, queries = spot_cloud
    surface = kelvor.Surface.from_points(points, normals)
    scaled = kelvor.Surface.from_points(points * scale, normals)
    assert scaled.epsilon == pytest.approx(surface.epsilon * scale, rel=1e-5)
    assert np.mean(scaled.contains(queries * scale) != spot_labels) < 1e-4
    volume = surface.watertight(64, progress=False).volume
    assert scaled.watertight(64, progress=False).volume / scale**3 == pytest.approx(volume, rel=1e-4)


def test_default_epsilon_is_a_fifth_of_the_spacing():
    """A 10 x 10 grid of unit spacing, each point standing for one square."""
    points = np.stack(np.meshgrid(np.arange(10.0), np.arange(10.0), [0.0], indexing="ij"), axis=-1).reshape(-1, 3)
    assert point_cloud.default_epsilon(points, np.ones(100)) == pytest.approx(0.2)
    assert point_cloud.default_epsilon(points * 1e-3, np.full(100, 1e-6)) == pytest.approx(0.2e-3)
    assert point_cloud.default_epsilon(points, np.zeros(100)) == 0.0


def test_explicit_epsilon_wins(spot_cloud):
    points, normals, queries = spot_cloud
    surface = kelvor.Surface.from_points(points, normals, epsilon=0.05)
    assert surface.epsilon == 0.05
    reference = np.from_dlpack(surface.engine.compute(np.float32(queries[:100]), -1.0, 0.05))
    np.testing.assert_array_equal(surface.winding_number(queries[:100]), reference)
    other = np.from_dlpack(surface.engine.compute(np.float32(queries[:100]), -1.0, 0.01))
    np.testing.assert_array_equal(surface.winding_number(queries[:100], epsilon=0.01), other)


# --- consistency of given normals' signs ------------------------------------


def test_sign_agreement_tells_random_signs_from_consistent_ones(spot_cloud):
    import trimesh

    points, normals, _ = spot_cloud
    signs = np.random.default_rng(1).choice([-1.0, 1.0], size=(len(points), 1))
    assert point_cloud.sign_agreement(points, normals) > 0.99
    assert point_cloud.sign_agreement(points, -normals) > 0.99  # consistent inwards is still consistent
    assert 0.4 < point_cloud.sign_agreement(points, normals * signs) < 0.6
    # A slab two spacings thick: pairs across it point apart, and the sheets are still told consistent.
    slab = trimesh.creation.box((1.0, 1.0, 0.02))
    sampled, faces = trimesh.sample.sample_surface(slab, 20_000, seed=1)
    assert point_cloud.sign_agreement(sampled, slab.face_normals[faces]) > 0.95
    # Copies of one site, zero normals and a lone point do not break it.
    assert point_cloud.sign_agreement(np.zeros((3, 3)), np.ones((3, 3))) == 1.0
    with_zeros = normals.copy()
    with_zeros[::2] = 0
    assert point_cloud.sign_agreement(points, with_zeros) > 0.99


# --- areas of noisy clouds ---------------------------------------------------


@pytest.mark.parametrize("count, noise", [(20_000, 0.0), (20_000, 0.005), (80_000, 0.005)])
def test_estimated_areas_add_up_to_the_surface_area_with_and_without_noise(count, noise):
    """Noise spreads the points over a slab in which neighbours lie farther
    apart than on the surface: the distance to one neighbour gave 1.4x the
    sphere's area at 20k points with noise of 0.5% of the diagonal, 2x at
    80k."""
    rng = np.random.default_rng(7)
    directions = rng.normal(size=(count, 3))
    points = directions / np.linalg.norm(directions, axis=1, keepdims=True)
    points += rng.normal(scale=noise * 2 * np.sqrt(3), size=points.shape)
    total = point_cloud.estimate_areas(points).sum()
    assert total == pytest.approx(4 * np.pi, rel=0.05)


@pytest.mark.parametrize("noise", [0.0, 0.005])
def test_stray_points_far_from_the_surface_are_outliers_and_no_surface_point_is(noise):
    rng = np.random.default_rng(8)
    directions = rng.normal(size=(20_000, 3))
    points = directions / np.linalg.norm(directions, axis=1, keepdims=True)
    points += rng.normal(scale=noise * 2 * np.sqrt(3), size=points.shape)
    strays = rng.uniform(-2, 2, size=(200, 3))
    strays = strays[np.abs(np.linalg.norm(strays, axis=1) - 1) > 0.3]  # well off the sphere
    outliers = point_cloud.find_outliers(np.concatenate([points, strays]))
    assert not outliers[: len(points)].any()
    assert outliers[len(points):].mean() > 0.9


@pytest.mark.parametrize("sigma", [0.005, 0.015])
def test_noise_is_measured_and_normals_fitted_across_it(sigma):
    """Noise wider than the spacing: the scatter is its standard deviation,
    and normals fitted over the sample's neighbourhoods stay radial on a
    sphere, with the signs they were given (here half of them reversed)."""
    rng = np.random.default_rng(9)
    directions = rng.normal(size=(60_000, 3))
    radial = directions / np.linalg.norm(directions, axis=1, keepdims=True)
    points = radial + rng.normal(scale=sigma, size=radial.shape)
    assert point_cloud.noise_scale(points) == pytest.approx(sigma, rel=0.2)
    signs = np.where(rng.random(len(points)) < 0.5, -1.0, 1.0)[:, None]
    fitted = point_cloud.fitted_normals(points, radial * signs)
    cosines = np.einsum("ij,ij->i", fitted, radial * signs)
    assert np.median(cosines) > 0.99 and cosines.min() > 0
