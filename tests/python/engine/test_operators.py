"""The point cloud's linear operators for solving for normals: refit_normals
(new scaled normals, same points) and the transpose of the normals-to-field
map."""

import numpy as np
import pytest
import trimesh

import kelvor_module as km

from conftest import SAMPLE_DATA


@pytest.fixture(scope="module")
def spot_cloud():
    """20,000 points sampled from spot with outward area-weighted normals, and
    queries on and around the surface."""
    mesh = trimesh.load(SAMPLE_DATA / "spot.obj", force="mesh")
    points, face = trimesh.sample.sample_surface(mesh, 20000, seed=3)
    normals = mesh.face_normals[face] * (mesh.area / len(points))
    rng = np.random.default_rng(4)
    near = points[:1500] + rng.normal(scale=0.02, size=(1500, 3))
    box = rng.uniform(mesh.bounds[0] - 0.2, mesh.bounds[1] + 0.2, size=(1500, 3))
    queries = np.concatenate([near, box, points[-500:]])
    as32 = lambda a: np.ascontiguousarray(a, np.float32)
    return as32(points), as32(normals), as32(queries)


def values(array):
    return np.from_dlpack(array)


def test_refit_gives_what_a_fresh_build_gives(spot_cloud):
    points, normals, queries = spot_cloud
    rng = np.random.default_rng(5)
    flipped = (normals * rng.choice([-3.0, 0.5], size=(len(normals), 1))).astype(np.float32)
    engine = km.KelvorEngine(points, flipped)
    before = values(engine.compute(queries))
    engine.refit_normals(normals)
    fresh = km.KelvorEngine(points, normals)
    refitted = values(engine.compute(queries))
    np.testing.assert_array_equal(refitted, values(fresh.compute(queries)))
    np.testing.assert_array_equal(values(engine.brute_force(queries)), values(fresh.brute_force(queries)))
    assert np.abs(refitted - before).max() > 0.5  # the normals did change the field
    # And back: refits are repeatable, in either direction.
    engine.refit_normals(flipped)
    np.testing.assert_array_equal(values(engine.compute(queries)), before)


def test_refit_of_a_small_cloud_agrees_with_brute_force(point_cloud):
    points, normals = point_cloud
    engine = km.KelvorEngine(points, np.zeros_like(normals))
    engine.refit_normals(normals.astype(np.float64))  # converted like any input
    queries = np.array([[0, 0, 0], [0.2, -0.1, 0.3], [3, 0, 0], [0.5, 0.7, 0.6]], np.float32)
    exact = values(engine.brute_force(queries))
    np.testing.assert_allclose(exact[[0, 2]], [1, 0], atol=0.02)
    np.testing.assert_allclose(values(engine.compute(queries)), exact, atol=2e-3)
    np.testing.assert_allclose(values(engine.compute(queries, beta=100.0)), exact, atol=1e-6)


def test_refit_errors_leave_the_engine_unchanged(point_cloud, tetrahedron):
    points, normals = point_cloud
    engine = km.KelvorEngine(points, normals)
    queries = np.array([[0, 0, 0], [0.5, 0.5, 0.1]], np.float32)
    before = values(engine.compute(queries))
    with pytest.raises(ValueError, match="one row per point: 199 rows for 200 points"):
        engine.refit_normals(normals[:-1])
    bad = normals.copy()
    bad[17, 2] = np.inf
    with pytest.raises(ValueError, match="finite"):
        engine.refit_normals(bad)
    with pytest.raises(TypeError):
        engine.refit_normals(normals[:, :2])
    np.testing.assert_array_equal(values(engine.compute(queries)), before)

    soup = km.KelvorEngine(tetrahedron[0])
    with pytest.raises(RuntimeError, match="built from triangles"):
        soup.refit_normals(normals)


def test_refit_of_an_empty_cloud():
    empty = np.zeros((0, 3), np.float32)
    engine = km.KelvorEngine(empty, empty)
    engine.refit_normals(empty)
    assert values(engine.compute(np.ones((2, 3), np.float32))).tolist() == [0.0, 0.0]


