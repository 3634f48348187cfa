"""kelvor.sample and `kelvor sample`: training samples of many meshes, one
file each, with values that agree with the exact winding number; broken
files reported without stopping the others; reruns and interrupted runs
resume without redoing finished meshes; the same points on any worker,
locally or on a Dask cluster."""

import signal
import subprocess
import sys
import time

import numpy as np
import pytest
import trimesh

import kelvor
from kelvor.sampling import output_name

FIELDS = ("occupancy", "winding_number", "sdf")
SMALL = dict(uniform=3000, near=3000, sigmas=(0.005, 0.05), fields=FIELDS)


@pytest.fixture
def meshes(tmp_path):
    """Two closed meshes, an open one, and four files no sampler can use."""
    folder = tmp_path / "meshes"
    folder.mkdir()
    trimesh.creation.icosphere(subdivisions=3, radius=2.0).export(folder / "sphere.obj")
    trimesh.creation.box(extents=(1, 2, 3)).export(folder / "box.stl")
    cylinder = trimesh.creation.cylinder(radius=1, height=2)
    open_cylinder = trimesh.Trimesh(cylinder.vertices, cylinder.faces[np.abs(cylinder.face_normals[:, 2]) < 0.5])
    open_cylinder.export(folder / "tube.ply")
    (folder / "garbage.obj").write_bytes(b"\x00\x01 not a mesh")
    (folder / "empty.off").write_text("")
    (folder / "cloud.ply").write_text("ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nproperty float y\n"
                                      "property float z\nend_header\n0 0 0\n1 1 1\n")
    return folder


USABLE = ("sphere.obj", "box.stl", "tube.ply")


def mesh_files(folder):
    return sorted(folder.iterdir())


def test_samples_agree_with_the_exact_winding_number_and_broken_files_are_reported(meshes, tmp_path):
    results = kelvor.sample(mesh_files(meshes), tmp_path / "out", workers=2, **SMALL)
    status = {r.mesh.rsplit("/", 1)[-1]: r for r in results}
    assert {name for name, r in status.items() if r.status == "done"} == set(USABLE)
    for name in ("garbage.obj", "empty.off", "cloud.ply"):
        assert status[name].status == "failed" and status[name].reason
    for name in USABLE:
        data = np.load(status[name].output)
        points, kind = data["points"], data["kind"]
        assert points.dtype == np.float32 and points.shape == (6000, 3)
        assert np.count_nonzero(kind == 0) == 3000 and np.count_nonzero(kind == 1) == 1500
        low, high = data["bounds"]
        assert (points[kind == 0] >= low).all() and (points[kind == 0] <= high).all()
        surface = kelvor.load(meshes / name)
        exact = surface.winding_number(points, exact=True)
        clear = np.abs(exact - 0.5) > 0.02
        assert np.array_equal(data["occupancy"][clear], exact[clear] > 0.5)
        assert np.abs(data["winding_number"] - exact).max() < 5e-3
        assert np.array_equal(data["sdf"][clear] < 0, exact[clear] > 0.5)
        np.testing.assert_allclose(np.abs(data["sdf"]), surface.distance(points), rtol=1e-6)
    # Near points follow their scale: the sphere's smaller scale stays closer to the surface.
    sphere = np.load(status["sphere.obj"].output)
    offset = np.abs(np.linalg.norm(sphere["points"], axis=1) - 2.0)
    diagonal = np.linalg.norm(np.subtract(*sphere["bounds"]))
    for k, sigma in enumerate(SMALL["sigmas"], start=1):
        assert 0.3 * sigma * diagonal < np.median(offset[sphere["kind"] == k]) < 1.5 * sigma * diagonal


def test_the_same_points_on_any_worker_count_and_reruns_skip_finished_meshes(meshes, tmp_path):
    usable = [meshes / name for name in USABLE]
    one = kelvor.sample(usable, tmp_path / "one", workers=1, **SMALL)
    three = kelvor.sample(usable, tmp_path / "three", workers=3, **SMALL)
    for a, b in zip(one, three):
        assert a.status == b.status == "done"
        with np.load(a.output) as x, np.load(b.output) as y:
            assert all(np.array_equal(x[key], y[key]) for key in x.files)
    written = {r.output: (tmp_path / "one" / output_name(r.mesh)).stat().st_mtime_ns for r in one}
    again = kelvor.sample(usable, tmp_path / "one", workers=2, **SMALL)
    assert [r.status for r in again] == ["skipped"] * 3
    assert {r.output: (tmp_path / "one" / output_name(r.mesh)).stat().st_mtime_ns for r in again} == written


