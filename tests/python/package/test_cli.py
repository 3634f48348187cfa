"""The kelvor command: each subcommand on the sample data (and on the shared
meshes where they exist), its help, every bad-input path (message, exit
status 2), outputs written whole under the name given, and hints for
surfaces that point inwards."""

import os
import shutil
import signal
import subprocess
import sys
import sysconfig
import time
from pathlib import Path

import numpy as np
import pytest

from conftest import SAMPLE_DATA as DATA
from conftest import shared_mesh

pytest.importorskip("kelvor")
trimesh = pytest.importorskip("trimesh")



def kelvor(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "kelvor", *map(str, args)], capture_output=True, text=True,
                          cwd=cwd, timeout=600)



def test_field_prints_its_own_lines_and_writes_grid_and_picture(tmp_path):
    pytest.importorskip("matplotlib")
    run = kelvor("field", DATA / "spot.obj", "-r", 40, "-o", tmp_path / "field.npz", "--slice", tmp_path / "slice.png")
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert len(lines) == 6 and "CreateFrom" not in run.stdout
    assert lines[0].startswith(f"{DATA / 'spot.obj'}: 5,856 triangles")
    assert lines[1].startswith("grid 40^3 = 64,000 points from (")
    assert lines[2].startswith("inside (winding number > 0.5): ")
    assert lines[3].startswith("evaluated in ")
    assert lines[4] == f"grid values and axes x, y, z written to {tmp_path / 'field.npz'}"
    assert lines[5].startswith("slice x = ")  # spot is thinnest along x
    saved = np.load(tmp_path / "field.npz")
    field = saved["values"]
    assert field.shape == (40, 40, 40) and field.dtype == np.float32
    expected = kelvor_package().load(DATA / "spot.obj").grid(40)
    for name, axis in zip("xyz", expected.axes):
        np.testing.assert_array_equal(saved[name], axis)
    inside_share = float(lines[2].split(", ")[-1].rstrip("%")) / 100
    assert inside_share == pytest.approx(np.mean(field > 0.5), abs=1e-4)
    assert 0.1 < inside_share < 0.2  # spot fills about 15% of its padded box
    assert (tmp_path / "slice.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # progress goes to standard error, a line per stage
    assert [line.split(" ")[0] for line in run.stderr.splitlines()] == ["reading", "winding", "writing", "drawing"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["field.npz", "slice.png"]  # no temporary files left


def kelvor_package():
    import kelvor

    return kelvor


@pytest.mark.parametrize("output, picture", [("values.npy", "picture.svg"), ("values.npz", "picture.pdf")])
def test_outputs_get_exactly_the_names_given(tmp_path, output, picture):
    pytest.importorskip("matplotlib")
    run = kelvor("field", DATA / "spot.obj", "-r", 8, "-o", tmp_path / output, "--slice", tmp_path / picture)
    assert run.returncode == 0, run.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([output, picture])
    values = np.load(tmp_path / output)
    assert (values if output.endswith(".npy") else values["values"]).shape == (8, 8, 8)
    assert (tmp_path / picture).read_bytes()[:5] in (b"<?xml", b"%PDF-")


def test_outputs_and_sizes_are_checked_before_the_work(tmp_path):
    pytest.importorskip("matplotlib")
    (tmp_path / "adir").mkdir()
    spot = DATA / "spot.obj"
    cases = [
        (["field", spot, "-o", tmp_path / "f.txt"], "the grid must end in one of .npy, .npz"),
        (["field", spot, "-o", tmp_path / "adir"], "adir: a folder; give the grid a file name"),
        (["field", spot, "--slice", tmp_path / "s"], "s: the picture must end in one of"),
        (["field", spot, "--slice", tmp_path / "s.xyz"], "the picture must end in one of"),
        (["field", spot, "-o", "/proc/f.npy"], "cannot write in /proc"),
        (["field", spot, "-r", 100000], "a 100000^3 grid needs about 3.55 PiB of memory"),
        (["repair", spot, "-o", tmp_path / "w.obj", "-r", 20000, "--grid"], "a 20000^3 grid needs about 116 TiB"),
        (["repair", spot, "-o", tmp_path / "w.obj", "-r", 20000], "a 20000-cell band needs about 335 GiB"),
        (["repair", spot, "-o", tmp_path / "w.obj", "-r", 8], "at least 16 cells (or use --grid)"),
        (["repair", spot, "-o", tmp_path / "w.obj", "--min-volume", "-1"], "--min-volume must be a non-negative"),
        (["repair", spot, "-o", tmp_path / "w.obj", "--faces", "2"], "--faces must be at least 4"),
        (["contains", spot, DATA / "spot.obj", "-o", tmp_path / "inside.txt"], "the labels must end in one of .npy"),
    ]
    for arguments, words in cases:
        run = kelvor(*arguments)
        assert run.returncode == 2 and words in run.stderr, (arguments, run.stderr)
        assert run.stdout == "" and "reading" not in run.stderr, arguments  # nothing read, nothing computed
    assert [p.name for p in tmp_path.iterdir()] == ["adir"]


def test_slice_pictures_stand_upright():
    from kelvor.cli import _slice_axes

    # (across, up) of the plane across x, y and z: y points up where it can, else z
    assert [_slice_axes(axis) for axis in range(3)] == [(2, 1), (0, 2), (0, 1)]


def test_sdf_writes_the_signed_distance_grid_and_picture(tmp_path):
    pytest.importorskip("matplotlib")
    import kelvor as package

    run = kelvor("sdf", DATA / "spot.obj", "-r", 24, "-o", tmp_path / "sdf.npz", "--slice", tmp_path / "sdf.png")
    assert run.returncode == 0, run.stderr
    assert "inside (signed distance < 0): " in run.stdout and "CreateFrom" not in run.stdout
    saved = np.load(tmp_path / "sdf.npz")
    expected = package.load(DATA / "spot.obj").grid(24, field="signed_distance")
    np.testing.assert_array_equal(saved["values"], expected.values)
    np.testing.assert_array_equal(saved["x"], expected.axes[0])
    assert (tmp_path / "sdf.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_version_and_help_text():
    import kelvor

    run = kelvor_command_output("--version")
    assert run == f"kelvor {kelvor.__version__}\n"
    assert "10% per side" in kelvor_command_output("field", "--help")


def kelvor_command_output(*args):
    run = kelvor(*args)
    assert run.returncode == 0, run.stderr
    return run.stdout


def test_contains_labels_points(tmp_path):
    mesh = trimesh.load(DATA / "spot.obj", force="mesh")
    points = np.vstack([mesh.centroid, mesh.bounds[1] + 1.0, mesh.bounds[0] - 1.0])
    np.save(tmp_path / "points.npy", points)
    run = kelvor("contains", DATA / "spot.obj", tmp_path / "points.npy", "-o", tmp_path / "inside.npy")
    assert run.returncode == 0, run.stderr
    assert "3 points: 1 inside (33.33%), 2 outside" in run.stdout and "CreateFrom" not in run.stdout
    np.testing.assert_array_equal(np.load(tmp_path / "inside.npy"), [True, False, False])


def spot_with_holes(folder):
    """Spot with every tenth face removed: open, as broken meshes are."""
    mesh = trimesh.load(DATA / "spot.obj", force="mesh")
    holed = trimesh.Trimesh(mesh.vertices, np.delete(mesh.faces, np.s_[::10], axis=0), process=False)
    holed.export(folder / "holed.ply")
    return folder / "holed.ply"


@pytest.mark.parametrize("command, source, options", [
    ("repair", "spot with holes", []), ("repair", "spot with holes", ["--grid"]), ("repair", "stanford-bunny", []),
    ("repair", "suzanne", []), ("reconstruct", DATA / "spot_points.ply", []),
    ("reconstruct", DATA / "spot_points.ply", ["--grid"])])
def test_repair_and_reconstruct_write_watertight_meshes(tmp_path, command, source, options):
    pytest.importorskip("skimage")
    if source == "spot with holes":
        path = spot_with_holes(tmp_path)
    else:
        path = source if isinstance(source, Path) else shared_mesh(source)
    output = tmp_path / "out.obj"
    run = kelvor(command, path, "-o", output, "-r", 48, *options)
    assert run.returncode == 0, run.stderr
    assert "watertight: True" in run.stdout and "CreateFrom" not in run.stdout
    mesh = trimesh.load(output, force="mesh")
    assert mesh.is_watertight and mesh.volume > 0
    assert f"pieces: {len(mesh.split(only_watertight=False))}," in run.stdout
    assert "open" not in run.stdout  # every input here encloses a volume
    # Vertices moved onto a cloud's fit and a repair simplified to about its input's faces are stages of their own.
    stages = [line.split(" ")[0] for line in run.stderr.splitlines() if not line.startswith(("moving", "simplifying"))]
    assert stages == ["reading", "winding", "marching", "writing"] if options else ["reading", "winding", "writing"]


def test_repair_turns_flipped_faces_back_and_drops_small_pieces(tmp_path):
    """A flipped face adds -1 where its neighbours add +1, and without being
    turned back it leaves a shell of its own in the 0.5 level; a small
    separate body is kept unless --min-volume drops it."""
    pytest.importorskip("skimage")
    spot = trimesh.load(DATA / "spot.obj", force="mesh")
    faces = spot.faces.copy()
    flipped = np.random.default_rng(3).choice(len(faces), 40, replace=False)
    faces[flipped] = faces[flipped, ::-1]
    pebble = trimesh.creation.icosphere(2, radius=0.03)
    pebble.apply_translation(spot.bounds[1] + 0.1)
    broken = trimesh.util.concatenate([trimesh.Trimesh(spot.vertices, faces, process=False), pebble])
    broken.export(tmp_path / "broken.ply")
    for options, pieces in [([], 2), (["--min-volume", "0.01"], 1)]:
        run = kelvor("repair", tmp_path / "broken.ply", "-o", tmp_path / "out.obj", "-r", 64, *options)
        assert run.returncode == 0, run.stderr
        assert f"40 of {len(broken.faces):,} faces reversed" in run.stdout
        mesh = trimesh.load(tmp_path / "out.obj", force="mesh")
        assert len(mesh.split(only_watertight=False)) == pieces and f"pieces: {pieces}," in run.stdout
        assert mesh.is_watertight and mesh.volume == pytest.approx(spot.volume + pebble.volume * (pieces - 1),
                                                                   rel=0.05)


def test_repair_puts_its_vertices_on_the_input_where_it_is_near(tmp_path):
    """Marching cubes alone leaves faces tens of degrees off the input's
    (terraces); vertices moved onto the input take its directions, and the
    result stays closed. Vertices across a hole have no input near them."""
    pytest.importorskip("skimage")
    import kelvor as package

    path = spot_with_holes(tmp_path)
    spot = trimesh.load(DATA / "spot.obj", force="mesh")
    truth = package.Surface(spot.vertices, spot.faces)
    angles = {}
    for options in ([], ["--no-snap"]):
        run = kelvor("repair", path, "-o", tmp_path / "out.ply", "-r", 96, *options)
        assert run.returncode == 0 and "watertight: True" in run.stdout, run.stderr
        mesh = trimesh.load(tmp_path / "out.ply", force="mesh", process=False)
        _, _, nearest = truth.closest_points(mesh.triangles_center.astype(np.float32))
        cosines = np.einsum("ij,ij->i", mesh.face_normals, spot.face_normals[nearest])
        angles[bool(options)] = np.degrees(np.median(np.arccos(np.clip(cosines, -1, 1))))
        assert ("vertices moved onto the input" in run.stdout) != bool(options)
    assert angles[False] < 3 < angles[True]


def test_repair_simplifies_to_a_face_count_and_stays_closed(tmp_path):
    pytest.importorskip("skimage")
    pytest.importorskip("open3d")
    run = kelvor("repair", spot_with_holes(tmp_path), "-o", tmp_path / "out.ply", "-r", 128, "--faces", 3000)
    assert run.returncode == 0 and "watertight: True" in run.stdout, run.stderr
    mesh = trimesh.load(tmp_path / "out.ply", force="mesh", process=False)
    assert 2700 <= len(mesh.faces) <= 3000
    assert mesh.is_watertight and mesh.is_winding_consistent and mesh.volume > 0


def test_reconstruct_says_an_open_cloud_is_open(tmp_path):
    """A plane patch has no inside: its winding number is near +-0.5 beside
    it, and no closed surface is its surface; the command says so rather
    than calling a wrapper of it watertight."""
    pytest.importorskip("skimage")
    grid = np.random.default_rng(0).random((3000, 2))
    cloud = np.c_[grid, np.zeros(len(grid)), np.zeros((len(grid), 2)), np.ones(len(grid))]
    np.savetxt(tmp_path / "patch.xyz", cloud)
    run = kelvor("reconstruct", tmp_path / "patch.xyz", "-o", tmp_path / "out.obj", "-r", 32)
    assert "the cloud is open: at" in run.stdout and "watertight: True" not in run.stdout
    assert run.returncode == 2 and "the cloud is open" in run.stderr and "no inside to wrap" in run.stderr


def test_closed_manifold_needs_every_edge_twice_and_in_opposite_directions():
    from kelvor.cli import closed_manifold

    tetra = np.array([[0, 2, 1], [0, 1, 3], [1, 2, 3], [0, 3, 2]])
    vertices = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 1]], dtype=float)
    twin = np.array([[0, 1, 4], [1, 2, 4], [2, 0, 4]])  # a second body on edges of the first
    cases = [(tetra, True), (tetra[:3], False), (np.r_[tetra[:3], tetra[3:, ::-1]], False),
             (np.r_[tetra, twin, [[0, 2, 1]]], False), (tetra[:0], False)]
    for faces, closed in cases:
        assert closed_manifold(trimesh.Trimesh(vertices, faces, process=False)) == closed, faces


