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
