"""Winding numbers on real meshes: the exact sum against libigl's exact
winding number, the hierarchical evaluation against the exact sum, oriented
point clouds sampled from meshes, and the properties every query must keep
(defaults, order and batch independence, isolation of bad query points)."""

import multiprocessing

import numpy as np
import pytest

kelvor_module = pytest.importorskip("kelvor_module")
trimesh = pytest.importorskip("trimesh")
igl = pytest.importorskip("igl")

from conftest import SAMPLE_DATA, shared_mesh  # noqa: E402

CLOSED_MESHES = ["icosphere", "spot", "fandisk", "rocker-arm"]
OPEN_MESHES = ["spot with holes", "stanford-bunny", "teapot"]


def load_mesh(name):
    """(vertices float32, faces int64) of a named mesh; texture and normal
    seams are merged so that closed meshes are closed."""
    if name == "icosphere":
        mesh = trimesh.creation.icosphere(subdivisions=4, radius=0.8)
    elif name == "spot with holes":  # every tenth face removed
        vertices, faces = load_mesh("spot")
        return vertices, np.ascontiguousarray(np.delete(faces, np.s_[::10], axis=0))
    else:
        mesh = trimesh.load(shared_mesh(name), force="mesh", process=False)
        mesh.merge_vertices(merge_tex=True, merge_norm=True)
    return np.ascontiguousarray(mesh.vertices, dtype=np.float32), np.ascontiguousarray(mesh.faces, dtype=np.int64)


def triangle_engine(vertices, faces):
    return kelvor_module.KelvorEngine(np.ascontiguousarray(vertices[faces]))


def sample_oriented_points(vertices, faces, count, seed=0):
    """Area-uniform surface samples whose scaled normals share the total area."""
    mesh = trimesh.Trimesh(vertices, faces, process=False)
    points, face_index = trimesh.sample.sample_surface(mesh, count, seed=seed)
    normals = mesh.face_normals[face_index] * (mesh.area / count)
    return np.ascontiguousarray(points, dtype=np.float32), np.ascontiguousarray(normals, dtype=np.float32)


def as_numpy(result):
    return np.array(np.from_dlpack(result), copy=True)


def bounding_box_queries(vertices, count, seed=1):
    rng = np.random.default_rng(seed)
    lo, hi = vertices.min(axis=0), vertices.max(axis=0)
    margin = 0.15 * (hi - lo)
    return rng.uniform(lo - margin, hi + margin, size=(count, 3)).astype(np.float32)


def near_surface_queries(vertices, faces, count, offset, seed=2):
    """Surface samples pushed off the surface by +-offset along the normal."""
    mesh = trimesh.Trimesh(vertices, faces, process=False)
    points, face_index = trimesh.sample.sample_surface(mesh, count, seed=seed)
    signs = np.where(np.arange(count) % 2 == 0, 1.0, -1.0)[:, None]
    return (points + signs * offset * mesh.face_normals[face_index]).astype(np.float32)


def surface_distance(vertices, faces, queries):
    squared, _, _ = igl.point_mesh_squared_distance(
        queries.astype(np.float64), vertices.astype(np.float64), faces)
    return np.sqrt(squared)


def exact_winding_numbers(vertices, faces, queries):
    """libigl's exact sum in double precision, from the same float32 input."""
    return igl.winding_number(vertices.astype(np.float64), faces, queries.astype(np.float64))


def diagonal(vertices):
    return float(np.linalg.norm(vertices.max(axis=0) - vertices.min(axis=0)))


@pytest.fixture(scope="module", params=CLOSED_MESHES + OPEN_MESHES)
def mesh_case(request):
    """A mesh with queries over its box and close to its surface, and the
    exact reference values at them."""
    vertices, faces = load_mesh(request.param)
    queries = np.concatenate([
        bounding_box_queries(vertices, 1500),
        near_surface_queries(vertices, faces, 499, offset=2e-3 * diagonal(vertices)),
    ])
    return {
        "name": request.param,
        "closed": request.param in CLOSED_MESHES,
        "vertices": vertices,
        "faces": faces,
        "queries": queries,
        "exact": exact_winding_numbers(vertices, faces, queries),
        "distance": surface_distance(vertices, faces, queries),
        "engine": triangle_engine(vertices, faces),
    }


def test_brute_force_matches_exact_winding_number(mesh_case):
    result = as_numpy(mesh_case["engine"].brute_force(mesh_case["queries"]))
    exact = mesh_case["exact"]
    assert result.shape == exact.shape
    np.testing.assert_allclose(result, exact, rtol=0, atol=2e-6)
    if mesh_case["closed"]:
        # Away from the surface a closed mesh is an indicator function.
        far = mesh_case["distance"] > 1e-2 * diagonal(mesh_case["vertices"])
        assert far.sum() > 500
        inside = np.rint(exact[far])
        assert set(np.unique(inside)) == {0.0, 1.0}
        np.testing.assert_allclose(result[far], inside, rtol=0, atol=1e-4)


def test_indexed_mesh_gives_the_triangle_soup_result(mesh_case):
    vertices, faces = mesh_case["vertices"], mesh_case["faces"]
    engine = kelvor_module.KelvorEngine(vertices, faces.astype(np.uint32))
    queries = mesh_case["queries"]
    np.testing.assert_array_equal(as_numpy(engine.brute_force(queries)),
                                  as_numpy(mesh_case["engine"].brute_force(queries)))
    np.testing.assert_array_equal(as_numpy(engine.compute(queries)),
                                  as_numpy(mesh_case["engine"].compute(queries)))


