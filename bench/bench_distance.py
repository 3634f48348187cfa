"""Signed and unsigned distances on the host device, side by side with the
CPU tools people use for them: Open3D's RaycastingScene.compute_signed_distance,
libigl's signed_distance with the fast winding number's sign,
point-cloud-utils' signed_distance_to_mesh, pysdf, NVIDIA Warp's CPU
mesh_query_point_sign_winding_number; for a point cloud's unsigned distance,
SciPy's cKDTree.query.

    python bench/bench_distance.py [--cores 0-3] [--queries 1000000] [--grid 256] [--repeats 2]
                                   [--large] [--skip TOOL ...] [--only PART ...]

Every tool runs in this one process, pinned to --cores (os.sched_setaffinity
before any library starts a thread) with as many threads as cores: OpenMP's
and libigl's thread counts (OMP_NUM_THREADS, IGL_NUM_THREADS), Open3D's
nthreads and cKDTree's workers are set to it. Warp's CPU kernels run on one
thread whatever is asked, and pysdf on its own threads (it has no setting),
both on the same cores.

Workloads: the sample mesh (data/spot.obj) and rocker-arm (the shared mesh
folder), and with --large a sphere subdivided to 1.3M triangles; on each, 1M
queries uniform in the box padded by 10% and 1M within 1% of the box
diagonal of the surface, and a --grid^3 grid over the padded box on spot.
Tools are timed in turn, round after round (--repeats rounds), and each
one's best time is kept, so that a busy moment of the shared machine falls
on every tool alike; kelvor's engine is built once
(its build time is shown) and the peers' own structures are built inside
their calls where their API gives no other way (libigl, point-cloud-utils),
once before timing otherwise. Wrong signs are counted against the exact
winding number (kelvor's brute force, itself checked against libigl's exact
sum by the tests) on 20k of the queries, where it is farther than 0.02 from
0.5, also on spot with every tenth face removed (an open soup).
"""

import argparse
import os
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
MESH_DIR = Path(os.environ.get("KELVOR_TEST_MESH_DIR") or REPO.parent / "shared" / "meshes")


def parse():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cores", default="0-3", help="cores to pin every tool to, e.g. 0-3 or 2,3")
    parser.add_argument("--queries", type=int, default=1_000_000)
    parser.add_argument("--grid", type=int, default=256)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--large", action="store_true", help="add a sphere subdivided to 1.3M triangles")
    parser.add_argument("--skip", nargs="*", default=[], help="tools to leave out (open3d igl pcu pysdf warp)")
    parser.add_argument("--only", nargs="*", default=[],
                        help="parts to run, of: spot grid holes cloud rocker-arm sphere "
                        "(all by default; sphere also with --large)")
    return parser.parse_args()


def cores_of(text):
    cores = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cores.update(range(int(lo), int(hi or lo) + 1))
    return sorted(cores)


ARGS = parse()
CORES = cores_of(ARGS.cores)
THREADS = len(CORES)
os.sched_setaffinity(0, CORES)
os.environ["OMP_NUM_THREADS"] = os.environ["IGL_NUM_THREADS"] = str(THREADS)

import numpy as np
import trimesh
from scipy.spatial import cKDTree

import kelvor_module


def optional(name):
    if name in ARGS.skip:
        return None
    try:
        return __import__(name)
    except ImportError:
        print(f"({name} is not installed: its rows are skipped)")
        return None


o3d = optional("open3d")
igl = optional("igl")
pcu = optional("point_cloud_utils")
pysdf = optional("pysdf")
wp = optional("warp")
if wp is not None:
    wp.config.quiet = True
    wp.init()

    @wp.kernel
    def warp_signed_distance_kernel(mesh: wp.uint64, queries: wp.array(dtype=wp.vec3), out: wp.array(dtype=float)):
        tid = wp.tid()
        q = queries[tid]
        hit = wp.mesh_query_point_sign_winding_number(mesh, q, 1.0e30, 2.0, 0.5)
        out[tid] = wp.length(q - wp.mesh_eval_position(mesh, hit.face, hit.u, hit.v)) * hit.sign


def best_time(call, repeats=1):
    best, result = float("inf"), None
    for _ in range(repeats):
        start = time.perf_counter()
        result = call()
        best = min(best, time.perf_counter() - start)
    return result, best


def load(name):
    if name == "sphere":
        mesh = trimesh.creation.icosphere(subdivisions=8)
    else:
        path = REPO / "data" / f"{name}.obj" if name == "spot" else MESH_DIR / f"{name}.obj"
        if not path.exists():
            print(f"({path} is missing: skipped)")
            return None
        mesh = trimesh.load(path, force="mesh", process=False)
        mesh.merge_vertices(merge_tex=True, merge_norm=True)
    return np.asarray(mesh.vertices, np.float32), np.asarray(mesh.faces, np.int64)


