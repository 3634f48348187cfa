"""Array exchange: which inputs are accepted and how they are read, what a
result array is, who owns its memory, and refusal of arrays on the wrong
device."""

import gc

import numpy as np
import pytest

import kelvor_module

from conftest import DLPACK_CPU, DLPACK_CUDA, requires_gpu

KelvorEngine = kelvor_module.KelvorEngine

INSIDE, OUTSIDE = (0.1, 0.1, 0.1), (2.0, 2.0, 2.0)


@pytest.fixture
def queries():
    return np.array([INSIDE, OUTSIDE, (0.2, 0.3, 0.1), (-1.0, 0.5, 0.5)], np.float32)


@pytest.fixture
def engines(tetrahedron, point_cloud):
    return {"triangles": KelvorEngine(tetrahedron[0]), "points": KelvorEngine(*point_cloud)}


@pytest.mark.parametrize("mode", ["triangles", "points"])
@pytest.mark.parametrize("method", ["compute", "brute_force"])
def test_results_are_host_arrays_in_caller_order(engines, queries, mode, method):
    result = getattr(engines[mode], method)(queries)
    assert result.__dlpack_device__() == (DLPACK_CPU, 0)
    values = np.from_dlpack(result)
    assert values.dtype == np.float32 and values.shape == (len(queries),)
    np.testing.assert_array_equal(np.asarray(result), values)
    # Row order is kept: rows 0 and 2 lie inside both closed surfaces, 1 and 3 outside.
    np.testing.assert_allclose(values, [1, 0, 1, 0], atol=0.15)


def test_results_outlive_the_engine_and_the_exporting_array(tetrahedron, queries):
    engine = KelvorEngine(tetrahedron[0])
    expected = np.array(engine.brute_force(queries))
    result = engine.brute_force(queries)
    consumer = np.from_dlpack(result)
    del engine, result
    gc.collect()
    np.testing.assert_array_equal(consumer, expected)
    # Fresh allocations must not reuse the memory the consumer still holds.
    other = KelvorEngine(tetrahedron[0]).brute_force(queries + 5.0)
    np.testing.assert_array_equal(consumer, expected)
    assert not np.array_equal(np.asarray(other), expected)


def test_inputs_are_read_in_element_order_whatever_their_layout(engines, queries):
    engine = engines["triangles"]
    expected = np.asarray(engine.brute_force(queries))
    strided = np.empty((len(queries), 6), np.float32)
    strided[:, ::2] = queries
    read_only = queries.copy()
    read_only.flags.writeable = False
    fortran = np.asfortranarray(queries)
    for variant in (strided[:, ::2], read_only, fortran, queries.astype(np.float64)):
        np.testing.assert_array_equal(np.asarray(engine.brute_force(variant)), expected)


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int32])
def test_rows_of_four_are_refused(engines, dtype):
    with pytest.raises(TypeError):
        engines["points"].compute(np.zeros((3, 4), dtype))


def test_streams_are_accepted_and_ignored_on_the_host(engines, queries):
    engine = engines["points"]
    expected = np.asarray(engine.compute(queries))
    for stream in (0, 12345, 2**64 - 1):
        np.testing.assert_array_equal(np.asarray(engine.compute(queries, stream=stream)), expected)
        np.testing.assert_array_equal(np.asarray(engine.brute_force(queries, -1, stream)),
                                      np.asarray(engine.brute_force(queries)))
    with pytest.raises(TypeError):
        engine.compute(queries, stream=-1)
    np.testing.assert_array_equal(np.asarray(engine.compute(queries, beta=-5.0)), expected)


