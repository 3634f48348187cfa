"""Derivatives of the winding number: brute_force_gradient (with respect to
the queries) and vjp (with respect to the geometry), against central
differences of the float64 reference on real meshes and point clouds sampled
from them, away from the surface where the field is smooth."""


import numpy as np
import pytest
import trimesh
from scipy.spatial import cKDTree

import kelvor_module as km

import winding_reference as ref
from conftest import shared_mesh


def load_mesh(name):
    mesh = trimesh.load(shared_mesh(name), force="mesh")
    # Unit size, so that step lengths and tolerances mean the same everywhere.
    vertices = (mesh.vertices - mesh.bounds.mean(axis=0)) / mesh.extents.max()
    return np.ascontiguousarray(vertices, np.float32), np.ascontiguousarray(mesh.faces, np.uint32)


def queries_off_surface(vertices, faces, count, clearance, seed):
    """Queries in the mesh's box at least `clearance` from its surface."""
    rng = np.random.default_rng(seed)
    mesh = trimesh.Trimesh(vertices, faces, process=False)
    # Distance to a dense sample of the surface, less its spacing.
    dense, _ = trimesh.sample.sample_surface_even(mesh, 50000, seed=seed)
    spacing = np.sqrt(mesh.area / len(dense))
    candidates = rng.uniform(-0.6, 0.6, size=(4 * count, 3))
    distance = cKDTree(dense).query(candidates)[0] - spacing
    return np.ascontiguousarray(candidates[distance > clearance][:count], np.float32)


def sampled_cloud(vertices, faces, count, seed):
    """Points on the surface with area-weighted outward normals."""
    mesh = trimesh.Trimesh(vertices, faces, process=False)
    points, face = trimesh.sample.sample_surface(mesh, count, seed=seed)
    normals = mesh.face_normals[face] * (mesh.area / count)
    return np.ascontiguousarray(points, np.float32), np.ascontiguousarray(normals, np.float32)


@pytest.fixture(scope="module", params=["suzanne", "spot", "fandisk"])
def surface(request):
    """Half of a real mesh, cut open: the field of a closed surface is constant
    off the surface, with nothing to differentiate."""
    vertices, faces = load_mesh(request.param)
    faces = np.ascontiguousarray(faces[vertices[faces].mean(axis=1)[:, 0] < 0.05])
    queries = queries_off_surface(vertices, faces, 48, clearance=0.03, seed=1)
    return request.param, vertices, faces, queries


def relative_error(got, expected):
    return np.abs(np.asarray(got, np.float64) - expected).max() / np.abs(expected).max()


# Worst errors measured on these inputs (float32 engine against float64
# differences, relative to the largest gradient component): 3.6e-7 for
# triangles, 1.6e-7 for points; the bounds leave a factor of about 25.
GRADIENT_TOLERANCE = 1e-5


def test_query_gradient_of_meshes_matches_float64_differences(surface):
    _, vertices, faces, queries = surface
    engine = km.KelvorEngine(vertices, faces)
    got = np.from_dlpack(engine.brute_force_gradient(queries))
    soup = vertices[faces]
    expected = ref.central_difference(lambda q: ref.triangles(soup, q), queries, 1e-5)
    assert got.shape == (len(queries), 3) and got.dtype == np.float32
    assert relative_error(got, expected) < GRADIENT_TOLERANCE


def test_query_gradient_of_point_clouds_matches_float64_differences(surface):
    _, vertices, faces, queries = surface
    points, normals = sampled_cloud(vertices, faces, 3000, seed=2)
    engine = km.KelvorEngine(points, normals)
    for epsilon in (0.004, 0.02):  # plain everywhere; smoothed near some points
        got = np.from_dlpack(engine.brute_force_gradient(queries, epsilon=epsilon))
        expected = ref.central_difference(lambda q, e=epsilon: ref.points(points, normals, q, e), queries, 1e-6)
        assert relative_error(got, expected) < GRADIENT_TOLERANCE, epsilon