# Largest and mean deviation of the default hierarchical evaluation from the
# exact sum, over queries anywhere in and around the mesh, near its surface too.
DEFAULT_BETA_MAX_ERROR = 5e-3
DEFAULT_BETA_MEAN_ERROR = 5e-4


def test_compute_approximates_brute_force_and_converges_with_beta(mesh_case):
    engine, queries = mesh_case["engine"], mesh_case["queries"]
    exact = as_numpy(engine.brute_force(queries))
    errors = {beta: np.abs(as_numpy(engine.compute(queries, beta)) - exact) for beta in (1.0, 2.3, 4.0, 8.0)}
    assert errors[2.3].max() < DEFAULT_BETA_MAX_ERROR
    assert errors[2.3].mean() < DEFAULT_BETA_MEAN_ERROR
    means = [errors[beta].mean() for beta in (1.0, 2.3, 4.0, 8.0)]
    assert means == sorted(means, reverse=True), means
    assert errors[8.0].max() < 1e-3
    assert errors[8.0].max() < errors[1.0].max()


@pytest.mark.parametrize("name", ["spot", "rocker-arm"])
def test_sampled_point_cloud_separates_inside_from_outside(name):
    vertices, faces = load_mesh(name)
    points, normals = sample_oriented_points(vertices, faces, 40000)
    engine = kelvor_module.KelvorEngine(points, normals)
    queries = bounding_box_queries(vertices, 3000)
    far = surface_distance(vertices, faces, queries) > 3e-2 * diagonal(vertices)
    inside = np.rint(exact_winding_numbers(vertices, faces, queries[far]))
    assert set(np.unique(inside)) == {0.0, 1.0}
    exact = as_numpy(engine.brute_force(queries))
    approx = as_numpy(engine.compute(queries))
    for result in (exact, approx):
        # Sampling noise, not the evaluation, limits how close the values get.
        np.testing.assert_allclose(result[far], inside, rtol=0, atol=0.1)
        assert np.abs(result[far] - inside).mean() < 0.01
    assert np.abs(approx - exact).mean() < 1e-3


@pytest.fixture(scope="module")
def engines():
    """A triangle engine and a point engine of the same shape."""
    vertices, faces = load_mesh("spot")
    points, normals = sample_oriented_points(vertices, faces, 20000)
    queries = np.concatenate([
        bounding_box_queries(vertices, 1000),
        near_surface_queries(vertices, faces, 200, offset=1e-3),
        points[:100],  # queries on stored points
    ])
    return {
        "triangles": triangle_engine(vertices, faces),
        "points": kelvor_module.KelvorEngine(points, normals),
        "queries": queries,
    }


EVALUATIONS = {
    "compute": lambda engine, queries: engine.compute(queries),
    "brute_force": lambda engine, queries: engine.brute_force(queries),
    "side_winding": lambda engine, queries: engine.side_winding(queries, 1.25, 0.19),
}


@pytest.mark.parametrize("kind", ["triangles", "points"])
@pytest.mark.parametrize("beta", [1e4, 1e6])
def test_a_beta_that_approximates_nothing_gives_the_brute_force_values(engines, kind, beta):
    # Near, far and on stored points: the walk then sums every primitive
    # exactly, in float and in another order than the (compensated) brute
    # force, so they agree to the rounding of sums of 20,000 terms.
    engine, queries = engines[kind], engines["queries"]
    np.testing.assert_allclose(as_numpy(engine.compute(queries, beta)), as_numpy(engine.brute_force(queries)),
                               rtol=0, atol=1e-5)


@pytest.mark.parametrize("kind", ["triangles", "points"])
@pytest.mark.parametrize("method", sorted(EVALUATIONS))
def test_results_do_not_depend_on_query_order_or_batching(engines, kind, method):
    engine, queries = engines[kind], engines["queries"]
    evaluate = EVALUATIONS[method]
    whole = as_numpy(evaluate(engine, queries))
    assert np.isfinite(whole).all()
    permutation = np.random.default_rng(5).permutation(len(queries))
    shuffled = as_numpy(evaluate(engine, np.ascontiguousarray(queries[permutation])))
    np.testing.assert_array_equal(shuffled, whole[permutation])
    # Uneven batches, including single queries and a partial warp.
    cuts = [0, 1, 34, 700, len(queries)]
    pieces = [as_numpy(evaluate(engine, np.ascontiguousarray(queries[a:b]))) for a, b in zip(cuts, cuts[1:])]
    np.testing.assert_array_equal(np.concatenate(pieces), whole)


def open_scene(kind):
    """An open surface and queries whose winding numbers cross 0.5 and
    -0.5: spot with a cap cut away (a tree to walk), or a square of two
    triangles (one leaf, walked without a tree)."""
    if kind == "cut spot":
        vertices, faces = load_mesh("spot")
        centroids = vertices[faces].mean(axis=1)
        faces = faces[centroids[:, 0] < np.quantile(centroids[:, 0], 0.8)]
        return triangle_engine(vertices, faces), bounding_box_queries(vertices, 2000)
    square = np.array([[[0, 0, 0], [1, 0, 0], [1, 1, 0]], [[0, 0, 0], [1, 1, 0], [0, 1, 0]]], dtype=np.float32)
    queries = np.random.default_rng(3).uniform([-0.5, -0.5, -0.3], [1.5, 1.5, 0.3], (2000, 3)).astype(np.float32)
    return kelvor_module.KelvorEngine(square), queries


