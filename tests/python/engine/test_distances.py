"""Distance queries of the engine (closest_points, signed_distance and its
grid form) against the float64 references of distance_reference.py and
winding_reference.py, on soups, meshes and point clouds at scales far from 1,
and their behaviour on bad input."""

import math
import zlib

import numpy as np
import pytest

kelvor_module = pytest.importorskip("kelvor_module")
trimesh = pytest.importorskip("trimesh")

import distance_reference
import winding_reference
from conftest import SAMPLE_DATA

EPS32 = 2.0**-24


def spot_mesh():
    mesh = trimesh.load(SAMPLE_DATA / "spot.obj", force="mesh", process=False)
    mesh.merge_vertices(merge_tex=True, merge_norm=True)
    return np.asarray(mesh.vertices, np.float64), np.asarray(mesh.faces, np.int64)


def degenerate_soup(rng):
    """Ordinary triangles mixed with slivers, needles, collinear and
    coincident corners, in the unit cube."""
    ordinary = rng.random((40, 3, 3))
    a, b = rng.random((2, 60, 3))
    t = rng.random((60, 1))
    collinear = np.stack([a, b, a + t * (b - a)], axis=1)
    sliver = np.stack([a, b, a + 0.5 * (b - a) + 1e-6 * rng.normal(size=(60, 3))], axis=1)
    needle = np.stack([a, a + 1e-6 * rng.normal(size=(60, 3)), b], axis=1)
    repeated = np.stack([a, a, b], axis=1)
    single = np.stack([a, a, a], axis=1)
    return np.concatenate([ordinary, collinear, sliver, needle, repeated, single])


def surface_samples(corners, count, rng):
    """Points on a soup, and the unit normals there (zero on triangles of no area)."""
    pick = rng.integers(len(corners), size=count)
    u, v = rng.random((2, count, 1))
    flip = (u + v) > 1
    u, v = np.where(flip, 1 - u, u), np.where(flip, 1 - v, v)
    c = corners[pick]
    points = c[:, 0] + u * (c[:, 1] - c[:, 0]) + v * (c[:, 2] - c[:, 0])
    n = np.cross(c[:, 1] - c[:, 0], c[:, 2] - c[:, 0])
    length = np.linalg.norm(n, axis=1, keepdims=True)
    return points, np.divide(n, length, out=np.zeros_like(n), where=length > 0)


def query_set(kind, corners, rng, count=160):
    lo, hi = corners.reshape(-1, 3).min(0), corners.reshape(-1, 3).max(0)
    diagonal = np.linalg.norm(hi - lo)
    if kind == "uniform":
        pad = 0.1 * (hi - lo)
        return rng.uniform(lo - pad, hi + pad, (count, 3))
    if kind == "near":
        points, normals = surface_samples(corners, count, rng)
        return points + normals * rng.normal(scale=1e-3 * diagonal, size=(count, 1)) + rng.normal(
            scale=1e-4 * diagonal, size=(count, 3)
        )
    if kind == "on":
        points, _ = surface_samples(corners, count, rng)
        return np.concatenate([points[: count - 20], corners[:20, 0]])
    if kind == "far":
        direction = rng.normal(size=(count, 3))
        direction /= np.linalg.norm(direction, axis=1, keepdims=True)
        return (lo + hi) / 2 + 1e3 * diagonal * direction
    raise ValueError(kind)


def make_surface(kind, scale, rng):
    """(engine, float32 corners of the primitives as a soup, or positions for a
    cloud, and whether it is a cloud)."""
    if kind == "soup":
        corners = (rng.random((300, 3, 3)) * scale).astype(np.float32)
        return kelvor_module.KelvorEngine(corners), corners, False
    if kind == "degenerate soup":
        corners = (degenerate_soup(rng) * scale).astype(np.float32)
        return kelvor_module.KelvorEngine(corners), corners, False
    vertices, faces = spot_mesh()
    vertices = (vertices * scale).astype(np.float32)
    if kind == "mesh":
        engine = kelvor_module.KelvorEngine(vertices, faces.astype(np.uint32))
        return engine, vertices[faces], False
    points, normals = surface_samples(vertices[faces].astype(np.float64), 3000, rng)
    points = points.astype(np.float32)
    scaled = (normals * (scale * scale * 1e-3)).astype(np.float32)
    return kelvor_module.KelvorEngine(points, scaled), points, True


def tolerance(queries, primitives):
    """Float32 rounding of the coordinates involved, a few units."""
    magnitude = np.abs(queries).max(axis=1) + np.abs(primitives).max()
    return 8 * EPS32 * magnitude