# compute_gradient against the exact gradient, relative to its largest
# component, measured on 400 queries at least 0.03 from these surfaces:
# default beta at most 3.8e-3 (meshes) and 1.9e-2 (20k-point clouds), beta 4
# 1.5e-4 and 5.5e-4, beta 16 6.4e-7 and 1.8e-5, beta 32 5.7e-7 and 2.5e-6
# (the point clouds converge more slowly than the meshes toward float
# rounding).
HIERARCHICAL_BUDGET = {"mesh": {-1.0: 1e-2, 4.0: 1e-3, 16.0: 1e-5}, "points": {-1.0: 5e-2, 4.0: 2e-3, 16.0: 5e-5}}


def test_compute_gradient_within_its_budget_and_converging(surface):
    _, vertices, faces, _ = surface
    queries = queries_off_surface(vertices, faces, 400, clearance=0.03, seed=6)
    points, normals = sampled_cloud(vertices, faces, 20000, seed=7)
    for kind, engine in (("mesh", km.KelvorEngine(vertices, faces)), ("points", km.KelvorEngine(points, normals))):
        exact = np.from_dlpack(engine.brute_force_gradient(queries))
        for beta, budget in HIERARCHICAL_BUDGET[kind].items():
            got = np.from_dlpack(engine.compute_gradient(queries, beta))
            assert got.shape == exact.shape
            assert np.abs(got - exact).max() < budget * np.abs(exact).max(), (kind, beta)


def test_compute_gradient_of_a_single_leaf_is_exact(tetrahedron):
    soup, _, _ = tetrahedron
    engine = km.KelvorEngine(np.ascontiguousarray(soup[:3]))
    queries = np.array([[0.3, 0.2, 0.1], [2.0, -1.0, 0.5], [np.nan, 0.0, 0.0]], np.float32)
    np.testing.assert_allclose(
        np.from_dlpack(engine.compute_gradient(queries)), np.from_dlpack(engine.brute_force_gradient(queries)),
        rtol=1e-6, atol=1e-7,
    )


def loss_weights(count, seed=3):
    return np.random.default_rng(seed).normal(size=count).astype(np.float32)


def directional_check(vjp_rows, loss, parameters, seed=4, step=1e-6):
    """sum(vjp * u) against the float64 directional difference along a random
    direction u of the parameters."""
    rng = np.random.default_rng(seed)
    direction = [rng.normal(size=p.shape) for p in parameters]
    predicted = sum(float((np.asarray(v, np.float64) * u).sum()) for v, u in zip(vjp_rows, direction))
    expected = ref.directional_difference(loss, [p.astype(np.float64) for p in parameters], direction, step)
    return abs(predicted - expected) / abs(expected)


VJP_TOLERANCE = 1e-5  # measured: at most 3.8e-7 (meshes), 3.5e-7 (points)


def test_vjp_of_indexed_mesh_and_soup(surface):
    _, vertices, faces, queries = surface
    weights = loss_weights(len(queries))

    def loss_of_vertices(v):
        return ref.triangles(v[faces], queries) @ weights

    by_vertex = np.from_dlpack(km.KelvorEngine(vertices, faces).vjp(queries, weights))  # exact for triangles
    assert by_vertex.shape == vertices.shape
    assert directional_check([by_vertex], loss_of_vertices, [vertices]) < VJP_TOLERANCE

    soup = np.ascontiguousarray(vertices[faces])
    by_corner = np.from_dlpack(km.KelvorEngine(soup).vjp(queries, weights))
    assert by_corner.shape == soup.shape
    assert directional_check([by_corner], lambda s: ref.triangles(s, queries) @ weights, [soup]) < VJP_TOLERANCE
    # The vertices' derivative is the sum over the corners that share them.
    summed = np.zeros_like(vertices, dtype=np.float64)
    np.add.at(summed, faces, by_corner)
    np.testing.assert_allclose(by_vertex, summed, atol=1e-6 * np.abs(summed).max())


