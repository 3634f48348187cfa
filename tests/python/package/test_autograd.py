"""The autograd functions kelvor.torch.winding_number and
kelvor.jax.winding_number: every gradient against float64 finite differences
of the exact winding number (in the spirit of torch.autograd.gradcheck, with
tolerances set from the measured float32 error), and JAX under jit against
PyTorch."""

import re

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
    for k, u in enumerate(directions):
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
    w = kt.winding_number(tensors[2], points=tensors[0], normals=tensors[1], exact=True)
    (w @ torch.tensor(weights)).backward()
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


# --- settings, normals and queries taken as Surface takes them ---------------

kj = pytest.importorskip("kelvor.jax")
jax = pytest.importorskip("jax")
jnp = jax.numpy


def sphere_cloud(count=500, seed=3):
    """Points on the unit sphere with unit outward normals, in float32."""
    points = np.random.default_rng(seed).normal(size=(count, 3))
    points /= np.linalg.norm(points, axis=1, keepdims=True)
    return points.astype(np.float32), points.astype(np.float32).copy()


def through(library, queries, **surface):
    """winding_number of `library` ("surface", "torch" or "jax") as a NumPy
    array; the surface's arrays and the queries in that library."""
    if library == "surface":
        settings = {k: surface.pop(k) for k in ("beta", "epsilon", "exact") if k in surface}
        if "points" in surface:
            made = kelvor.Surface.from_points(surface.pop("points"), surface.pop("normals"), **surface)
        else:
            made = kelvor.Surface.from_triangles(surface["triangles"])
        return np.asarray(made.winding_number(queries, **settings))
    if library == "torch":
        as_tensor = lambda v: torch.tensor(v) if isinstance(v, np.ndarray) else v  # noqa: E731
        given = {k: as_tensor(v) for k, v in surface.items()}
        return kt.winding_number(torch.tensor(queries), **given).detach().numpy()
    return np.asarray(kj.winding_number(jnp.asarray(queries), **surface))


LIBRARIES = ["surface", "torch", "jax"]


@pytest.mark.parametrize(
    "setting, error, words",
    [
        (dict(beta=0), ValueError, "beta must be a positive number, got 0"),
        (dict(beta=-3), ValueError, "beta must be a positive number, got -3"),
        (dict(beta=float("nan")), ValueError, "beta must be a positive number, got nan"),
        (dict(beta="high"), TypeError, "beta must be a positive number, got 'high'"),
        (dict(epsilon=-0.1), ValueError, "epsilon must be a non-negative number, got -0.1"),
    ],
)
@pytest.mark.parametrize("library", LIBRARIES)
def test_bad_settings_are_refused_alike_everywhere(tetrahedron, library, setting, error, words):
    """beta=0 gave errors of order 1 through torch and jax, and beta=-3
    silently became the default, while Surface refused both."""
    soup, _, _ = tetrahedron
    with pytest.raises(error, match=f"^{words}$"):
        through(library, np.full((2, 3), 0.2, np.float32), triangles=soup, **setting)


@pytest.mark.parametrize("library", ["torch", "jax"])
def test_point_clouds_are_read_as_surface_reads_them(library):
    """Unit normals gave w = 39.8 at a sphere's centre: they were taken for
    areas. Now each way of giving a cloud matches Surface.from_points."""
    points, unit = sphere_cloud()
    queries = np.array([[0, 0, 0], [0.3, -0.2, 0.4], [1.5, 0, 0]], np.float32)
    areas = np.full(len(points), 4 * np.pi / len(points), np.float32)
    some_zero = unit.copy()
    some_zero[::50] = 0
    ways = [
        dict(normals=unit),
        dict(normals=some_zero),  # zero normals stay zero
        dict(normals=unit, normal_lengths="unit"),
        dict(normals=unit * 2.0, areas=areas),
        dict(normals=unit * areas[:, None], normal_lengths="area"),
        dict(normals=unit * areas[:, None]),
        dict(normals=unit, normal_lengths="area"),  # unit lengths read as areas of 1, on request
    ]
    for way in ways:
        expected = through("surface", queries, points=points, **way)
        got = through(library, queries, points=points, **way)
        np.testing.assert_allclose(got, expected, atol=1e-5, err_msg=str(sorted(way)))
    inside = through(library, queries[:1], points=points, normals=unit)
    np.testing.assert_allclose(inside, [1.0], atol=0.03)


