"""Host calls as a Python program sees them: they let other threads run,
agree with sequential calls when made from several threads at once, and turn
running out of memory into MemoryError with the engine still usable."""

import os
import subprocess
import sys
import textwrap
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import kelvor_module

KelvorEngine = kelvor_module.KelvorEngine


def random_soup(count, seed):
    rng = np.random.default_rng(seed)
    return (rng.random((count, 1, 3)) + 0.05 * rng.random((count, 3, 3))).astype(np.float32)


# Host calls and the query counts their sizing starts from.
LONG_CALLS = [
    ("brute_force", 3000),
    ("compute", 100_000),
    ("brute_force_gradient", 1500),
    ("compute_gradient", 50_000),
    ("vjp", 1000),
]


def arguments_lasting(call, method, count, seconds):
    """Arguments for which call takes at least `seconds` on this machine as it
    is loaded now: the query count doubles until it does (from 2 to 15 cores,
    idle or busy, the same count varies tenfold)."""
    rng = np.random.default_rng(2)
    for _ in range(12):
        queries = rng.random((count, 3)).astype(np.float32)
        args = (queries, np.ones(count, np.float32)) if method == "vjp" else (queries,)
        start = time.perf_counter()
        call(*args)
        if time.perf_counter() - start >= seconds:
            return args
        count *= 2
    pytest.fail(f"{method} of {count} queries still took less than {seconds} s")


@pytest.mark.parametrize("method, count", LONG_CALLS, ids=[method for method, _ in LONG_CALLS])
def test_other_threads_run_while_the_host_works(method, count):
    engine = KelvorEngine(random_soup(8000, 1))
    call = getattr(engine, method)
    args = arguments_lasting(call, method, count, seconds=0.2)
    worker = threading.Thread(target=call, args=args)
    worker.start()
    ticks = 0
    while worker.is_alive():  # each tick needs the interpreter lock
        ticks += 1
        time.sleep(0.002)
    # Holding the lock, the call would let this loop run about once; a tick
    # takes 2 ms idle and rarely more than 20 on a busy machine.
    assert ticks >= 10, ticks


def test_calls_from_several_threads_give_the_sequential_results(point_cloud):
    rng = np.random.default_rng(3)
    engines = {"triangles": KelvorEngine(random_soup(3000, 4)), "points": KelvorEngine(*point_cloud)}
    batches = [rng.uniform(-1.2, 1.2, size=(int(n), 3)).astype(np.float32) for n in rng.integers(1, 5000, 12)]
    calls = [(kind, method, q) for kind in engines for method in ("compute", "brute_force") for q in batches]

    def run(call):
        kind, method, q = call
        return np.asarray(getattr(engines[kind], method)(q)).copy()

    sequential = [run(call) for call in calls]
    with ThreadPoolExecutor(max_workers=4) as pool:
        concurrent = list(pool.map(run, calls))
    for one, other in zip(sequential, concurrent):
        np.testing.assert_array_equal(one, other)


def test_a_refit_gets_its_turn_among_querying_threads(point_cloud):
    """Eight threads query back to back, so that some query always holds the
    engine; a refit must still get it (before, it waited for minutes)."""
    points, normals = point_cloud
    engine = KelvorEngine(points, normals)
    queries = np.random.default_rng(5).uniform(-1.2, 1.2, size=(100_000, 3)).astype(np.float32)
    before = np.asarray(engine.compute(queries)).copy()
    stop = threading.Event()

    def query():
        while not stop.is_set():
            engine.compute(queries)

    threads = [threading.Thread(target=query) for _ in range(8)]
    for thread in threads:
        thread.start()
    refitted = threading.Event()
    refit = threading.Thread(target=lambda: (engine.refit_normals(-normals), refitted.set()))
    try:
        time.sleep(0.2)  # let the queries overlap
        refit.start()
        # A deadline that only starvation misses, on any machine.
        assert refitted.wait(60), "the refit did not get the engine"
    finally:
        stop.set()
        for thread in threads:
            thread.join()
        if refit.is_alive():
            refit.join()
    np.testing.assert_allclose(np.asarray(engine.compute(queries)), -before, atol=1e-6)