@pytest.mark.parametrize(
    "options, arguments",
    [([], {}), (["--epsilon", "0.3"], dict(epsilon=0.3)), (["--normal-lengths", "area"], dict(normal_lengths="area"))],
)
def test_point_options_reach_the_cloud(tmp_path, options, arguments):
    import kelvor as package

    points = np.random.default_rng(5).uniform(-0.6, 0.6, size=(500, 3))
    np.save(tmp_path / "points.npy", points)
    run = kelvor("contains", DATA / "spot_points.ply", tmp_path / "points.npy", "-o", tmp_path / "inside.npy", *options)
    assert run.returncode == 0, run.stderr
    expected = package.load(DATA / "spot_points.ply", **arguments).contains(points)
    np.testing.assert_array_equal(np.load(tmp_path / "inside.npy"), expected)


def test_reconstruct_reads_normals_stored_with_8_bits_as_directions(tmp_path):
    """Normals of lengths 0.994-1.006 were taken as areas: twice the volume."""
    pytest.importorskip("skimage")
    import kelvor as package
    from kelvor.io import _read_ply, write_point_cloud

    points, _, normals = _read_ply(DATA / "spot_points.ply")
    write_point_cloud(tmp_path / "stored.ply", points, np.round(normals * 127) / 127)
    run = kelvor("reconstruct", tmp_path / "stored.ply", "-o", tmp_path / "out.obj", "-r", 40)
    assert run.returncode == 0, run.stderr
    volume = float(run.stdout.split("volume ")[1].split(",")[0])
    expected = package.load(DATA / "spot_points.ply").watertight(40, progress=False).volume
    assert volume == pytest.approx(expected, rel=0.01)


