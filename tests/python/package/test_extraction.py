"""The 0.5 level from a narrow band of blocks: closed, manifold and outward
on closed meshes, meshes with holes and point clouds; the same volume as the
uniform grid's surface; thin parts found through the input's own vertices;
work that grows with the surface's area, not with the grid's volume."""

import numpy as np
import pytest
import trimesh

import kelvor

from conftest import SAMPLE_DATA

pytest.importorskip("skimage")
from kelvor.extraction import band_level_surface  # noqa: E402


@pytest.fixture(scope="module")
def spot():
    return trimesh.load(SAMPLE_DATA / "spot.obj")


def assert_closed_manifold_outward(mesh):
    assert mesh.is_watertight and mesh.is_winding_consistent
    edges = np.sort(mesh.edges, axis=1)
    _, uses = np.unique(edges, axis=0, return_counts=True)
    assert (uses == 2).all()
    assert mesh.volume > 0


# Holes and sparse points take a few percent off the volume the winding number encloses.
@pytest.mark.parametrize("case, tolerance", [("closed", 0.01), ("holes", 0.05), ("points", 0.05)])
def test_closed_manifold_and_as_voluminous_as_the_input(spot, case, tolerance):
    if case == "closed":
        surface, seeds = kelvor.Surface(spot.vertices, spot.faces), spot.vertices
    elif case == "holes":
        keep = np.random.default_rng(0).random(len(spot.faces)) > 0.3
        surface, seeds = kelvor.Surface(spot.vertices, spot.faces[keep]), spot.vertices
    else:
        pytest.importorskip("scipy")
        surface = kelvor.load(SAMPLE_DATA / "spot_points.ply")
        seeds = None
    mesh = band_level_surface(surface, 160, seeds=seeds)
    assert_closed_manifold_outward(mesh)
    assert len(mesh.split(only_watertight=False)) == 1
    assert mesh.volume == pytest.approx(spot.volume, rel=tolerance)
    # The dense grid's surface at a matching cell size encloses the same volume.
    uniform = surface.watertight(160)
    assert mesh.volume == pytest.approx(uniform.volume, rel=0.01)


def test_a_thin_plate_between_coarse_samples_is_found_from_its_vertices():
    # 0.016 thick, between two planes of block corners (8 cells of 1.1 / 256
    # apart), so the coarse lattice sees nothing of it; about 4 cells thick.
    plate = trimesh.creation.box(extents=(1.0, 1.0, 0.016))
    plate.apply_translation([0.013, 0.021, 0.010])
    surface = kelvor.Surface(plate.vertices, plate.faces)
    with pytest.raises(ValueError, match="no inside"):
        band_level_surface(surface, 256)
    found = band_level_surface(surface, 256, seeds=plate.vertices)
    assert_closed_manifold_outward(found)
    assert found.volume == pytest.approx(plate.volume, rel=0.15)


def test_the_band_grows_with_the_area_not_the_volume(spot):
    surface = kelvor.Surface(spot.vertices, spot.faces)
    blocks = [band_level_surface(surface, r, seeds=spot.vertices).metadata["blocks"] for r in (128, 256, 512)]
    # Doubling the resolution multiplies a surface's blocks by about 4 (a volume's by 8).
    assert all(3 < b / a < 5 for a, b in zip(blocks, blocks[1:]))


def test_nothing_inside_and_too_coarse_are_refused(spot):
    surface = kelvor.Surface(spot.vertices, spot.faces[:, ::-1])  # inward: -1 inside
    with pytest.raises(ValueError, match="no inside"):
        band_level_surface(surface, 64)
    with pytest.raises(ValueError, match="at least 16"):
        band_level_surface(kelvor.Surface(spot.vertices, spot.faces), 8)


def test_a_noisy_cloud_whose_level_passes_next_to_samples_stays_manifold():
    """Noise puts the level within a rounding step of many samples; the
    vertices of two edges of one sample then merge and collapse a triangle,
    which left its edges in three faces."""
    pytest.importorskip("scipy")
    rng = np.random.default_rng(7)
    directions = rng.normal(size=(20_000, 3))
    points = directions / np.linalg.norm(directions, axis=1, keepdims=True)
    noisy = points + rng.normal(scale=0.035, size=points.shape)
    mesh = band_level_surface(kelvor.Surface.from_points(noisy, points), 96, seeds=noisy)
    assert_closed_manifold_outward(mesh)