@pytest.mark.parametrize("library", ["torch", "jax"])
@pytest.mark.parametrize("unit", [1e-11, 1e12])
def test_point_clouds_in_any_unit_as_surface_reads_them(library, unit):
    """The areas' squares overflowed float32 at 1e12: the default smoothing
    length became infinite and the winding number 0 everywhere."""
    points, normals = sphere_cloud()
    queries = np.array([[0, 0, 0], [1.5, 0, 0]], np.float32) * np.float32(unit)
    got = through(library, queries, points=points * np.float32(unit), normals=normals)
    np.testing.assert_allclose(got, [1.0, 0.0], atol=0.03)


@pytest.mark.parametrize("library", ["torch", "jax"])
def test_point_cloud_refusals_are_surfaces(library):
    points, unit = sphere_cloud(20)
    queries = np.zeros((1, 3), np.float32)
    cases = [
        (dict(normals=unit, normal_lengths="scaled"), "normal_lengths must be one of 'auto', 'unit', 'area'"),
        (dict(normals=unit, areas=np.ones(3, np.float32)), r"areas must have shape \(20,\)"),
        (dict(normals=unit, areas=-np.ones(20, np.float32)), "areas must be finite and non-negative"),
        (dict(normals=unit, areas=np.ones(20, np.float32), normal_lengths="area"), "areas were given"),
    ]
    for way, words in cases:
        with pytest.raises(ValueError, match=words):
            through("surface", queries, points=points, **way)
        with pytest.raises(ValueError, match=words):
            through(library, queries, points=points, **way)


def test_gradients_through_unit_normals_and_given_areas():
    """With unit normals the function is w(points, a n / |n|), the areas a
    estimated from the points and held fixed: the normals' gradient is that
    of their directions (orthogonal to them), and given areas get theirs."""
    points, unit = (x.astype(np.float64) for x in sphere_cloud(300))
    unit = unit * np.random.default_rng(5).uniform(0.98, 1.02, size=(len(unit), 1))  # still read as unit
    queries = np.array([[0.1, 0.2, -0.1], [0.5, 0.5, 0.4], [1.4, -0.3, 0.2], [0, 0, 1.3]])
    held = kelvor.estimate_areas(points).astype(np.float32).astype(np.float64)
    epsilon = 0.01

    def reference(p, n, a, q):
        return ref.points(p, n * (a / np.linalg.norm(n, axis=1))[:, None], q, epsilon)

    check_directional_derivatives(
        lambda p, n, q: kt.winding_number(q, points=p, normals=n, epsilon=epsilon, exact=True),
        lambda p, n, q: reference(p, n, held, q), [points, unit, queries])
    check_directional_derivatives(
        lambda p, n, a, q: kt.winding_number(q, points=p, normals=n, areas=a, epsilon=epsilon, exact=True),
        reference, [points, unit, held * 1.5, queries])
    n = torch.tensor(unit, requires_grad=True)
    kt.winding_number(torch.tensor(queries), points=torch.tensor(points), normals=n, epsilon=epsilon).sum().backward()
    along = (n.grad * n.detach()).sum(1) / (n.grad.norm(dim=1) * n.detach().norm(dim=1))
    assert float(along.abs().max()) < 1e-5
    # A zero normal has no direction: its gradient is zero, not NaN.
    n = torch.tensor(unit, requires_grad=True)
    with torch.no_grad():
        n[:3] = 0
    kt.winding_number(torch.tensor(queries), points=torch.tensor(points), normals=n, epsilon=epsilon).sum().backward()
    assert torch.isfinite(n.grad).all() and not n.grad[:3].any()


def test_jax_reads_traced_clouds_as_known_ones():
    """Under jit the normals' lengths are unknown when traced: they are read
    on the host, with the same result and gradients as without jit."""
    points, unit = sphere_cloud(300)
    queries = np.array([[0.1, 0.2, -0.1], [0.5, 0.5, 0.4], [1.4, -0.3, 0.2]], np.float32)
    for normals in (unit, unit * (4 * np.pi / 300)):
        def loss(p, n, q):
            return (kj.winding_number(q, points=p, normals=n, exact=True) * jnp.arange(1.0, 4.0)).sum()

        eager = jax.grad(loss, argnums=(0, 1, 2))(points, normals, queries)
        traced = jax.jit(jax.grad(loss, argnums=(0, 1, 2)))(points, normals, queries)
        for e, t in zip(eager, traced):
            np.testing.assert_allclose(np.asarray(t), np.asarray(e), rtol=1e-5, atol=1e-7)
        np.testing.assert_allclose(jax.jit(loss)(points, normals, queries), loss(points, normals, queries), rtol=1e-6)


