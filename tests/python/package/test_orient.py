"""Orienting point clouds: share of normals pointing outward on clouds made
in code (sphere, torus, boxes whose walls are 2 and 1 point spacings apart, two
interpenetrating spheres, clouds
far from the origin or of extreme size, parts of very different spacing) and
on the sample cloud, the global sign, solve_normals' surface and targets, the
errors, and the command line."""

import subprocess
import sys

import numpy as np
import pytest

from conftest import SAMPLE_DATA, shared_mesh

pytest.importorskip("scipy")
import kelvor
from kelvor.io import read_point_cloud, write_point_cloud


def sphere(count, rng):
    normals = rng.normal(size=(count, 3))
    normals /= np.linalg.norm(normals, axis=1, keepdims=True)
    return normals * 0.5 + 0.1, normals


def torus(count, rng, major=1.0, minor=0.3):
    # Area-uniform: the tube angle v is drawn with density ~ major + minor cos v.
    u = rng.uniform(0, 2 * np.pi, 4 * count)
    v = rng.uniform(0, 2 * np.pi, 4 * count)
    keep = rng.uniform(0, major + minor, 4 * count) < major + minor * np.cos(v)
    u, v = u[keep][:count], v[keep][:count]
    normals = np.stack([np.cos(v) * np.cos(u), np.cos(v) * np.sin(u), np.sin(v)], axis=1)
    centres = np.stack([major * np.cos(u), major * np.sin(u), np.zeros_like(u)], axis=1)
    return centres + minor * normals, normals


def thin_box(count, rng, thickness=0.05):
    """Box 1 x 1 x thickness; at 4,000 points the spacing is about 0.023, so
    the two large walls are about 2 spacings apart."""
    extents = np.array([1.0, 1.0, thickness])
    areas = np.array([extents[1] * extents[2], extents[0] * extents[2], extents[0] * extents[1]])
    axis = rng.choice(3, size=count, p=areas / areas.sum())
    side = rng.choice([-1.0, 1.0], size=count)
    points = (rng.uniform(-0.5, 0.5, (count, 3))) * extents
    points[np.arange(count), axis] = side * extents[axis] / 2
    normals = np.zeros((count, 3))
    normals[np.arange(count), axis] = side
    return points, normals


def outward_share(normals, true_normals):
    return float(np.mean(np.einsum("ij,ij->i", normals, true_normals) > 0))