def test_vjp_of_point_cloud(surface):
    _, vertices, faces, queries = surface
    points, normals = sampled_cloud(vertices, faces, 1500, seed=5)
    weights = loss_weights(len(queries))
    d_points, d_normals = km.KelvorEngine(points, normals).vjp(queries, weights)
    d_points, d_normals = np.from_dlpack(d_points), np.from_dlpack(d_normals)
    assert d_points.shape == d_normals.shape == points.shape

    def loss(p, n):
        return ref.points(p, n, queries) @ weights

    assert directional_check([d_points, d_normals], loss, [points, normals]) < VJP_TOLERANCE


@pytest.mark.parametrize("unit", [1e-15, 1e-10, 1e-6, 1e10, 1e15], ids=lambda unit: f"x{unit:g}")
def test_triangle_derivatives_in_any_unit(unit):
    # Half of spot in a unit of length from a femtometre to a petametre. The
    # derivatives are formed from products of up to four lengths, which in
    # world units overflow from about 1e9 and, below about 1e-6, fell under
    # an absolute on-edge threshold (every derivative 0).
    vertices, faces = load_mesh("spot")
    faces = np.ascontiguousarray(faces[vertices[faces].mean(axis=1)[:, 0] < 0.05])
    queries = queries_off_surface(vertices, faces, 24, clearance=0.03, seed=1)
    vertices, queries = (vertices * unit).astype(np.float32), (queries * unit).astype(np.float32)
    engine = km.KelvorEngine(vertices, faces)

    exact = np.from_dlpack(engine.brute_force_gradient(queries))
    expected = ref.central_difference(lambda q: ref.triangles(vertices[faces], q), queries, 1e-5 * unit)
    assert relative_error(exact, expected) < GRADIENT_TOLERANCE
    approx = np.from_dlpack(engine.compute_gradient(queries))
    assert np.abs(approx - exact).max() < HIERARCHICAL_BUDGET["mesh"][-1.0] * np.abs(exact).max()

    weights = loss_weights(len(queries))
    by_vertex = np.from_dlpack(engine.vjp(queries, weights))
    loss = lambda v: ref.triangles(v[faces], queries) @ weights  # noqa: E731
    assert directional_check([by_vertex], loss, [vertices], step=1e-6 * unit) < VJP_TOLERANCE


@pytest.mark.parametrize("unit", [1e-15, 1e-10, 1e10, 1e15], ids=lambda unit: f"x{unit:g}")
def test_point_derivatives_in_any_unit(unit):
    # The same for points sampled from it (areas in the unit squared, epsilon
    # in the unit): K(r) and K'(r)/r times powers of d overflowed or sank
    # into the subnormals from about 1e7 and 1e-7.
    vertices, faces = load_mesh("spot")
    faces = np.ascontiguousarray(faces[vertices[faces].mean(axis=1)[:, 0] < 0.05])
    queries = queries_off_surface(vertices, faces, 24, clearance=0.03, seed=1)
    points, normals = sampled_cloud(vertices, faces, 1500, seed=2)
    points, normals = (points * unit).astype(np.float32), (normals * unit**2).astype(np.float32)
    queries = (queries * unit).astype(np.float32)
    engine = km.KelvorEngine(points, normals)
    epsilon = 0.02 * unit  # smoothed near some points

    exact = np.from_dlpack(engine.brute_force_gradient(queries, epsilon=epsilon))
    expected = ref.central_difference(lambda q: ref.points(points, normals, q, epsilon), queries, 1e-6 * unit)
    assert relative_error(exact, expected) < GRADIENT_TOLERANCE
    approx = np.from_dlpack(engine.compute_gradient(queries, -1.0, epsilon))
    assert np.abs(approx - exact).max() < HIERARCHICAL_BUDGET["points"][-1.0] * np.abs(exact).max()

    weights = loss_weights(len(queries))
    d_points, d_normals = (np.from_dlpack(d) for d in engine.vjp(queries, weights, epsilon=epsilon))
    loss = lambda p, n: ref.points(p, n, queries, epsilon) @ weights  # noqa: E731
    # Along a direction of positions in the unit and normals (areas) in its
    # square, so that both parts weigh alike in any unit.
    rng = np.random.default_rng(4)
    u_p, u_n = rng.normal(size=points.shape) * unit, rng.normal(size=normals.shape) * unit**2
    predicted = float((d_points * u_p).sum() + (d_normals * u_n).sum())
    parameters = [points.astype(np.float64), normals.astype(np.float64)]
    expected = ref.directional_difference(loss, parameters, [u_p, u_n], 1e-6)
    assert abs(predicted - expected) / abs(expected) < VJP_TOLERANCE


