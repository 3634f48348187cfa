"""The package's distances: Surface.closest_points, distance and
signed_distance in every array library and shape, the signed-distance grid,
and the autograd functions of kelvor.torch and kelvor.jax."""

import numpy as np
import pytest

kelvor = pytest.importorskip("kelvor")
trimesh = pytest.importorskip("trimesh")

import distance_reference
from conftest import SAMPLE_DATA as DATA


@pytest.fixture(scope="module")
def spot_arrays():
    mesh = trimesh.load(DATA / "spot.obj", force="mesh", process=False)
    mesh.merge_vertices(merge_tex=True, merge_norm=True)
    return np.asarray(mesh.vertices, np.float32), np.asarray(mesh.faces, np.int64)


@pytest.fixture(scope="module")
def spot(spot_arrays):
    return kelvor.Surface(*spot_arrays)


@pytest.fixture(scope="module")
def queries():
    return np.random.default_rng(2).uniform(-1, 1, (6, 7, 3)).astype(np.float32)


def test_results_keep_the_query_shape_and_match_the_reference(spot, spot_arrays, queries):
    vertices, faces = spot_arrays
    distance, point, index = spot.closest_points(queries)
    assert distance.shape == (6, 7) and point.shape == (6, 7, 3) and index.shape == (6, 7)
    assert index.dtype == np.int64
    expected, _ = distance_reference.nearest_triangles(vertices[faces], queries.reshape(-1, 3))
    np.testing.assert_allclose(distance.ravel(), expected, rtol=0, atol=1e-6)
    np.testing.assert_array_equal(spot.distance(queries), distance)
    signed = spot.signed_distance(queries)
    np.testing.assert_array_equal(np.abs(signed), distance)
    np.testing.assert_array_equal(signed < 0, spot.contains(queries))


def test_max_distance_is_checked_and_applied(spot, queries):
    distance, _, index = spot.closest_points(queries, max_distance=0.2)
    assert np.all((distance <= 0.2) == (index >= 0))
    for bad in (-1, float("nan")):
        with pytest.raises(ValueError, match="max_distance"):
            spot.distance(queries, max_distance=bad)


def test_point_clouds_measure_to_their_points_and_take_their_side(spot_arrays, queries):
    vertices, faces = spot_arrays
    mesh = trimesh.Trimesh(vertices, faces, process=False)
    points, face = trimesh.sample.sample_surface(mesh, 4000, seed=4)
    cloud = kelvor.Surface.from_points(points, mesh.face_normals[face])
    flat = queries.reshape(-1, 3)
    expected, _ = distance_reference.nearest_points(points.astype(np.float32), flat)
    distance, point, index = cloud.closest_points(flat)
    np.testing.assert_allclose(distance, expected, rtol=0, atol=1e-6)
    np.testing.assert_allclose(point, points[index], atol=1e-6)
    np.testing.assert_array_equal(cloud.signed_distance(flat) < 0, cloud.contains(flat))


def test_torch_and_jax_queries_get_their_own_results(spot, queries):
    torch = pytest.importorskip("torch")
    jnp = pytest.importorskip("jax.numpy")
    expected = spot.signed_distance(queries)
    result = spot.signed_distance(torch.from_numpy(queries))
    assert isinstance(result, torch.Tensor) and result.shape == (6, 7)
    np.testing.assert_array_equal(result.numpy(), expected)
    distance, point, index = spot.closest_points(jnp.asarray(queries))
    assert point.shape == (6, 7, 3) and str(index.dtype) in ("int64", "int32")
    np.testing.assert_array_equal(np.asarray(distance), np.abs(expected))


def test_signed_distance_grid_is_the_pointwise_signed_distance(spot):
    grid = spot.grid((20, 17, 19), field="signed_distance")
    points = np.stack(np.meshgrid(*grid.axes, indexing="ij"), axis=-1)
    np.testing.assert_array_equal(np.abs(grid.values), spot.distance(points))
    np.testing.assert_array_equal(grid.values < 0, spot.signed_distance(points) < 0)
    with pytest.raises(ValueError, match="field must be one of"):
        spot.grid(4, field="distance")


def autograd_cases():
    rng = np.random.default_rng(8)
    return np.concatenate([rng.uniform(-0.8, 0.8, (40, 3)), [[0.13, 2.0, 0.05]]]).astype(np.float64)


def expected_gradient(vertices, faces, q, h=1e-4):
    """Central differences of the float64 reference distance, signed by the engine's side."""
    corners = vertices[faces].astype(np.float64)
    steps = []
    for axis in range(3):
        offset = np.zeros(3)
        offset[axis] = h
        plus = distance_reference.nearest_triangles(corners, q + offset)[0]
        minus = distance_reference.nearest_triangles(corners, q - offset)[0]
        steps.append((plus - minus) / (2 * h))
    return np.stack(steps, axis=1)


def test_torch_and_jax_gradients_are_the_signed_unit_direction(spot, spot_arrays):
    torch = pytest.importorskip("torch")
    jax = pytest.importorskip("jax")
    import kelvor.jax
    import kelvor.torch

    vertices, faces = spot_arrays
    q = autograd_cases()
    sign = np.where(spot.signed_distance(q) < 0, -1.0, 1.0)[:, None]
    expected = sign * expected_gradient(vertices, faces, q)

    tq = torch.tensor(q, requires_grad=True)
    tv = torch.tensor(vertices, requires_grad=True)
    values = kelvor.torch.signed_distance(tq, vertices=tv, faces=torch.from_numpy(faces))
    values.sum().backward()
    assert values.dtype == torch.float64 and tv.grad is None
    np.testing.assert_allclose(tq.grad.numpy(), expected, atol=2e-3)

    gradient = jax.grad(lambda x: kelvor.jax.signed_distance(x, vertices=vertices, faces=faces).sum())(
        jax.numpy.asarray(q, dtype=jax.numpy.float32)
    )
    np.testing.assert_allclose(np.asarray(gradient), expected, atol=2e-3)


def test_gradient_on_the_surface_is_the_unit_normal():
    torch = pytest.importorskip("torch")
    import kelvor.torch

    triangles = torch.tensor([[[0.0, 0, 0], [2, 0, 0], [0, 2, 0]]])
    q = torch.tensor([[0.5, 0.5, 0.0], [0.5, 0.5, 1.0], [-1.0, -1.0, 0.0]], requires_grad=True)
    kelvor.torch.signed_distance(q, triangles=triangles).sum().backward()
    s = 0.5**0.5
    np.testing.assert_allclose(q.grad.numpy(), [[0, 0, 1], [0, 0, 1], [-s, -s, 0]], atol=1e-6)
