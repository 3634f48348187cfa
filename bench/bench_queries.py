"""Winding-number queries on the host device, side by side with the CPU tools
people use today: the fast winding number of libigl (triangles and oriented
points), point-cloud-utils (triangle_soup_fast_winding_number) and gpytoolbox,
Open3D's occupancy against `Surface.contains`, and NVIDIA Warp's CPU
mesh_query_point_sign_winding_number.

    python bench/bench_queries.py [--cores 0,1] [--threads 2] [--queries 1000000] [--repeats 3]
                                  [--skip-igl-points] [--large-points] [--grid 256] [--skip-grid]

Every tool runs on the same cores (--cores, default the first two this
process may use) with the same thread count (--threads, default one per
core): the script pins itself before any tool loads and sets each tool's
thread setting (same_cores.py); the first line printed says what was set and
the machine's load, the last the load again.

Workloads, in one run: the Stanford bunny with queries uniform over its box
padded by 10% on every side; the bunny, and rocker-arm subdivided to about
1.3M triangles, with half of the queries uniform in that box and half within
0.1% of the box diagonal of the surface; oriented points sampled from the
latter, 100k (kelvor and libigl) and with --large-points 1M (kelvor only,
since libigl's point octree outgrows the memory of a 24 GB machine there).
Every build and query is timed --repeats times and its best time kept, so
that a busy moment of the machine does not decide a ratio. The triangle
tables have a second kelvor row at libigl's beta of 2.0 (kelvor's default is
2.3), which puts the two at about the same largest and mean error; the point
cloud's at beta 1.5 (kelvor's default is 2.0), where kelvor's errors are still
well below those of libigl's point version. Each
table ends with the ratio of libigl's build + query time to kelvor's.
Errors are measured against the exact winding number (this library's brute
force, itself checked against libigl's exact sum by the tests) on a random
subsample of the queries: over all of them, and separately for the box and
the near-surface queries. For the point cloud the exact value is the
regularised sum (epsilon 0.004) for kelvor and the plain dipole sum (epsilon
0) for libigl's point version, which does not regularise; a kelvor row at
epsilon 0 is judged against that plain sum too. A last table shows
kelvor's error on the bunny falling as beta grows, down to the brute force's
own values at beta 1e4, and compute_gradient's error relative to the exact
gradient on the box queries of the bunny and of the point cloud. Then the
package's main job, a grid: `Surface.grid`
(--grid points per axis) of the bunny and of spot against libigl on the same
points, and `Surface.contains` on those points against Open3D's occupancy
(ray parity), each with its build; contains is checked against the exact sum
on a sample of the grid points (where that is clearly off 0.5), and so is
libigl. Each triangle table also times `Surface.contains` (its build
included) against Open3D's compute_occupancy on the same queries, both
checked against the exact sum where it is clearly off 0.5. point-cloud-utils
builds and queries in one call: its row shows the two together as the query
time. Warp's CPU kernels run on one thread whatever is set; its row is shown
for reference and left out of the ratios.

Needs: numpy, trimesh, libigl, open3d, point-cloud-utils, gpytoolbox and the
built kelvor_module and kelvor package; warp-lang for the Warp rows (skipped
without it).
"""

import same_cores  # first: pins the process before any tool loads

PINNING = same_cores.pin()

import argparse
import os
import time
from pathlib import Path

import gpytoolbox
import igl
import numpy as np
import point_cloud_utils as pcu
import trimesh

import kelvor
import kelvor_module

try:
    import warp as wp
except ImportError:  # the Warp rows are optional
    wp = None

PEERS = ("libigl", "point-cloud-utils", "gpytoolbox")  # the fast winding numbers the ratios compare with

# The meshes: the folder named by KELVOR_TEST_MESH_DIR, else `shared/meshes` beside the repository.
MESH_DIR = Path(os.environ.get("KELVOR_TEST_MESH_DIR")
                or Path(__file__).resolve().parents[1].parent / "shared" / "meshes")