def test_a_mesh_beyond_the_memory_limit_fails_alone(meshes, tmp_path):
    options = dict(SMALL, near=60_000_000)  # about 1.4 GB of float64 points per array
    results = kelvor.sample([meshes / "sphere.obj"], tmp_path / "out", workers=1, memory=1.5e9, **options)
    assert results[0].status == "failed" and results[0].reason == "out of memory"
    assert list((tmp_path / "out").iterdir()) == []


def test_the_command_reports_failures_without_a_traceback_and_resumes(meshes, tmp_path):
    command = [sys.executable, "-m", "kelvor", "sample", str(meshes), "-o", str(tmp_path / "out"),
               "--uniform", "2000", "--near", "2000", "--fields", ",".join(FIELDS), "--workers", "2"]
    run = subprocess.run(command, capture_output=True, text=True, timeout=300)
    assert run.returncode == 1, run.stderr
    assert "6 meshes: 3 sampled, 0 already done, 3 failed" in run.stdout
    assert run.stdout.count("failed: ") == 3 and "Traceback" not in run.stdout + run.stderr
    again = subprocess.run(command, capture_output=True, text=True, timeout=300)
    assert "6 meshes: 0 sampled, 3 already done, 3 failed" in again.stdout
    refused = subprocess.run(command[:-2] + ["--workers", "0"], capture_output=True, text=True, timeout=60)
    assert refused.returncode == 2 and "at least 1" in refused.stderr


def test_ctrl_c_stops_the_workers_and_a_rerun_does_not_redo_finished_meshes(tmp_path):
    folder = tmp_path / "meshes"
    folder.mkdir()
    for i in range(8):
        trimesh.creation.icosphere(subdivisions=4, radius=1 + i).export(folder / f"sphere{i}.obj")
    out = tmp_path / "out"
    command = [sys.executable, "-m", "kelvor", "sample", str(folder), "-o", str(out), "--uniform", "300000",
               "--near", "300000", "--fields", ",".join(FIELDS), "--workers", "2"]
    job = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 240
    while not list(out.glob("*.npz")) and job.poll() is None and time.monotonic() < deadline:
        time.sleep(0.01)
    job.send_signal(signal.SIGINT)
    _, errors = job.communicate(timeout=60)
    if job.returncode == 0:
        pytest.skip("every mesh was sampled before Ctrl-C arrived")
    assert job.returncode == 130 and "interrupted" in errors and "Traceback" not in errors
    finished = {path.name: path.stat().st_mtime_ns for path in out.glob("*.npz")}
    assert finished
    for path in out.glob("*.npz"):  # whole files only (a worker killed mid-write leaves a hidden .part)
        with np.load(path) as data:
            assert len(data["points"]) == 600_000
    rerun = subprocess.run(command, capture_output=True, text=True, timeout=600)
    assert rerun.returncode == 0, rerun.stderr
    assert f"{len(finished)} already done" in rerun.stdout
    assert all((out / name).stat().st_mtime_ns == mtime for name, mtime in finished.items())
    assert len(list(out.glob("*.npz"))) == 8 and not list(out.glob(".*.part"))


def test_a_dask_cluster_gives_the_local_points(meshes, tmp_path):
    distributed = pytest.importorskip("distributed")
    usable = [meshes / name for name in USABLE[:2]]
    local = kelvor.sample(usable, tmp_path / "local", workers=1, **SMALL)
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        remote = kelvor.sample(usable, tmp_path / "dask", scheduler=cluster.scheduler_address, **SMALL)
    for a, b in zip(local, remote):
        assert b.status == "done"
        with np.load(a.output) as x, np.load(b.output) as y:
            assert np.array_equal(x["points"], y["points"]) and np.array_equal(x["occupancy"], y["occupancy"])
