"""Stream order on CUDA GPUs: the build waits for the stream that wrote its
inputs, results are released only after their consumers' streams, memory
comes from plain allocations where a device has no memory pools, and the
caller's device is restored without touching other GPUs. Every test needs a
GPU; the host device's side of these paths is tested in test_arrays.py and
the C++ tests."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

import kelvor_module

from conftest import cuda_gpu_count, requires_gpu

torch = pytest.importorskip("torch")

pytestmark = requires_gpu


def sphere_soup(count, seed=0):
    """A closed triangulated sphere of radius 1 with about `count` triangles."""
    trimesh = pytest.importorskip("trimesh")
    level = max(0, int(np.ceil(np.log(count / 20) / np.log(4))))
    mesh = trimesh.creation.icosphere(subdivisions=level)
    return np.ascontiguousarray(mesh.vertices[mesh.faces], np.float32)


def test_the_build_and_queries_wait_for_the_callers_side_stream():
    soup = torch.as_tensor(sphere_soup(200000), device="cuda")
    queries = torch.rand((1 << 20, 3), device="cuda") * 0.8 - 0.4  # inside: winding number 1
    side = torch.cuda.Stream()
    torch.cuda.synchronize()
    with torch.cuda.stream(side):
        # Finished on the side stream only after a delay: a build that read
        # the triangles early would see a sphere of radius 1e-3, and every
        # query outside it.
        scaled = soup * 1e-3
        torch.cuda._sleep(50_000_000)
        scaled.mul_(1e3)
        engine = kelvor_module.KelvorEngine(scaled, stream=side.cuda_stream)
        moved = queries * 1.0
        values = torch.from_dlpack(engine.compute(moved, stream=side.cuda_stream))
        del moved  # its memory returns to the side stream's pool, after the query in stream order
        doubled = values * 2.0
    side.synchronize()
    assert torch.allclose(doubled, torch.full_like(doubled, 2.0), atol=2e-3)


def test_results_are_released_after_their_consumers_streams():
    engine = kelvor_module.KelvorEngine(torch.as_tensor(sphere_soup(20000), device="cuda"))
    queries = torch.rand((1 << 20, 3), device="cuda") * 0.8 - 0.4
    consumer = torch.cuda.Stream()
    expected = torch.from_dlpack(engine.brute_force(queries)).clone()
    with torch.cuda.stream(consumer):
        imported = torch.from_dlpack(engine.brute_force(queries))  # passes the consumer's stream
        torch.cuda._sleep(50_000_000)  # the read below stays queued well after the release
        total = imported.sum()
        del imported  # releases the result from the host now
    # Allocations on another stream must not take and overwrite the memory meanwhile.
    for _ in range(20):
        torch.full((1 << 20,), -1.0, device="cuda")
    consumer.synchronize()
    assert torch.isclose(total, expected.sum())


def run_in_fresh_process(code):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_devices_without_memory_pools_get_plain_allocations():
    # The switch acts before the process's first CUDA allocation.
    out = run_in_fresh_process("""
        import numpy as np, torch, kelvor_module
        kelvor_module._set_cuda_memory_pools(False)
        rng = np.random.default_rng(1)
        points = torch.as_tensor(rng.normal(size=(5000, 3)).astype(np.float32), device="cuda")
        normals = points / points.norm(dim=1, keepdim=True) * (4 * np.pi / 5000)
        queries = torch.as_tensor(rng.uniform(-2, 2, (20000, 3)).astype(np.float32), device="cuda")
        engine = kelvor_module.KelvorEngine(points / points.norm(dim=1, keepdim=True), normals)
        fast = torch.from_dlpack(engine.compute(queries)).cpu().numpy()
        exact = torch.from_dlpack(engine.brute_force(queries)).cpu().numpy()
        d_points, _ = engine.vjp(queries, torch.ones(20000, device="cuda"))
        assert torch.from_dlpack(d_points).isfinite().all()
        print(float(np.abs(fast - exact).max()))
        try:
            kelvor_module._set_cuda_memory_pools(True)
        except RuntimeError:
            print("fixed")
    """).split()
    assert float(out[0]) < 0.02 and out[1] == "fixed"


@pytest.mark.skipif(cuda_gpu_count() < 2, reason="needs two CUDA GPUs")
def test_a_thread_without_a_device_does_not_get_gpu_0s_context():
    out = run_in_fresh_process("""
        import ctypes, threading, numpy as np, cupy, kelvor_module
        cuda = ctypes.CDLL("libcuda.so.1")
        assert cuda.cuInit(0) == 0
        def gpu0_active():
            flags, active = ctypes.c_uint(), ctypes.c_int()
            assert cuda.cuDevicePrimaryCtxGetState(0, ctypes.byref(flags), ctypes.byref(active)) == 0
            return active.value
        with cupy.cuda.Device(1):
            soup = cupy.asarray(np.random.default_rng(0).normal(size=(100, 3, 3)).astype(np.float32))
            queries = cupy.zeros((10, 3), cupy.float32)
        assert not gpu0_active()
        def work():  # a fresh thread: its current device is 0, never selected
            kelvor_module.KelvorEngine(soup).compute(queries)
        thread = threading.Thread(target=work)
        thread.start()
        thread.join()
        print(gpu0_active())
    """)
    assert out.split()[-1] == "0"