def test_stream_ordered_results_follow_the_dlpack_protocol(engines, queries):
    # Results come wrapped so that __dlpack__(stream=...) can order a CUDA
    # consumer's stream; on the host the wrapper orders nothing.
    result = engines["points"].compute(queries)
    assert isinstance(result, kelvor_module.StreamOrderedArray)
    wrapped = kelvor_module.StreamOrderedArray(result)
    assert wrapped.__dlpack_device__() == result.__dlpack_device__()
    np.testing.assert_array_equal(np.from_dlpack(wrapped), np.asarray(result))
    for stream in (None, -1, 0, 1, 2, 2**48):
        assert "dltensor" in repr(wrapped.__dlpack__(stream=stream))
    assert '"dltensor_versioned"' in repr(wrapped.__dlpack__(max_version=(1, 0)))
    with pytest.raises(ValueError, match="stream must be -1, None or a CUDA stream handle"):
        wrapped.__dlpack__(stream=-2)
    with pytest.raises(TypeError, match="stream must be an integer or None"):
        wrapped.__dlpack__(stream="default")
    with pytest.raises(TypeError, match="keyword arguments only"):
        wrapped.__dlpack__(None)
    with pytest.raises(BufferError, match="unsupported dl_device"):  # the wrapped array's own refusal
        wrapped.__dlpack__(dl_device=(DLPACK_CUDA, 0))


@pytest.mark.parametrize("method", ["compute", "vjp"])
def test_dlpack_copy_hands_over_a_copy(engines, queries, method):
    engine = engines["triangles"]
    args = (queries, np.ones(len(queries), np.float32)) if method == "vjp" else (queries,)
    result = getattr(engine, method)(*args)
    original = np.from_dlpack(result)
    expected = original.copy()
    copied = np.from_dlpack(result, copy=True)
    shared = np.from_dlpack(result, copy=False)
    assert copied.shape == expected.shape and copied.dtype == np.float32
    assert not np.shares_memory(copied, original) and np.shares_memory(shared, original)
    copied += 1.0
    np.testing.assert_array_equal(original, expected)
    # The copy owns its memory: it outlives the result and everything made from it.
    del result, original, shared
    gc.collect()
    np.testing.assert_array_equal(copied, expected + 1.0)
    # A consumer that orders nothing (stream=-1) gets a complete copy too.
    again = np.from_dlpack(kelvor_module.StreamOrderedArray(engine.brute_force(queries)))
    capsule = kelvor_module.StreamOrderedArray(engine.brute_force(queries)).__dlpack__(stream=-1, copy=True)
    assert "dltensor" in repr(capsule)
    np.testing.assert_array_equal(np.asarray(engine.brute_force(queries)), again)


def test_point_cloud_derivatives_are_compact_for_every_library(engines, queries):
    jnp = pytest.importorskip("jax.numpy")
    torch = pytest.importorskip("torch")
    weights = np.linspace(-1, 1, len(queries), dtype=np.float32)
    d_points, d_normals = engines["points"].vjp(queries, weights)
    rows = [np.from_dlpack(d) for d in (d_points, d_normals)]
    for d, values in zip((d_points, d_normals), rows):
        assert values.shape == (200, 3) and values.strides == (12, 4)
        np.testing.assert_array_equal(np.asarray(jnp.from_dlpack(d)), values)  # XLA takes only compact strides
        assert torch.from_dlpack(d).is_contiguous()
    # Each is its own derivative: the normals' is linear in the weights, the points' not zero.
    assert np.abs(rows[0]).max() > 0 and not np.array_equal(rows[0], rows[1])
    doubled = np.from_dlpack(engines["points"].vjp(queries, 2 * weights)[1])
    np.testing.assert_allclose(doubled, 2 * rows[1], rtol=1e-6, atol=1e-7)


def test_construction_takes_the_stream_of_its_inputs(tetrahedron, point_cloud, queries):
    # The stream is keyword-only beside the documented signatures; the host
    # device has no streams and ignores it.
    soup, vertices, indices = tetrahedron
    for args in [(soup,), (vertices, indices), point_cloud]:
        expected = np.asarray(KelvorEngine(*args).brute_force(queries))
        for stream in (0, 2, 2**48):
            np.testing.assert_array_equal(np.asarray(KelvorEngine(*args, stream=stream).brute_force(queries)),
                                          expected)
        with pytest.raises(TypeError):
            KelvorEngine(*args, 0)


