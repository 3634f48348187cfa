"""The kelvor command: each subcommand on the sample data and on the shared
meshes, its help, and every bad-input path (message, exit status 2)."""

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
    run = kelvor("field", DATA / "spot.obj", "-r", 40, "-o", tmp_path / "field.npy", "--slice", tmp_path / "slice.png")
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert len(lines) == 6 and "CreateFrom" not in run.stdout
    assert lines[0].startswith(f"{DATA / 'spot.obj'}: 5,856 triangles")
    assert lines[1].startswith("grid 40^3 = 64,000 points from (")
    assert lines[2].startswith("inside (winding number > 0.5): ")
    assert lines[3].startswith("evaluated in ")
    assert lines[5].startswith("slice x = ")  # spot is thinnest along x
    field = np.load(tmp_path / "field.npy")
    assert field.shape == (40, 40, 40) and field.dtype == np.float32
    inside_share = float(lines[2].split(", ")[-1].rstrip("%")) / 100
    assert inside_share == pytest.approx(np.mean(field > 0.5), abs=1e-4)
    assert 0.1 < inside_share < 0.2  # spot fills about 15% of its padded box
    assert (tmp_path / "slice.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert "reading" in run.stderr  # progress goes to standard error


def test_contains_labels_points(tmp_path):
    mesh = trimesh.load(DATA / "spot.obj", force="mesh")
    points = np.vstack([mesh.centroid, mesh.bounds[1] + 1.0, mesh.bounds[0] - 1.0])
    np.save(tmp_path / "points.npy", points)
    run = kelvor("contains", DATA / "spot.obj", tmp_path / "points.npy", "-o", tmp_path / "inside.npy")
    assert run.returncode == 0, run.stderr
    assert "3 points: 1 inside (33.33%), 2 outside" in run.stdout and "CreateFrom" not in run.stdout
    np.testing.assert_array_equal(np.load(tmp_path / "inside.npy"), [True, False, False])


@pytest.mark.parametrize("command, source", [("repair", "stanford-bunny"), ("repair", "suzanne"),
                                             ("reconstruct", DATA / "spot_points.ply")])
def test_repair_and_reconstruct_write_watertight_meshes(tmp_path, command, source):
    pytest.importorskip("skimage")
    path = source if isinstance(source, Path) else shared_mesh(source)
    output = tmp_path / "out.obj"
    run = kelvor(command, path, "-o", output, "-r", 48)
    assert run.returncode == 0, run.stderr
    assert "watertight: True" in run.stdout and "CreateFrom" not in run.stdout
    mesh = trimesh.load(output, force="mesh")
    assert mesh.is_watertight and mesh.volume > 0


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


@pytest.mark.parametrize("command", [None, "field", "contains", "repair", "reconstruct", "orient"])
def test_help(command):
    run = kelvor(*([command] if command else []), "--help")
    assert run.returncode == 0 and run.stdout.startswith("usage: kelvor")
    assert "CreateFrom" not in run.stdout


def bad_inputs(tmp):
    """(name, arguments, words the message must contain)."""
    (tmp / "vertices.obj").write_text("v 0 0 0\nv 1 0 0\nv 0 1 0\n")
    (tmp / "garbage.glb").write_bytes(b"\x00\x01 not a mesh")
    (tmp / "bare.ply").write_text("ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nproperty float y\n"
                                  "property float z\nend_header\n0 0 0\n1 0 0\n")
    np.save(tmp / "flat.npy", np.zeros((4, 2)))
    (tmp / "text.npy").write_text("not numpy")
    spot, out = DATA / "spot.obj", tmp / "out.obj"
    return [
        ("missing mesh", ["field", tmp / "missing.obj"], "missing.obj: no such file"),
        ("unreadable mesh", ["field", tmp / "garbage.glb"], "not a readable mesh"),
        ("mesh without faces", ["repair", tmp / "vertices.obj", "-o", out], "the mesh has no faces"),
        ("cloud without normals", ["field", tmp / "bare.ply"], "needs the vertex properties nx, ny, nz"),
        ("too few points to orient", ["reconstruct", tmp / "bare.ply", "-o", out], "at least 4 points, got 2"),
        ("mesh given to reconstruct", ["reconstruct", spot, "-o", out], "reads point clouds from PLY"),
        ("PLY mesh given to reconstruct", ["reconstruct", tmp / "spot.ply", "-o", out], "a mesh with faces, not a point cloud"),
        ("PLY mesh given to orient", ["orient", tmp / "spot.ply", "-o", tmp / "o.ply"], "a mesh with faces, not a point cloud"),
        ("orient output not PLY", ["orient", tmp / "bare.ply", "-o", out], "written as PLY"),
        ("missing points", ["contains", spot, tmp / "none.npy", "-o", tmp / "i.npy"], "none.npy: no such file"),
        ("points of the wrong shape", ["contains", spot, tmp / "flat.npy", "-o", tmp / "i.npy"], "must have shape (N, 3), got (4, 2)"),
        ("points not an array", ["contains", spot, tmp / "text.npy", "-o", tmp / "i.npy"], "not a NumPy .npy array"),
        ("unknown output format", ["repair", spot, "-o", tmp / "out.xyz"], "must end in one of .obj"),
        ("output folder missing", ["field", spot, "-o", tmp / "no" / "f.npy"], "does not exist"),
        ("resolution too small", ["field", spot, "-r", "1"], "resolution must be at least 2"),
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
    process = subprocess.Popen([sys.executable, "-m", "kelvor", "field", DATA / "spot.obj", "-r", "600"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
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