def load_obj(name):
    mesh = trimesh.load(MESH_DIR / f"{name}.obj", force="mesh", process=False)
    mesh.merge_vertices(merge_tex=True, merge_norm=True)
    return mesh


def subdivided(mesh, min_faces):
    vertices, faces = mesh.vertices, mesh.faces
    while len(faces) < min_faces:
        vertices, faces = trimesh.remesh.subdivide(vertices, faces)
    return trimesh.Trimesh(vertices, faces, process=False)


def make_queries(mesh, count, rng, near_fraction=0.5):
    """Queries uniform in the padded box, then within 0.1% of the box diagonal
    of the surface (near_fraction of them)."""
    lo, hi = mesh.bounds
    pad = 0.1 * (hi - lo)
    near_count = int(round(count * near_fraction))
    box = rng.uniform(lo - pad, hi + pad, size=(count - near_count, 3))
    points, face_index = trimesh.sample.sample_surface(mesh, near_count, seed=int(rng.integers(1 << 31)))
    offsets = rng.uniform(-1e-3, 1e-3, size=(near_count, 1)) * np.linalg.norm(hi - lo)
    near = points + offsets * mesh.face_normals[face_index]
    return np.ascontiguousarray(np.concatenate([box, near]), dtype=np.float32)


def exact_sample(count, size, rng, near_fraction=0.5):
    """Random query indices, from the box queries and the near-surface ones
    in proportion (make_queries puts the box queries first), and which of
    them are near."""
    box_count = count - int(round(count * near_fraction))
    size = min(size, count)
    near_size = int(round(size * near_fraction))
    box = rng.choice(box_count, size=size - near_size, replace=False)
    near = box_count + rng.choice(count - box_count, size=near_size, replace=False)
    return np.concatenate([box, near]), np.arange(size) >= size - near_size


REPEATS = 1  # this script's default for timed, set from --repeats


def timed(function, repeats=None):
    """(result of the last call, best wall time in seconds over `repeats`
    calls, REPEATS if not given)."""
    best = float("inf")
    for _ in range(REPEATS if repeats is None else repeats):
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
    return result, best


def as_numpy(result):
    return np.array(np.from_dlpack(result), copy=False)


def error_text(values, exact, near):
    """Max / mean absolute error over all queries, then over the box queries
    and the near-surface ones where there are both."""
    error = np.abs(np.asarray(values, dtype=np.float64) - exact)
    text = f"all {error.max():.1e} / {error.mean():.1e}"
    if near.any() and (~near).any():
        box, close = error[~near], error[near]
        text += f"   box {box.max():.1e} / {box.mean():.1e}   near {close.max():.1e} / {close.mean():.1e}"
    return text


class Table:
    def __init__(self, title, query_count):
        self.title, self.query_count, self.rows = title, query_count, []
        self.reference_time = None
        self.exact_note = ""

    def add(self, name, build_s, query_s, accuracy, note=""):
        if self.reference_time is None:
            self.reference_time = query_s
        self.rows.append((name, build_s, query_s, accuracy, note))

    def print(self):
        print(f"\n== {self.title}: {self.query_count:,} queries")
        print(self.exact_note)
        print(f"{'method':36s} {'build s':>8s} {'query s':>8s} {'total s':>8s} {'Mq/s':>6s}  "
              "error vs exact: max / mean")
        for name, build_s, query_s, accuracy, note in self.rows:
            print(f"{name:36s} {build_s:8.3f} {query_s:8.3f} {build_s + query_s:8.3f} "
                  f"{self.query_count / query_s * 1e-6:6.2f}  {accuracy}{'  ' + note if note else ''}")
        ours = [(name, build_s + query_s) for name, build_s, query_s, _, _ in self.rows if name.startswith("kelvor")]
        peers = [(name, build_s + query_s) for name, build_s, query_s, _, _ in self.rows if name.startswith(PEERS)]
        for name, total in peers:
            for kelvor_name, ours_total in ours:
                print(f"build + query, {name} / {kelvor_name}: {total / ours_total:.2f}x")
        if peers:
            fastest, total = min(peers, key=lambda row: row[1])
            for kelvor_name, ours_total in ours:
                print(f"build + query, fastest peer ({fastest}) / {kelvor_name}: {total / ours_total:.2f}x")