@pytest.mark.parametrize("kind", ["points", "cut spot", "square"])
@pytest.mark.parametrize("cheap_beta, margin", [(1.25, 0.19), (0.6, 0.45)])
def test_side_winding_is_the_cheap_walk_away_from_both_levels_and_the_fine_one_near_them(engines, kind, cheap_beta,
                                                                                         margin):
    engine, queries = (engines[kind], engines["queries"]) if kind == "points" else open_scene(kind)
    cheap = as_numpy(engine.compute(queries, cheap_beta))
    fine = as_numpy(engine.compute(queries, 3.0))
    side = as_numpy(engine.side_winding(queries, cheap_beta, margin, 3.0))
    unsure = np.abs(np.abs(cheap) - 0.5) < margin
    assert 0 < unsure.sum() < len(queries)
    np.testing.assert_array_equal(side[~unsure], cheap[~unsure])
    np.testing.assert_array_equal(side[unsure], fine[unsure])


def test_side_winding_rewalks_near_minus_one_half_too():
    # A surface oriented inwards: its winding numbers cross -0.5.
    vertices, faces = load_mesh("spot")
    inward = triangle_engine(vertices, np.ascontiguousarray(faces[:, ::-1]))
    queries = near_surface_queries(vertices, faces, 2000, offset=2e-3)
    cheap = as_numpy(inward.compute(queries, 0.6))
    near_minus_half = np.abs(cheap + 0.5) < 0.45
    assert near_minus_half.any()
    side = as_numpy(inward.side_winding(queries, 0.6, 0.45))
    np.testing.assert_array_equal(side[near_minus_half], as_numpy(inward.compute(queries))[near_minus_half])


@pytest.mark.parametrize("cheap_beta, margin", [(0.0, 0.19), (-1.0, 0.19), (float("nan"), 0.19), (1.25, -0.1),
                                                (1.25, float("nan"))])
def test_side_winding_refuses_a_cheap_beta_or_margin_out_of_range(engines, cheap_beta, margin):
    with pytest.raises(ValueError, match="positive cheap beta and a non-negative margin"):
        engines["triangles"].side_winding(engines["queries"][:10], cheap_beta, margin)


@pytest.mark.parametrize("kind, beta_default", [("triangles", 2.3), ("points", 2.0)])
def test_negative_arguments_select_the_defaults(engines, kind, beta_default):
    engine, queries = engines[kind], engines["queries"]
    default = as_numpy(engine.compute(queries))
    # -0.0 is negative too: programs often write "unset" that way.
    for beta, epsilon in ((-1.0, -3.0), (-5.0, -3.0), (-0.0, -0.0)):
        np.testing.assert_array_equal(as_numpy(engine.compute(queries, beta, epsilon)), default)
    np.testing.assert_array_equal(as_numpy(engine.compute(queries, beta_default, 0.004)), default)
    for epsilon in (-2.0, -0.0):
        np.testing.assert_array_equal(as_numpy(engine.brute_force(queries, epsilon)),
                                      as_numpy(engine.brute_force(queries, 0.004)))


# Every member that takes beta or epsilon, called with both (None: it has no
# beta) on a few queries: a negative value must mean the default everywhere.
OPTION_CALLS = {
    "compute": lambda e, q, beta, eps: e.compute(q, beta, eps),
    "compute_gradient": lambda e, q, beta, eps: e.compute_gradient(q, beta, eps),
    "compute_grid": lambda e, q, beta, eps: e.compute_grid(q[:4, 0].copy(), q[:3, 1].copy(), q[:5, 2].copy(),
                                                           beta, eps),
    "vjp": lambda e, q, beta, eps: e.vjp(q, np.linspace(-1, 1, len(q), dtype=np.float32), beta, eps),
    "transpose": lambda e, q, beta, eps: e.transpose(q, np.linspace(-1, 1, len(q), dtype=np.float32), beta, eps),
    "brute_force": lambda e, q, beta, eps: e.brute_force(q, eps),
    "brute_force_gradient": lambda e, q, beta, eps: e.brute_force_gradient(q, eps),
    "brute_force_vjp": lambda e, q, beta, eps: e.brute_force_vjp(q, np.linspace(-1, 1, len(q), dtype=np.float32), eps),
}


@pytest.mark.parametrize("call", OPTION_CALLS)
@pytest.mark.parametrize("kind, beta_default", [("triangles", 2.3), ("points", 2.0)])
def test_every_member_reads_negative_options_as_the_defaults(engines, kind, beta_default, call):
    if call == "transpose" and kind == "triangles":
        pytest.skip("transpose needs a point cloud")
    engine, queries = engines[kind], np.ascontiguousarray(engines["queries"][::40])
    run = OPTION_CALLS[call]

    def values(beta, epsilon):
        out = run(engine, queries, beta, epsilon)
        return [as_numpy(a) for a in (out if isinstance(out, tuple) else (out,))]

    given = values(beta_default, 0.004)
    for beta, epsilon in ((-1.0, -0.0), (-0.0, -7.0)):
        for got, want in zip(values(beta, epsilon), given):
            np.testing.assert_array_equal(got, want)


