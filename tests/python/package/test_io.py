"""Reading surfaces and point clouds from files: each point cloud format
(PLY, text, NumPy, LAS/LAZ), PLY meshes stored as triangle strips, and
clear refusals of what cannot be read."""

import sys

import numpy as np
import pytest

from conftest import SAMPLE_DATA as DATA

kelvor = pytest.importorskip("kelvor")
trimesh = pytest.importorskip("trimesh")
from kelvor import io  # noqa: E402


@pytest.fixture(scope="module")
def spot_cloud():
    points, normals = io.read_point_cloud(DATA / "spot_points.ply")
    return np.asarray(points, dtype=np.float64), np.asarray(normals, dtype=np.float64)


def write_text(path, table, delimiter=" ", header=None):
    np.savetxt(path, table, delimiter=delimiter, header=header or "", comments="")


def write_las(path, points, normals):
    laspy = pytest.importorskip("laspy")
    header = laspy.LasHeader(point_format=3, version="1.4")
    header.scales, header.offsets = [1e-6] * 3, points.min(axis=0)
    if normals is not None:
        header.add_extra_dims([laspy.ExtraBytesParams(name=n, type=np.float32) for n in ("nx", "ny", "nz")])
    cloud = laspy.LasData(header)
    cloud.x, cloud.y, cloud.z = points.T
    if normals is not None:
        cloud.nx, cloud.ny, cloud.nz = normals.T
    if path.suffix == ".laz" and not laspy.LazBackend.detect_available():
        pytest.skip("no LAZ backend for laspy")
    cloud.write(path)


# (file name, writer of (path, points, normals), whether normals are kept, coordinate tolerance)
FORMATS = [
    ("cloud.ply", lambda p, x, n: io.write_point_cloud(p, x, n), True, 1e-7),
    ("cloud.xyz", lambda p, x, n: write_text(p, np.hstack([x, n])), True, 1e-7),
    ("cloud.txt", lambda p, x, n: write_text(p, x), False, 1e-7),
    ("cloud.csv", lambda p, x, n: write_text(p, np.hstack([x, n]), ",", "x,y,z,nx,ny,nz"), True, 1e-7),
    ("cloud.npy", lambda p, x, n: np.save(p, np.hstack([x, n])), True, 0),
    ("points.npy", lambda p, x, n: np.save(p, x), False, 0),
    ("cloud.npz", lambda p, x, n: np.savez(p, points=x, normals=n), True, 0),
    ("one.npz", lambda p, x, n: np.savez(p, x), False, 0),
    ("cloud.las", write_las, True, 1e-6),
    ("points.laz", lambda p, x, n: write_las(p, x, None), False, 1e-6),
]


@pytest.mark.parametrize("name, write, with_normals, tolerance", FORMATS, ids=[f[0] for f in FORMATS])
def test_point_clouds_are_read_from_every_format(tmp_path, spot_cloud, name, write, with_normals, tolerance):
    points, normals = spot_cloud
    write(tmp_path / name, points, normals)
    read, read_normals = io.read_point_cloud(tmp_path / name)
    np.testing.assert_allclose(read, points, atol=tolerance)
    if with_normals:
        np.testing.assert_allclose(read_normals, normals, atol=1e-6)
        surface = kelvor.load(tmp_path / name)
        assert surface.kind == "points" and surface.count == len(points)
    else:
        assert read_normals is None
        with pytest.raises(ValueError, match="without normals.*kelvor orient"):
            kelvor.load(tmp_path / name)


def test_the_command_line_orients_and_reconstructs_clouds_of_any_format(tmp_path, spot_cloud):
    pytest.importorskip("scipy")
    pytest.importorskip("skimage")
    from kelvor.cli import main

    points, normals = spot_cloud
    write_text(tmp_path / "cloud.xyz", points)
    np.savez(tmp_path / "cloud.npz", points=points, normals=normals)
    assert main(["orient", str(tmp_path / "cloud.xyz"), "-o", str(tmp_path / "oriented.ply")]) == 0
    oriented = io.read_point_cloud(tmp_path / "oriented.ply")[1]
    assert np.mean(np.einsum("ij,ij->i", oriented, normals) > 0) > 0.99
    assert main(["reconstruct", str(tmp_path / "cloud.npz"), "-o", str(tmp_path / "out.obj"), "-r", "24"]) == 0
    assert trimesh.load(tmp_path / "out.obj", force="mesh").is_watertight


