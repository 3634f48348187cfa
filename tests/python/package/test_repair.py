"""Faces made to agree before a repair: flipped faces of closed and open
meshes turned back, a mesh that was right left as it was, and so one body
where flipped faces made a shell each; small floating pieces dropped."""

import numpy as np
import pytest
import trimesh

import kelvor

from conftest import SAMPLE_DATA

pytest.importorskip("scipy")
from kelvor.repair import drop_small_pieces, orient_faces  # noqa: E402


@pytest.fixture(scope="module")
def spot():
    mesh = trimesh.load(SAMPLE_DATA / "spot.obj")
    mesh.merge_vertices(merge_tex=True, merge_norm=True)
    assert mesh.is_watertight
    return mesh


def flipped(faces, share, seed=0):
    faces = faces.copy()
    chosen = np.random.default_rng(seed).random(len(faces)) < share
    faces[chosen] = faces[chosen][:, ::-1]
    return faces


@pytest.mark.parametrize("share", [0.0, 0.2, 0.7, 1.0])
def test_flipped_faces_of_a_closed_mesh_turn_back_outward(spot, share):
    assert np.array_equal(orient_faces(spot.vertices, flipped(spot.faces, share)), spot.faces)


def test_an_open_mesh_keeps_the_winding_of_most_faces_and_pieces_stay_apart(spot):
    centres = spot.triangles_center
    keep = np.linalg.norm(centres[:, None] - centres[[0, 1500, 3000]], axis=2).min(axis=1) > 0.15  # three holes
    holes = spot.faces[keep]
    assert len(trimesh.Trimesh(spot.vertices, holes).split(only_watertight=False)) == 1
    assert np.array_equal(orient_faces(spot.vertices, flipped(holes, 0.3)), holes)
    # A second, separate piece wound inwards (a closed box) is turned outwards on its own.
    box = trimesh.creation.box(extents=(0.2, 0.2, 0.2))
    vertices = np.concatenate([spot.vertices, box.vertices + [3, 0, 0]])
    faces = np.concatenate([holes, box.faces[:, ::-1] + len(spot.vertices)])
    fixed = orient_faces(vertices, faces)
    assert np.array_equal(fixed[: len(holes)], holes)
    assert np.array_equal(fixed[len(holes):], box.faces + len(spot.vertices))


def test_faces_on_edges_of_more_than_two_faces_are_not_turned_by_volume(spot):
    """A mesh stored twice over the same vertices (a duplicated shell, as
    reading merges it) has every edge in four faces: no face is linked to
    another, and a lone face must not be reversed because the volume it
    spans with the origin is negative."""
    doubled = np.concatenate([spot.faces, spot.faces])
    assert np.array_equal(orient_faces(spot.vertices, doubled), doubled)


def test_no_floating_shells_after_orienting(spot):
    faces = flipped(spot.faces, 0.2)
    before = kelvor.Surface(spot.vertices, faces).watertight(96)
    after = kelvor.Surface(spot.vertices, orient_faces(spot.vertices, faces)).watertight(96)
    assert len(before.split(only_watertight=False)) > 10
    assert len(after.split(only_watertight=False)) == 1
    assert after.volume == pytest.approx(spot.volume, rel=0.02)


def test_small_pieces_are_dropped_whole(spot):
    bubble = trimesh.creation.icosphere(radius=0.05).apply_translation([3, 0, 0])
    both = trimesh.util.concatenate([spot, bubble])
    kept = drop_small_pieces(both, 0.01)
    assert len(kept.faces) == len(spot.faces) and kept.volume == pytest.approx(spot.volume)
    assert len(drop_small_pieces(both, 0).faces) == len(both.faces)


@pytest.mark.parametrize("bubble_radius, kept", [(0.01, False), (0.05, True)])
def test_pieces_below_the_absolute_volume_are_dropped_but_never_the_largest(spot, bubble_radius, kept):
    bubble = trimesh.creation.icosphere(radius=bubble_radius).apply_translation([3, 0, 0])
    both = trimesh.util.concatenate([spot, bubble])
    floor = 1e-4  # between the two bubbles' volumes (4e-6 and 5e-4)
    assert len(drop_small_pieces(both, 0, floor).faces) == (len(both.faces) if kept else len(spot.faces))
    assert len(drop_small_pieces(bubble, 0, 1.0).faces) == len(bubble.faces)


def test_repair_without_a_face_count_keeps_about_the_input_s(tmp_path, spot, capsys):
    """The level surface at 128 cells has several times spot's faces; the
    result is simplified to about the input's count and stays closed, of
    one piece and on the input."""
    pytest.importorskip("skimage")
    pytest.importorskip("open3d")
    from kelvor.cli import closed_manifold, main

    holes = trimesh.Trimesh(spot.vertices, np.delete(spot.faces, np.s_[::10], axis=0), process=False)
    holes.export(tmp_path / "holes.ply")
    counts = {}
    for options in ([], ["--faces", "100000000"]):
        assert main(["repair", str(tmp_path / "holes.ply"), "-o", str(tmp_path / "out.ply"), "-r", "128",
                     *options]) == 0
        mesh = trimesh.load(tmp_path / "out.ply", force="mesh", process=False)
        assert closed_manifold(mesh) and len(mesh.split(only_watertight=False)) == 1
        counts[bool(options)] = len(mesh.faces)
        _, _, nearest = kelvor.Surface(spot.vertices, spot.faces).closest_points(
            mesh.triangles_center.astype(np.float32))
        cosines = np.einsum("ij,ij->i", mesh.face_normals, spot.face_normals[nearest])
        assert np.degrees(np.median(np.arccos(np.clip(cosines, -1, 1)))) < 3
    assert "simplified to" in capsys.readouterr().out
    assert counts[True] > 4 * len(holes.faces) and counts[False] <= 2 * len(holes.faces)