def test_epsilon_smooths_only_the_point_kernel(engines):
    queries = engines["queries"]
    points = engines["points"]
    near_points = queries[-100:]  # exactly on stored points
    smooth = as_numpy(points.brute_force(near_points, 0.05))
    sharp = as_numpy(points.brute_force(near_points, 0.001))
    assert not np.allclose(smooth, sharp)
    triangles = engines["triangles"]
    np.testing.assert_array_equal(as_numpy(triangles.brute_force(queries, 0.05)),
                                  as_numpy(triangles.brute_force(queries, 0.001)))


@pytest.mark.parametrize("kind", ["triangles", "points"])
def test_zero_queries_give_an_empty_result(engines, kind):
    engine = engines[kind]
    empty = np.zeros((0, 3), dtype=np.float32)
    for result in (engine.compute(empty), engine.brute_force(empty)):
        values = as_numpy(result)
        assert values.shape == (0,) and values.dtype == np.float32


@pytest.mark.parametrize("kind", ["triangles", "points"])
@pytest.mark.parametrize("method", sorted(EVALUATIONS))
def test_non_finite_queries_affect_only_themselves(engines, kind, method):
    engine, queries = engines[kind], engines["queries"][:300]
    evaluate = EVALUATIONS[method]
    clean = as_numpy(evaluate(engine, queries))
    bad_rows = np.array([[np.nan, 0, 0], [np.inf, 0, 0], [0, -np.inf, 0], [np.nan] * 3, [1e30, 1e30, 1e30]],
                        dtype=np.float32)
    positions = np.array([0, 40, 41, 150, 299])
    mixed = np.insert(queries, positions, bad_rows, axis=0)
    result = as_numpy(evaluate(engine, np.ascontiguousarray(mixed)))
    is_bad = np.zeros(len(mixed), dtype=bool)
    is_bad[positions + np.arange(len(positions))] = True
    np.testing.assert_array_equal(result[~is_bad], clean)
    nan_rows = np.isnan(mixed).any(axis=1)
    assert np.isnan(result[nan_rows]).all()


def grid_axes(vertices, counts, padding=0.2):
    lo, hi = vertices.min(axis=0), vertices.max(axis=0)
    pad = padding * (hi - lo)
    return [np.linspace(a - p, b + p, n, dtype=np.float32) for a, b, p, n in zip(lo, hi, pad, counts)]


def grid_points(axes):
    return np.ascontiguousarray(np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1).reshape(-1, 3))


@pytest.mark.parametrize("kind", ["triangles", "points"])
def test_grids_are_as_accurate_as_compute_at_their_points(engines, kind):
    engine = engines[kind]
    axes = grid_axes(load_mesh("spot")[0], (37, 30, 34))
    values = as_numpy(engine.compute_grid(*axes))
    assert values.shape == (37, 30, 34) and values.dtype == np.float32
    points = grid_points(axes)
    exact = as_numpy(engine.brute_force(points)).reshape(values.shape)
    # Blocks of the grid interpolate the far field they share, so the values
    # are not compute's; their errors must be no larger.
    grid_error = np.abs(values - exact)
    compute_error = np.abs(as_numpy(engine.compute(points)).reshape(values.shape) - exact)
    assert grid_error.max() <= 1.1 * compute_error.max() and grid_error.mean() <= 1.1 * compute_error.mean()
    np.testing.assert_allclose(as_numpy(engine.compute_grid(*axes, 1e4)), exact, rtol=0, atol=1e-5)


def test_grid_slabs_of_whole_blocks_give_the_grid_s_bits(engines):
    engine = engines["triangles"]
    x, y, z = grid_axes(load_mesh("spot")[0], (37, 30, 34))
    whole = as_numpy(engine.compute_grid(x, y, z))
    slabs = [as_numpy(engine.compute_grid(np.ascontiguousarray(x[a:b]), y, z)) for a, b in ((0, 8), (8, 32), (32, 37))]
    np.testing.assert_array_equal(np.concatenate(slabs), whole)


@pytest.mark.parametrize("case", ["one plane", "a line", "empty", "uneven and decreasing", "small scene"])
def test_any_rectilinear_grid_is_evaluated(engines, case):
    vertices, faces = load_mesh("spot")
    engine = engines["triangles"]
    x, y, z = grid_axes(vertices, (21, 18, 19))
    if case == "one plane":
        x = x[7:8]
    elif case == "a line":
        y, z = y[3:4], z[5:6]
    elif case == "empty":
        z = z[:0]
    elif case == "uneven and decreasing":
        x = np.ascontiguousarray(x[::-1] ** 3 / np.abs(x).max() ** 2)
        y = np.ascontiguousarray(np.sort(np.random.default_rng(3).uniform(y[0], y[-1], 30)).astype(np.float32))
    else:  # one leaf cluster: no tree to walk
        engine = triangle_engine(vertices, faces[:20])
    values = as_numpy(engine.compute_grid(x, y, z))
    assert values.shape == (len(x), len(y), len(z))
    points = grid_points([x, y, z])
    np.testing.assert_allclose(values.reshape(-1), as_numpy(engine.brute_force(points)), rtol=0, atol=3e-3)