@pytest.mark.parametrize("command", [None, "field", "sdf", "contains", "repair", "reconstruct", "orient"])
def test_help(command):
    run = kelvor(*([command] if command else []), "--help")
    assert run.returncode == 0 and run.stdout.startswith("usage: kelvor")
    assert "CreateFrom" not in run.stdout and "%%" not in run.stdout


def bad_inputs(tmp):
    """(name, arguments, words the message must contain)."""
    (tmp / "vertices.obj").write_text("v 0 0 0\nv 1 0 0\nv 0 1 0\n")
    (tmp / "garbage.glb").write_bytes(b"\x00\x01 not a mesh")
    (tmp / "bare.ply").write_text("ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nproperty float y\n"
                                  "property float z\nend_header\n0 0 0\n1 0 0\n")
    np.save(tmp / "flat.npy", np.zeros((4, 2)))
    (tmp / "text.npy").write_text("not numpy")
    np.savez(tmp / "two.npz", a=np.zeros((2, 3)), b=np.zeros((2, 3)))
    np.save(tmp / "words.npy", np.array([["a", "b", "c"]]))
    np.save(tmp / "complex.npy", np.zeros((2, 3), dtype=complex))
    (tmp / "words.txt").write_text("1 2 three\n")
    (tmp / "noise.obj").write_bytes(np.random.default_rng(0).bytes(3000) + b"\0")
    (tmp / "folder.obj").mkdir()
    tetrahedron = "0 0 0\n1 0 0\n0 1 0\n0 0 1\n"
    for name, first_face in [("negative", "3 0 1 -1"), ("past", "3 0 1 9")]:
        (tmp / f"{name}.ply").write_text(
            f"{PLY_HEADER.format(vertices=4)}element face 4\nproperty list uchar int vertex_indices\nend_header\n"
            f"{tetrahedron}{first_face}\n3 0 2 3\n3 0 3 1\n3 1 3 2\n")
    (tmp / "minus.ply").write_text(PLY_HEADER.format(vertices=-5) + PLY_NORMALS + "end_header\n" + "0 0 0 1 0 0\n" * 5)
    (tmp / "unoriented.ply").write_text(
        PLY_HEADER.format(vertices=5) + PLY_NORMALS + "end_header\n" + "".join(f"{i} {i * i % 3} {i % 2} 0 0 0\n"
                                                                               for i in range(5)))
    (tmp / "huge.obj").write_text("v 0 0 0\nv 1e300 0 0\nv 0 1 0\nf 1 2 3\n")
    np.save(tmp / "nan.npy", np.array([[0.0, 0, 0], [np.nan, 0, 0]]))
    np.save(tmp / "good.npy", np.zeros((2, 3)))
    np.save(tmp / "beyond.npy", np.array([[1e39, 0, 0], [0, 0, 0]]))
    spot, out = DATA / "spot.obj", tmp / "out.obj"
    return [
        ("missing mesh", ["field", tmp / "missing.obj"], "missing.obj: no such file"),
        ("folder as mesh", ["field", tmp / "folder.obj"], "folder.obj: a folder, not a mesh file"),
        ("unreadable mesh", ["field", tmp / "garbage.glb"], "not a readable mesh"),
        ("random bytes as OBJ", ["field", tmp / "noise.obj"], "not a readable mesh (binary data"),
        ("mesh without faces", ["repair", tmp / "vertices.obj", "-o", out], "the mesh has no faces"),
        ("cloud without normals", ["field", tmp / "bare.ply"], "needs the vertex properties nx, ny, nz"),
        ("too few points to orient", ["reconstruct", tmp / "bare.ply", "-o", out], "at least 4 points, got 2"),
        ("mesh given to reconstruct", ["reconstruct", spot, "-o", out], "reads point clouds from PLY"),
        ("PLY mesh given to reconstruct", ["reconstruct", tmp / "spot.ply", "-o", out], "a mesh with faces, not a point cloud"),
        ("PLY mesh given to orient", ["orient", tmp / "spot.ply", "-o", tmp / "o.ply"], "a mesh with faces, not a point cloud"),
        ("orient output not PLY", ["orient", tmp / "bare.ply", "-o", out], "must end in one of .ply"),
        ("missing points", ["contains", spot, tmp / "none.npy", "-o", tmp / "i.npy"], "none.npy: no such file"),
        ("points of the wrong shape", ["contains", spot, tmp / "flat.npy", "-o", tmp / "i.npy"], "must have shape (N, 3), got (4, 2)"),
        ("points not an array", ["contains", spot, tmp / "text.npy", "-o", tmp / "i.npy"], "not a NumPy .npy array"),
        ("points in an .npz of two arrays", ["contains", spot, tmp / "two.npz", "-o", tmp / "i.npy"],
         "an .npz file with 2 arrays (a, b)"),
        ("points as strings", ["contains", spot, tmp / "words.npy", "-o", tmp / "i.npy"], "must be real numbers, got <U1"),
        ("complex points", ["contains", spot, tmp / "complex.npy", "-o", tmp / "i.npy"],
         "must be real numbers, got complex128"),
        ("words in a text points file", ["contains", spot, tmp / "words.txt", "-o", tmp / "i.npy"],
         "not text of three numbers a line"),
        ("unknown output format", ["repair", spot, "-o", tmp / "out.xyz"], "must end in one of .obj"),
        ("output folder missing", ["field", spot, "-o", tmp / "no" / "f.npy"], "does not exist"),
        ("resolution too small", ["field", spot, "-r", "1"], "resolution must be at least 2"),
        ("sdf resolution too small", ["sdf", spot, "-r", "1"], "resolution must be at least 2"),
        ("sdf output folder missing", ["sdf", spot, "-o", tmp / "no" / "f.npz"], "does not exist"),
        ("contains without output", ["contains", spot, tmp / "flat.npy"], "-o/--output"),
        ("unknown subcommand", ["render", spot], "invalid choice"),
        ("negative face index", ["field", tmp / "negative.ply"], "face 0 refers to vertex -1, but the file has 4"),
        ("face index past the vertices", ["field", tmp / "past.ply"], "face 0 refers to vertex 9, but the file has 4"),
        ("negative element count", ["field", tmp / "minus.ply"], "element vertex has the count -5"),
        ("cloud whose normals are all zero", ["field", tmp / "unoriented.ply"], "all 5 normals are zero"),
        ("cloud without normals to contains", ["contains", tmp / "bare.ply", tmp / "good.npy", "-o", tmp / "i.npy"],
         "kelvor orient"),
        ("cloud without normals to repair", ["repair", tmp / "bare.ply", "-o", out], "kelvor orient"),
        ("coordinates beyond float32", ["field", tmp / "huge.obj"], "reach 1e+300, beyond float32's range"),
        ("points beyond float32", ["contains", spot, tmp / "beyond.npy", "-o", tmp / "i.npy"],
         "reach 1e+39, beyond float32's range"),
        ("a NaN point", ["contains", spot, tmp / "nan.npy", "-o", tmp / "i.npy"], "must be finite; row 1 is [nan"),
        ("mesh given to orient", ["orient", spot, "-o", tmp / "o.ply"], "orient reads point clouds from PLY"),
    ]