def exact_sum(engine, queries, primitive_count, table):
    """The exact reference values; the table notes the brute-force throughput."""
    exact, seconds = timed(lambda: as_numpy(engine.brute_force(queries)).astype(np.float64))
    table.exact_note = (f"exact brute force on {len(queries):,} queries: {seconds:.2f} s, "
                        f"{primitive_count * len(queries) / seconds * 1e-9:.2f} G primitive-query pairs/s")
    return exact


if wp is not None:
    @wp.kernel
    def warp_sign_kernel(mesh: wp.uint64, queries: wp.array(dtype=wp.vec3), max_dist: float,
                         signs: wp.array(dtype=float)):
        tid = wp.tid()
        hit = wp.mesh_query_point_sign_winding_number(mesh, queries[tid], max_dist, 2.0, 0.5)
        signs[tid] = hit.sign


def warp_inside(mesh, queries):
    """(inside flags from Warp's winding-number sign, build s, query s)."""
    (warp_mesh, points, indices), build_s = timed(lambda: _warp_mesh(mesh))
    device_queries = wp.array(queries, dtype=wp.vec3, device="cpu")
    signs = wp.zeros(len(queries), dtype=float, device="cpu")
    # The first launch compiles the kernel; keep that out of the timing.
    wp.launch(warp_sign_kernel, dim=1, inputs=[warp_mesh.id, device_queries, 1e30], outputs=[signs], device="cpu")
    _, query_s = timed(lambda: wp.launch(warp_sign_kernel, dim=len(queries),
                                         inputs=[warp_mesh.id, device_queries, 1e30],
                                         outputs=[signs], device="cpu"))
    return signs.numpy() < 0, build_s, query_s


def _warp_mesh(mesh):
    points = wp.array(np.asarray(mesh.vertices, dtype=np.float32), dtype=wp.vec3, device="cpu")
    indices = wp.array(np.asarray(mesh.faces, dtype=np.int32).ravel(), dtype=wp.int32, device="cpu")
    return wp.Mesh(points=points, indices=indices), points, indices


def bench_triangles(title, mesh, queries, sample, near):
    """Kelvor, libigl and Warp on one mesh; returns kelvor's engine."""
    vertices = np.asarray(mesh.vertices, dtype=np.float64)
    faces = np.asarray(mesh.faces, dtype=np.int64)
    soup = np.ascontiguousarray(mesh.vertices[mesh.faces], dtype=np.float32)
    table = Table(f"{title} ({len(faces):,} triangles)", len(queries))

    engine, build_s = timed(lambda: kelvor_module.KelvorEngine(soup))
    exact = exact_sum(engine, queries[sample], len(faces), table)
    ours, query_s = timed(lambda: as_numpy(engine.compute(queries)))
    table.add("kelvor compute (host)", build_s, query_s, error_text(ours[sample], exact, near))
    ours, query_s = timed(lambda: as_numpy(engine.compute(queries, 2.0)))
    table.add("kelvor compute (host), beta 2.0", build_s, query_s, error_text(ours[sample], exact, near))

    bvh = igl.FastWindingNumberBVH()
    _, build_s = timed(lambda: bvh.init(vertices, faces, 2))
    query64 = queries.astype(np.float64)
    theirs, query_s = timed(lambda: bvh.winding_number(query64, 2.0))
    table.add("libigl fast_winding_number", build_s, query_s, error_text(theirs[sample], exact, near))

    vertices32, faces32 = vertices.astype(np.float32), faces.astype(np.int32)
    theirs, query_s = timed(lambda: pcu.triangle_soup_fast_winding_number(vertices32, faces32, queries))
    table.add("point-cloud-utils soup fwn", 0.0, query_s, error_text(theirs[sample], exact, near),
              "(build and query in one call)")

    tree, build_s = timed(lambda: gpytoolbox.fast_winding_number_precompute(vertices, faces))
    theirs, query_s = timed(lambda: gpytoolbox.fast_winding_number(query64, vertices, faces, fwn_bvh=tree))
    table.add("gpytoolbox fast_winding_number", build_s, query_s, error_text(theirs[sample], exact, near))

    if wp is not None:
        inside, build_s, query_s = warp_inside(mesh, queries)
        wrong = inside[sample] != (exact > 0.5)
        table.add("warp mesh_query_point_sign_wn", build_s, query_s, f"inside/outside wrong: {wrong.mean():.2%}",
                  "(sign only; also finds the closest point; 1 thread)")
    table.print()
    bench_contains(vertices, faces, queries, sample, exact)
    return engine


