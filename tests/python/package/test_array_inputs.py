"""Arrays that DLPack cannot hand over as they are (read-only NumPy views of
JAX arrays, PyTorch tensors that require gradients, bfloat16) reach every
entry point of the package and give what their float32 values give."""

import numpy as np
import pytest

import kelvor

torch = pytest.importorskip("torch")
jnp = pytest.importorskip("jax.numpy")


def sphere(count=300, seed=4):
    points = np.random.default_rng(seed).normal(size=(count, 3))
    points /= np.linalg.norm(points, axis=1, keepdims=True)
    # Values bfloat16 holds exactly, so that every kind below means the same points.
    return torch.tensor(points, dtype=torch.bfloat16).float().numpy()


KINDS = {
    "jax": jnp.asarray,
    "jax bfloat16": lambda a: jnp.asarray(a, dtype=jnp.bfloat16),
    "torch requires_grad": lambda a: torch.tensor(a, requires_grad=True),
    "torch bfloat16": lambda a: torch.tensor(a, dtype=torch.bfloat16),
    "torch bfloat16 requires_grad": lambda a: torch.tensor(a, dtype=torch.bfloat16, requires_grad=True),
}

def values(result):
    """A result of any library as float32 NumPy (results of tensors that
    require grad carry none, but numpy() refuses any tensor that might)."""
    if isinstance(result, torch.Tensor):
        return result.detach().float().numpy()
    return np.asarray(result, np.float32)


QUERIES = np.array([[0.0, 0.0, 0.0], [0.25, -0.5, 0.5], [1.5, 0.0, 0.25]], np.float32)

ENTRY_POINTS = {
    "orient_normals": lambda kind, p: values(kelvor.orient_normals(kind(p))),
    "solve_normals": lambda kind, p: values(kelvor.solve_normals(kind(p)).winding_number(QUERIES)),
    "from_points": lambda kind, p: values(kelvor.Surface.from_points(kind(p), kind(p)).winding_number(kind(QUERIES))),
}


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("kind", KINDS)
def test_arrays_dlpack_cannot_hand_over_are_converted(entry, kind):
    """solve_normals(jax array) failed with "BufferError: Cannot export
    readonly array"; bfloat16 with "Unsupported dtype in DLTensor";
    tensors requiring grad with "Can't export tensors that require
    gradient"."""
    points = sphere()
    expected = ENTRY_POINTS[entry](np.asarray, points)
    np.testing.assert_allclose(ENTRY_POINTS[entry](KINDS[kind], points), expected, rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("kind", KINDS)
def test_meshes_and_queries_of_these_kinds(tetrahedron, kind):
    _, vertices, faces = tetrahedron
    convert = KINDS[kind]
    surface = kelvor.Surface(convert(vertices), faces.astype(np.int64))
    inside = np.array([[0.125, 0.125, 0.125], [0.25, 0.5, 0.125]], np.float32)
    np.testing.assert_allclose(values(surface.winding_number(convert(inside))), [1.0, 1.0], atol=1e-5)
    assert values(surface.contains(convert(np.concatenate([inside, QUERIES[2:]])))).tolist() == [1, 1, 0]


def test_torch_results_for_such_inputs_stay_in_torch():
    """The results of a tensor that requires grad are plain values (the
    engine's winding number carries no graph; kelvor.torch does)."""
    points = torch.tensor(sphere(), requires_grad=True)
    values = kelvor.Surface.from_points(points, points).winding_number(points[:2])
    assert isinstance(values, torch.Tensor) and not values.requires_grad