@pytest.mark.parametrize("scale", [1e-6, 1.0, 1e6])
@pytest.mark.parametrize("queries_kind", ["uniform", "near", "on", "far"])
@pytest.mark.parametrize("surface_kind", ["soup", "degenerate soup", "mesh", "cloud"])
def test_closest_points_match_the_exact_reference(surface_kind, queries_kind, scale):
    rng = np.random.default_rng(zlib.crc32(f"{surface_kind} {queries_kind}".encode()))
    engine, primitives, cloud = make_surface(surface_kind, scale, rng)
    reference_corners = primitives if not cloud else np.repeat(primitives[:, None], 3, axis=1)
    queries = query_set(queries_kind, reference_corners.astype(np.float64), rng).astype(np.float32)
    distance, point, index = (np.asarray(a) for a in engine.closest_points(queries))
    assert distance.dtype == np.float32 and point.shape == queries.shape and index.dtype == np.int64

    q = queries.astype(np.float64)
    if cloud:
        expected, _ = distance_reference.nearest_points(primitives, q)
        reached = np.linalg.norm(primitives[index].astype(np.float64) - q, axis=1)
        on_primitive = np.linalg.norm(point.astype(np.float64) - primitives[index], axis=1)
    else:
        expected, _ = distance_reference.nearest_triangles(primitives, q)
        c = primitives[index].astype(np.float64)
        reached = np.linalg.norm(distance_reference.triangle_closest(q, c[:, 0], c[:, 1], c[:, 2]) - q, axis=1)
        p = point.astype(np.float64)
        on_primitive = np.linalg.norm(distance_reference.triangle_closest(p, c[:, 0], c[:, 1], c[:, 2]) - p, axis=1)
    tol = tolerance(q, primitives)
    # The distance, the reported primitive's own distance and the point's:
    # all the exact nearest distance to float32 rounding.
    np.testing.assert_array_less(np.abs(distance - expected), tol)
    np.testing.assert_array_less(np.abs(reached - expected), tol)
    np.testing.assert_array_less(np.abs(np.linalg.norm(point - q, axis=1) - expected), tol)
    np.testing.assert_array_less(on_primitive, tol)


def test_mesh_indices_name_the_callers_faces_and_soups_agree():
    vertices, faces = spot_mesh()
    vertices = vertices.astype(np.float32)
    rng = np.random.default_rng(3)
    queries = query_set("near", vertices[faces].astype(np.float64), rng).astype(np.float32)
    mesh = kelvor_module.KelvorEngine(vertices, faces.astype(np.uint32))
    soup = kelvor_module.KelvorEngine(np.ascontiguousarray(vertices[faces]))
    d_mesh, _, i_mesh = (np.asarray(a) for a in mesh.closest_points(queries))
    d_soup, _, i_soup = (np.asarray(a) for a in soup.closest_points(queries))
    np.testing.assert_array_equal(d_mesh, d_soup)
    np.testing.assert_array_equal(i_mesh, i_soup)
    _, expected = distance_reference.nearest_triangles(vertices[faces], queries)
    same_distance = np.isclose(
        d_mesh, distance_reference.nearest_triangles(vertices[faces][expected], queries)[0], rtol=0, atol=1e-6
    )
    assert np.all(same_distance)


def test_answers_do_not_depend_on_the_other_queries():
    vertices, faces = spot_mesh()
    corners = vertices[faces].astype(np.float32)
    engine = kelvor_module.KelvorEngine(np.ascontiguousarray(corners))
    rng = np.random.default_rng(6)
    # On-surface queries at shared corners tie between triangles.
    queries = np.concatenate([query_set(k, corners.astype(np.float64), rng, 500) for k in ("near", "on")])
    queries = np.concatenate([queries, corners[:300, 1]]).astype(np.float32)
    whole = [np.asarray(a) for a in engine.closest_points(queries)]
    shuffle = rng.permutation(len(queries))
    shuffled = [np.asarray(a) for a in engine.closest_points(queries[shuffle])]
    alone = [np.asarray(a) for a in engine.closest_points(queries[1::7])]
    for w, s, a in zip(whole, shuffled, alone):
        np.testing.assert_array_equal(w[shuffle], s)
        np.testing.assert_array_equal(w[1::7], a)