def test_no_queries_give_an_empty_result(engines):
    for engine in engines.values():
        result = engine.compute(np.zeros((0, 3), np.float32))
        assert np.from_dlpack(result).shape == (0,)
        assert np.asarray(engine.brute_force(np.zeros((0, 3), np.float32))).shape == (0,)


def test_arrays_on_another_device_than_the_engine_are_refused(fake_dlpack, engines, queries):
    engine = engines["triangles"]
    message = r"must reside on the engine's device \(CPU\), but are on CUDA device 0\."
    with pytest.raises(RuntimeError, match="queries " + message):
        engine.compute(fake_dlpack(queries))
    with pytest.raises(RuntimeError, match="queries " + message):
        engine.brute_force(fake_dlpack(queries))
    with pytest.raises(RuntimeError, match="grad_output " + message):
        engine.grad_points(fake_dlpack(np.zeros(3, np.float32)))


def test_jax_arrays_are_read_in_place_and_take_results(tetrahedron, queries):
    jax = pytest.importorskip("jax")
    jnp = jax.numpy
    engine = KelvorEngine(jnp.asarray(tetrahedron[0]))
    result = engine.brute_force(jnp.asarray(queries))
    as_jax = jnp.from_dlpack(result)
    expected = np.asarray(KelvorEngine(tetrahedron[0]).brute_force(queries))
    np.testing.assert_array_equal(np.asarray(as_jax), expected)


@requires_gpu
def test_cuda_results_live_on_their_device_and_keep_the_callers_device(tetrahedron, queries):
    cupy = pytest.importorskip("cupy")
    expected = np.asarray(KelvorEngine(tetrahedron[0]).brute_force(queries))
    count = cupy.cuda.runtime.getDeviceCount()
    for k in range(count):
        with cupy.cuda.Device(k):
            soup, q = cupy.asarray(tetrahedron[0]), cupy.asarray(queries)
            stream = cupy.cuda.Stream(non_blocking=True)
        with cupy.cuda.Device(count - 1 - k):
            engine = KelvorEngine(soup)
            results = [engine.brute_force(q, stream=stream.ptr), engine.compute(q, stream=stream.ptr)]
            # Factories and queries restore the caller's current device.
            assert cupy.cuda.runtime.getDevice() == count - 1 - k
        # The queries may still be running: the engine's memory must outlive them.
        del engine
        stream.synchronize()
        for result in results:
            assert result.__dlpack_device__() == (DLPACK_CUDA, k)
            with cupy.cuda.Device(k):
                values = cupy.asnumpy(cupy.from_dlpack(result))
            np.testing.assert_allclose(values, expected, atol=1e-3)


@requires_gpu
def test_cuda_results_are_ready_for_consumers_on_other_streams(tetrahedron):
    cupy = pytest.importorskip("cupy")
    engine = KelvorEngine(cupy.asarray(tetrahedron[0]))
    queries = cupy.random.default_rng(1).uniform(-1, 2, (1 << 20, 3), dtype=cupy.float32)
    expected = cupy.asnumpy(cupy.from_dlpack(engine.brute_force(queries)))
    producer = cupy.cuda.Stream(non_blocking=True)
    consumer = cupy.cuda.Stream(non_blocking=True)
    result = engine.brute_force(queries, stream=producer.ptr)
    assert isinstance(result, kelvor_module.StreamOrderedArray)
    with consumer:  # CuPy passes this stream to __dlpack__, which makes it wait
        copied = cupy.from_dlpack(result).copy()
    consumer.synchronize()
    np.testing.assert_array_equal(cupy.asnumpy(copied), expected)
    # The producing stream may go away before the result: its release stays valid.
    del producer
    del result, copied
    consumer.synchronize()