def test_on_surface_and_non_finite_rows(tetrahedron):
    soup, vertices, indices = tetrahedron
    engine = km.KelvorEngine(soup)
    queries = np.array(
        [[0.2, 0.2, 0.2], [0.0, 0.0, 0.0], [0.5, 0.0, 0.0], [0.2, 0.3, 0.0], [np.nan, 0.0, 0.0], [3.0, 3.0, 3.0]],
        np.float32,
    )
    g = np.from_dlpack(engine.brute_force_gradient(queries))
    finite = np.isfinite(g).all(axis=1)
    # Only the NaN query's row is non-finite.
    assert finite.tolist() == [True, True, True, True, False, True]
    # Inside a closed surface the field is constant: no gradient.
    np.testing.assert_allclose(g[0], 0.0, atol=1e-5)
    # On a face the value jumps but the gradient is the limit from both sides.
    face = km.KelvorEngine(np.ascontiguousarray(soup[:1]))
    on_and_off = np.array([[0.2, 0.3, 0.0], [0.2, 0.3, 1e-4], [0.2, 0.3, -1e-4]], np.float32)
    on, above, below = np.from_dlpack(face.brute_force_gradient(on_and_off))
    assert abs(on[2]) > 1.0
    np.testing.assert_allclose(on, above, atol=1e-3)
    np.testing.assert_allclose(on, below, atol=1e-3)

    # A query with weight 0 touches no row; a NaN query with a weight touches all.
    weights = np.array([1, 1, 1, 1, 0, 1], np.float32)
    assert np.isfinite(np.from_dlpack(engine.vjp(queries, weights))).all()
    weights[4] = 1
    assert not np.isfinite(np.from_dlpack(engine.vjp(queries, weights))).any()


def test_vjp_checks_its_weights(tetrahedron, point_cloud):
    soup, vertices, indices = tetrahedron
    queries = np.zeros((4, 3), np.float32)
    for engine in (km.KelvorEngine(soup), km.KelvorEngine(*point_cloud)):
        with pytest.raises(ValueError, match="one value per query"):
            engine.vjp(queries, np.zeros(5, np.float32))
    # No queries: zero derivatives of the right shapes.
    empty = np.zeros((0, 3), np.float32)
    assert np.from_dlpack(km.KelvorEngine(vertices, indices).vjp(empty, np.zeros(0, np.float32))).tolist() == [
        [0.0] * 3
    ] * 4
    assert np.from_dlpack(km.KelvorEngine(soup).brute_force_gradient(empty)).shape == (0, 3)
    d_points, d_normals = km.KelvorEngine(*point_cloud).vjp(empty, np.zeros(0, np.float32))
    assert not np.from_dlpack(d_points).any() and not np.from_dlpack(d_normals).any()


def test_vjp_of_indexed_mesh_has_the_same_bits_on_every_run():
    # Each vertex adds the rows of the corners naming it in ascending corner
    # order (corner c of triangle t is 3t + c), as np.add.at does in float32.
    sphere = trimesh.creation.icosphere(subdivisions=3)
    faces = sphere.faces[sphere.triangles_center[:, 0] < 0.3]  # opened, so the field varies with the vertices
    vertices = np.ascontiguousarray(sphere.vertices, np.float32)
    faces = np.ascontiguousarray(faces, np.uint32)
    queries = np.random.default_rng(3).uniform(-1.5, 1.5, (300, 3)).astype(np.float32)
    weights = loss_weights(len(queries))
    engine = km.KelvorEngine(vertices, faces)
    by_vertex = np.from_dlpack(engine.vjp(queries, weights))
    by_corner = np.from_dlpack(km.KelvorEngine(np.ascontiguousarray(vertices[faces])).vjp(queries, weights))
    summed = np.zeros_like(vertices)
    np.add.at(summed, faces, by_corner)
    assert np.abs(summed).max() > 0
    np.testing.assert_array_equal(by_vertex, summed)
    for _ in range(3):
        np.testing.assert_array_equal(np.from_dlpack(engine.vjp(queries, weights)), by_vertex)


