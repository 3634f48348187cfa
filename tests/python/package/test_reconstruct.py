"""Finishing a reconstruction: vertices moved onto the points' fitted
surface (curved, noisy, far from every point), pieces that no points hold
up left out, and the command's surface against the mesh the cloud came
from, with and without the move."""

import numpy as np
import pytest
import trimesh

from conftest import SAMPLE_DATA

pytest.importorskip("scipy")
from kelvor.reconstruct import drop_unsupported_pieces, fit_settings, project_onto_points, relax  # noqa: E402


def sphere_cloud(count, noise=0.0, seed=0):
    """Points of the unit sphere (a Fibonacci lattice), their true normals,
    and their spacing; `noise` moves them along random directions."""
    index = np.arange(count) + 0.5
    polar = np.arccos(1 - 2 * index / count)
    azimuth = np.pi * (1 + 5**0.5) * index
    normals = np.stack([np.sin(polar) * np.cos(azimuth), np.sin(polar) * np.sin(azimuth), np.cos(polar)], axis=1)
    points = normals + np.random.default_rng(seed).normal(scale=noise, size=normals.shape)
    return points, normals, np.sqrt(4 * np.pi / count)


def off_sphere(count, offset, seed=1):
    directions = np.random.default_rng(seed).normal(size=(count, 3))
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    return directions * (1 + offset)


@pytest.mark.parametrize("width_spacings", [0.5, 2.0])
def test_vertices_move_onto_a_curved_cloud(width_spacings):
    points, normals, spacing = sphere_cloud(4000)
    vertices = off_sphere(500, np.random.default_rng(2).uniform(-0.5, 0.5, size=(500, 1)) * spacing)
    moved = project_onto_points(vertices, points, normals, width_spacings * spacing, neighbours=32)
    radii = np.linalg.norm(moved, axis=1)
    assert np.abs(radii - 1).max() < 1e-4
    # Only heights change: each vertex stays on its own ray, up to the fit's tilt.
    assert np.einsum("ij,ij->i", moved / radii[:, None], vertices / np.linalg.norm(vertices, axis=1)[:, None]).min() > 0.999


def test_wide_plane_fits_lie_inside_a_curved_cloud():
    """What the quadric is for: a plane's weighted mean lies inside the
    curved surface."""
    points, normals, spacing = sphere_cloud(4000)
    moved = project_onto_points(off_sphere(200, 0.0), points, normals, 2 * spacing, neighbours=32, quadric=False)
    assert np.linalg.norm(moved, axis=1).max() < 1 - 1e-3


def test_noisy_points_are_averaged_by_the_settings_for_their_scatter():
    noise = 0.02
    points, normals, spacing = sphere_cloud(20000, noise=noise)
    assert noise > spacing / 2  # wider than the spacing, as in scans
    settings = fit_settings(spacing, noise)
    moved = project_onto_points(off_sphere(2000, 0.0), points, normals, **settings)
    error = np.linalg.norm(moved, axis=1) - 1
    assert np.sqrt(np.mean(error**2)) < noise / 3
    # With the neighbours of a clean cloud the fit follows the noise.
    narrow = project_onto_points(off_sphere(2000, 0.0), points, normals, **fit_settings(spacing, 0.0))
    assert np.sqrt(np.mean((np.linalg.norm(narrow, axis=1) - 1) ** 2)) > noise / 2


def test_vertices_far_from_every_point_and_without_normals_stay():
    points, normals, spacing = sphere_cloud(1000)
    vertices = np.array([[10.0, 0.0, 0.0], [0.0, 0.0, 1.01]])
    moved = project_onto_points(vertices, points, normals, spacing)
    assert np.array_equal(moved[0], vertices[0]) and abs(np.linalg.norm(moved[1]) - 1) < 1e-3
    assert np.array_equal(project_onto_points(vertices, points, np.zeros_like(normals), spacing), vertices)


def test_relaxing_moves_each_vertex_to_its_neighbours_mean_and_leaves_loose_ones():
    mesh = trimesh.creation.box()
    vertices = np.r_[mesh.vertices, [[5.0, 5.0, 5.0]]]  # one vertex of no face
    moved = relax(vertices, mesh.faces)
    assert np.array_equal(moved[-1], vertices[-1])
    for index in range(len(mesh.vertices)):
        assert np.allclose(moved[index], vertices[mesh.vertex_neighbors[index]].mean(axis=0))


def test_pieces_no_points_hold_up_are_left_out_whole():
    body = trimesh.creation.icosphere(3)
    blob = trimesh.creation.icosphere(1, radius=0.05).apply_translation([3, 0, 0])
    both = trimesh.util.concatenate([body, blob])
    points, _, _ = sphere_cloud(2000)
    strays = np.full((3, 3), [3.0, 0.0, 0.0])
    kept, dropped = drop_unsupported_pieces(both, np.r_[points, strays])
    assert dropped == 1 and len(kept.faces) == len(body.faces) and kept.volume == pytest.approx(body.volume)
    # Held up by enough points, the small piece stays.
    supported = np.r_[points, off_sphere(40, 0.0) * 0.05 + [3, 0, 0]]
    assert drop_unsupported_pieces(both, supported)[1] == 0
    # One piece is kept whatever holds it up.
    assert drop_unsupported_pieces(blob, points)[1] == 0


def test_reconstruct_moves_its_vertices_onto_the_points(tmp_path, capsys):
    """The 0.5 level alone lies within the field's ripples and the cells of
    the points; moved onto their fit, the surface is several times closer
    to the mesh they came from, and stays closed."""
    pytest.importorskip("skimage")
    import kelvor
    from kelvor.cli import closed_manifold, main

    spot = trimesh.load(SAMPLE_DATA / "spot.obj", force="mesh")
    truth = kelvor.Surface(spot.vertices, spot.faces)
    distances = {}
    for options in ([], ["--no-project"]):
        assert main(["reconstruct", str(SAMPLE_DATA / "spot_points.ply"), "-o", str(tmp_path / "out.ply"),
                     *options]) == 0
        out = capsys.readouterr().out
        assert "resolution " in out and "a point spacing)" in out
        mesh = trimesh.load(tmp_path / "out.ply", force="mesh", process=False)
        assert closed_manifold(mesh) and "watertight: True" in out
        samples = trimesh.sample.sample_surface(mesh, 20000, seed=0)[0].astype(np.float32)
        distances[bool(options)] = float(np.mean(np.asarray(truth.closest_points(samples)[0])))
    assert distances[False] < distances[True] / 2


def test_a_noisy_closed_cloud_is_not_called_open():
    """Within the slab of a noisy cloud the winding number is a fraction:
    read only a few spacings outside it, a closed cloud looked open."""
    import kelvor
    from kelvor.cli import OPEN_CLOUD_SHARE
    from kelvor.point_cloud import open_share

    noise = 0.1
    points, normals, spacing = sphere_cloud(100000, noise=noise)
    assert noise > 8 * spacing  # the deepest read, 8 spacings out, still within the noise
    surface = kelvor.Surface.from_points(points.astype(np.float32), normals.astype(np.float32), epsilon=1.3 * noise)
    assert open_share(surface) > OPEN_CLOUD_SHARE
    assert open_share(surface, noise=noise) <= OPEN_CLOUD_SHARE