def exact_transpose(engine, queries, weights, epsilon=-1.0):
    """The normals' rows of the exact vector-Jacobian product."""
    return np.from_dlpack(engine.brute_force_vjp(queries, weights, epsilon)[1]).astype(np.float64)


def relative_error(got, exact):
    return np.abs(np.asarray(got, np.float64) - exact).max() / np.abs(exact).max()


def test_transpose_is_the_adjoint_of_the_winding_number(spot_cloud):
    """sum_q g_q w(q) = sum_i n_i . (A^T g)_i, with the exact sums on both sides
    and with the hierarchy (beta 100 accepts almost nothing, so only rounding
    is left)."""
    points, normals, queries = spot_cloud
    engine = km.KelvorEngine(points, normals)
    weights = np.random.default_rng(6).normal(size=len(queries)).astype(np.float32)
    lhs = np.dot(weights.astype(np.float64), values(engine.brute_force(queries)))
    rows = values(engine.transpose(queries, weights, beta=100.0)).astype(np.float64)
    assert rows.shape == normals.shape
    assert abs(np.sum(rows * normals) - lhs) < 1e-5 * np.abs(weights).sum()
    assert relative_error(rows, exact_transpose(engine, queries, weights)) < 1e-5


# Largest errors relative to the largest exact component measured on this
# cloud (the host tree's walk), with compute's own at the same beta and
# epsilon (relative to its largest value) for comparison:
#   epsilon        beta 2: transpose  compute   beta 3: transpose  compute
#   0.004 (default)        1.5e-4     1.5e-3            2.7e-5     2.4e-4
#   0.05                   4.6e-3     1.4e-3            8.2e-4     4.0e-4
@pytest.mark.parametrize("beta, epsilon, tolerance",
                         [(-1.0, -1.0, 5e-4), (3.0, -1.0, 1e-4), (-1.0, 0.05, 8e-3), (3.0, 0.05, 1e-3)])
def test_transpose_agrees_with_the_exact_sum(spot_cloud, beta, epsilon, tolerance):
    points, normals, queries = spot_cloud
    engine = km.KelvorEngine(points, normals)
    weights = np.random.default_rng(8).normal(size=len(queries)).astype(np.float32)
    got = values(engine.transpose(queries, weights, beta, epsilon))
    assert relative_error(got, exact_transpose(engine, queries, weights, epsilon)) < tolerance


def test_transpose_edge_cases(point_cloud, tetrahedron):
    points, normals = point_cloud
    engine = km.KelvorEngine(points, normals)
    queries = np.array([[0, 0, 0], [2, 0, 0], [0.5, 0.5, 0.5]], np.float32)
    weights = np.array([1.0, 0.0, -2.0], np.float32)
    # Fewer queries than a leaf: every pair exact.
    np.testing.assert_allclose(values(engine.transpose(queries, weights)), exact_transpose(engine, queries, weights),
                               rtol=1e-5, atol=1e-6)
    assert not values(engine.transpose(np.zeros((0, 3), np.float32), np.zeros(0, np.float32))).any()

    with pytest.raises(ValueError, match="weights must hold one value per query: 2 values for 3 queries"):
        engine.transpose(queries, weights[:2])
    for bad_queries, bad_weights in [(queries, np.array([1, np.nan, 0], np.float32)),
                                     (np.where(queries == 2, np.inf, queries).astype(np.float32), weights)]:
        with pytest.raises(ValueError, match="finite"):
            engine.transpose(bad_queries, bad_weights)
    with pytest.raises(RuntimeError, match="built from triangles"):
        km.KelvorEngine(tetrahedron[0]).transpose(queries, weights)

    empty = np.zeros((0, 3), np.float32)
    assert values(km.KelvorEngine(empty, empty).transpose(queries, weights)).shape == (0, 3)