def query_sets(vertices, faces, count, rng):
    lo, hi = vertices.min(0), vertices.max(0)
    pad = 0.1 * (hi - lo)
    uniform = rng.uniform(lo - pad, hi + pad, (count, 3)).astype(np.float32)
    mesh = trimesh.Trimesh(vertices, faces, process=False)
    points, face = trimesh.sample.sample_surface(mesh, count, seed=int(rng.integers(1 << 31)))
    offset = rng.normal(scale=0.01 * np.linalg.norm(hi - lo) / 3, size=(count, 1))
    near = (points + mesh.face_normals[face] * offset).astype(np.float32)
    return {"uniform": uniform, "near-surface": near}


def peers(vertices, faces):
    """name -> function(queries) -> signed distances, with structures built once where the API allows."""
    tools = {}
    v64, f64 = vertices.astype(np.float64), faces.astype(np.int64)
    if o3d is not None:
        scene = o3d.t.geometry.RaycastingScene(nthreads=THREADS)
        scene.add_triangles(o3d.core.Tensor(vertices), o3d.core.Tensor(faces.astype(np.uint32)))
        tools["Open3D compute_signed_distance"] = lambda q: scene.compute_signed_distance(
            o3d.core.Tensor(q), nthreads=THREADS
        ).numpy()
    if igl is not None:
        tools["libigl signed_distance (fwn)"] = lambda q: igl.signed_distance(
            q.astype(np.float64), v64, f64, sign_type=igl.SIGNED_DISTANCE_TYPE_FAST_WINDING_NUMBER
        )[0]
    if pcu is not None:
        faces32 = faces.astype(np.int32)
        tools["pcu signed_distance_to_mesh"] = lambda q: pcu.signed_distance_to_mesh(q, vertices, faces32)[0]
    if pysdf is not None:
        sdf = pysdf.SDF(vertices, faces.astype(np.uint32))
        tools["pysdf (negated: positive inside)"] = lambda q: -sdf(q)
    if wp is not None:
        mesh = wp.Mesh(
            points=wp.array(vertices, dtype=wp.vec3, device="cpu"),
            indices=wp.array(faces.astype(np.int32).ravel(), dtype=wp.int32, device="cpu"),
        )

        def warp_signed(q):
            out = wp.zeros(len(q), dtype=float, device="cpu")
            at = wp.array(q, dtype=wp.vec3, device="cpu")
            wp.launch(warp_signed_distance_kernel, dim=len(q), inputs=[mesh.id, at],
                      outputs=[out], device="cpu")
            return out.numpy()

        warp_signed(vertices[:1])  # compiles the kernel outside the timing
        tools["Warp mesh_query_point_sign_winding_number (1 thread)"] = warp_signed
    return tools


def exact_side(engine, queries, sample):
    """(inside, decided) of the sampled queries by the exact winding number."""
    exact = np.asarray(engine.brute_force(queries[sample]))
    return exact >= 0.5, np.abs(exact - 0.5) > 0.02


def wrong_signs(side, signed, sample):
    inside, decided = side
    return int(np.sum((np.asarray(signed)[sample] < 0)[decided] != inside[decided]))


def table(title, rows):
    print(f"\n{title}")
    kelvor_s = rows[0][1]
    fastest_peer = min((s for _, s, _ in rows[1:]), default=float("nan"))
    print("| tool | seconds | M queries/s | vs kelvor | wrong signs |\n|---|---|---|---|---|")
    for name, seconds, wrong in rows:
        count = ARGS.queries if "grid" not in title else ARGS.grid**3
        print(f"| {name} | {seconds:.3f} | {count / seconds * 1e-6:.2f} | {seconds / kelvor_s:.1f}x | {wrong} |")
    print(f"fastest peer / kelvor: {fastest_peer / kelvor_s:.2f}")
    sys.stdout.flush()


def side_by_side(title, calls, points, engine, sample):
    """Times every (name, call) in turn, round after round (--repeats of them),
    so that a busy moment of the shared machine falls on every tool alike; keeps
    each one's best time and counts its wrong signs."""
    best = {name: float("inf") for name, _ in calls}
    results = {}
    for _ in range(ARGS.repeats):
        for name, call in calls:
            start = time.perf_counter()
            results[name] = call()
            best[name] = min(best[name], time.perf_counter() - start)
    side = exact_side(engine, points, sample)
    rows = [(name, best[name], wrong_signs(side, np.ravel(results[name]), sample)) for name, _ in calls]
    table(title, rows)