def test_any_floating_pair_is_a_point_cloud(capfd, point_cloud, queries):
    """Coordinates of any floating type and memory order are converted to
    float32; floating data never becomes mesh indices."""
    points, normals = point_cloud
    rows = np.concatenate([points, normals], axis=1)  # (N, 6): column slices are strided views
    half = [a.astype(np.float16) for a in point_cloud]
    cases = [
        ((points.astype(np.float64), normals.astype(np.float64)), point_cloud),
        ((rows[:, :3], rows[:, 3:]), point_cloud),
        ((np.asfortranarray(points), normals), point_cloud),
        (half, [a.astype(np.float32) for a in half]),
    ]
    for given, as_float32 in cases:
        expected = np.asarray(KelvorEngine(*as_float32).brute_force(queries))
        capfd.readouterr()
        engine = KelvorEngine(*given)
        assert capfd.readouterr().out == "CreateFromPoints!\n"
        np.testing.assert_array_equal(np.asarray(engine.brute_force(queries)), expected)


INDEX_DTYPES = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64]


def test_mesh_indices_of_any_integer_type_and_layout(capfd, tetrahedron, queries):
    soup, vertices, indices = tetrahedron
    expected = np.asarray(KelvorEngine(soup).brute_force(queries))
    reversed_rows = np.asarray(KelvorEngine(np.ascontiguousarray(soup[::-1])).brute_force(queries))
    capfd.readouterr()
    for dtype in INDEX_DTYPES:
        typed = indices.astype(dtype)
        for given, want in ((typed, expected), (np.asfortranarray(typed), expected), (typed[::-1], reversed_rows)):
            engine = KelvorEngine(vertices.astype(np.float64), given)
            assert capfd.readouterr().out == "CreateFromMesh!\n"
            np.testing.assert_array_equal(np.asarray(engine.brute_force(queries)), want)


@pytest.mark.parametrize("dtype, bad, message", [
    (np.int64, [2**32 + 3], "max index is 4294967299."),
    (np.uint64, [2**64 - 1], "max index is 18446744073709551615."),
    (np.int32, [-1], "The triangle indices must not be negative; found -1."),
    (np.int8, [-128], "The triangle indices must not be negative; found -128."),
    # Several faults: the most negative index is named, even beside larger ones.
    (np.int64, [2**40, -5, -2**63, 7], "The triangle indices must not be negative; found -9223372036854775808."),
    (np.int16, [-7, 300, -300, 2], "The triangle indices must not be negative; found -300."),
    (np.uint32, [9, 2**32 - 1, 2**31], "max index is 4294967295."),
])
def test_indices_that_name_no_vertex_are_refused_as_given(tetrahedron, dtype, bad, message):
    _, vertices, indices = tetrahedron
    given = indices.astype(dtype)
    given.flat[7:7 + len(bad)] = np.array(bad, dtype=dtype)  # from row 2, column 1 on
    with pytest.raises(RuntimeError) as error:
        KelvorEngine(vertices, given)
    assert str(error.value).endswith(message)


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.bool_])
def test_non_integer_indices_are_a_type_error(tetrahedron, dtype):
    _, vertices, indices = tetrahedron
    with pytest.raises(TypeError):
        KelvorEngine(vertices=vertices, triangle_indices=(indices + 0.9).astype(dtype))


@pytest.mark.parametrize("array", [0, 1], ids=["points", "normals"])
@pytest.mark.parametrize("value", [np.nan, -np.inf])
def test_non_finite_positions_and_normals_are_refused(point_cloud, array, value):
    given = [a.copy() for a in point_cloud]
    given[array][17, 1] = value
    with pytest.raises(ValueError, match=r"^Input coordinates must be finite \(found NaN or infinity\)\.$"):
        KelvorEngine(*given)
