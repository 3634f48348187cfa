"""The autograd functions kelvor.torch.winding_number and
kelvor.jax.winding_number: every gradient against float64 finite differences
of the exact winding number (in the spirit of torch.autograd.gradcheck, with
tolerances set from the measured float32 error), and JAX under jit against
PyTorch."""

import numpy as np
import pytest

import winding_reference as ref

torch = pytest.importorskip("torch")
kelvor = pytest.importorskip("kelvor")
kt = pytest.importorskip("kelvor.torch")

# Largest relative error of a directional derivative measured on these
# inputs: 6.5e-7 (the engine computes in float32 from float64 inputs rounded
# to float32, against float64 differences of the float64 inputs).
TOLERANCE = 1e-5


@pytest.fixture(scope="module")
def cloud():
    """An open patch of a sphere, points with area-weighted normals, and
    queries on both sides at least 0.1 away."""
    rng = np.random.default_rng(11)
    p = rng.normal(size=(400, 3))
    p = p[p[:, 2] > -0.3]
    p /= np.linalg.norm(p, axis=1, keepdims=True)
    q = rng.normal(size=(300, 3))
    q *= rng.uniform(0.3, 1.8, size=(300, 1)) / np.linalg.norm(q, axis=1, keepdims=True)
    q = q[np.abs(np.linalg.norm(q, axis=1) - 1) > 0.1][:40]
    return p, p * (4 * np.pi / 400), q


def random_directions(arrays, seed):
    rng = np.random.default_rng(seed)
    return [rng.normal(size=a.shape) for a in arrays]


def check_directional_derivatives(function, reference, inputs, seed=0):
    """For L = sum_q g_q w(q): autograd's dL/dx . u against the float64
    central difference of L along u, for every input x (float64 tensors)."""
    weights = np.random.default_rng(seed).normal(size=len(inputs[-1]))
    tensors = [torch.tensor(x, requires_grad=True) for x in inputs]
    loss = function(*tensors) @ torch.tensor(weights)
    loss.backward()
    directions = random_directions(inputs, seed + 1)
    for k, (x, u) in enumerate(zip(inputs, directions)):
        predicted = float((tensors[k].grad.numpy() * u).sum())
        along = [np.zeros_like(y) if j != k else u for j, y in enumerate(inputs)]
        expected = ref.directional_difference(lambda *xs: reference(*xs) @ weights, inputs, along, 1e-6)
        assert tensors[k].grad.dtype == torch.float64
        assert abs(predicted - expected) < TOLERANCE * abs(expected), f"input {k}"


def test_torch_point_cloud_gradients_to_points_normals_and_queries(cloud):
    check_directional_derivatives(
        lambda p, n, q: kt.winding_number(q, points=p, normals=n, exact=True), ref.points, list(cloud)
    )


def test_torch_mesh_and_soup_gradients(tetrahedron, cloud):
    _, vertices, faces = tetrahedron
    vertices = vertices.astype(np.float64) * 0.8 + 0.05
    open_faces = faces[:3]  # without its last face the field varies everywhere
    queries = cloud[2]
    soup = vertices[open_faces]

    def mesh_function(v, q):
        return kt.winding_number(q, vertices=v, faces=torch.tensor(open_faces.astype(np.int64)), exact=True)

    check_directional_derivatives(mesh_function, lambda v, q: ref.triangles(v[open_faces], q), [vertices, queries])
    check_directional_derivatives(
        lambda s, q: kt.winding_number(q, triangles=s, exact=True), ref.triangles, [soup, queries]
    )


def test_torch_value_follows_the_engine_and_the_input_type(cloud):
    import kelvor_module as km

    points, normals, queries = (x.astype(np.float32) for x in cloud)
    engine = km.KelvorEngine(points, normals)
    hierarchical = kt.winding_number(torch.tensor(queries), points=torch.tensor(points), normals=torch.tensor(normals),
                                   beta=2.5)
    assert hierarchical.dtype == torch.float32
    epsilon = kelvor.default_epsilon(points, np.linalg.norm(normals, axis=1))
    np.testing.assert_array_equal(hierarchical.numpy(), np.from_dlpack(engine.compute(queries, 2.5, epsilon)))
    # Inputs that need no gradient get none; integer faces never do.
    q = torch.tensor(queries, requires_grad=True)
    total = kt.winding_number(q, points=torch.tensor(points), normals=torch.tensor(normals)).sum()
    total.backward(retain_graph=True)
    assert q.grad is not None and q.grad.shape == q.shape
    # A retained graph backpropagates again to the same gradient.
    first, q.grad = q.grad.clone(), None
    total.backward()
    torch.testing.assert_close(q.grad, first)