def test_non_finite_grid_coordinates_affect_only_their_points(engines):
    engine = engines["triangles"]
    x, y, z = grid_axes(load_mesh("spot")[0], (20, 17, 18))
    x[3], y[9], z[0] = np.nan, np.inf, -np.inf
    values = as_numpy(engine.compute_grid(x, y, z))
    assert np.isnan(values[3]).all()
    good = values[[i for i in range(len(x)) if i != 3]][:, [j for j in range(len(y)) if j != 9]][:, :, 1:]
    points = grid_points([np.delete(x, 3), np.delete(y, 9), z[1:]])
    np.testing.assert_allclose(good.reshape(-1), as_numpy(engine.brute_force(points)), rtol=0, atol=3e-3)
    np.testing.assert_array_equal(values[:, 9][[i for i in range(len(x)) if i != 3]],
                                  as_numpy(engine.compute(grid_points([np.delete(x, 3), y[9:10], z]))).reshape(19, 18))


@pytest.mark.parametrize("lengths",
                         [(40_593_583, 49_020_137, 57_447_259), (1 << 16, 1 << 16, 1 << 16), (65536, 65536, 1)])
def test_grids_of_too_many_points_are_refused_before_any_work(engines, lengths):
    """Products past 2^32 - 1 points: one that wraps in 64 bits to 18,237, one
    that does not, and 2^32 itself. The axes are lazily zeroed memory, which
    nothing may read."""
    axes = [np.zeros(n, np.float32) for n in lengths]
    with pytest.raises(ValueError, match="Too many grid points: " + " x ".join(map(str, lengths))):
        engines["triangles"].compute_grid(*axes)


@pytest.mark.parametrize("count", [0, 1, 32, 33, 100])
def test_small_scenes_agree_with_the_exact_sum(count):
    """Empty scenes, one leaf cluster, just over one, and a few clusters."""
    vertices, faces = load_mesh("icosphere")
    soup = np.ascontiguousarray(vertices[faces[:count]])
    engine = kelvor_module.KelvorEngine(soup)
    queries = bounding_box_queries(vertices, 257)
    exact = exact_winding_numbers(vertices, faces[:count], queries)
    np.testing.assert_allclose(as_numpy(engine.brute_force(queries)), exact, rtol=0, atol=1e-5)
    np.testing.assert_allclose(as_numpy(engine.compute(queries, 100.0)), exact, rtol=0, atol=1e-5)


def test_brute_force_keeps_contributions_below_the_rounding_of_the_sum():
    """One point contributes 1 and a million more contribute 1e-9 each, all at
    one position so that the large one is summed first: a plain float sum
    stays at 1, the compensated sum gains the missing thousandth."""
    small_count = 1 << 20
    points = np.zeros((small_count + 1, 3), dtype=np.float32)
    normals = np.zeros_like(points)
    normals[0, 2] = 4 * np.pi
    normals[1:, 2] = 4 * np.pi * 1e-9
    engine = kelvor_module.KelvorEngine(points, normals)
    query = np.array([[0.0, 0.0, -1.0]], dtype=np.float32)  # unit distance, plain dipole regime
    expected = 1.0 + small_count * 1e-9
    np.testing.assert_allclose(as_numpy(engine.brute_force(query)), [expected], rtol=0, atol=1e-6)


# Moments of order k grow with the k + 2nd power of the scene's size; in world
# units they would leave the half-precision range (overflowing for a mesh tens
# of units wide, turning subnormal for a small one).
SIZES = [30.0, 100.0, 1000.0, 1e-3]


@pytest.mark.parametrize("size", SIZES, ids=lambda size: f"x{size:g}")
def test_compute_keeps_its_accuracy_at_any_mesh_size(size):
    vertices, faces = load_mesh("spot")
    vertices = vertices * np.float32(size)
    engine = triangle_engine(vertices, faces)
    queries = np.concatenate([
        bounding_box_queries(vertices, 1500),
        near_surface_queries(vertices, faces, 499, offset=2e-3 * diagonal(vertices)),
    ])
    exact = as_numpy(engine.brute_force(queries))
    approx = as_numpy(engine.compute(queries))
    assert np.isfinite(exact).all() and np.isfinite(approx).all()
    errors = np.abs(approx - exact)
    assert errors.max() < DEFAULT_BETA_MAX_ERROR
    assert errors.mean() < DEFAULT_BETA_MEAN_ERROR


@pytest.mark.parametrize("size", SIZES, ids=lambda size: f"x{size:g}")
def test_point_cloud_compute_keeps_its_accuracy_at_any_size(size):
    vertices, faces = load_mesh("spot")
    points, normals = sample_oriented_points(vertices * np.float32(size), faces, 20000)
    engine = kelvor_module.KelvorEngine(points, normals)
    queries = bounding_box_queries(vertices * np.float32(size), 2000)
    epsilon = 0.004 * size  # the same smoothing relative to the shape
    exact = as_numpy(engine.brute_force(queries, epsilon))
    approx = as_numpy(engine.compute(queries, -1.0, epsilon))
    assert np.isfinite(exact).all() and np.isfinite(approx).all()
    assert np.abs(approx - exact).mean() < 1e-3


def solid_angle_sums(vertices, faces, queries, chunk=16):
    """Float64 reference for triangles: the signed solid angles over 4 pi, in
    the half-angle form, summed over all faces."""
    corners = vertices.astype(np.float64)[faces]  # (F, 3, 3)
    result = np.empty(len(queries))
    for start in range(0, len(queries), chunk):
        q = queries[start:start + chunk].astype(np.float64)
        a, b, c = (corners[None, :, k] - q[:, None] for k in range(3))
        la, lb, lc = (np.linalg.norm(x, axis=-1) for x in (a, b, c))
        det = np.einsum("qfi,qfi->qf", a, np.cross(b, c))
        dot = lambda x, y: np.einsum("qfi,qfi->qf", x, y)
        den = la * lb * lc + dot(a, b) * lc + dot(a, c) * lb + dot(b, c) * la
        result[start:start + chunk] = np.arctan2(det, den).sum(axis=1) / (2 * np.pi)
    return result