def test_vjp_of_a_large_cloud_takes_the_hierarchy(spot_cloud):
    """Above its size rule vjp agrees with the exact product to the accuracy
    of the far field (measured here at the default beta: 1.2e-5 for the
    points' rows, 1.3e-4 for the normals'), keeps the exact sum's rows for a non-finite
    weight, and its normals' rows are the transpose (to rounding)."""
    points, normals, queries = spot_cloud
    queries = np.concatenate([queries, points[1000:3000] - 0.01])  # 5500 queries, 1.1e8 pairs
    engine = km.KelvorEngine(points, normals)
    weights = np.random.default_rng(9).normal(size=len(queries)).astype(np.float32)
    exact = [values(a).astype(np.float64) for a in engine.brute_force_vjp(queries, weights)]
    got = [values(a) for a in engine.vjp(queries, weights)]
    assert 0 < relative_error(got[0], exact[0]) < 1e-4
    assert 0 < relative_error(got[1], exact[1]) < 6e-4
    assert relative_error(got[1], values(engine.transpose(queries, weights)).astype(np.float64)) < 1e-5
    close = [values(a).astype(np.float64) for a in engine.vjp(queries, weights, beta=100.0)]
    assert relative_error(close[0], exact[0]) < 1e-5 and relative_error(close[1], exact[1]) < 1e-5

    weights[7] = np.nan
    by_vjp = [values(a) for a in engine.vjp(queries, weights)]
    by_exact = [values(a) for a in engine.brute_force_vjp(queries, weights)]
    for a, b in zip(by_vjp, by_exact):
        np.testing.assert_array_equal(a, b)
    assert np.isnan(by_vjp[1]).all()  # a charge's field reaches every point


@pytest.mark.parametrize("scale", [3e35, 1e-30])
def test_hierarchical_vjp_of_extreme_weights(scale):
    """Weights near float's limits: the product is linear in them, so the
    hierarchy's rows scale with them wherever the exact rows are finite
    (before, weights near 3e35 gave non-finite points' rows)."""
    rng = np.random.default_rng(0)

    def on_sphere(count):
        directions = rng.normal(size=(count, 3))
        return directions / np.linalg.norm(directions, axis=1, keepdims=True)

    points = on_sphere(16384)
    normals = np.float32(4 * np.pi / len(points)) * points.astype(np.float32)
    queries = (on_sphere(4096) * rng.uniform(2, 3, (4096, 1))).astype(np.float32)  # 2^26 pairs: the hierarchy
    engine = km.KelvorEngine(points.astype(np.float32), normals)
    weights = (rng.choice([-1, 1], len(queries)) * rng.uniform(0.5, 1, len(queries))).astype(np.float32)
    scaled = (weights * np.float32(scale)).astype(np.float32)
    assert all(np.isfinite(values(a)).all() for a in engine.brute_force_vjp(queries, scaled))
    plain = [values(a).astype(np.float64) for a in engine.vjp(queries, weights)]
    for got, expected in zip(engine.vjp(queries, scaled), plain):
        assert relative_error(values(got) / scale, expected) < 1e-5
    assert relative_error(values(engine.transpose(queries, scaled)) / scale, plain[1]) < 1e-5


def test_transpose_of_a_cloud_denser_than_epsilon():
    """A patch of points 0.0005 apart (the smoothing radius 2 epsilon spans 16
    of them), weighted queries among them: no group of queries within the
    smoothing radius of a point may be expanded. Measured: 1.7e-2 of the
    largest row (2.1e-1 when such groups are expanded); compute's error on the
    same patch is 3.3e-3."""
    rng = np.random.default_rng(1)
    spacing = 0.0005
    x, y = np.meshgrid(np.arange(64) * spacing, np.arange(64) * spacing)
    points = np.stack([x.ravel(), y.ravel(), 1e-3 * spacing * rng.normal(size=x.size)], 1).astype(np.float32)
    normals = np.tile(np.array([0, 0, spacing ** 2], np.float32), (len(points), 1))
    engine = km.KelvorEngine(points, normals)
    queries = (points + rng.normal(scale=spacing, size=points.shape)).astype(np.float32)
    weights = rng.normal(size=len(queries)).astype(np.float32)
    got = values(engine.transpose(queries, weights))
    assert relative_error(got, exact_transpose(engine, queries, weights)) < 4e-2
