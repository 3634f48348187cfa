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
from conftest import SAMPLE_DATA as DATA, shared_mesh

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
        (["repair", spot, "-o", tmp_path / "w.obj", "-r", 20000], "a 20000^3 grid needs about 116 TiB"),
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


@pytest.mark.parametrize("command, source", [("repair", "spot with holes"), ("repair", "stanford-bunny"),
                                             ("repair", "suzanne"), ("reconstruct", DATA / "spot_points.ply")])
def test_repair_and_reconstruct_write_watertight_meshes(tmp_path, command, source):
    pytest.importorskip("skimage")
    if source == "spot with holes":
        path = spot_with_holes(tmp_path)
    else:
        path = source if isinstance(source, Path) else shared_mesh(source)
    output = tmp_path / "out.obj"
    run = kelvor(command, path, "-o", output, "-r", 48)
    assert run.returncode == 0, run.stderr
    assert "watertight: True" in run.stdout and "CreateFrom" not in run.stdout
    mesh = trimesh.load(output, force="mesh")
    assert mesh.is_watertight and mesh.volume > 0
    stages = [line.split(" ")[0] for line in run.stderr.splitlines()]
    assert stages == ["reading", "winding", "marching", "writing"]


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
    ]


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


def test_slice_colours_reach_the_values_outside_zero_to_one(tmp_path, monkeypatch):
    pytest.importorskip("matplotlib")
    import kelvor
    from matplotlib.figure import Figure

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