def dipole_sums(points, normals, queries, epsilon, chunk=64):
    """Float64 reference for oriented points: the dipole field, smoothed
    within 2 epsilon as the point kernel defines it, summed over all points."""
    from scipy.special import erf

    p, n = points.astype(np.float64), normals.astype(np.float64)
    result = np.empty(len(queries))
    for start in range(0, len(queries), chunk):
        d = p[None] - queries[start:start + chunk].astype(np.float64)[:, None]
        r = np.linalg.norm(d, axis=-1)
        s = r / epsilon
        smoothing = np.where(s < 2, erf(s) - 2 / np.sqrt(np.pi) * s * np.exp(-s * s), 1.0)
        with np.errstate(divide="ignore", invalid="ignore"):
            kernel = np.where(s < 0.1, 4 / (3 * np.sqrt(np.pi)) / epsilon**3, smoothing / r**3)
        kernel[r == 0] = 0.0
        result[start:start + chunk] = (kernel * np.einsum("qpi,pi->qp", d, n)).sum(axis=1) / (4 * np.pi)
    return result


UNITS = [1e-15, 1e-10, 1e-6, 1e-3, 1e-2, 1.0, 1e3, 1e6, 1e10, 1e15]


@pytest.mark.parametrize("unit", UNITS, ids=lambda unit: f"x{unit:g}")
def test_winding_numbers_do_not_depend_on_the_unit_of_length(unit):
    # A unit sphere of 5120 triangles and points sampled on it, given in a
    # unit of length from a femtometre to a petametre; queries a thousandth
    # of the radius inside and outside the surface, and anywhere around it.
    sphere = trimesh.creation.icosphere(subdivisions=4)
    vertices = (sphere.vertices * unit).astype(np.float32)
    faces = sphere.faces
    rng = np.random.default_rng(3)
    directions = rng.normal(size=(300, 3))
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    radii = np.where(np.arange(300) % 2 == 0, 0.999, 1.001)[:, None]
    queries = np.concatenate([directions * radii, rng.uniform(-1.5, 1.5, size=(100, 3))])
    queries = (queries * unit).astype(np.float32)

    engine = triangle_engine(vertices, faces)
    reference = solid_angle_sums(vertices, faces, queries)
    np.testing.assert_allclose(as_numpy(engine.brute_force(queries)), reference, rtol=0, atol=1e-4)
    errors = np.abs(as_numpy(engine.compute(queries)) - reference)
    assert errors.max() < DEFAULT_BETA_MAX_ERROR and errors.mean() < DEFAULT_BETA_MEAN_ERROR

    # Sampled on the unit sphere and scaled (normals carry area): trimesh
    # takes the faces of a micrometre sphere for degenerate ones.
    points, normals = sample_oriented_points(sphere.vertices.astype(np.float32), faces, 3000)
    points, normals = (points * unit).astype(np.float32), (normals * unit**2).astype(np.float32)
    # Half a thousandth of the radius from stored points: inside the smoothing.
    near_points = points[:100] + (5e-4 * unit) * directions[:100].astype(np.float32)
    queries = np.concatenate([queries, near_points]).astype(np.float32)
    epsilon = 0.004 * unit
    engine = kelvor_module.KelvorEngine(points, normals)
    reference = dipole_sums(points, normals, queries, epsilon)
    np.testing.assert_allclose(as_numpy(engine.brute_force(queries, epsilon)), reference, rtol=0, atol=1e-4)
    errors = np.abs(as_numpy(engine.compute(queries, -1.0, epsilon)) - reference)
    assert errors.mean() < 1e-3


@pytest.mark.parametrize("unit", [1e-15, 1e-10, 1.0, 1e10, 1e15], ids=lambda unit: f"x{unit:g}")
def test_random_soups_stay_finite_and_accurate_in_any_unit(unit):
    # 33 random triangles (two leaf clusters): in world units their moments
    # would overflow (1e10) or sink into the subnormals (1e-10), and the
    # exact solid angle's products of three lengths overflow from about 1e13
    # and lose their bits below about 1e-13.
    rng = np.random.default_rng(3)
    soup = (rng.uniform(-1, 1, size=(33, 3, 3)) * unit).astype(np.float32)
    queries = (rng.uniform(-2, 2, size=(500, 3)) * unit).astype(np.float32)
    engine = kelvor_module.KelvorEngine(soup)
    exact = as_numpy(engine.brute_force(queries))
    reference = solid_angle_sums(soup.reshape(-1, 3), np.arange(3 * len(soup)).reshape(-1, 3), queries)
    np.testing.assert_allclose(exact, reference, rtol=0, atol=1e-5)
    approx = as_numpy(engine.compute(queries))
    assert np.isfinite(approx).all()
    assert np.abs(approx - exact).max() < DEFAULT_BETA_MAX_ERROR