@pytest.mark.parametrize("max_distance", [0.0, 0.05, 0.3])
def test_max_distance_keeps_exactly_the_primitives_within_reach(tetrahedron, max_distance):
    soup, _, _ = tetrahedron
    engine = kelvor_module.KelvorEngine(soup)
    rng = np.random.default_rng(5)
    queries = np.concatenate([rng.uniform(-0.5, 1.5, (300, 3)), soup[:, 0], soup[:, 1] + 0.05 * np.array([1, 0, 0])])
    queries = queries.astype(np.float32)
    full = np.asarray(engine.closest_points(queries)[0])
    distance, point, index = (np.asarray(a) for a in engine.closest_points(queries, max_distance))
    within = full <= max_distance
    assert within.any() and (~within).any()
    np.testing.assert_array_equal(distance[within], full[within])
    # Ties between triangles sharing an edge may go either way.
    c = soup[index[within]].astype(np.float64)
    q = queries[within].astype(np.float64)
    reached = np.linalg.norm(distance_reference.triangle_closest(q, c[:, 0], c[:, 1], c[:, 2]) - q, axis=1)
    np.testing.assert_allclose(reached, full[within], rtol=0, atol=1e-6)
    assert np.all(index[~within] == -1) and np.all(np.isinf(distance[~within]))
    assert np.all(np.isnan(point[~within]))


@pytest.mark.parametrize("max_distance", [-1.0, -0.0 - 1e-30, math.nan, -math.inf])
def test_negative_or_nan_max_distance_is_a_value_error(tetrahedron, max_distance):
    engine = kelvor_module.KelvorEngine(tetrahedron[0])
    with pytest.raises(ValueError, match="max_distance"):
        engine.closest_points(np.zeros((2, 3), np.float32), max_distance)


def test_nan_and_infinite_queries_stay_apart_from_the_others(tetrahedron):
    engine = kelvor_module.KelvorEngine(tetrahedron[0])
    queries = np.array(
        [[0.2, 0.2, 0.2], [math.nan, 0, 0], [0.3, 2.0, 0.1], [0, 0, math.inf], [0.1, math.nan, math.nan]], np.float32
    )
    distance, point, index = (np.asarray(a) for a in engine.closest_points(queries))
    alone, _, alone_index = (np.asarray(a) for a in engine.closest_points(queries[[0, 2]]))
    np.testing.assert_array_equal(distance[[0, 2]], alone)
    np.testing.assert_array_equal(index[[0, 2]], alone_index)
    assert np.isnan(distance[[1, 4]]).all() and np.all(index[[1, 3, 4]] == -1)
    assert np.isinf(distance[3]) and np.isnan(point[[1, 3, 4]]).all()
    signed = np.asarray(engine.signed_distance(queries))
    assert np.isnan(signed[[1, 4]]).all()
    np.testing.assert_array_equal(np.abs(signed[[0, 2]]), alone)


def test_empty_scene_and_zero_queries_give_empty_answers(tetrahedron):
    empty = kelvor_module.KelvorEngine(np.zeros((0, 3, 3), np.float32))
    distance, point, index = (np.asarray(a) for a in empty.closest_points(np.ones((3, 3), np.float32)))
    assert np.isinf(distance).all() and np.isnan(point).all() and np.all(index == -1)
    engine = kelvor_module.KelvorEngine(tetrahedron[0])
    for e in (empty, engine):
        distance, point, index = (np.asarray(a) for a in e.closest_points(np.zeros((0, 3), np.float32)))
        assert distance.shape == (0,) and point.shape == (0, 3) and index.shape == (0,)
        assert np.asarray(e.signed_distance(np.zeros((0, 3), np.float32))).shape == (0,)


def sign_cases():
    vertices, faces = spot_mesh()
    vertices = vertices.astype(np.float32)
    corners = vertices[faces]
    holes = np.ascontiguousarray(np.delete(corners, np.s_[::10], axis=0))
    return {"closed mesh": corners, "open soup": holes}


@pytest.mark.parametrize("name", ["closed mesh", "open soup", "cloud"])
def test_signed_distance_takes_the_exact_winding_numbers_side(name):
    rng = np.random.default_rng(11)
    vertices, faces = spot_mesh()
    corners = vertices[faces]
    queries = np.concatenate(
        [query_set("uniform", corners, rng, 400), query_set("near", corners, rng, 400)]
    ).astype(np.float32)
    if name == "cloud":
        points, normals = surface_samples(corners, 4000, rng)
        areas = np.linalg.norm(np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0]), axis=1).sum() / 2
        points, scaled = points.astype(np.float32), (normals * (areas / len(points))).astype(np.float32)
        engine = kelvor_module.KelvorEngine(points, scaled)
        exact = winding_reference.points(points, scaled, queries)
        distance, _ = distance_reference.nearest_points(points, queries)
    else:
        soup = np.ascontiguousarray(sign_cases()[name])
        engine = kelvor_module.KelvorEngine(soup)
        exact = winding_reference.triangles(soup, queries)
        distance, _ = distance_reference.nearest_triangles(soup, queries)
    signed = np.asarray(engine.signed_distance(queries))
    decided = np.abs(exact - 0.5) > 0.02
    assert decided.mean() > 0.9
    np.testing.assert_array_equal((signed < 0)[decided], (exact >= 0.5)[decided])
    np.testing.assert_allclose(np.abs(signed), distance, rtol=0, atol=8 * EPS32 * 2)