def open3d_occupancy(vertices, faces, points):
    import open3d as o3d

    scene = o3d.t.geometry.RaycastingScene()
    scene.add_triangles(o3d.core.Tensor(vertices.astype(np.float32)), o3d.core.Tensor(faces.astype(np.uint32)))
    return scene.compute_occupancy(o3d.core.Tensor(points.astype(np.float32)), nthreads=PINNING.threads).numpy() > 0.5


def bench_contains(vertices, faces, queries, sample, exact):
    """Surface.contains against Open3D's occupancy on the same queries, each
    with its build; wrong labels counted on the sample where the exact sum
    is clearly off 0.5."""
    clear = np.abs(exact - 0.5) > 0.02
    inside, contains_s = timed(lambda: kelvor.Surface(vertices, faces).contains(queries))
    occupied, open3d_s = timed(lambda: open3d_occupancy(vertices, faces, queries))
    for name, labels, seconds in (("kelvor Surface.contains", inside, contains_s),
                                  ("open3d compute_occupancy", occupied, open3d_s)):
        wrong = int((labels[sample] != (exact > 0.5))[clear].sum())
        print(f"{name:36s} {seconds:8.3f} s (build included)  wrong where the exact sum is clear of 0.5: "
              f"{wrong} of {int(clear.sum()):,}")
    print(f"contains: open3d / kelvor {open3d_s / contains_s:.2f}x")


def bench_points(mesh, point_count, queries, sample, near, with_igl, rng):
    points, face_index = trimesh.sample.sample_surface(mesh, point_count, seed=int(rng.integers(1 << 31)))
    points = np.ascontiguousarray(points, dtype=np.float32)
    area = mesh.area / point_count
    unit_normals = mesh.face_normals[face_index]
    normals = np.ascontiguousarray(unit_normals * area, dtype=np.float32)
    table = Table(f"oriented point cloud ({point_count:,} points)", len(queries))

    engine, build_s = timed(lambda: kelvor_module.KelvorEngine(points, normals))
    exact = exact_sum(engine, queries[sample], point_count, table)
    ours, query_s = timed(lambda: as_numpy(engine.compute(queries)))
    table.add("kelvor compute (host)", build_s, query_s, error_text(ours[sample], exact, near))
    ours, query_s = timed(lambda: as_numpy(engine.compute(queries, 1.5)))
    table.add("kelvor compute (host), beta 1.5", build_s, query_s, error_text(ours[sample], exact, near))
    # Unsmoothed, as libigl's point version sums: judged against the plain dipole sum.
    plain = as_numpy(engine.brute_force(queries[sample], 0.0)).astype(np.float64)
    ours, query_s = timed(lambda: as_numpy(engine.compute(queries, -1.0, 0.0)))
    table.add("kelvor compute (host), epsilon 0", build_s, query_s, error_text(ours[sample], plain, near),
              "(vs the plain dipole sum)")

    if with_igl:
        p64, n64 = points.astype(np.float64), unit_normals.astype(np.float64)
        areas = np.full(point_count, area)

        def igl_build():
            point_indices, children, _, _ = igl.octree(p64)
            centres, radii, expansion = igl.fast_winding_number_precompute(p64, n64, areas, point_indices,
                                                                           children, 2)
            return point_indices, children, centres, radii, expansion

        tree, build_s = timed(igl_build)
        query64 = queries.astype(np.float64)
        theirs, query_s = timed(lambda: igl.fast_winding_number(p64, n64, areas, *tree, query64, 2.0))
        # libigl sums plain dipoles: judge it against the unregularised exact sum.
        table.add("libigl fast_winding_number (points)", build_s, query_s, error_text(theirs[sample], plain, near),
                  "(vs the plain dipole sum)")
    table.print()
    bench_gradient_error(f"{point_count:,} oriented points", engine, queries, sample, near)