def test_queries_far_beyond_the_scene_get_finite_values():
    # Far groups are expanded about their centres; from 1e19 out the squared
    # distance in the moment frame overflows float.
    vertices, faces = load_mesh("icosphere")
    points, normals = sample_oriented_points(vertices, faces, 2000)
    rng = np.random.default_rng(8)
    directions = rng.normal(size=(20, 3))
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    queries = np.concatenate([directions * distance for distance in (1e19, 1e25, 1e30, 1e38)]).astype(np.float32)
    for engine in (triangle_engine(vertices, faces), kelvor_module.KelvorEngine(points, normals)):
        np.testing.assert_allclose(as_numpy(engine.compute(queries)), 0.0, atol=1e-6)
        assert np.isfinite(as_numpy(engine.compute_gradient(queries))).all()


def test_coincident_points_of_large_summed_area():
    # 64 points at one place with areas summing to 128,000, above the
    # largest half (65504) that stores their moments.
    points = np.zeros((64, 3), np.float32)
    normals = np.zeros((64, 3), np.float32)
    normals[:, 2] = 2000.0
    queries = np.random.default_rng(7).uniform(-2, 2, size=(200, 3)).astype(np.float32)
    engine = kelvor_module.KelvorEngine(points, normals)
    exact = as_numpy(engine.brute_force(queries))
    np.testing.assert_allclose(as_numpy(engine.compute(queries)), exact, rtol=2e-3)


def test_leaves_of_one_point_are_evaluated_exactly_when_beta_asks_for_it():
    # 33 points: the second leaf cluster holds a single point, whose box has
    # no extent. A large beta must give the exact sum at every query.
    rng = np.random.default_rng(1)
    points = rng.uniform(-1, 1, size=(33, 3)).astype(np.float32)
    normals = rng.normal(size=(33, 3)).astype(np.float32) * 0.05
    queries = rng.uniform(-1.5, 1.5, size=(500, 3)).astype(np.float32)
    engine = kelvor_module.KelvorEngine(points, normals)
    exact = as_numpy(engine.brute_force(queries, 0.0))
    np.testing.assert_allclose(as_numpy(engine.compute(queries, 1e4, 0.0)), exact, rtol=1e-5, atol=1e-6)


def test_leaves_of_coincident_points_converge_with_beta():
    # Clusters of 32 coincident points (leaves without extent) at random
    # places. The far field of such a leaf must sit exactly at its points: the
    # error then falls with beta towards rounding, with no floor left by the
    # 8-bit child boxes the leaves are tested and placed in.
    rng = np.random.default_rng(2)
    sites = rng.uniform(-1, 1, size=(60, 3)).astype(np.float32)
    points = np.repeat(sites, 32, axis=0)
    normals = rng.normal(size=points.shape).astype(np.float32) * 0.01
    queries = rng.uniform(-1.5, 1.5, size=(2000, 3)).astype(np.float32)
    engine = kelvor_module.KelvorEngine(points, normals)
    exact = as_numpy(engine.brute_force(queries, 0.0))
    worst = {beta: np.abs(as_numpy(engine.compute(queries, beta, 0.0)) - exact).max() for beta in (2.0, 4.0, 8.0, 1e4)}
    assert worst[2.0] > worst[4.0] > worst[8.0] > worst[1e4], worst
    assert worst[8.0] < 1e-3 and worst[1e4] < 1e-5, worst


def cube_corners_and_edges():
    cube = trimesh.creation.box()  # corners at +-0.5
    corners = np.array(cube.vertices)
    edge_midpoints = np.array([[x, y, 0.0] for x in (-0.5, 0.5) for y in (-0.5, 0.5)])
    edge_midpoints = np.concatenate([np.roll(edge_midpoints, k, axis=1) for k in range(3)])
    queries = np.concatenate([corners, edge_midpoints])
    return cube.vertices, cube.faces, queries, np.repeat([0.125, 0.25], [8, 12])


def spot_vertices():
    mesh = trimesh.load(SAMPLE_DATA / "spot.obj", force="mesh", process=False)
    mesh.merge_vertices(merge_tex=True, merge_norm=True)
    return mesh.vertices, mesh.faces, mesh.vertices, None


@pytest.mark.parametrize("surface", [cube_corners_and_edges, spot_vertices], ids=lambda f: f.__name__)
def test_closed_surfaces_give_values_within_0_and_1_on_their_vertices_and_edges(surface):
    # A triangle touching the query at a vertex or along an edge adds the
    # mean of its two sides, 0; the others add the surface's opening angle
    # there (1/8 at a cube's corner, 1/4 on its edge).
    vertices, faces, queries, expected = surface()
    engine = triangle_engine(np.float32(vertices), faces)
    queries = np.ascontiguousarray(queries, dtype=np.float32)
    for values in (as_numpy(engine.brute_force(queries)), as_numpy(engine.compute(queries))):
        if expected is not None:
            np.testing.assert_allclose(values, expected, atol=1e-5)
        assert values.min() > -1e-4 and values.max() < 1 + 1e-4


def two_piles():
    # 32 points at the origin and 32 at 0.02 along x, facing up, seen from
    # 0.001 above the first pile: every box of the hierarchy is small next
    # to its distance, but within the smoothing radius 2 epsilon.
    points = np.zeros((64, 3), np.float32)
    points[32:, 0] = 0.02
    normals = np.zeros((64, 3), np.float32)
    normals[:, 2] = 1e-5
    return points, normals, np.array([[0.0, 0.0, 0.001]], np.float32)