@pytest.mark.parametrize("library", ["torch", "jax"])
@pytest.mark.parametrize("shape", [(2, 5, 3), (7, 3), (3,), (0, 3)])
def test_queries_of_any_leading_shape(library, tetrahedron, shape):
    soup, _, _ = tetrahedron
    queries = np.random.default_rng(1).uniform(-0.2, 0.8, size=shape).astype(np.float32)
    got = through(library, queries, triangles=soup, exact=True)
    assert got.shape == shape[:-1]
    np.testing.assert_allclose(got.reshape(-1), ref.triangles(soup, queries.reshape(-1, 3)), atol=1e-5)
    if library == "torch" and queries.size:
        q = torch.tensor(queries, requires_grad=True)
        kt.winding_number(q, triangles=torch.tensor(soup)).sum().backward()
        assert q.grad.shape == q.shape


@pytest.mark.parametrize("library", ["torch", "jax"])
@pytest.mark.parametrize("shape", [(4, 2), (4,), ()])
def test_queries_without_three_coordinates_are_refused(library, tetrahedron, shape):
    soup, _, _ = tetrahedron
    with pytest.raises(ValueError, match=re.escape(f"queries must have shape (..., 3), got {shape}")):
        through(library, np.zeros(shape, np.float32), triangles=soup)


def test_jax_vmap_over_queries_and_over_surfaces(tetrahedron):
    soup, _, _ = tetrahedron
    rng = np.random.default_rng(2)
    queries = rng.uniform(-0.2, 0.8, size=(3, 6, 3)).astype(np.float32)
    by_queries = jax.vmap(lambda q: kj.winding_number(q, triangles=soup, exact=True))(queries)
    np.testing.assert_allclose(np.asarray(by_queries), ref.triangles(soup, queries.reshape(-1, 3)).reshape(3, 6),
                               atol=1e-5)
    soups = np.stack([soup, soup * 1.5, soup + 0.1]).astype(np.float32)
    by_surface = jax.vmap(lambda s: kj.winding_number(queries[0], triangles=s, exact=True))(soups)
    for s, row in zip(soups, np.asarray(by_surface)):
        np.testing.assert_allclose(row, ref.triangles(s, queries[0]), atol=1e-5)
    # Per-example gradients, the reason to vmap at all.
    per_example = jax.vmap(jax.grad(lambda s: kj.winding_number(queries[0], triangles=s, exact=True).sum()))(soups)
    for s, g in zip(soups, np.asarray(per_example)):
        np.testing.assert_allclose(g, np.asarray(jax.grad(
            lambda x: kj.winding_number(queries[0], triangles=x, exact=True).sum())(s)), rtol=1e-6, atol=1e-7)


# --- first derivatives only, and saying so ----------------------------------

SECOND = "derivatives cannot be differentiated again"


def test_torch_gradient_of_a_gradient_raises(cloud):
    """A gradient taken with create_graph=True came back not requiring grad,
    so a penalty built on it added nothing to the loss, silently."""
    points, normals, queries = (torch.tensor(x) for x in cloud)
    q = queries.clone().requires_grad_(True)
    p = points.clone().requires_grad_(True)
    w = kt.winding_number(q, points=p, normals=normals)
    grad_q, = torch.autograd.grad(w.sum(), q, create_graph=True)
    assert grad_q.requires_grad
    # A first-order loss plus a penalty on the gradient: the penalty must not vanish.
    loss = w.sum() + (grad_q ** 2).sum()
    with pytest.raises(RuntimeError, match=SECOND):
        loss.backward()
    with pytest.raises(RuntimeError, match=SECOND):
        torch.autograd.functional.hessian(lambda x: kt.winding_number(x, points=points, normals=normals).sum(),
                                          queries[:2])
    # Without create_graph nothing changes.
    torch.autograd.grad(kt.winding_number(q, points=p, normals=normals).sum(), [q, p])


@pytest.mark.parametrize("second", [
    lambda f, x: jax.grad(lambda y: jax.grad(f)(y).sum())(x),
    lambda f, x: jax.hessian(f)(x),
    lambda f, x: jax.jit(jax.hessian(f))(x),
], ids=["grad of grad", "hessian", "jit hessian"])
def test_jax_gradient_of_a_gradient_raises(cloud, second):
    points, normals, queries = (x.astype(np.float32) for x in cloud)

    def f(x):
        return kj.winding_number(x, points=points, normals=normals).sum()

    with pytest.raises(TypeError, match=SECOND):
        second(f, jnp.asarray(queries[:3]))
