"""Pairs that single precision cannot resolve: triangles far longer than their
distance to the query (CAD meshes are full of them), and queries exactly on a
closed surface's edges. Values, gradients and geometry derivatives are checked
against float64 references of the same float32 data."""

import numpy as np
import pytest

import kelvor_module as km

import winding_reference as ref

ASPECTS = [1e1, 1e2, 1e3, 1e4, 1e5, 1e6]


def cylinder(length, sections=32):
    """Closed cylinder of radius 1 along z; each side triangle spans the length."""
    t = np.linspace(0, 2 * np.pi, sections, endpoint=False)
    ring = np.stack([np.cos(t), np.sin(t)], axis=1)
    vertices = np.concatenate(
        [np.c_[ring, np.zeros(sections)], np.c_[ring, np.full(sections, length)], [[0, 0, 0], [0, 0, length]]]
    )
    faces = []
    for i in range(sections):
        j = (i + 1) % sections
        faces += [[i, j, sections + i], [j, sections + j, sections + i], [2 * sections, j, i],
                  [2 * sections + 1, sections + i, sections + j]]
    return np.asarray(vertices, np.float32), np.asarray(faces, np.uint32)


def box(size):
    """Closed box [0, sx] x [0, sy] x [0, sz] of 12 triangles, outward."""
    corners = np.array([[i & 1, (i >> 1) & 1, (i >> 2) & 1] for i in range(8)], np.float64) * size
    faces = [[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
             [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]]
    return np.asarray(corners, np.float32), np.asarray(faces, np.uint32)


def mesh_and_queries(shape, aspect):
    """A closed mesh of the given aspect ratio with queries about 0.3 inside
    and outside its long sides, spread along its length."""
    along = np.linspace(0.003, 0.997, 41) * aspect
    if shape == "cylinder":
        vertices, faces = cylinder(aspect)
        inside = np.c_[np.full(41, 0.3), np.full(41, -0.2), along]
        outside = np.c_[np.full(41, 1.3), np.full(41, 0.2), along]
    elif shape == "box":
        vertices, faces = box([1, 1, aspect])
        inside = np.c_[np.full(41, 0.7), np.full(41, 0.4), along]
        outside = np.c_[np.full(41, -0.3), np.full(41, 0.6), along]
    else:  # a slab: long in two directions
        vertices, faces = box([aspect, aspect, 1])
        inside = np.c_[along, along[::-1], np.full(41, 0.3)]
        outside = np.c_[along, along[::-1], np.full(41, 1.3)]
    queries = np.ascontiguousarray(np.concatenate([inside, outside]), np.float32)
    return vertices, faces, queries


@pytest.mark.parametrize("aspect", ASPECTS)
@pytest.mark.parametrize("shape", ["cylinder", "box", "slab"])
def test_closed_meshes_of_long_thin_triangles(shape, aspect):
    vertices, faces, queries = mesh_and_queries(shape, aspect)
    expected = ref.triangles_by_angles(vertices[faces], queries)
    # The reference itself: 1 inside, 0 outside.
    np.testing.assert_allclose(expected, np.repeat([1.0, 0.0], 41), atol=1e-9)
    engine = km.KelvorEngine(vertices, faces)
    # compute within its far field's budget; before, both were off by up to 31.
    for call, tolerance in ((engine.brute_force, 1e-5), (engine.compute, 1e-3)):
        np.testing.assert_allclose(np.from_dlpack(call(queries)), expected, atol=tolerance, err_msg=call.__name__)
    # A grid through the inside queries, every point of it inside.
    axes = [np.unique(queries[:41, k]) for k in range(3)]
    np.testing.assert_allclose(np.from_dlpack(engine.compute_grid(*axes)), 1.0, atol=1e-3, err_msg="compute_grid")
    # Inside or outside, a closed surface's field is constant: no gradient.
    for call in (engine.brute_force_gradient, engine.compute_gradient):
        gradient = np.from_dlpack(call(queries))
        assert np.abs(gradient).max() < 1e-4, call.__name__


def sliver(aspect):
    """One triangle of length `aspect` and width 1 and queries about 0.5 from
    it: beside its long edges, above its middle, and off its ends."""
    soup = np.array([[[0, 0, 0], [aspect, 0, 0], [0, 1, 0]]], np.float32)
    along = np.linspace(0.01, 0.99, 25) * aspect
    queries = np.concatenate(
        [np.c_[along, np.full(25, -0.4), np.full(25, 0.3)],  # beside the long edge on y = 0
         np.c_[along, 1 - along / aspect + 0.3, np.full(25, -0.4)],  # beside the slanted long edge
         np.c_[along, 0.5 * (1 - along / aspect), np.full(25, 0.5)],  # above the middle
         [[-0.5, 0.5, 0.2], [aspect + 0.5, 0.0, 0.3]]]
    )
    return soup, np.ascontiguousarray(queries, np.float32)


@pytest.mark.parametrize("aspect", ASPECTS)
def test_long_thin_triangle_values_and_derivatives(aspect):
    soup, queries = sliver(aspect)
    engine = km.KelvorEngine(soup)
    expected = ref.triangles_by_angles(soup, queries)
    for call in (engine.brute_force, engine.compute):
        np.testing.assert_allclose(np.from_dlpack(call(queries)), expected, atol=2e-6, err_msg=call.__name__)

    # The field varies over lengths of about the distance, 0.3 to 0.5;
    # errors relative to the largest gradient (about 0.3).
    expected_gradient = ref.central_difference(lambda x: ref.triangles_by_angles(soup, x), queries, 1e-4)
    scale = np.abs(expected_gradient).max()
    for call in (engine.brute_force_gradient, engine.compute_gradient):
        gradient = np.from_dlpack(call(queries))
        assert np.isfinite(gradient).all(), call.__name__
        np.testing.assert_allclose(gradient / scale, expected_gradient / scale, atol=2e-5, err_msg=call.__name__)

    # Derivatives with respect to the corners, along a random direction.
    weights = np.random.default_rng(3).uniform(0.5, 1.0, len(queries)).astype(np.float32)
    rows = np.from_dlpack(engine.vjp(queries, weights)).astype(np.float64)
    direction = np.random.default_rng(4).normal(size=soup.shape)
    expected_slope = ref.directional_difference(
        lambda s: ref.triangles_by_angles(s, queries) @ weights, [soup.astype(np.float64)], [direction], 1e-4
    )
    assert abs((rows * direction).sum() - expected_slope) < 1e-6 * np.abs(rows).sum() * np.abs(direction).max()


def points_on_cube_edges(triangles):
    """Points exactly on the unit cube's 12 edges (1,000 each, at random float32
    positions), on the diagonal each face's two triangles share (at multiples
    of 2^-12, where 1 - t is exact), and its 8 corners."""
    t = np.random.default_rng(0).uniform(0, 1, 1000).astype(np.float32)
    edges = []
    for axis in range(3):
        others = [k for k in range(3) if k != axis]
        for a in (0, 1):
            for b in (0, 1):
                p = np.zeros((1000, 3), np.float32)
                p[:, axis], p[:, others[0]], p[:, others[1]] = t, a, b
                edges.append(p)
    s = (np.arange(1, 4096) / 4096)[:, None]
    diagonals = []
    for first, second in zip(triangles[0::2], triangles[1::2]):
        shared = [np.array(c) for c in set(map(tuple, first)) & set(map(tuple, second))]
        diagonals.append(shared[0] + (shared[1] - shared[0]) * s)
    corners = np.unique(triangles.reshape(-1, 3), axis=0)
    return [np.ascontiguousarray(np.concatenate(x), np.float32) for x in (edges, diagonals, [corners])]


def test_queries_on_the_edges_of_a_closed_cube():
    vertices, faces = box([1, 1, 1])
    edges, diagonals, corners = points_on_cube_edges(vertices[faces])
    engine = km.KelvorEngine(vertices, faces)
    # A closed surface's value on its edges is the share of the solid angle
    # on the inner side: a quarter on the cube's edges, a half on a face's
    # diagonal, an eighth at its corners.
    for call in (engine.brute_force, engine.compute):
        for queries, expected in ((edges, 0.25), (diagonals, 0.5), (corners, 0.125)):
            np.testing.assert_allclose(np.from_dlpack(call(queries)), expected, atol=1e-6, err_msg=call.__name__)
    for call in (engine.brute_force_gradient, engine.compute_gradient):
        assert np.isfinite(np.from_dlpack(call(edges))).all(), call.__name__