def strips_ply(path, vertices, strips):
    lines = ["ply", "format ascii 1.0", f"element vertex {len(vertices)}", "property float x", "property float y",
             "property float z", f"element tristrips {len(strips)}", "property list int int vertex_indices",
             "end_header"]
    lines += [" ".join(map(str, v)) for v in vertices]
    lines += [" ".join(map(str, [len(s), *s])) for s in strips]
    path.write_text("\n".join(lines) + "\n")
    return path


def test_a_ply_mesh_of_triangle_strips_is_a_mesh(tmp_path, tetrahedron):
    """It was called 'a point cloud without normals'."""
    _, vertices, indices = tetrahedron
    # The tetrahedron's four faces as two runs of a strip split by a restart
    # (-1), every second triangle of a run reversed; and a strip of one
    # degenerate triangle, left out.
    path = strips_ply(tmp_path / "strips.ply", vertices, [[0, 2, 1, 3, -1, 1, 3, 0, 2], [0, 0, 3]])
    surface = kelvor.load(path)
    reference = kelvor.Surface(vertices, indices)
    queries = np.array([[0.1, 0.1, 0.1], [0.2, 0.3, 0.1], [1, 1, 1], [-1, 0, 0]], dtype=np.float32)
    assert surface.kind == "triangles" and surface.count == 4
    np.testing.assert_allclose(surface.winding_number(queries, exact=True),
                               reference.winding_number(queries, exact=True), atol=1e-6)
    with pytest.raises(ValueError, match="a mesh with faces, not a point cloud.*kelvor repair"):
        io.read_point_cloud(path)


def test_refused_inputs_say_what_they_are(tmp_path, monkeypatch, spot_cloud):
    points, _ = spot_cloud
    np.save(tmp_path / "seven.npy", np.zeros((4, 7)))
    np.savez(tmp_path / "mismatch.npz", points=np.zeros((4, 3)), normals=np.zeros((3, 3)))
    (tmp_path / "binary.xyz").write_bytes(b"\x89\xff\xfe\x00" * 20)
    (tmp_path / "empty.txt").write_text("")
    (tmp_path / "mesh.stl").write_bytes(b"solid x\n\xff not a mesh")
    cases = [
        ("seven.npy", "must have shape (N, 3), got (4, 7); (N, 6) holds normals too"),
        ("mismatch.npz", "points (4, 3) and normals (3, 3) differ in shape"),
        ("binary.xyz", "not text"),
        ("empty.txt", "not text of three numbers a line"),
        ("mesh.stl", "not a point cloud file"),
    ]
    for name, words in cases:
        with pytest.raises(ValueError) as raised:
            io.read_point_cloud(tmp_path / name)
        assert words in str(raised.value), name
    # A reader that needs a module this machine lacks (trimesh's STL reader
    # guessing a text encoding) is named, not left as "No module named ...".
    missing = ModuleNotFoundError("No module named 'charset_normalizer'", name="charset_normalizer")
    monkeypatch.setattr(io._trimesh(), "load", lambda *a, **k: (_ for _ in ()).throw(missing))
    with pytest.raises(ValueError, match=r"mesh.stl: not a readable mesh \(trimesh's .stl reader needs the module "
                                         "charset_normalizer"):
        kelvor.load(tmp_path / "mesh.stl")
    write_las(tmp_path / "cloud.las", points[:10], None)
    monkeypatch.setitem(sys.modules, "laspy", None)
    with pytest.raises(ImportError, match=r"needs laspy: pip install 'kelvor\[las\]'"):
        io.read_point_cloud(tmp_path / "cloud.las")


def test_ctrl_c_during_the_trimesh_import_is_delivered_after_it():
    import signal

    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            with io._interrupts_kept():
                try:  # as trimesh's optional imports do
                    signal.raise_signal(signal.SIGINT)
                except BaseException:
                    pass
    finally:
        signal.signal(signal.SIGINT, previous)