PLY_HEADER = "ply\nformat ascii 1.0\nelement vertex {vertices}\nproperty float x\nproperty float y\nproperty float z\n"
PLY_NORMALS = "property float nx\nproperty float ny\nproperty float nz\n"


def test_bad_input_ends_with_a_message_and_status_2(tmp_path):
    trimesh.load(DATA / "spot.obj", force="mesh").export(tmp_path / "spot.ply")
    for name, arguments, words in bad_inputs(tmp_path):
        run = kelvor(*arguments)
        assert run.returncode == 2, f"{name}: {run.returncode} {run.stderr}"
        assert words in run.stderr, f"{name}: {run.stderr}"
        assert "Traceback" not in run.stderr and run.stdout.count("\n") <= 1, name


def test_ctrl_c_stops_a_long_grid_between_chunks(tmp_path):
    # Ctrl-C as a terminal delivers it, also when this suite runs with SIGINT
    # ignored (started in the background by a script), which children inherit.
    process = subprocess.Popen([sys.executable, "-m", "kelvor", "field", DATA / "spot.obj", "-r", "600"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    assert process.stdout.readline().startswith(str(DATA / "spot.obj"))  # built; the grid has started
    time.sleep(1.0)
    sent = time.monotonic()
    process.send_signal(signal.SIGINT)
    _, err = process.communicate(timeout=120)
    assert process.returncode == 130 and "interrupted" in err and "Traceback" not in err
    assert time.monotonic() - sent < 60  # one chunk, not the 216M-point grid


def test_console_script_is_installed():
    script = shutil.which("kelvor", path=os.pathsep.join([sysconfig.get_path("scripts"), os.environ.get("PATH", "")]))
    if script is None:
        pytest.skip("kelvor is not installed as a package in this environment")
    run = subprocess.run([script, "--help"], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0 and "field" in run.stdout


def test_a_closed_standard_output_is_not_a_failure(tmp_path):
    # `kelvor field ... | head -1`: the reader is gone before the results are printed
    read_end, write_end = os.pipe()
    os.close(read_end)
    run = subprocess.run([sys.executable, "-m", "kelvor", "field", DATA / "spot.obj", "-r", "12", "-o",
                          tmp_path / "field.npy"], stdout=write_end, stderr=subprocess.PIPE, text=True, timeout=600)
    os.close(write_end)
    assert run.returncode == 0, run.stderr
    assert "Traceback" not in run.stderr and "error" not in run.stderr
    assert np.load(tmp_path / "field.npy").shape == (12, 12, 12)


def test_a_failed_write_leaves_no_partial_file(tmp_path, monkeypatch, capsys):
    from kelvor import cli

    output = tmp_path / "field.npy"
    output.write_bytes(b"an earlier result")

    def disk_full(file, values):
        file.write(b"\x93NUMPY partial")
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(cli.np, "save", disk_full)
    assert cli.main(["field", str(DATA / "spot.obj"), "-r", "6", "-o", str(output)]) == 2
    assert "No space left on device" in capsys.readouterr().err
    assert output.read_bytes() == b"an earlier result"
    assert [p.name for p in tmp_path.iterdir()] == ["field.npy"]


def inward_spot(folder):
    mesh = trimesh.load(DATA / "spot.obj", force="mesh")
    trimesh.Trimesh(mesh.vertices, mesh.faces[:, ::-1], process=False).export(folder / "inward.ply")
    return folder / "inward.ply"


def inward_cloud(folder):
    from kelvor.io import _read_ply, write_point_cloud

    points, _, normals = _read_ply(DATA / "spot_points.ply")
    write_point_cloud(folder / "inward_points.ply", points, -normals)
    return folder / "inward_points.ply"


def test_surfaces_pointing_inwards_get_a_hint_and_flip_mends_them(tmp_path):
    pytest.importorskip("skimage")
    run = kelvor("field", inward_spot(tmp_path), "-r", 24)
    assert run.returncode == 0 and "point inwards; --flip reverses them" in run.stderr, run.stderr
    flipped = kelvor("field", tmp_path / "inward.ply", "-r", 24, "--flip")
    assert flipped.returncode == 0 and "point inwards" not in flipped.stderr
    assert 0.1 < float(flipped.stdout.splitlines()[2].split(", ")[-1].rstrip("%")) / 100 < 0.2

    cloud = inward_cloud(tmp_path)
    run = kelvor("reconstruct", cloud, "-o", tmp_path / "surface.obj", "-r", 32)
    assert run.returncode == 2 and "point inwards; --flip reverses them" in run.stderr, run.stderr
    assert not (tmp_path / "surface.obj").exists()
    run = kelvor("reconstruct", cloud, "-o", tmp_path / "surface.obj", "-r", 32, "--flip")
    assert run.returncode == 0, run.stderr
    assert trimesh.load(tmp_path / "surface.obj", force="mesh").volume > 0


def test_contains_refuses_to_label_an_inward_surface_and_flip_mends_it(tmp_path):
    """The inward spot gave '0 inside (0.00%)' with status 0."""
    queries = np.random.default_rng(2).uniform(-0.7, 0.7, size=(4000, 3))
    np.save(tmp_path / "queries.npy", queries)
    mesh, labels = inward_spot(tmp_path), tmp_path / "inside.npy"
    run = kelvor("contains", mesh, tmp_path / "queries.npy", "-o", labels)
    assert run.returncode == 2 and "point inwards; --flip reverses them" in run.stderr, run.stderr
    assert "Traceback" not in run.stderr and not labels.exists()
    run = kelvor("contains", mesh, tmp_path / "queries.npy", "-o", labels, "--flip")
    assert run.returncode == 0, run.stderr
    expected = kelvor_package().load(DATA / "spot.obj").contains(queries)
    assert expected.any() and np.array_equal(np.load(labels), expected)


def test_reconstruct_chooses_signs_of_normals_that_disagree(tmp_path):
    """Random signs gave 'watertight: True' with 0.1-0.3% of the volume, or
    advice to --flip that could not help."""
    pytest.importorskip("skimage")
    from kelvor.io import _read_ply, write_point_cloud

    points, _, normals = _read_ply(DATA / "spot_points.ply")
    signs = np.random.default_rng(3).choice([-1.0, 1.0], size=(len(points), 1))
    write_point_cloud(tmp_path / "random.ply", points, normals * signs)
    consistent = kelvor("reconstruct", DATA / "spot_points.ply", "-o", tmp_path / "consistent.obj", "-r", 40)
    assert consistent.returncode == 0 and "inconsistent" not in consistent.stdout, consistent.stderr
    expected = trimesh.load(tmp_path / "consistent.obj", force="mesh").volume
    for flip in ([], ["--flip"]):
        run = kelvor("reconstruct", tmp_path / "random.ply", "-o", tmp_path / "out.obj", "-r", 40, *flip)
        assert run.returncode == 0, run.stderr
        assert "the normals' signs are inconsistent" in run.stdout and "normals reversed" in run.stdout
        assert trimesh.load(tmp_path / "out.obj", force="mesh").volume == pytest.approx(expected, rel=0.02)


def test_slice_colours_reach_the_values_outside_zero_to_one(tmp_path, monkeypatch):
    pytest.importorskip("matplotlib")
    from matplotlib.figure import Figure

    import kelvor
    from kelvor import cli

    scales = []
    monkeypatch.setattr(Figure, "colorbar", lambda self, image, **options: scales.append(image.norm))
    surface = kelvor.load(inward_spot(tmp_path))
    cli._save_slice(surface, surface.grid(8), 0, tmp_path / "slice.png", "inward")
    assert scales[0].vmin < -0.9 and scales[0].vcenter == 0.5 and scales[0].vmax == 1.0


def test_flat_and_one_point_surfaces_get_a_grid_and_a_picture(tmp_path):
    pytest.importorskip("matplotlib")
    (tmp_path / "flat.obj").write_text("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n")
    (tmp_path / "point.obj").write_text("v 1 1 1\nv 1 1 1\nv 1 1 1\nf 1 2 3\n")
    for name in ("flat", "point"):
        run = kelvor("field", tmp_path / f"{name}.obj", "-r", 4, "-o", tmp_path / f"{name}.npz",
                     "--slice", tmp_path / f"{name}.png")
        assert run.returncode == 0, run.stderr
        axes = np.load(tmp_path / f"{name}.npz")
        extents = [float(axes[a][-1] - axes[a][0]) for a in "xyz"]
        assert min(extents) > 0.1, (name, extents)  # flat axes padded by 10% of the largest extent


def test_status_lines_stay_off_standard_output_when_standard_error_is_closed(tmp_path):
    run = subprocess.run([sys.executable, "-m", "kelvor", "field", DATA / "spot.obj", "-r", "8"], capture_output=False,
                         stdout=subprocess.PIPE, text=True, timeout=600, preexec_fn=lambda: os.close(2))
    assert run.returncode == 0
    lines = run.stdout.splitlines()
    assert len(lines) == 4 and lines[0].startswith(str(DATA / "spot.obj")), lines  # the results only


def other_filesystem_folder(tmp_path):
    for folder in (Path("/dev/shm"), Path(os.environ.get("XDG_RUNTIME_DIR", "/nonexistent"))):
        if folder.is_dir() and os.access(folder, os.W_OK) and folder.stat().st_dev != tmp_path.stat().st_dev:
            return folder
    return None


@pytest.mark.parametrize("where", ["same filesystem", "other filesystem"])
def test_an_output_through_a_symlink_is_written_where_it_points(tmp_path, where):
    """Across filesystems the rename failed ('Invalid cross-device link')
    after all the work; on one filesystem the link became a regular file."""
    import tempfile

    if where == "same filesystem":
        folder = tmp_path / "results"
        folder.mkdir()
    else:
        parent = other_filesystem_folder(tmp_path)
        if parent is None:
            pytest.skip("no writable folder on another filesystem")
        folder = Path(tempfile.mkdtemp(dir=parent))
    try:
        target, link = folder / "field.npy", tmp_path / "link.npy"
        target.write_bytes(b"an earlier result")
        link.symlink_to(target)
        run = kelvor("field", DATA / "spot.obj", "-r", 6, "-o", link)
        assert run.returncode == 0, run.stderr
        assert link.is_symlink() and np.load(target).shape == (6, 6, 6)
        assert sorted(p.name for p in folder.iterdir()) == ["field.npy"]  # no temporary left beside it
    finally:
        if where != "same filesystem":
            shutil.rmtree(folder)


def default_sigint():
    signal.signal(signal.SIGINT, signal.SIG_DFL)


@pytest.mark.parametrize("delay", [0.05, 0.15])
def test_ctrl_c_while_trimesh_is_imported_stops_the_command(delay):
    """trimesh's imports catch every exception, Ctrl-C's too: the job ran
    to the end and exited 0. (Its import takes about half a second after
    the first line; Ctrl-C at any moment must stop the command.)"""
    process = subprocess.Popen([sys.executable, "-m", "kelvor", "field", DATA / "spot.obj", "-r", "64"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=default_sigint)
    assert process.stderr.readline().startswith("reading")  # trimesh is imported next
    time.sleep(delay)
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=120)
    assert process.returncode == 130 and "interrupted" in err and "Traceback" not in err, (out, err)


INTERRUPTING_KD_TREE = """
import os, signal, sys, threading
import scipy.spatial

class Interrupting(scipy.spatial.cKDTree):
    # Ctrl-C while a query runs on several workers.
    def query(self, *args, **options):
        if options.get("workers", 1) != 1:
            threading.Timer(0.01, os.kill, (os.getpid(), signal.SIGINT)).start()
        return super().query(*args, **options)

scipy.spatial.cKDTree = Interrupting
from kelvor.cli import main
sys.argv = ["kelvor", *sys.argv[1:]]
sys.exit(main())
"""


@pytest.mark.parametrize("command, options", [("orient", ["-o", "out.ply"]), ("reconstruct", ["-o", "out.obj", "-r", "16"])])
def test_ctrl_c_during_the_normal_axes_exits_130(tmp_path, command, options):
    """The kd-tree's worker threads outlived the interrupted call and crashed
    the interpreter's shutdown (a segmentation fault, every time with this
    cloud)."""
    pytest.importorskip("scipy")
    points, _ = trimesh.sample.sample_surface(trimesh.load(DATA / "spot.obj", force="mesh"), 150_000, seed=0)
    header = f"ply\nformat binary_little_endian 1.0\nelement vertex {len(points)}\n"
    (tmp_path / "cloud.ply").write_bytes((header + "property float x\nproperty float y\nproperty float z\n"
                                          "end_header\n").encode() + points.astype("<f4").tobytes())
    for _ in range(2):
        run = subprocess.run([sys.executable, "-c", INTERRUPTING_KD_TREE, command, "cloud.ply", *options],
                             cwd=tmp_path, capture_output=True, text=True, timeout=300, preexec_fn=default_sigint)
        assert run.returncode == 130 and "interrupted" in run.stderr, (run.returncode, run.stderr)