def test_jax_under_jit_matches_torch(cloud):
    jax = pytest.importorskip("jax")
    jnp = jax.numpy
    kj = pytest.importorskip("kelvor.jax")
    points, normals, queries = (x.astype(np.float32) for x in cloud)
    weights = np.linspace(-1, 1, len(queries)).astype(np.float32)

    def loss(p, n, q):
        return kj.winding_number(q, points=p, normals=n, exact=True) @ weights

    got = jax.jit(jax.grad(loss, argnums=(0, 1, 2)))(jnp.asarray(points), jnp.asarray(normals), jnp.asarray(queries))
    tensors = [torch.tensor(x, requires_grad=True) for x in (points, normals, queries)]
    (kt.winding_number(tensors[2], points=tensors[0], normals=tensors[1], exact=True) @ torch.tensor(weights)).backward()
    for g, t in zip(got, tensors):
        np.testing.assert_allclose(np.asarray(g), t.grad.numpy(), rtol=1e-6, atol=1e-7)
    value = jax.jit(lambda p, n, q: kj.winding_number(q, points=p, normals=n, exact=True))(points, normals, queries)
    np.testing.assert_allclose(np.asarray(value), ref.points(points, normals, queries), atol=1e-5)


# --- the surface by keyword, indices checked before any conversion ----------


@pytest.mark.parametrize(
    "faces, words",
    [
        ([[0, 1, 2**32 + 3]], f"refer to vertex {2**32 + 3}, but there are only 4 vertices"),
        ([[0, -1, 2]], "negative vertex index -1"),
        ([[0, 1, 4]], "refer to vertex 4, but there are only 4 vertices"),
    ],
)
@pytest.mark.parametrize("library", ["torch", "jax"])
def test_faces_out_of_range_are_refused_before_any_conversion(tetrahedron, library, faces, words):
    """A cast to uint32 first made 2^32 + 3 the valid index 3 and reported
    -1 as 4294967295."""
    _, vertices, _ = tetrahedron
    queries = np.array([[0.1, 0.1, 0.1]], dtype=np.float32)
    faces = np.array(faces, dtype=np.int64)
    if library == "torch":
        call = lambda: kt.winding_number(torch.tensor(queries), vertices=torch.tensor(vertices),  # noqa: E731
                                         faces=torch.tensor(faces))
    else:
        kj = pytest.importorskip("kelvor.jax")
        call = lambda: kj.winding_number(queries, vertices=vertices, faces=faces)  # noqa: E731
    with pytest.raises(ValueError, match=words.replace("(", r"\(")):
        call()


@pytest.mark.parametrize(
    "given, words",
    [
        (dict(), "got nothing"),
        (dict(points=True), "got points="),
        (dict(vertices=True, normals=True), "got vertices=, normals="),
        (dict(triangles=True, points=True, normals=True), "got triangles=, points=, normals="),
    ],
)
def test_the_surface_is_one_of_three_keyword_forms(tetrahedron, given, words):
    soup, _, _ = tetrahedron
    arrays = {name: torch.tensor(soup[0]) for name in given}
    with pytest.raises(TypeError, match="give the surface as triangles=, as vertices= and faces=, or as points= "
                                        f"and normals=; {words}"):
        kt.winding_number(torch.tensor(soup[0]), **arrays)


def test_integer_valued_float_faces_are_not_taken_for_a_point_cloud(tetrahedron):
    """Two float arrays were a point cloud, whatever their names; now the
    keyword says what they are."""
    _, vertices, faces = tetrahedron
    queries = torch.tensor([[0.2, 0.2, 0.2]])
    with pytest.raises(TypeError, match="faces must hold integers"):
        kt.winding_number(queries, vertices=torch.tensor(vertices), faces=torch.tensor(faces.astype(np.float32)))
    inside = kt.winding_number(queries, vertices=torch.tensor(vertices), faces=torch.tensor(faces.astype(np.int32)))
    np.testing.assert_allclose(inside.numpy(), [1.0], atol=1e-5)