def bench_beta(engine, queries, sample, near):
    """Kelvor's error on the sampled queries of one workload as beta grows; at
    1e4 nothing is approximated and compute must give the brute force's values."""
    subset = np.ascontiguousarray(queries[sample])
    exact = as_numpy(engine.brute_force(subset)).astype(np.float64)
    print(f"\n== kelvor error vs beta, stanford-bunny, {len(sample):,} of the mixed queries")
    print(f"{'beta':>8s}  error vs exact: max / mean")
    for beta in (2.3, 3.0, 4.0, 6.0, 1e4):
        values = as_numpy(engine.compute(subset, beta))
        note = ""
        if beta >= 1e4:
            note = f"   max |compute - brute_force| {np.abs(values - exact).max():.1e}"
        print(f"{beta:8g}  {error_text(values, exact, near)}{note}")


def bench_gradient_error(title, engine, queries, sample, near):
    """compute_gradient's error at the default beta on the sampled queries
    away from the surface (the box half): the median and the 90th percentile
    of |g - exact| / |exact| per query."""
    away = np.ascontiguousarray(queries[sample[~near]])
    ours = as_numpy(engine.compute_gradient(away)).astype(np.float64)
    exact = as_numpy(engine.brute_force_gradient(away)).astype(np.float64)
    relative = np.linalg.norm(ours - exact, axis=1) / np.linalg.norm(exact, axis=1)
    _, value_s = timed(lambda: as_numpy(engine.compute(queries)))
    _, gradient_s = timed(lambda: as_numpy(engine.compute_gradient(queries)))
    print(f"\n== compute_gradient, {title}, {len(away):,} queries away from the surface: error / exact length "
          f"median {np.median(relative):.2%}, 90th percentile {np.percentile(relative, 90):.2%}; "
          f"on all {len(queries):,} queries compute_gradient {gradient_s:.3f} s / compute {value_s:.3f} s = "
          f"{gradient_s / value_s:.2f}x")