def test_signed_distance_grid_is_signed_distance_at_the_grid_points():
    vertices, faces = spot_mesh()
    vertices = vertices.astype(np.float32)
    engine = kelvor_module.KelvorEngine(vertices, faces.astype(np.uint32))
    x = np.linspace(-0.7, 0.7, 19, dtype=np.float32)
    y = np.linspace(-0.6, 1.0, 17, dtype=np.float32)
    z = np.linspace(-1.0, 1.0, 13, dtype=np.float32)
    grid = np.asarray(engine.signed_distance_grid(x, y, z))
    assert grid.shape == (19, 17, 13)
    points = np.stack(np.meshgrid(x, y, z, indexing="ij"), axis=-1).reshape(-1, 3)
    pointwise = np.asarray(engine.signed_distance(points)).reshape(grid.shape)
    np.testing.assert_array_equal(np.abs(grid), np.abs(pointwise))
    exact = winding_reference.triangles(vertices[faces], points).reshape(grid.shape)
    decided = np.abs(exact - 0.5) > 0.02
    np.testing.assert_array_equal((grid < 0)[decided], (exact >= 0.5)[decided])


def grid_case(name):
    """(engine, x, y, z) of grids that take each way through the grid's
    nearest walk: blocks cut short at the edges, axes out of order, a point
    off the finite grid, exact ties between faces, a block deep inside a
    sphere that sees all of it about as near, points, slivers and needles."""
    rng = np.random.default_rng(7)
    if name == "spot, uneven axes out of order":
        vertices, faces = spot_mesh()
        engine = kelvor_module.KelvorEngine(vertices.astype(np.float32), faces.astype(np.uint32))
        x, y, z = (rng.uniform(-1.2, 1.2, n).astype(np.float32) for n in (11, 6, 9))
        return engine, x, y, z
    if name == "spot, a NaN and an infinite coordinate":
        vertices, faces = spot_mesh()
        engine = kelvor_module.KelvorEngine(vertices.astype(np.float32), faces.astype(np.uint32))
        x = np.linspace(-0.7, 0.7, 7, dtype=np.float32)
        x[2], x[5] = np.nan, np.inf
        return engine, x, np.linspace(-0.6, 1.0, 5, dtype=np.float32), np.linspace(-1, 1, 6, dtype=np.float32)
    if name == "cube, ties on its planes of symmetry":
        box = trimesh.creation.box()
        engine = kelvor_module.KelvorEngine(np.asarray(box.vertices, np.float32), np.asarray(box.faces, np.uint32))
        axis = np.linspace(-1.0, 1.0, 9, dtype=np.float32)
        return engine, axis, axis, axis
    if name == "inside a sphere":
        sphere = trimesh.creation.icosphere(subdivisions=4)
        engine = kelvor_module.KelvorEngine(
            np.asarray(sphere.vertices, np.float32), np.asarray(sphere.faces, np.uint32)
        )
        axis = np.linspace(-0.1, 0.1, 8, dtype=np.float32)
        return engine, axis, axis, np.linspace(-1.2, 1.2, 25, dtype=np.float32)
    if name == "cloud":
        vertices, faces = spot_mesh()
        points, normals = surface_samples(vertices[faces], 3000, rng)
        engine = kelvor_module.KelvorEngine(points.astype(np.float32), (normals * 1e-3).astype(np.float32))
        axis = np.linspace(-1.0, 1.0, 10, dtype=np.float32)
        return engine, axis, axis, axis
    if name == "degenerate soup":
        engine = kelvor_module.KelvorEngine(degenerate_soup(rng).astype(np.float32))
        axis = np.linspace(-0.1, 1.1, 10, dtype=np.float32)
        return engine, axis, axis, axis
    raise ValueError(name)


@pytest.mark.parametrize(
    "name",
    [
        "spot, uneven axes out of order",
        "spot, a NaN and an infinite coordinate",
        "cube, ties on its planes of symmetry",
        "inside a sphere",
        "cloud",
        "degenerate soup",
    ],
)
def test_signed_distance_grid_has_the_pointwise_distances(name):
    engine, x, y, z = grid_case(name)
    grid = np.asarray(engine.signed_distance_grid(x, y, z))
    points = np.stack(np.meshgrid(x, y, z, indexing="ij"), axis=-1).reshape(-1, 3)
    pointwise = np.asarray(engine.signed_distance(points)).reshape(grid.shape)
    np.testing.assert_array_equal(np.abs(grid), np.abs(pointwise))