# compute_gradient of a triangle mesh: its triangles' currents cancel on every
# edge that two of them run along in opposite directions, so what is left is
# the open edges' sum, which must agree with the exact sum over the triangles
# wherever that is well resolved, closed or open, however the triangles are
# indexed, with edges shared by more than two triangles or by two that run the
# same way.
def icosphere():
    sphere = trimesh.creation.icosphere(subdivisions=2, radius=0.5)
    return np.asarray(sphere.vertices, np.float32), np.asarray(sphere.faces, np.uint32)


def cut_open(vertices, faces):
    return vertices, faces[vertices[faces].mean(axis=1)[:, 2] < 0.3]


def with_seam(vertices, faces):
    """The same closed surface, with the vertices of one half repeated and its
    faces indexed to the copies."""
    copy = faces + len(vertices)
    side = vertices[faces].mean(axis=1)[:, 0] > 0
    return np.concatenate([vertices, vertices]), np.where(side[:, None], copy, faces)


def with_fin(vertices, faces):
    """A third triangle on one of the sphere's edges, pointing outwards."""
    a, b = vertices[faces[0, 0]], vertices[faces[0, 1]]
    tip = (a + b) * 1.4
    return np.concatenate([vertices, tip[None]]), np.concatenate([faces, [[faces[0, 0], faces[0, 1], len(vertices)]]])


def with_flipped(vertices, faces):
    """Every seventh triangle turned over: its edges then run the same way as
    their neighbours'."""
    flipped = faces.copy()
    flipped[::7] = flipped[::7, ::-1]
    return vertices, flipped


def scattered(vertices, faces):
    """Triangles that share no corner (each shrunk about its centroid): more
    open edges than the open-edge sum is worth, so the walk answers."""
    rng = np.random.default_rng(3)
    soup = np.tile(vertices[faces], (20, 1, 1)) + rng.normal(scale=0.3, size=(20 * len(faces), 1, 3))
    soup = soup.mean(axis=1, keepdims=True) + 0.5 * (soup - soup.mean(axis=1, keepdims=True))
    return soup.reshape(-1, 3).astype(np.float32), np.arange(soup.shape[0] * 3, dtype=np.uint32).reshape(-1, 3)


def gradient_queries(vertices, faces, seed=5):
    """Queries in the box and just off the faces (a hundredth of the size)."""
    rng = np.random.default_rng(seed)
    soup = vertices[faces].astype(np.float64)
    centres = soup.mean(axis=1)[rng.integers(0, len(faces), 100)]
    normals = np.cross(soup[:, 1] - soup[:, 0], soup[:, 2] - soup[:, 0])
    normals = normals / np.linalg.norm(normals, axis=1, keepdims=True)
    near = centres + 1e-2 * normals[rng.integers(0, len(faces), 100)] * rng.choice([-1, 1], (100, 1))
    box = rng.uniform(-0.8, 0.8, size=(100, 3))
    return np.ascontiguousarray(np.concatenate([box, near]), np.float32)