def repeated_sphere(count, rng, copies=10):
    """A sphere whose every point is there 10 times (the neighbourhoods of
    a point's copies alone have no spread)."""
    points, normals = sphere(count // copies, rng)
    return np.repeat(points, copies, axis=0), np.repeat(normals, copies, axis=0)


def one_spacing_box(count, rng):
    """A box whose two large walls are one point spacing apart."""
    return thin_box(count, rng, thickness=np.sqrt(2.0 / count))


def hollow_ball(count, rng, radius=0.5):
    """A ball of radius 0.5 with a spherical cavity, the shell one point
    spacing thick; the cavity's normals point into it."""
    inner = radius - np.sqrt(8 * np.pi * radius**2 / count)
    on_inner = rng.uniform(0, radius**2 + inner**2, count) < inner**2
    directions = rng.normal(size=(count, 3))
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    return directions * np.where(on_inner, inner, radius)[:, None], np.where(on_inner[:, None], -directions,
                                                                           directions)


def crossing_spheres(count, rng):
    """Two spheres of radius 0.5 whose centres are 0.5 apart, each point's
    true normal that of its own sphere (the caps inside the other sphere
    face into it)."""
    first, first_normals = sphere(count // 2, rng)
    second, second_normals = sphere(count - count // 2, rng)
    return (np.concatenate([first - [0.35, 0.1, 0.1], second + [0.15, -0.1, -0.1]]),
            np.concatenate([first_normals, second_normals]))


@pytest.mark.parametrize("shape, count, least", [(sphere, 2000, 0.99), (torus, 3000, 0.99), (thin_box, 4000, 0.99),
                                                 (one_spacing_box, 8000, 0.99), (hollow_ball, 8000, 0.95),
                                                 (repeated_sphere, 20000, 0.99), (crossing_spheres, 2000, 0.99)])
def test_clouds_without_normals_get_outward_unit_normals(shape, count, least):
    points, true_normals = shape(count, np.random.default_rng(1))
    normals = kelvor.orient_normals(points)
    assert normals.shape == (count, 3) and normals.dtype == np.float32
    np.testing.assert_allclose(np.linalg.norm(normals, axis=1), 1, atol=1e-5)
    assert outward_share(normals, true_normals) >= least


@pytest.mark.parametrize("shape, count, largest, astray", [(sphere, 2000, 0.95, 0.0), (torus, 3000, 0.95, 0.0),
                                                           (one_spacing_box, 8000, 0.0, 0.01)])
def test_patches_carry_one_consistent_sign_and_stop_at_close_sheets(shape, count, largest, astray):
    """Smooth closed surfaces are (nearly) one patch whose propagated signs
    all agree with the truth or all disagree; across the walls of a box one
    spacing thick (parallel axes) patches do not reach: at most `astray` of
    the points disagree with the rest of their patch."""
    from kelvor.orient import _Layout

    points, true_normals = shape(count, np.random.default_rng(1))
    layout, _ = _Layout.from_input(points, None)
    agree = np.einsum("ij,ij->i", layout.axes * layout.local[:, None], true_normals) > 0
    sizes = np.bincount(layout.patch)
    agreeing = np.bincount(layout.patch, agree)
    assert sizes.max() >= largest * count
    assert np.minimum(agreeing, sizes - agreeing).sum() <= astray * count


@pytest.mark.parametrize("offset, scale", [(1e6, 1.0), (1e7, 1.0), (-3e12, 1.0), (0.0, 1e-30), (1e-25, 1e-30),
                                           (0.0, 1e30)])
def test_float64_clouds_far_from_the_origin_or_of_any_size_orient_as_at_the_origin(offset, scale):
    points, true_normals = torus(3000, np.random.default_rng(7))
    at_origin = kelvor.orient_normals(points)
    moved = kelvor.orient_normals(points * scale + offset)
    assert outward_share(moved, true_normals) >= 0.99
    assert np.median(np.einsum("ij,ij->i", moved, at_origin)) > 0.999


def two_spheres(centre, rng, count=3000):
    """Spheres of radius 1 and 0.01 (point spacings 100 times apart), the
    small one around `centre`."""
    big, big_normals = sphere(count, rng)
    small, small_normals = sphere(count, rng)
    return (np.concatenate([(big - 0.1) * 2, (small - 0.1) * 0.02 + centre]),
            np.concatenate([big_normals, small_normals]))


# A small sphere inside the big one bounds a cavity: its normals point into it.
@pytest.mark.parametrize("centre, small_sign", [((3.0, 0.0, 0.0), 1), ((1.1, 0.0, 0.0), 1), ((0.0, 0.2, 0.0), -1)])
def test_parts_of_very_different_spacing_are_each_oriented(centre, small_sign):
    points, true_normals = two_spheres(np.array(centre), np.random.default_rng(8))
    true_normals[3000:] *= small_sign
    normals = kelvor.orient_normals(points)
    assert outward_share(normals[:3000], true_normals[:3000]) >= 0.99
    assert outward_share(normals[3000:], true_normals[3000:]) >= 0.99


def test_copies_of_one_point_far_from_the_surface_are_no_part_of_their_own():
    points, true_normals = sphere(3000, np.random.default_rng(9))
    normals = kelvor.orient_normals(np.concatenate([points, np.full((200, 3), 5.0)]))
    assert np.isfinite(normals).all()
    assert outward_share(normals[:3000], true_normals) >= 0.99


@pytest.mark.parametrize("seed", [1, 2])
def test_outliers_do_not_turn_the_surface_over(seed):
    """1% of the points uniform around rocker-arm (holes, thin parts): each
    stands for a large area (its neighbours are far), which must not
    outweigh the surface's points."""
    trimesh = pytest.importorskip("trimesh")
    mesh = trimesh.load(shared_mesh("rocker-arm"), force="mesh")
    points, faces = trimesh.sample.sample_surface(mesh, 20000, seed=seed)
    rng = np.random.default_rng(seed)
    strays = rng.uniform(mesh.bounds[0] - 0.05 * mesh.extents, mesh.bounds[1] + 0.05 * mesh.extents, (200, 3))
    normals = kelvor.orient_normals(np.concatenate([points, strays]))
    np.testing.assert_allclose(np.linalg.norm(normals, axis=1), 1, atol=1e-5)
    assert outward_share(normals[:20000], mesh.face_normals[faces]) >= 0.99


@pytest.mark.parametrize("flipped_share", [0.5, 1.0])
def test_given_normals_keep_their_directions_and_get_outward_signs(flipped_share):
    points, normals = (np.asarray(a, dtype=np.float64) for a in read_point_cloud(SAMPLE_DATA / "spot_points.ply"))
    flip = np.random.default_rng(2).random(len(points)) < flipped_share
    given = np.where(flip[:, None], -normals, normals) * 3.0  # lengths do not matter
    oriented = kelvor.orient_normals(points, given)
    cosines = np.einsum("ij,ij->i", oriented, normals)
    np.testing.assert_allclose(np.abs(cosines), 1, atol=1e-5)
    assert np.mean(cosines > 0) >= 0.99


def test_progress_bar_shows_the_stage(capsys):
    points, _ = sphere(300, np.random.default_rng(6))
    kelvor.orient_normals(points, progress=True)
    shown = capsys.readouterr().err
    assert "orienting normals" in shown and "width" in shown and "spacings" in shown


@pytest.mark.parametrize("offset, scale", [(0.0, 1.0), (10.0, 1e-3)])
def test_solve_normals_gives_a_surface_whose_winding_number_is_one_inside(offset, scale):
    points, _ = sphere(2000, np.random.default_rng(3))
    surface = kelvor.solve_normals(points * scale + offset)
    assert surface.kind == "points" and surface.normals.shape == (2000, 3)
    # Lengths are the areas the points stand for: about the sphere's area in total.
    assert np.linalg.norm(surface.normals, axis=1).sum() == pytest.approx(np.pi * scale**2, rel=0.15)
    w = surface.winding_number(np.array([[0.1, 0.1, 0.1], [0.3, 0.0, 0.1], [2.0, 0.0, 0.0]]) * scale + offset)
    np.testing.assert_allclose(w, [1, 1, 0], atol=0.05)


def test_solve_normals_fits_targets_at_the_points_and_extra_points():
    points, _ = sphere(1500, np.random.default_rng(4))
    extra = np.array([[0.1, 0.1, 0.1], [0.1, 0.1, 0.35], [1.5, 0.1, 0.1], [0.1, -1.0, 0.1]])
    # 0.4 on the surface and 0.8 inside ask for the normals scaled by 0.8.
    surface = kelvor.solve_normals(points, pc_wn=np.full(len(points), 0.4), extra_points=extra,
                                   extra_wn=[0.8, 0.8, 0.0, 0.0])
    assert surface.winding_number(points).mean() == pytest.approx(0.4, abs=0.03)
    np.testing.assert_allclose(surface.winding_number(extra), [0.8, 0.8, 0, 0], atol=0.06)


def test_bad_input_is_a_value_error_that_says_what_is_wrong():
    rng = np.random.default_rng(5)
    cloud, _ = sphere(100, rng)
    nan_cloud = cloud.copy()
    nan_cloud[7, 1] = np.nan
    line = np.outer(np.linspace(0, 1, 50), [1.0, 2.0, 3.0])
    cases = [
        (lambda: kelvor.orient_normals(cloud[:3]), "at least 4 points, got 3"),
        (lambda: kelvor.orient_normals(nan_cloud), "points must be finite"),
        (lambda: kelvor.solve_normals(np.ones((20, 3))), "all points coincide"),
        (lambda: kelvor.orient_normals(line), "all points lie on one line"),
        (lambda: kelvor.orient_normals(cloud, np.zeros((100, 3))), "non-zero length"),
        (lambda: kelvor.orient_normals(cloud, cloud[:50]), "100 points but 50 normals"),
        (lambda: kelvor.solve_normals(cloud, pc_wn=np.full(99, 0.5)), "pc_wn must have shape (100,)"),
        (lambda: kelvor.solve_normals(cloud, extra_points=cloud[:2]), "give both or neither"),
        (lambda: kelvor.solve_normals(cloud, extra_points=cloud[:2], extra_wn=[1.0]), "extra_wn must have shape (2,)"),
        (lambda: kelvor.solve_normals(cloud, alpha_extra=-1), "alpha_extra must be finite and non-negative"),
    ]
    for call, words in cases:
        with pytest.raises(ValueError, match=None) as error:
            call()
        assert words in str(error.value), (words, str(error.value))


@pytest.mark.parametrize("points, normals, words", [
    (np.array([["a", "b", "c"]] * 5), None, "points must hold real numbers"),
    (np.random.default_rng(0).random((10, 3)), np.array([["a", "b", "c"]] * 10), "normals must hold real numbers"),
])
def test_arrays_of_other_than_real_numbers_are_a_type_error(points, normals, words):
    with pytest.raises(TypeError, match=words):
        kelvor.orient_normals(points, normals)


def kelvor_command(*args):
    return subprocess.run([sys.executable, "-m", "kelvor", *map(str, args)], capture_output=True, text=True,
                          timeout=600)


@pytest.fixture
def bare_spot_cloud(tmp_path):
    """The sample cloud without its normals, and the normals it had."""
    points, normals = read_point_cloud(SAMPLE_DATA / "spot_points.ply")
    rows = np.ascontiguousarray(points, dtype=np.float32)
    header = (f"ply\nformat binary_little_endian 1.0\nelement vertex {len(rows)}\nproperty float x\n"
              "property float y\nproperty float z\nend_header\n")
    path = tmp_path / "bare.ply"
    path.write_bytes(header.encode("ascii") + rows.tobytes())
    return path, normals


def test_orient_command_writes_outward_normals(tmp_path, bare_spot_cloud):
    bare, true_normals = bare_spot_cloud
    run = kelvor_command("orient", bare, "-o", tmp_path / "oriented.ply")
    assert run.returncode == 0, run.stderr
    assert "CreateFrom" not in run.stdout and "written to" in run.stdout
    points, normals = read_point_cloud(tmp_path / "oriented.ply")
    assert len(points) == len(true_normals) and outward_share(normals, true_normals) >= 0.99

    # Normals already in the file get their signs chosen, and the count reversed is reported.
    write_point_cloud(tmp_path / "flipped.ply", points, -np.asarray(true_normals))
    run = kelvor_command("orient", tmp_path / "flipped.ply", "-o", tmp_path / "again.ply")
    assert run.returncode == 0 and f"{len(points):,} of {len(points):,} normals reversed" in run.stdout
    assert outward_share(read_point_cloud(tmp_path / "again.ply")[1], true_normals) == 1.0


def test_reconstruct_orients_a_cloud_without_normals_first(tmp_path, bare_spot_cloud):
    pytest.importorskip("skimage")
    trimesh = pytest.importorskip("trimesh")
    bare, _ = bare_spot_cloud
    run = kelvor_command("reconstruct", bare, "-o", tmp_path / "surface.obj", "-r", 48)
    assert run.returncode == 0, run.stderr
    assert "orienting the points" in run.stderr and "watertight: True" in run.stdout
    mesh = trimesh.load(tmp_path / "surface.obj", force="mesh")
    spot = trimesh.load(SAMPLE_DATA / "spot.obj", force="mesh")
    assert mesh.is_watertight and mesh.volume == pytest.approx(spot.volume, rel=0.1)