def small_dense_sphere():
    # 100k points on a sphere of radius 0.02 (spacing about 1e-4, forty times
    # below epsilon), queries around it and on its points.
    rng = np.random.default_rng(11)
    directions = rng.normal(size=(100_000, 3))
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    radius = 0.02
    points = (radius * directions).astype(np.float32)
    normals = (directions * (4 * np.pi * radius**2 / len(points))).astype(np.float32)
    queries = np.concatenate([
        rng.uniform(-1.5 * radius, 1.5 * radius, size=(300, 3)),
        points[:100] * rng.uniform(0.9, 1.1, size=(100, 1)),
        points[100:200],
    ]).astype(np.float32)
    return points, normals, queries


@pytest.mark.parametrize("cloud", [two_piles, small_dense_sphere], ids=lambda f: f.__name__)
def test_clouds_denser_than_epsilon_keep_the_default_accuracy(cloud):
    # The far field is the expansion of plain dipoles: a group of points
    # within 2 epsilon of the query is summed exactly, however far it is in
    # units of its own size.
    points, normals, queries = cloud()
    engine = kelvor_module.KelvorEngine(points, normals)
    exact = as_numpy(engine.brute_force(queries))
    assert np.abs(as_numpy(engine.compute(queries)) - exact).max() < DEFAULT_BETA_MAX_ERROR
    exact_gradient = as_numpy(engine.brute_force_gradient(queries))
    gradient_error = np.abs(as_numpy(engine.compute_gradient(queries)) - exact_gradient).max()
    assert gradient_error < 2e-2 * np.abs(exact_gradient).max()


@pytest.mark.parametrize("jitter", [0.0, 1e-6], ids=["coincident", "nearly-coincident"])
def test_piles_of_points_are_not_expanded_about_their_rounded_boxes(jitter):
    # 8 sites 10 apart, 8 copies of a point at each (one group of eight per
    # site), queries 0.12 from a site. A group's box is stored rounded
    # outward, so a pile's box is mostly rounding with the pile in a corner.
    rng = np.random.default_rng(4)
    sites = rng.uniform(-5, 5, size=(8, 3))
    points = np.repeat(sites, 8, axis=0) + rng.uniform(-jitter, jitter, size=(64, 3))
    directions = rng.normal(size=(8, 3))
    normals = np.repeat(3e-2 * directions / np.linalg.norm(directions, axis=1, keepdims=True), 8, axis=0)
    offsets = rng.normal(size=(400, 3))
    queries = sites[np.arange(400) % 8] + 0.12 * offsets / np.linalg.norm(offsets, axis=1, keepdims=True)
    engine = kelvor_module.KelvorEngine(points.astype(np.float32), normals.astype(np.float32))
    queries = queries.astype(np.float32)
    exact = as_numpy(engine.brute_force(queries))
    assert np.abs(as_numpy(engine.compute(queries)) - exact).max() < DEFAULT_BETA_MAX_ERROR


def test_compute_stays_accurate_on_scenes_of_very_large_area():
    # 70,000 stacked unit squares facing up: their area is 70,000 times the
    # scene's extent squared, and the summed normals of the upper layers
    # exceed half precision's range unless the moments are scaled down.
    layers = 70000
    z = np.linspace(0.0, 1.0, layers, dtype=np.float32)
    corners = np.array([[0, 0], [1, 0], [1, 1], [0, 1]], np.float32)
    quads = np.zeros((layers, 4, 3), np.float32)
    quads[:, :, :2] = corners
    quads[:, :, 2] = z[:, None]
    soup = np.ascontiguousarray(np.concatenate([quads[:, [0, 1, 2]], quads[:, [0, 2, 3]]]))
    engine = kelvor_module.KelvorEngine(soup)
    rng = np.random.default_rng(9)
    queries = rng.uniform(-2.0, 3.0, size=(400, 3)).astype(np.float32)
    queries = queries[np.abs(queries - 0.5).max(axis=1) > 0.75]  # clear of the stack
    exact = as_numpy(engine.brute_force(queries)).astype(np.float64)
    approx = as_numpy(engine.compute(queries))
    assert np.isfinite(approx).all()
    np.testing.assert_allclose(approx, exact, atol=1e-3 * layers)


# What a forked child inherits from the test: set before the fork, read there.
_INHERITED = {}


def _compute_in_forked_child(_):
    engine, soup, queries = _INHERITED["engine"], _INHERITED["soup"], _INHERITED["queries"]
    fresh = kelvor_module.KelvorEngine(soup)
    return as_numpy(engine.compute(queries)), as_numpy(fresh.compute(queries))


# Other test modules load JAX, which warns about every fork; the child here
# never touches JAX.
@pytest.mark.filterwarnings("ignore:os.fork:RuntimeWarning")
def test_engines_work_in_processes_forked_after_use():
    # Data loaders fork their workers after the parent has built engines and
    # run queries; OpenMP's worker threads do not exist in such a child.
    rng = np.random.default_rng(4)
    soup = (rng.random((5000, 1, 3)) + 0.02 * rng.random((5000, 3, 3))).astype(np.float32)
    queries = rng.random((2000, 3)).astype(np.float32)
    engine = kelvor_module.KelvorEngine(soup)
    expected = as_numpy(engine.compute(queries))
    _INHERITED.update(engine=engine, soup=soup, queries=queries)
    try:
        with multiprocessing.get_context("fork").Pool(2) as pool:
            for inherited, fresh in pool.map_async(_compute_in_forked_child, range(2)).get(timeout=120):
                np.testing.assert_array_equal(inherited, expected)
                np.testing.assert_array_equal(fresh, expected)
    finally:
        _INHERITED.clear()
