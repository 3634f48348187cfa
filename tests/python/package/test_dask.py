"""kelvor.dask on a local cluster of two worker processes: the same values as
one process, and one engine build per worker and source, not per chunk."""


import numpy as np
import pytest

from conftest import MESH_DIR
from conftest import SAMPLE_DATA as DATA

kelvor = pytest.importorskip("kelvor")
trimesh = pytest.importorskip("trimesh")
dask = pytest.importorskip("dask")
distributed = pytest.importorskip("dask.distributed")
da = pytest.importorskip("dask.array")
kelvor_dask = pytest.importorskip("kelvor.dask")



@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        yield client


def builds_per_worker(client):
    return client.run(lambda: __import__("kelvor.dask").dask._builds)


@pytest.fixture(scope="module")
def queries():
    rng = np.random.default_rng(3)
    return rng.uniform(-1.2, 1.2, size=(24_000, 3))  # float64: converted on the workers


def spot_arrays():
    mesh = trimesh.load(DATA / "spot.obj", force="mesh", process=False)
    mesh.merge_vertices(merge_tex=True, merge_norm=True)
    return np.asarray(mesh.vertices), np.asarray(mesh.faces)


def sources():
    vertices, faces = spot_arrays()
    points, face_index = trimesh.sample.sample_surface(trimesh.Trimesh(vertices, faces), 5000, seed=2)
    normals = trimesh.Trimesh(vertices, faces).face_normals[face_index]
    return [
        ("file", str(DATA / "spot.obj"), lambda: kelvor.load(DATA / "spot.obj")),
        ("cloud file", DATA / "spot_points.ply", lambda: kelvor.load(DATA / "spot_points.ply")),
        ("mesh arrays", (vertices, faces), lambda: kelvor.Surface(vertices, faces)),
        ("soup", vertices[faces], lambda: kelvor.Surface(vertices[faces])),
        ("point dict", {"points": points, "normals": normals}, lambda: kelvor.Surface.from_points(points, normals)),
    ]


@pytest.mark.parametrize("name, source, single", sources(), ids=[s[0] for s in sources()])
def test_cluster_values_equal_one_process_and_engines_are_built_once_per_worker(client, queries, name, source, single):
    before = builds_per_worker(client)
    lazy = kelvor_dask.winding_number(source, da.from_array(queries, chunks=(2_000, 3)), beta=2.0)
    assert lazy.shape == (len(queries),) and lazy.dtype == np.float32
    values = lazy.compute()
    np.testing.assert_array_equal(values, single().winding_number(queries, beta=2.0))
    new_builds = {worker: count - before[worker] for worker, count in builds_per_worker(client).items()}
    # 12 chunks over 2 workers: each worker that took part built the engine once
    assert sum(new_builds.values()) >= 1 and max(new_builds.values()) == 1, new_builds


def test_fields_equal_one_process_grids(client):
    paths = [DATA / "spot.obj", DATA / "spot_points.ply"]
    suzanne = MESH_DIR / "suzanne.obj"
    if suzanne.exists():
        paths.append(suzanne)
    grids = dask.compute(*kelvor_dask.fields(paths, 20, padding=0.05))
    for path, grid in zip(paths, grids):
        expected = kelvor.load(path).grid(20, padding=0.05)
        np.testing.assert_array_equal(grid.values, expected.values)
        for axis, expected_axis in zip(grid.axes, expected.axes):
            np.testing.assert_array_equal(axis, expected_axis)


@pytest.mark.parametrize(
    "source, queries, error, words",
    [
        ("/no/such/mesh.obj", da.zeros((4, 3)), FileNotFoundError, "no such file"),
        ((np.zeros((3, 3)), np.zeros((1, 3), int), np.zeros(3)), da.zeros((4, 3)), ValueError, "(vertices, faces)"),
        ({"points": np.zeros((3, 3))}, da.zeros((4, 3)), ValueError, "points, normals"),
        (str(DATA / "spot.obj"), da.zeros((4, 2)), ValueError, "shape (Q, 3)"),
        (kelvor.load(DATA / "spot.obj"), da.zeros((4, 3)), TypeError, "a Surface cannot be sent to Dask workers"),
    ],
)
def test_bad_sources_and_queries_fail_before_any_work(source, queries, error, words):
    with pytest.raises(error) as raised:
        kelvor_dask.winding_number(source, queries)
    assert words in str(raised.value)


@pytest.mark.parametrize("method", ["signed_distance", "distance"])
def test_cluster_distances_equal_one_process(client, queries, method):
    vertices, faces = spot_arrays()
    lazy = getattr(kelvor_dask, method)((vertices, faces), da.from_array(queries, chunks=(6_000, 3)))
    assert lazy.shape == (len(queries),) and lazy.dtype == np.float32
    np.testing.assert_array_equal(lazy.compute(), getattr(kelvor.Surface(vertices, faces), method)(queries))