# Runs in a child whose address space is limited to a little more than it
# already uses, so that a large query or build cannot allocate what it needs.
OUT_OF_MEMORY_CHILD = textwrap.dedent("""
    import resource
    import numpy as np
    import kelvor_module

    rng = np.random.default_rng(0)
    engine = kelvor_module.KelvorEngine(rng.random((4000, 3, 3), dtype=np.float32))
    small = rng.random((1000, 3), dtype=np.float32)
    expected = np.asarray(engine.compute(small)).copy()
    many = np.zeros((1 << {log2_queries}, 3), np.float32)  # made before the limit
    with open("/proc/self/status") as status:
        size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (size + ({headroom_mb} << 20), resource.RLIM_INFINITY))
    for what, call in [("compute", lambda: engine.compute(many)),
                       ("build", lambda: kelvor_module.KelvorEngine(many[:len(many) // 3 * 3].reshape(-1, 3, 3)))]:
        try:
            call()
            print(what, "fitted")
        except MemoryError:
            print(what, "MemoryError")
    np.testing.assert_array_equal(np.asarray(engine.compute(small)), expected)
    print("engine still usable")
""")


@pytest.mark.parametrize("headroom_mb", [150, 300])
def test_running_out_of_memory_raises_memory_error(headroom_mb):
    # 2^24 queries: a 192 MB array; the call's own buffers (256 MB) and the
    # sort's temporaries do not fit in the headroom.
    script = OUT_OF_MEMORY_CHILD.format(log2_queries=24, headroom_mb=headroom_mb)
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr[-2000:]
    lines = child.stdout.splitlines()
    assert "compute MemoryError" in lines and "build MemoryError" in lines, lines
    assert lines[-1] == "engine still usable"


# Every host call's values, written to a file, for runs of the same program
# under different OpenMP settings. 200,000 queries and a cloud of 150,000
# points: enough that the query order is sorted, and the cloud built, by
# several threads.
TEAM_SIZE_CHILD = textwrap.dedent("""
    import sys
    import numpy as np
    import kelvor_module

    rng = np.random.default_rng(5)
    corners = np.array([[x, y, z] for x in (0, 1) for y in (0, 1) for z in (0, 1)], np.float32)
    faces = np.array([[0, 1, 3], [0, 3, 2], [4, 6, 7], [4, 7, 5], [0, 4, 5], [0, 5, 1],
                      [2, 3, 7], [2, 7, 6], [0, 2, 6], [0, 6, 4], [1, 5, 7], [1, 7, 3]], np.uint32)
    cube = kelvor_module.KelvorEngine(np.ascontiguousarray(corners[faces]))
    soup = kelvor_module.KelvorEngine(rng.random((5000, 3, 3), dtype=np.float32))
    points = rng.normal(size=(150_000, 3)).astype(np.float32)
    points /= np.linalg.norm(points, axis=1, keepdims=True)
    cloud = kelvor_module.KelvorEngine(points, (points * (4 * np.pi / len(points))).astype(np.float32))
    queries = rng.uniform(-0.5, 1.5, size=(200_000, 3)).astype(np.float32)
    axes = [np.linspace(-0.2, 1.2, 64, dtype=np.float32)] * 3
    values = {
        "cube": cube.compute(queries),
        "cube_gradient": cube.compute_gradient(queries),
        "cube_grid": cube.compute_grid(*axes),
        "soup": soup.compute(queries),
        "cloud": cloud.compute(queries),
        "cloud_gradient": cloud.compute_gradient(queries),
    }
    np.savez(sys.argv[1], **{name: np.asarray(v) for name, v in values.items()})
""")

OPENMP_SETTINGS = [
    {"OMP_NUM_THREADS": "3", "OMP_THREAD_LIMIT": "2"},
    {"OMP_THREAD_LIMIT": "1"},
    {"OMP_DYNAMIC": "true"},
    {"OMP_NUM_THREADS": "1"},
    {"OMP_NUM_THREADS": "7"},
]


def run_team_size_child(path, settings):
    env = {k: v for k, v in os.environ.items() if not k.startswith("OMP_")}
    child = subprocess.run(
        [sys.executable, "-c", TEAM_SIZE_CHILD, str(path)], env={**env, **settings}, capture_output=True,
        text=True, timeout=300,
    )
    assert child.returncode == 0, child.stderr[-2000:]
    return np.load(path)


@pytest.mark.parametrize("settings", OPENMP_SETTINGS,
                         ids=[" ".join(f"{k}={v}" for k, v in s.items()) for s in OPENMP_SETTINGS])
def test_values_do_not_depend_on_the_threads_openmp_grants(settings, tmp_path):
    expected = run_team_size_child(tmp_path / "default.npz", {})
    got = run_team_size_child(tmp_path / "settings.npz", settings)
    assert set(got.files) == set(expected.files)
    for name in expected.files:
        np.testing.assert_array_equal(got[name], expected[name], err_msg=name)