def bench_mesh(name, vertices, faces, rng, grid=False, scattered=True):
    start = time.perf_counter()
    engine = kelvor_module.KelvorEngine(vertices, faces.astype(np.uint32))
    print(f"\n## {name}: {len(faces)} triangles, kelvor build {time.perf_counter() - start:.3f} s")
    tools = list(peers(vertices, faces).items())
    sample = rng.choice(ARGS.queries, size=min(20_000, ARGS.queries), replace=False)
    for kind, queries in query_sets(vertices, faces, ARGS.queries, rng).items() if scattered else ():
        calls = [("kelvor signed_distance", lambda q=queries: np.asarray(engine.signed_distance(q)))]
        calls += [(tool, lambda q=queries, c=call: c(q)) for tool, call in tools]
        side_by_side(f"{name}, {ARGS.queries} {kind} queries, signed distance", calls, queries, engine, sample)
    if grid:
        lo, hi = vertices.min(0), vertices.max(0)
        pad = 0.1 * (hi - lo)
        axes = [np.linspace(lo[a] - pad[a], hi[a] + pad[a], ARGS.grid, dtype=np.float32) for a in range(3)]
        points = np.stack(np.meshgrid(*axes, indexing="ij"), -1).reshape(-1, 3)
        grid_sample = rng.choice(len(points), size=20_000, replace=False)
        calls = [("kelvor signed_distance_grid", lambda: np.asarray(engine.signed_distance_grid(*axes)))]
        calls += [(tool, lambda c=call: c(points)) for tool, call in tools]
        side_by_side(f"{name}, {ARGS.grid}^3 grid, signed distance", calls, points, engine, grid_sample)


def bench_open_soup(vertices, faces, rng):
    """Signs on an open surface: spot with every tenth face removed."""
    holes = np.delete(faces, np.s_[::10], axis=0)
    engine = kelvor_module.KelvorEngine(np.ascontiguousarray(vertices[holes]))
    queries = query_sets(vertices, faces, ARGS.queries, rng)["uniform"]
    sample = rng.choice(ARGS.queries, size=min(20_000, ARGS.queries), replace=False)
    calls = [("kelvor signed_distance", lambda: np.asarray(engine.signed_distance(queries)))]
    calls += [(tool, lambda c=call: c(queries)) for tool, call in peers(vertices, holes).items()]
    side_by_side(f"spot with holes (open soup), {ARGS.queries} uniform queries", calls, queries, engine, sample)


def bench_cloud(vertices, faces, rng):
    """The unsigned distance to a point cloud against SciPy's k-d tree."""
    mesh = trimesh.Trimesh(vertices, faces, process=False)
    points, face = trimesh.sample.sample_surface(mesh, 200_000, seed=1)
    points = points.astype(np.float32)
    normals = (mesh.face_normals[face] * (mesh.area / len(points))).astype(np.float32)
    engine = kelvor_module.KelvorEngine(points, normals)
    tree = cKDTree(points)
    for kind, queries in query_sets(vertices, faces, ARGS.queries, rng).items():
        kelvor_s = scipy_s = float("inf")
        for _ in range(ARGS.repeats):  # alternately, as side_by_side
            (distance, _, _), seconds = best_time(lambda q=queries: engine.closest_points(q))
            kelvor_s = min(kelvor_s, seconds)
            (expected, _), seconds = best_time(lambda q=queries: tree.query(q, workers=THREADS))
            scipy_s = min(scipy_s, seconds)
        error = float(np.max(np.abs(np.asarray(distance) - expected)))
        print(f"\ncloud of 200k points from spot, {kind}: kelvor closest_points {kelvor_s:.3f} s, "
              f"cKDTree.query {scipy_s:.3f} s (ratio {scipy_s / kelvor_s:.2f}), largest difference {error:.1e}")


def wanted(part):
    return not ARGS.only or part in ARGS.only


def main():
    print(f"cores {CORES}, {THREADS} threads; load average {os.getloadavg()}")
    rng = np.random.default_rng(0)
    spot = load("spot")
    if wanted("spot") or wanted("grid"):
        bench_mesh("spot", *spot, rng, grid=ARGS.grid > 0 and wanted("grid"), scattered=wanted("spot"))
    if wanted("holes"):
        bench_open_soup(*spot, rng)
    if wanted("cloud"):
        bench_cloud(*spot, rng)
    for name in ["rocker-arm"] + (["sphere"] if ARGS.large or "sphere" in ARGS.only else []):
        mesh = load(name) if wanted(name) else None
        if mesh is not None:
            bench_mesh(name, *mesh, rng)
    print(f"\nload average at the end {os.getloadavg()}")


if __name__ == "__main__":
    main()