# Per query, against float64 differences: |got - exact| within `relative` of
# |exact| plus `absolute` (where a closed surface leaves no gradient). The
# open-edge sum is held to float precision; the walk answers the scattered
# triangles, held to its budget relative to the largest gradient.
@pytest.mark.parametrize(
    "shape, relative, absolute",
    [
        (cut_open, 1e-5, 1e-7),
        (with_seam, 1e-5, 1e-7),
        (with_fin, 1e-5, 1e-7),
        (with_flipped, 1e-5, 1e-7),
        (scattered, 0.0, None),
    ],
    ids=["cut-open", "closed-with-seam", "fin", "flipped", "scattered"],
)
def test_compute_gradient_of_meshes_agrees_with_the_exact_sum(shape, relative, absolute):
    vertices, faces = shape(*icosphere())
    queries = gradient_queries(vertices, faces)
    indexed = km.KelvorEngine(np.ascontiguousarray(vertices), np.ascontiguousarray(faces, np.uint32))
    exact = ref.central_difference(lambda q: ref.triangles(vertices[faces].astype(np.float64), q), queries, 1e-6)
    got = np.from_dlpack(indexed.compute_gradient(queries))
    error = np.linalg.norm(got - exact, axis=1)
    if absolute is None:
        absolute = 1e-2 * np.abs(exact).max()
    assert (error <= relative * np.linalg.norm(exact, axis=1) + absolute).all()
    # A soup of the same triangles gives the same gradient, and a query's
    # value does not depend on the others of its call.
    soup = km.KelvorEngine(np.ascontiguousarray(vertices[faces]))
    np.testing.assert_array_equal(np.from_dlpack(soup.compute_gradient(queries)), got)
    np.testing.assert_array_equal(np.from_dlpack(indexed.compute_gradient(queries[7:9]))[1], got[8])


def test_compute_gradient_of_a_mesh_with_thousands_of_holes():
    """3% of a fine sphere's faces taken away at random: more open edges than
    are summed one by one, yet few beside the triangles, so the hierarchy
    over the open edges answers. Its expansions must hold the gradient where
    it is far smaller than the currents that make it up (away from the
    surface the holes' fields nearly cancel), and a query's value must not
    depend on the other queries of its call."""
    sphere = trimesh.creation.icosphere(subdivisions=6, radius=0.5)
    vertices = np.asarray(sphere.vertices, np.float32)
    faces = np.asarray(sphere.faces, np.uint32)
    faces = faces[np.random.default_rng(7).random(len(faces)) >= 0.03]
    edges = np.sort(np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]]), axis=1)
    open_edges = (np.unique(edges, axis=0, return_counts=True)[1] == 1).sum()
    assert 4096 < open_edges <= 0.25 * len(faces)
    engine = km.KelvorEngine(vertices, faces)
    queries = gradient_queries(vertices, faces)
    exact = np.from_dlpack(engine.brute_force_gradient(queries)).astype(np.float64)

    def errors(beta):
        got = np.from_dlpack(engine.compute_gradient(queries, beta))
        error = np.linalg.norm(got - exact, axis=1)
        return got, error, error / np.linalg.norm(exact, axis=1)

    got, error, relative = errors(-1.0)
    assert error.max() <= 2e-5 * np.abs(exact).max()
    assert np.median(relative[100:]) < 1e-3  # just off the faces
    assert np.median(relative[:100]) < 3e-2  # in the box, where the holes' fields cancel
    # Farther groups only: the expansions' error falls with their order
    # (one coefficient of the second order 7% off leaves 1.3e-3 here).
    assert np.median(errors(8.0)[2][:100]) < 1e-3
    order = np.random.default_rng(1).permutation(len(queries))
    np.testing.assert_array_equal(np.from_dlpack(engine.compute_gradient(queries[order])), got[order])
    np.testing.assert_array_equal(np.from_dlpack(engine.compute_gradient(queries[7:9]))[1], got[8])


def test_compute_gradient_on_open_edges_and_non_finite_rows():
    vertices, faces = cut_open(*icosphere())
    engine = km.KelvorEngine(vertices, faces)
    a, b = (vertices[faces[0, k]] for k in (0, 1))
    queries = np.array([a, (a + b) / 2, [np.nan, 0.0, 0.0], [np.inf, 0.0, 0.0], [0.0, 0.0, 1e30]], np.float32)
    g = np.from_dlpack(engine.compute_gradient(queries))
    assert np.isfinite(g[[0, 1, 3, 4]]).all() and np.isnan(g[2]).all()
    np.testing.assert_allclose(g[[3, 4]], 0.0, atol=1e-20)
