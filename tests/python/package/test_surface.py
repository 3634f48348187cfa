"""The kelvor package's Python surface: input conversion and checks, results
in the caller's library, the hidden construction line, contains against
the exact sum, grids, watertight surfaces and file loading."""

import os
import subprocess
import sys
import threading
import time
import types

import numpy as np
import pytest

from conftest import SAMPLE_DATA as DATA
from conftest import shared_mesh

kelvor = pytest.importorskip("kelvor")
trimesh = pytest.importorskip("trimesh")
kelvor_module = pytest.importorskip("kelvor_module")

from kelvor import arrays  # noqa: E402
from kelvor import surface as surface_module  # noqa: E402


def trimesh_of(path):
    mesh = trimesh.load(path, force="mesh", process=False)
    mesh.merge_vertices(merge_tex=True, merge_norm=True)
    return mesh


@pytest.fixture(scope="module")
def spot():
    return kelvor.load(DATA / "spot.obj")


@pytest.fixture(scope="module")
def spot_mesh():
    return trimesh_of(DATA / "spot.obj")


def queries_around(mesh, count, seed=0):
    """Half uniform in the box grown by 10%, half within 1% of the diagonal
    of the surface."""
    rng = np.random.default_rng(seed)
    lo, hi = mesh.bounds
    box = rng.uniform(lo - 0.1 * (hi - lo), hi + 0.1 * (hi - lo), size=(count // 2, 3))
    points, face_index = trimesh.sample.sample_surface(mesh, count - len(box), seed=seed)
    offsets = rng.uniform(-1e-2, 1e-2, size=(len(points), 1)) * np.linalg.norm(hi - lo)
    return np.concatenate([box, points + offsets * mesh.face_normals[face_index]])


# --- inputs -----------------------------------------------------------------


@pytest.mark.parametrize(
    "vertex_dtype, index_dtype", [(np.float64, np.int64), (np.float16, np.int8), (np.int32, np.uint16), (np.float32, np.uint32)]
)
def test_any_real_and_integer_dtypes_give_the_float32_engine_result(tetrahedron, vertex_dtype, index_dtype):
    _, vertices, indices = tetrahedron
    queries = np.array([[0.1, 0.1, 0.1], [2.0, 2.0, 2.0], [0.2, 0.3, 0.1]])
    expected = np.from_dlpack(kelvor_module.KelvorEngine(vertices, indices).compute(queries.astype(np.float32)))
    surface = kelvor.Surface(vertices.astype(vertex_dtype), indices.astype(index_dtype))
    result = surface.winding_number(queries)
    assert isinstance(result, np.ndarray) and result.dtype == np.float32 and result.shape == (3,)
    np.testing.assert_array_equal(result, expected)


def test_array_likes_soups_and_trimesh_arrays(tetrahedron, spot, spot_mesh):
    soup, vertices, indices = tetrahedron
    queries = [[0.1, 0.1, 0.1], [2.0, 2.0, 2.0]]
    from_lists = kelvor.Surface(vertices.tolist(), indices.tolist()).winding_number(queries)
    from_soup = kelvor.Surface(soup.astype(np.float64)).winding_number(np.array(queries))
    named = kelvor.Surface.from_triangles(soup)
    assert named.kind == "triangles" and named.count == 4 and named.epsilon is None
    np.testing.assert_array_equal(named.winding_number(np.array(queries)), from_soup)
    np.testing.assert_allclose(from_lists, [1.0, 0.0], atol=1e-5)
    np.testing.assert_array_equal(from_lists, from_soup)
    # trimesh's TrackedArray vertices and int64 faces, straight from a mesh
    tracked = kelvor.Surface(spot_mesh.vertices, spot_mesh.faces)
    sample = queries_around(spot_mesh, 100)
    np.testing.assert_array_equal(tracked.winding_number(sample), spot.winding_number(sample))


def test_other_libraries_meshes_and_clouds_are_taken_as_they_are(spot, spot_mesh):
    o3d = pytest.importorskip("open3d")
    sample = queries_around(spot_mesh, 200)
    expected = spot.winding_number(sample)
    np.testing.assert_array_equal(kelvor.Surface(spot_mesh).winding_number(sample), expected)
    o3d_mesh = o3d.geometry.TriangleMesh(o3d.utility.Vector3dVector(spot_mesh.vertices),
                                         o3d.utility.Vector3iVector(spot_mesh.faces))
    np.testing.assert_array_equal(kelvor.Surface(o3d_mesh).winding_number(sample), expected)

    cloud = kelvor.load(DATA / "spot_points.ply")
    o3d_cloud = o3d.io.read_point_cloud(str(DATA / "spot_points.ply"))
    from_o3d = kelvor.Surface(o3d_cloud)
    assert from_o3d.kind == "points" and from_o3d.count == 10_000
    np.testing.assert_allclose(from_o3d.winding_number(sample), cloud.winding_number(sample), atol=1e-5)
    with pytest.raises(ValueError, match="PointCloud without normals"):
        kelvor.Surface(trimesh.PointCloud(spot_mesh.vertices))
    with pytest.raises(ValueError, match="PointCloud without normals"):
        kelvor.Surface(o3d.geometry.PointCloud(o3d.utility.Vector3dVector(spot_mesh.vertices)))


@pytest.mark.parametrize(
    "call, error, words",
    [
        (lambda s: s.winding_number(np.zeros((1, 3)), beta=0), ValueError, "beta must be a positive number, got 0"),
        (lambda s: s.winding_number(np.zeros((1, 3)), beta=float("inf")), ValueError, "beta must be a positive"),
        (lambda s: s.contains(np.zeros((1, 3)), epsilon=-0.1), ValueError, "epsilon must be a non-negative number"),
        (lambda s: s.winding_number(np.zeros((1, 3)), beta="high"), TypeError, "beta must be a positive number"),
        (lambda s: s.grid(4, bounds=([np.nan, 0, 0], [1, 1, 1])), ValueError, "bounds must be finite"),
        (lambda s: s.grid(4, bounds=(0, 1)), ValueError, "bounds must be ((3,) low, (3,) high)"),
        (lambda s: s.grid(4, padding=-1), ValueError, "padding must be a non-negative number, got -1"),
    ],
    ids=["beta 0", "beta inf", "epsilon negative", "beta text", "bounds nan", "bounds scalar", "padding -1"],
)
def test_bad_options_are_refused(spot, call, error, words):
    with pytest.raises(error) as raised:
        call(spot)
    assert words in str(raised.value)


@pytest.mark.parametrize(
    "triangle, flat_axes",
    [([[0, 0, 0], [2, 0, 0], [0, 1, 0]], [2]), ([[5, 5, 5]] * 3, [0, 1, 2])],
    ids=["flat triangle", "one point"],
)
def test_flat_axes_are_padded_by_the_largest_extents_share(triangle, flat_axes):
    surface = kelvor.Surface(np.array([triangle], dtype=np.float32))
    axes = surface.grid_axes(5, padding=0.1)
    extent = np.ptp(np.array(triangle, dtype=np.float64), axis=0)
    largest = extent.max() or 5.0  # a single point is sized by its distance from the origin
    for a in range(3):
        pad = 0.1 * (largest if a in flat_axes else extent[a])
        np.testing.assert_allclose([axes[a][0], axes[a][-1]], [triangle[0][a] - pad, triangle[0][a] + extent[a] + pad],
                                   rtol=1e-6)
    assert np.isfinite(surface.grid(5).values).all()


def test_query_shape_is_kept_and_fitting_queries_are_not_copied(spot):
    queries = np.random.default_rng(1).uniform(-0.5, 0.5, size=(4, 5, 3)).astype(np.float32)
    grid_shaped = spot.winding_number(queries)
    assert grid_shaped.shape == (4, 5)
    np.testing.assert_array_equal(grid_shaped.reshape(-1), spot.winding_number(queries.reshape(-1, 3)))
    flat = queries.reshape(-1, 3)
    converted, kind, shape = arrays.queries(flat)
    assert np.shares_memory(converted, flat) and kind.library == "numpy" and shape == (20,)


def test_jax_queries_give_jax_results(spot):
    jnp = pytest.importorskip("jax.numpy")
    queries = np.random.default_rng(2).uniform(-0.5, 0.5, size=(50, 3))
    result = spot.winding_number(jnp.asarray(queries, dtype=jnp.float32))
    inside = spot.contains(jnp.asarray(queries, dtype=jnp.float32))
    assert type(result).__module__.split(".")[0] in ("jax", "jaxlib") and result.dtype == jnp.float32
    np.testing.assert_array_equal(np.asarray(result), spot.winding_number(queries))
    assert type(inside).__module__.split(".")[0] in ("jax", "jaxlib")
    np.testing.assert_array_equal(np.asarray(inside), spot.contains(queries))


@pytest.mark.parametrize(
    "faces, error, words",
    [
        ([[0, 1, 4]], ValueError, "refer to vertex 4, but there are only 4 vertices"),
        ([[0, -1, 2]], ValueError, "negative vertex index -1"),
        ([[0, 1, 2**32 + 1]], ValueError, f"refer to vertex {2**32 + 1}"),
        ([[0.0, 1.0, 2.0]], TypeError, "must hold integers, got dtype float64"),
        ([[0, 1]], ValueError, "faces must have shape (N, 3), got (1, 2)"),
        (np.zeros((0, 3), dtype=int), ValueError, "faces is empty"),
    ],
)
def test_bad_faces_are_refused_with_the_offending_value(tetrahedron, faces, error, words):
    _, vertices, _ = tetrahedron
    with pytest.raises(error) as raised:
        kelvor.Surface(vertices, np.asarray(faces))
    assert words in str(raised.value)


@pytest.mark.parametrize(
    "make, words",
    [
        (lambda v: kelvor.Surface(v.astype(complex), [[0, 1, 2]]), "must hold real numbers, got dtype complex128"),
        (lambda v: kelvor.Surface(v[:, :2], [[0, 1, 2]]), "vertices must have shape (N, 3), got (4, 2)"),
        (lambda v: kelvor.Surface(v), "triangles must have shape (N, 3, 3), got (4, 3)"),
        (lambda v: kelvor.Surface.from_points(v, v[:3]), "there are 4 points but 3 normals"),
        (lambda v: kelvor.Surface.from_points(v, v, areas=[1, 2]), "areas must have shape (4,)"),
        (lambda v: kelvor.Surface.from_points(v, v, areas=[1, 2, -1, 0]), "finite and non-negative"),
        (lambda v: kelvor.Surface(v, [[0, 1, 2]]).winding_number(np.zeros((3, 2))), "queries must have shape (..., 3), got (3, 2)"),
    ],
)
def test_bad_coordinates_are_refused(tetrahedron, make, words):
    _, vertices, _ = tetrahedron
    with pytest.raises((TypeError, ValueError)) as raised:
        make(vertices)
    assert words in str(raised.value)


# --- point clouds -----------------------------------------------------------


def test_point_cloud_areas_estimated_given_or_in_the_normals(spot_mesh, spot):
    points, face_index = trimesh.sample.sample_surface(spot_mesh, 20_000, seed=5)
    unit = spot_mesh.face_normals[face_index]
    estimated = kelvor.estimate_areas(points)
    assert abs(estimated.sum() / spot_mesh.area - 1) < 0.03
    share = np.full(len(points), spot_mesh.area / len(points))
    queries = queries_around(spot_mesh, 4000, seed=3)
    exact = spot.winding_number(queries, exact=True)
    given = kelvor.Surface.from_points(points, unit, areas=share).winding_number(queries)
    scaled = kelvor.Surface.from_points(points, unit * share[:, None]).winding_number(queries)
    from_unit = kelvor.Surface.from_points(points, unit).winding_number(queries)
    np.testing.assert_allclose(given, scaled, atol=1e-5)
    # Estimated areas must serve as well as the true share of area: the same
    # labels away from the surface and no larger errors.
    decided = np.abs(exact - 0.5) > 0.25
    errors = {}
    for name, values in (("given", given), ("estimated", from_unit)):
        assert np.mean((values > 0.5)[decided] == (exact > 0.5)[decided]) > 0.995
        errors[name] = np.abs(values - exact)
        assert np.median(errors[name][: len(queries) // 2]) < 0.01  # the box half
    assert errors["estimated"].mean() < 1.25 * errors["given"].mean()


def test_sample_point_cloud_loads_with_estimated_areas(spot_mesh):
    cloud = kelvor.load(DATA / "spot_points.ply")
    assert cloud.kind == "points" and cloud.count == 10_000
    inside = spot_mesh.centroid + np.zeros((1, 3))
    far = spot_mesh.bounds[1] + 1.0
    np.testing.assert_allclose(cloud.winding_number(np.vstack([inside, far])), [1.0, 0.0], atol=0.05)


# --- the construction line --------------------------------------------------


@pytest.fixture(params=["C stdio swapped", "fd 1 through a pipe"])
def hiding(request, monkeypatch):
    """Each way of hiding the construction line: C stdio's stdout swapped
    for a memory stream (glibc), or, where that cannot be done, fd 1 passed
    through a pipe."""
    from kelvor import _quiet

    if request.param == "C stdio swapped" and _quiet._stdio is None:
        pytest.skip("C stdio's stdout cannot be swapped here")
    if request.param == "fd 1 through a pipe":
        monkeypatch.setattr(_quiet, "_stdio", None)
    return request.param


def test_construction_prints_nothing_and_stdout_is_restored(tetrahedron, capfd, hiding):
    soup, vertices, _ = tetrahedron
    print("before", flush=True)
    kelvor.Surface(soup)
    with pytest.raises(ValueError):
        kelvor.Surface(vertices, [[0, 1, 9]])
    threads = [threading.Thread(target=kelvor.Surface, args=(soup,)) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    os.write(1, b"after\n")
    print("python after", flush=True)
    out = capfd.readouterr().out
    assert out == "before\nafter\npython after\n"


def test_other_threads_keep_their_output_while_engines_are_built(capfd, hiding):
    """Builds release the interpreter lock, so other threads print during
    them; every one of their lines must arrive, and no construction line
    (the null device took 1,005 of 1,378 lines)."""
    rng = np.random.default_rng(0)
    soup = rng.normal(size=(20_000, 3, 3)).astype(np.float32)
    points = rng.normal(size=(20_000, 3))
    building = threading.Event()
    done = threading.Event()
    lines = []

    def chatter():
        building.wait()
        while not done.is_set() or len(lines) < 200:
            # Writes to fd 1, as print does when standard output is not
            # captured by pytest
            line = f"line {len(lines)}"
            os.write(1, (line + "\n").encode())
            lines.append(line)
            time.sleep(1e-4)

    thread = threading.Thread(target=chatter)
    thread.start()
    building.set()
    for _ in range(3):
        kelvor.Surface(soup)
        kelvor.Surface.from_points(points, points, areas=np.ones(len(points)))
    done.set()
    thread.join()
    out = capfd.readouterr().out
    assert "CreateFrom" not in out
    # Every line once; the order of lines written in the instant a build
    # ends is kept only as far as the forwarding thread gets its turn.
    assert sorted(out.splitlines()) == sorted(lines) and len(lines) >= 200


def test_each_thread_keeps_the_order_of_its_lines_while_engines_are_built(capfd):
    """With 3 threads building and 4 writing, a writer's line 2007 arrived
    after its line 2100 (in 3 of 3 runs)."""
    soup = np.random.default_rng(1).normal(size=(20_000, 3, 3)).astype(np.float32)
    built = threading.Event()
    written = [0] * 4

    def build():
        for _ in range(30):
            kelvor.Surface(soup)

    def write_lines(writer):
        while not built.is_set() or written[writer] < 1000:
            os.write(1, f"{writer} {written[writer]}\n".encode())
            written[writer] += 1

    builders = [threading.Thread(target=build) for _ in range(3)]
    writers = [threading.Thread(target=write_lines, args=(w,)) for w in range(4)]
    for thread in writers + builders:
        thread.start()
    for thread in builders:
        thread.join()
    built.set()
    for thread in writers:
        thread.join()
    out = capfd.readouterr().out
    assert "CreateFrom" not in out
    lines = [line.split() for line in out.splitlines()]
    for writer in range(4):
        numbers = [int(n) for w, n in lines if w == str(writer)]
        assert numbers == list(range(written[writer])), writer


def test_c_stdio_writers_keep_their_lines_while_engines_are_built(capfd):
    """Lines other threads print through C stdio (another extension's
    printf) during builds all arrive, in their order, where C stdio's
    stdout is swapped (through a pipe their order is not kept)."""
    import ctypes

    from kelvor import _quiet

    if _quiet._stdio is None:
        pytest.skip("C stdio's stdout cannot be swapped here")
    libc = ctypes.CDLL(None)
    soup = np.random.default_rng(2).normal(size=(20_000, 3, 3)).astype(np.float32)
    built = threading.Event()
    count = [0]

    def write_lines():
        while not built.is_set() or count[0] < 500:
            libc.puts(f"c {count[0]}".encode())
            count[0] += 1

    writer = threading.Thread(target=write_lines)
    writer.start()
    for _ in range(20):
        kelvor.Surface(soup)
    built.set()
    writer.join()
    libc.fflush(None)
    out = capfd.readouterr().out
    assert "CreateFrom" not in out
    assert [line for line in out.splitlines() if line.startswith("c ")] == [f"c {n}" for n in range(count[0])]


CHILDREN_DURING_BUILDS = """
import subprocess, sys, threading, time
import numpy as np
import kelvor

soup = np.random.default_rng(1).normal(size=(200_000, 3, 3)).astype(np.float32)
stop = threading.Event()
builder = threading.Thread(target=lambda: [kelvor.Surface(soup) for _ in iter(stop.is_set, True)])
builder.start()
for number in range(5):
    time.sleep(0.05)
    subprocess.Popen([sys.executable, "-c", f"import time; time.sleep(1.0); print('child {number}')"])
stop.set()
builder.join()
"""


def test_child_processes_started_during_builds_keep_their_output():
    """A child started while another thread built an engine wrote into the
    package's capture pipe; once this process had ended, its lines were
    lost (BrokenPipeError)."""
    run = subprocess.run([sys.executable, "-c", CHILDREN_DURING_BUILDS], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert sorted(run.stdout.splitlines()) == [f"child {n}" for n in range(5)], run.stderr


FORK_DURING_A_BUILD = """
import ctypes, os, threading, time
import numpy as np
import kelvor

soup = np.random.default_rng(1).normal(size=(400_000, 3, 3)).astype(np.float32)
builder = threading.Thread(target=lambda: [kelvor.Surface(soup) for _ in range(3)])
builder.start()
time.sleep(0.15)
child = os.fork()
if child == 0:
    kelvor.Surface(soup[:10])
    print("child python line", flush=True)
    ctypes.CDLL(None).puts(b"child C line")
    ctypes.CDLL(None).fflush(None)
    os._exit(0)
os.waitpid(child, 0)
builder.join()
print("parent done")
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_a_process_forked_during_a_build_hides_its_own_line_and_keeps_its_output():
    """The child inherited the parent's capture in mid-build: its own
    construction line got through."""
    run = subprocess.run([sys.executable, "-c", FORK_DURING_A_BUILD], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert sorted(run.stdout.splitlines()) == ["child C line", "child python line", "parent done"], run.stdout


def test_construction_line_still_reaches_direct_engine_users(tetrahedron, capfd):
    kelvor.Surface(tetrahedron[0])
    kelvor_module.KelvorEngine(tetrahedron[0])
    assert capfd.readouterr().out == "CreateFromTriangles!\n"


# --- contains ---------------------------------------------------------------


def contains_inputs():
    yield "spot", lambda: (trimesh_of(DATA / "spot.obj"), kelvor.load(DATA / "spot.obj"))
    yield "stanford-bunny", lambda: (trimesh_of(shared_mesh("stanford-bunny")), kelvor.load(shared_mesh("stanford-bunny")))
    yield "suzanne", lambda: (trimesh_of(shared_mesh("suzanne")), kelvor.load(shared_mesh("suzanne")))
    yield "spot points", lambda: (trimesh_of(DATA / "spot.obj"), kelvor.load(DATA / "spot_points.ply"))


@pytest.mark.parametrize("name, make", list(contains_inputs()), ids=[n for n, _ in contains_inputs()])
def test_contains_agrees_with_the_exact_side_beyond_the_tolerance(name, make):
    mesh, surface = make()
    queries = queries_around(mesh, 20_000, seed=11)
    exact = surface.winding_number(queries, exact=True)
    inside = surface.contains(queries)
    assert inside.dtype == bool and inside.shape == (len(queries),)
    decided = np.abs(exact - 0.5) > surface_module.CONTAINS_TOLERANCE
    wrong = np.flatnonzero(inside[decided] != (exact[decided] > 0.5))
    assert wrong.size == 0, f"{wrong.size} queries on the wrong side, e.g. exact {exact[decided][wrong[:5]]}"
    # the test must reach both sides and the refined band
    assert 0 < inside.sum() < len(queries)


def test_contains_refines_queries_the_cheap_pass_gets_wrong(spot_mesh, monkeypatch):
    """Near an oriented point cloud the winding number passes smoothly
    through 0.5, and there a low-beta pass alone is sometimes on the wrong
    side; contains must still answer as the exact sum does. The host's
    cheap pass at CONTAINS_BETA is rarely wrong there, so the test lowers
    its beta, with a margin that leaves only the cheap pass's clear answers
    unrefined."""
    monkeypatch.setattr(surface_module, "CONTAINS_BETA", 0.6)
    monkeypatch.setattr(surface_module, "CONTAINS_MARGIN", 0.45)
    cloud = kelvor.load(DATA / "spot_points.ply")
    points, face_index = trimesh.sample.sample_surface(spot_mesh, 100_000, seed=4)
    offsets = np.random.default_rng(4).uniform(-2e-3, 2e-3, size=(len(points), 1))
    queries = points + offsets * spot_mesh.face_normals[face_index]
    exact = cloud.winding_number(queries, exact=True)
    cheap = cloud.winding_number(queries, beta=surface_module.CONTAINS_BETA)
    decided = np.abs(exact - 0.5) > surface_module.CONTAINS_TOLERANCE
    flipped = decided & ((cheap > 0.5) != (exact > 0.5))
    assert flipped.sum() > 10
    inside = cloud.contains(queries)
    np.testing.assert_array_equal(inside[decided], exact[decided] > 0.5)


CONTAINS_CHILD = """
import sys
import numpy as np
import kelvor

surface = kelvor.load(sys.argv[1])
low, high = surface.bounds
queries = np.random.default_rng(12).uniform(low - 0.1 * (high - low), high + 0.1 * (high - low), size=(200_000, 3))
np.save(sys.argv[2], surface.contains(queries))
"""


@pytest.mark.parametrize("settings", [{"OMP_NUM_THREADS": "3", "OMP_THREAD_LIMIT": "2"}, {"OMP_DYNAMIC": "true"}])
def test_contains_does_not_depend_on_the_threads_openmp_grants(settings, tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith("OMP_")}
    labels = []
    for name, extra in [("default", {}), ("settings", settings)]:
        path = tmp_path / f"{name}.npy"
        child = subprocess.run([sys.executable, "-c", CONTAINS_CHILD, str(DATA / "spot.obj"), str(path)],
                               env={**env, **extra}, capture_output=True, text=True, timeout=300)
        assert child.returncode == 0, child.stderr[-2000:]
        labels.append(np.load(path))
    assert 0 < labels[0].sum() < len(labels[0])
    np.testing.assert_array_equal(labels[1], labels[0])


# --- grids ------------------------------------------------------------------


def test_grid_values_match_pointwise_evaluation_and_not_the_chunks(spot, monkeypatch):
    grid = spot.grid((40, 33, 36), padding=0.2)
    assert grid.values.shape == (40, 33, 36) and grid.values.dtype == np.float32
    x, y, z = grid.axes
    low, high = spot.bounds
    np.testing.assert_allclose([x[0], x[-1]], [low[0] - 0.2 * (high - low)[0], high[0] + 0.2 * (high - low)[0]], rtol=1e-6)
    points = np.stack(np.meshgrid(x, y, z, indexing="ij"), axis=-1)
    np.testing.assert_allclose(grid.values, spot.winding_number(points, exact=True), atol=3e-3)
    # Slabs of one block of planes each, and a short last one: the same bits.
    monkeypatch.setattr(surface_module, "GRID_CHUNK", 100)
    np.testing.assert_array_equal(spot.grid((40, 33, 36), padding=0.2).values, grid.values)
    bounded = spot.grid(3, bounds=([-0.1, -0.1, -0.1], [0.1, 0.1, 0.1]))
    np.testing.assert_allclose(bounded.axes[0], [-0.1, 0.0, 0.1], atol=1e-7)


@pytest.mark.parametrize("resolution", [1, 2.5, (4, 4), "x"])
def test_grid_refuses_bad_resolutions(spot, resolution):
    with pytest.raises(ValueError):
        spot.grid(resolution)


def test_grid_progress_bar_goes_to_stderr_only_when_asked(spot, capfd):
    spot.grid(8, progress=True)
    captured = capfd.readouterr()
    assert "winding numbers" in captured.err and captured.out == ""
    spot.grid(8)  # not a terminal: no bar
    assert capfd.readouterr().err == ""


def test_grid_progress_shows_in_notebooks(spot, monkeypatch):
    class ZMQInteractiveShell:  # what Jupyter kernels run
        pass

    monkeypatch.setitem(sys.modules, "IPython", types.SimpleNamespace(get_ipython=ZMQInteractiveShell))
    assert surface_module._wants_progress(None, elapsed=2.0, done_fraction=0.5)
    assert not surface_module._wants_progress(None, elapsed=0.1, done_fraction=0.5)  # a quick grid
    monkeypatch.setitem(sys.modules, "IPython", types.SimpleNamespace(get_ipython=lambda: None))
    assert not surface_module._wants_progress(None, elapsed=2.0, done_fraction=0.5)  # IPython in a terminal


def test_grid_stops_between_chunks_on_keyboard_interrupt(spot, monkeypatch):
    """Ctrl-C raises KeyboardInterrupt when the engine call of the current
    chunk returns; the grid gives up there, without further chunks."""
    monkeypatch.setattr(surface_module, "GRID_CHUNK", 64)  # slabs of one block: 8 planes
    calls = []
    evaluate = surface_module.Surface._grid_slab

    def interrupted_after_two(self, *args):
        calls.append(1)
        if len(calls) == 2:
            raise KeyboardInterrupt
        return evaluate(self, *args)

    monkeypatch.setattr(surface_module.Surface, "_grid_slab", interrupted_after_two)
    with pytest.raises(KeyboardInterrupt):
        spot.grid(24, progress=True)
    assert len(calls) == 2


# --- watertight surfaces ----------------------------------------------------


@pytest.mark.parametrize("source", ["stanford-bunny", "suzanne", "spot points", "spot"])
def test_watertight_gives_a_closed_manifold_outward_mesh(source, spot_mesh):
    pytest.importorskip("skimage")
    path = DATA / "spot_points.ply" if source == "spot points" else DATA / "spot.obj" if source == "spot" else shared_mesh(source)
    surface = kelvor.load(path)
    mesh = surface.watertight(64)
    assert isinstance(mesh, trimesh.Trimesh)
    assert mesh.is_watertight and mesh.is_winding_consistent and mesh.volume > 0
    edges = mesh.edges_sorted
    _, counts = np.unique(edges, axis=0, return_counts=True)
    assert (counts == 2).all()  # every edge shared by exactly two triangles
    if source.startswith("spot"):
        assert abs(mesh.volume / spot_mesh.volume - 1) < 0.05


@pytest.mark.parametrize("extraction", ["band", "grid"])
def test_watertight_with_nothing_inside_says_so(tetrahedron, extraction):
    pytest.importorskip("skimage")
    soup = tetrahedron[0][:1]  # one triangle: nowhere above 0.5
    with pytest.raises(ValueError, match="has a winding number above 0.5: there is no inside to wrap"):
        kelvor.Surface(soup).watertight(16, extraction=extraction)


# --- surfaces oriented inwards ---------------------------------------------


def sphere_surfaces(sign):
    """A closed sphere as mesh, soup and cloud, oriented outwards (sign 1) or
    inwards (-1)."""
    sphere = trimesh.creation.icosphere(3)
    faces = sphere.faces[:, ::sign]
    areas = np.full(len(sphere.vertices), sphere.area / len(sphere.vertices))
    return {
        "mesh": kelvor.Surface(sphere.vertices, faces),
        "soup": kelvor.Surface(sphere.vertices[faces]),
        "cloud": kelvor.Surface.from_points(sphere.vertices, sign * sphere.vertex_normals, areas),
    }


SPHERE_QUERIES = np.array([[0, 0, 0], [0.3, -0.2, 0.1], [2, 0, 0], [0, -3, 1]], dtype=np.float32)
SPHERE_INSIDE = [True, True, False, False]


@pytest.mark.parametrize("kind", ["mesh", "soup", "cloud"])
def test_contains_of_an_inward_surface_warns_and_orientation_chooses(kind):
    import warnings

    inward, outward = sphere_surfaces(-1)[kind], sphere_surfaces(1)[kind]
    with pytest.warns(kelvor.InwardSurfaceWarning, match="point inwards"):
        assert not inward.contains(SPHERE_QUERIES).any()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for surface, orientation, expected in [
            (inward, "inward", SPHERE_INSIDE), (inward, "either", SPHERE_INSIDE),
            (outward, "outward", SPHERE_INSIDE), (outward, "either", SPHERE_INSIDE),
            (outward, "inward", [False] * 4),
        ]:
            got = surface.contains(SPHERE_QUERIES, orientation=orientation)
            assert got.tolist() == expected, (orientation, got)
        # Queries that all lie outside an inward surface are no sign of it.
        assert not inward.contains(SPHERE_QUERIES[2:]).any()
    with pytest.raises(ValueError, match="orientation must be one of 'outward', 'inward', 'either'"):
        outward.contains(SPHERE_QUERIES, orientation="in")


def test_contains_refuses_queries_with_nan_coordinates():
    """They were labelled outside."""
    queries = SPHERE_QUERIES.copy()
    queries[1, 2] = np.nan
    with pytest.raises(ValueError, match="1 of the queries have NaN coordinates"):
        sphere_surfaces(1)["mesh"].contains(queries)


@pytest.mark.parametrize("extraction", ["band", "grid"])
def test_watertight_of_an_inward_surface_says_it_points_inwards(extraction):
    pytest.importorskip("skimage")
    with pytest.raises(ValueError, match="point inwards; reverse them"):
        sphere_surfaces(-1)["mesh"].watertight(16, progress=False, extraction=extraction)


@pytest.mark.parametrize("resolution, extraction, words", [
    ((16, 16, 20), "band", "three counts need extraction='grid'"), (16, "marching", "must be 'band' or 'grid'")])
def test_watertight_refuses_options_it_cannot_follow(resolution, extraction, words):
    pytest.importorskip("skimage")
    with pytest.raises(ValueError, match=words):
        sphere_surfaces(1)["mesh"].watertight(resolution, extraction=extraction)


# --- files ------------------------------------------------------------------


@pytest.mark.parametrize("suffix", [".obj", ".ply", ".stl", ".off", ".glb"])
def test_load_reads_mesh_formats(tmp_path, spot_mesh, suffix):
    path = tmp_path / f"spot{suffix}"
    trimesh.Trimesh(spot_mesh.vertices, spot_mesh.faces, process=False).export(path)
    surface = kelvor.load(path)
    assert surface.kind == "triangles" and surface.count == len(spot_mesh.faces)
    np.testing.assert_allclose(surface.winding_number(spot_mesh.centroid[None]), [1.0], atol=1e-3)


@pytest.mark.parametrize(
    "name, content, error, words",
    [
        ("missing.obj", None, FileNotFoundError, "no such file"),
        ("garbage.glb", b"\x00\x01 this is not a mesh", ValueError, "not a readable mesh"),
        ("vertices.obj", b"v 0 0 0\nv 1 0 0\nv 0 1 0\n", ValueError, "the mesh has no faces"),
        ("bare.ply", b"ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nproperty float y\n"
                     b"property float z\nend_header\n0 0 0\n1 0 0\n", ValueError, "needs the vertex properties nx, ny, nz"),
        ("broken.ply", b"ply\nformat ascii 1.0\nelement vertex 5\nend_header\n1 2\n", ValueError, "not a readable PLY file"),
    ],
)
def test_load_errors_say_what_is_wrong(tmp_path, name, content, error, words):
    path = tmp_path / name
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(error, match=words):
        kelvor.load(path)


def test_shared_meshes_load():
    for name in ["fandisk", "rocker-arm", "teapot"]:
        surface = kelvor.load(shared_mesh(name))
        assert surface.count > 0 and np.all(surface.bounds[1] > surface.bounds[0])


@pytest.mark.parametrize("module, framework", [("torch", "torch"), ("jax", "jax"), ("dask", "dask")])
def test_optional_modules_say_how_to_install_what_they_need(module, framework):
    # The framework hidden from the import system, as if it were not installed.
    code = (f"import sys; sys.modules[{framework!r}] = None\n"
            f"try:\n    import kelvor.{module}\nexcept ImportError as error:\n    print(error)")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert f"pip install 'kelvor[{module}]'" in run.stdout, run.stdout + run.stderr


def test_version_is_the_distributions():
    from importlib import metadata

    try:
        installed = metadata.version("kelvor")
    except metadata.PackageNotFoundError:
        pytest.skip("kelvor is not installed as a distribution here")
    assert kelvor.__version__ == installed


def test_files_load_from_several_threads_at_first_use():
    # The first import of trimesh happens inside load; threads must not deadlock in it.
    code = ("import threading, kelvor\n"
            f"errors, paths = [], [{str(DATA / 'spot.obj')!r}, {str(DATA / 'spot_points.ply')!r}] * 2\n"
            "def run(path):\n"
            "    try:\n        kelvor.load(path)\n"
            "    except Exception as error:\n        errors.append(repr(error))\n"
            "threads = [threading.Thread(target=run, args=(p,)) for p in paths]\n"
            "[t.start() for t in threads]; [t.join() for t in threads]\n"
            "print(errors)")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
    assert run.stdout.strip() == "[]", run.stdout + run.stderr


def test_level_surface_stays_closed_where_grid_values_lie_a_rounding_step_from_the_level():
    axis = np.linspace(-1, 1, 9, dtype=np.float32)
    x, y, z = np.meshgrid(axis, axis, axis, indexing="ij")
    values = np.clip(1.5 - np.sqrt(x**2 + y**2 + z**2) / 0.75, 0, 1).astype(np.float32)
    values[values == 0.5] = np.nextafter(np.float32(0.5), np.float32(1))  # 30 grid points
    mesh = surface_module.level_surface(surface_module.Grid(values, (axis * 1e-3,) * 3))
    assert mesh.is_watertight and mesh.is_winding_consistent and mesh.volume > 0
