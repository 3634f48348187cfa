"""Hierarchy construction on the host device, side by side with libigl's
fast-winding-number precomputation on the same input.

    python bench/bench_build.py [--cores 0,1] [--threads 2] [--triangles 1000000] [--points 1000000]
                                [--igl-points 100000] [--repeats 5] [--no-memory]

Inputs are made in code: a torus tessellated into the requested number of
triangles (a closed surface without degenerate poles), and oriented points
sampled uniformly on the same torus, each carrying its share of the area in
its scaled normal.

What is timed (best of --repeats wall times, after one warm-up):
  - kelvor, triangle soup: KelvorEngine(triangles), the whole build.
  - kelvor, indexed mesh: KelvorEngine(vertices, indices), expansion included.
  - libigl, triangles: FastWindingNumberBVH.init(V, F), its triangle-soup tree
    and expansion precomputation.
  - kelvor, points: KelvorEngine(points, scaled normals).
  - libigl, points: octree(P) followed by fast_winding_number_precompute
    (expansion order 2). Its octree took about 3.3 GB for 100k points here, so
    a million points do not fit in a 24 GB machine; it runs on --igl-points
    points (0 skips it) and the ratio compares kelvor on the same points.
Memory (unless --no-memory): a fresh process per input makes the input,
builds one engine and keeps it; bytes per primitive are the growth of its
resident set (VmRSS) over the build, its peak growth (VmHWM) and the growth of
the bytes the C allocator hands out (glibc's mallinfo2: what the engine holds,
without the pages the allocator keeps for later). Then, for the triangle
soup, the same after a first compute and after a dump (which builds the
8-wide hierarchy that the host's queries do not read).

Both libraries run on the same cores (--cores, default the first two this
process may use) with the same thread count (--threads, default one per
core), set before either loads (same_cores.py) and printed with the load. Construction prints one line per engine from
kelvor ("CreateFrom...!"); it is silenced here. On a shared machine the best
time is the meaningful one: OpenMP teams whose threads get descheduled stall
at every barrier, so single runs can be several times slower.

Needs: numpy, libigl and the built kelvor_module.
"""

import same_cores  # first: pins the process before any tool loads

PINNING = same_cores.pin()

import argparse
import contextlib
import ctypes
import json
import os
import subprocess
import sys
import time

import igl
import numpy as np

import kelvor_module


@contextlib.contextmanager
def quiet_stdout():
    """Silences the construction line the engine writes to the C stdout."""
    sys.stdout.flush()
    saved = os.dup(1)
    with open(os.devnull, "w") as devnull:
        os.dup2(devnull.fileno(), 1)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