def bench_grid(name, mesh, resolution, rng):
    """Surface.grid and Surface.contains on a resolution^3 grid against
    libigl's winding number and Open3D's occupancy on the same points."""
    vertices = np.asarray(mesh.vertices, dtype=np.float64)
    faces = np.asarray(mesh.faces, dtype=np.int64)
    print(f"\n== {name} ({len(faces):,} triangles): {resolution}^3 = {resolution ** 3:,} grid points, build included")
    grid, grid_s = timed(lambda: kelvor.Surface(vertices, faces).grid(resolution, progress=False))
    x, y, z = grid.axes
    points = np.stack(np.meshgrid(x, y, z, indexing="ij"), axis=-1).reshape(-1, 3)
    sample = rng.choice(len(points), size=2000, replace=False)
    surface = kelvor.Surface(vertices, faces)
    exact = surface.winding_number(points[sample], exact=True).astype(np.float64)
    clear = np.abs(exact - 0.5) > 0.02

    def igl_grid():
        bvh = igl.FastWindingNumberBVH()
        bvh.init(vertices, faces, 2)
        return bvh.winding_number(points.astype(np.float64), 2.0)

    theirs, igl_s = timed(igl_grid)
    ours = grid.values.reshape(-1)
    inside, contains_s = timed(lambda: kelvor.Surface(vertices, faces).contains(points))

    occupied, open3d_s = timed(lambda: open3d_occupancy(vertices, faces, points))
    flat = np.ascontiguousarray(points, dtype=np.float32)
    vertices32, faces32 = vertices.astype(np.float32), faces.astype(np.int32)
    pcu_values, pcu_s = timed(lambda: pcu.triangle_soup_fast_winding_number(vertices32, faces32, flat))
    print(f"{'method':36s} {'total s':>8s}  error vs exact on {len(sample):,} points: max / mean")
    print(f"{'kelvor Surface.grid':36s} {grid_s:8.3f}  {error_text(ours[sample], exact, np.zeros(len(sample), bool))}")
    errors = error_text(theirs[sample], exact, np.zeros(len(sample), bool))
    print(f"{'libigl fast_winding_number':36s} {igl_s:8.3f}  {errors}")
    print(f"{'point-cloud-utils soup fwn':36s} {pcu_s:8.3f}  "
          f"{error_text(pcu_values[sample], exact, np.zeros(len(sample), bool))}")
    wrong = (inside[sample] != (exact > 0.5))[clear].mean()
    print(f"{'kelvor Surface.contains':36s} {contains_s:8.3f}  wrong where the exact sum is clear of 0.5: {wrong:.2%}")
    wrong = (occupied[sample] != (exact > 0.5))[clear].mean()
    print(f"{'open3d compute_occupancy':36s} {open3d_s:8.3f}  wrong where the exact sum is clear of 0.5: {wrong:.2%}")
    print(f"grid: libigl / kelvor {igl_s / grid_s:.2f}x, point-cloud-utils / kelvor {pcu_s / grid_s:.2f}x; "
          f"contains: open3d / kelvor {open3d_s / contains_s:.2f}x")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    same_cores.add_arguments(parser)
    parser.add_argument("--queries", type=int, default=1_000_000)
    parser.add_argument("--exact-sample", type=int, default=2000,
                        help="queries summed exactly to measure errors (brute force is O(N Q))")
    parser.add_argument("--large-points", action="store_true",
                        help="also the 1M-point cloud (kelvor only)")
    parser.add_argument("--points", type=int, default=1_000_000, help="points of the large cloud")
    parser.add_argument("--igl-points", type=int, default=100_000,
                        help="points of the cloud on which libigl's point version is compared; its octree "
                             "and expansion take about 3 GB per 100k points and grow faster than linearly")
    parser.add_argument("--skip-igl-points", action="store_true", help="skip libigl's point-cloud version")
    parser.add_argument("--repeats", type=int, default=3, help="timings per build and query; the best is kept")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--grid", type=int, default=256, help="grid points per axis of the grid workloads")
    parser.add_argument("--skip-grid", action="store_true", help="skip the grid workloads")
    args = parser.parse_args()
    global REPEATS
    REPEATS = args.repeats

    if wp is not None:
        wp.config.quiet = True
        wp.init()
    print(PINNING.describe())
    rng = np.random.default_rng(args.seed)
    bunny = load_obj("stanford-bunny")
    queries = make_queries(bunny, args.queries, rng, near_fraction=0.0)
    sample, near = exact_sample(len(queries), args.exact_sample, rng, near_fraction=0.0)
    bench_triangles("stanford-bunny, uniform queries", bunny, queries, sample, near)
    queries = make_queries(bunny, args.queries, rng)
    sample, near = exact_sample(len(queries), args.exact_sample, rng)
    engine = bench_triangles("stanford-bunny, half near the surface", bunny, queries, sample, near)
    bench_beta(engine, queries, sample, near)
    bench_gradient_error("stanford-bunny", engine, queries, sample, near)
    large = subdivided(load_obj("rocker-arm"), 1_000_000)
    queries = make_queries(large, args.queries, rng)
    sample, near = exact_sample(len(queries), args.exact_sample, rng)
    bench_triangles("rocker-arm subdivided, half near the surface", large, queries, sample, near)
    if not args.skip_igl_points:
        bench_points(large, args.igl_points, queries, sample, near, True, rng)
    if args.large_points:
        bench_points(large, args.points, queries, sample, near, False, rng)
    if not args.skip_grid:
        for name in ("stanford-bunny", "spot"):
            bench_grid(name, load_obj(name), args.grid, rng)
    print(f"\nload average at the end: {', '.join(f'{v:.1f}' for v in os.getloadavg())}")


if __name__ == "__main__":
    main()