def torus_mesh(triangle_count, major=1.0, minor=0.35):
    """Vertices (float64) and triangle indices (int64) of a torus with about
    triangle_count triangles, oriented outwards."""
    around = max(3, int(round(np.sqrt(triangle_count))))
    tube = max(3, triangle_count // (2 * around))
    u = np.arange(around) * (2 * np.pi / around)
    v = np.arange(tube) * (2 * np.pi / tube)
    uu, vv = np.meshgrid(u, v, indexing="ij")
    ring = major + minor * np.cos(vv)
    vertices = np.stack([ring * np.cos(uu), ring * np.sin(uu), minor * np.sin(vv)], axis=-1).reshape(-1, 3)
    i, j = np.meshgrid(np.arange(around), np.arange(tube), indexing="ij")
    a = i * tube + j
    b = ((i + 1) % around) * tube + j
    c = ((i + 1) % around) * tube + (j + 1) % tube
    d = i * tube + (j + 1) % tube
    faces = np.concatenate([np.stack([a, b, c], -1).reshape(-1, 3), np.stack([a, c, d], -1).reshape(-1, 3)])
    return vertices, faces.astype(np.int64)


def torus_points(count, rng, major=1.0, minor=0.35):
    """Points uniform in area on the torus, unit outward normals, and the
    area each point stands for."""
    u = rng.uniform(0, 2 * np.pi, count)
    # Area density is proportional to major + minor cos(v): rejection sample.
    v = np.empty(0)
    while len(v) < count:
        candidates = rng.uniform(0, 2 * np.pi, 2 * count)
        keep = rng.uniform(0, major + minor, 2 * count) < major + minor * np.cos(candidates)
        v = np.concatenate([v, candidates[keep]])
    v = v[:count]
    ring = major + minor * np.cos(v)
    points = np.stack([ring * np.cos(u), ring * np.sin(u), minor * np.sin(v)], -1)
    normals = np.stack([np.cos(v) * np.cos(u), np.cos(v) * np.sin(u), np.sin(v)], -1)
    area = np.full(count, 4 * np.pi**2 * major * minor / count)
    return points, normals, area


def best_time(function, repeats):
    """Best wall time in seconds over `repeats` calls, after one warm-up."""
    function()
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best


def igl_point_precompute(points, normals, area):
    point_indices, children, _, _ = igl.octree(points)
    igl.fast_winding_number_precompute(points, normals, area, point_indices, children, 2)


def memory_now():
    """(resident bytes, peak resident bytes, bytes allocated through malloc;
    None where the C library does not say)."""
    status = {}
    with open("/proc/self/status") as lines:
        for line in lines:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                status[key] = int(value.split()[0]) * 1024
    allocated = None
    try:

        class MallInfo2(ctypes.Structure):
            _fields_ = [
                (name, ctypes.c_size_t)
                for name in "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()
            ]

        mallinfo2 = ctypes.CDLL(None).mallinfo2
        mallinfo2.restype = MallInfo2
        info = mallinfo2()
        allocated = info.uordblks + info.hblkhd
    except (AttributeError, OSError):
        pass
    return status["VmRSS"], status["VmHWM"], allocated


def memory_child(kind, count):
    """Runs in a process of its own: builds one engine of `kind` and prints
    its memory figures per primitive as JSON lines."""
    if kind == "points":
        points, normals, area = torus_points(count, np.random.default_rng(1))
        args = (np.ascontiguousarray(points, np.float32), np.ascontiguousarray(normals * area[:, None], np.float32))
    else:
        vertices, faces = torus_mesh(count)
        if kind == "soup":
            args = (np.ascontiguousarray(vertices[faces], np.float32),)
        else:
            args = (np.ascontiguousarray(vertices, np.float32), np.ascontiguousarray(faces, np.uint32))
        del vertices, faces
    n = len(args[0]) if kind != "mesh" else len(args[1])
    with contextlib.suppress(AttributeError, OSError):
        ctypes.CDLL(None).malloc_trim(0)  # so that making the input leaves no freed pages in the baseline
    base = memory_now()

    def report(stage):
        now = memory_now()
        allocated = None if now[2] is None or base[2] is None else (now[2] - base[2]) / n
        figures = {"stage": stage, "n": n, "resident": (now[0] - base[0]) / n, "peak": (now[1] - base[0]) / n}
        print(json.dumps(figures | {"allocated": allocated}), flush=True)

    with quiet_stdout():
        engine = kelvor_module.KelvorEngine(*args)
    report("built")
    if kind == "soup":
        queries = np.random.default_rng(2).uniform(-1.5, 1.5, (100_000, 3)).astype(np.float32)
        engine.compute(queries)
        report("after compute")
        engine.dump()
        report("after dump")


def memory_rows(args):
    """Memory figures of each input, each from a fresh process."""
    rows = []
    for kind, count in (("soup", args.triangles), ("mesh", args.triangles), ("points", args.points)):
        child = [sys.executable, __file__, "--memory-child", kind, str(count)]
        child += ["--cores", ",".join(map(str, PINNING.cores)), "--threads", str(PINNING.threads)]
        out = subprocess.run(child, check=True, capture_output=True, text=True).stdout
        rows += [(kind, json.loads(line)) for line in out.splitlines() if line.startswith("{")]
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    same_cores.add_arguments(parser)
    parser.add_argument("--no-memory", action="store_true", help="skip the memory figures")
    parser.add_argument("--memory-child", nargs=2, metavar=("KIND", "COUNT"), help=argparse.SUPPRESS)
    parser.add_argument("--triangles", type=int, default=1_000_000)
    parser.add_argument("--points", type=int, default=1_000_000)
    parser.add_argument("--igl-points", type=int, default=100_000)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    if args.memory_child:
        memory_child(args.memory_child[0], int(args.memory_child[1]))
        return
    rng = np.random.default_rng(1)
    rows = []  # (input, count, kelvor seconds, libigl seconds or None)

    vertices, faces = torus_mesh(args.triangles)
    soup = np.ascontiguousarray(vertices[faces], dtype=np.float32)
    vertices32 = np.ascontiguousarray(vertices, dtype=np.float32)
    indices32 = np.ascontiguousarray(faces, dtype=np.uint32)
    with quiet_stdout():
        soup_time = best_time(lambda: kelvor_module.KelvorEngine(soup), args.repeats)
        mesh_time = best_time(lambda: kelvor_module.KelvorEngine(vertices32, indices32), args.repeats)

    def igl_triangles():
        igl.FastWindingNumberBVH().init(vertices, faces)

    igl_time = best_time(igl_triangles, args.repeats)
    rows.append(("triangle soup", len(faces), soup_time, igl_time))
    rows.append(("indexed mesh", len(faces), mesh_time, igl_time))

    points, normals, area = torus_points(args.points, rng)
    scaled = np.ascontiguousarray(normals * area[:, None], dtype=np.float32)
    points32 = np.ascontiguousarray(points, dtype=np.float32)
    with quiet_stdout():
        point_time = best_time(lambda: kelvor_module.KelvorEngine(points32, scaled), args.repeats)
    rows.append(("oriented points", args.points, point_time, None))

    if args.igl_points > 0:
        small = slice(0, args.igl_points)
        small_points = np.ascontiguousarray(points32[small])
        small_scaled = np.ascontiguousarray(scaled[small])
        with quiet_stdout():
            small_time = best_time(lambda: kelvor_module.KelvorEngine(small_points, small_scaled), args.repeats)
        igl_points_time = best_time(
            lambda: igl_point_precompute(points[small], normals[small], area[small]), args.repeats
        )
        rows.append(("oriented points", args.igl_points, small_time, igl_points_time))

    print(f"host build, {PINNING.describe()}; best of {args.repeats}")
    print(f"{'input':<16} {'count':>10} {'kelvor ms':>10} {'libigl ms':>10} {'libigl/kelvor':>14}")
    for name, count, ours, theirs in rows:
        other = f"{theirs * 1e3:10.1f}" if theirs is not None else f"{'-':>10}"
        ratio = f"{theirs / ours:14.2f}" if theirs is not None else f"{'-':>14}"
        print(f"{name:<16} {count:>10} {ours * 1e3:10.1f} {other} {ratio}")
    if not args.no_memory:
        names = {"soup": "triangle soup", "mesh": "indexed mesh", "points": "oriented points"}
        print("engine memory, bytes per primitive (a fresh process per input)")
        print(f"{'input':<16} {'stage':<14} {'count':>10} {'resident':>9} {'peak':>9} {'allocated':>10}")
        for kind, m in memory_rows(args):
            allocated = f"{m['allocated']:10.1f}" if m["allocated"] is not None else f"{'-':>10}"
            print(f"{names[kind]:<16} {m['stage']:<14} {m['n']:>10} {m['resident']:9.1f} {m['peak']:9.1f} {allocated}")


if __name__ == "__main__":
    main()
