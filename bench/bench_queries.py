"""Winding-number queries on the host device, side by side with the CPU tools
people use today: libigl's fast winding number (triangles and oriented points)
and NVIDIA Warp's CPU mesh_query_point_sign_winding_number.

    python bench/bench_queries.py [--queries 1000000] [--skip-igl-points]

Meshes: the Stanford bunny and rocker-arm subdivided to about 1.3M triangles,
plus oriented point clouds sampled from the latter: 1M points (kelvor only,
since libigl's point octree outgrows the memory of a 24 GB machine there) and
100k points (kelvor and libigl). Queries are half uniform over the padded
bounding box and half within 0.1% of the box diagonal of the surface. Errors are measured against the exact winding
number (this library's brute force, itself checked against libigl's exact
sum by the tests) on a random subsample of the queries, reported separately
for the box and the near-surface queries. For the point cloud the exact value
is the regularised sum (epsilon 0.004) for kelvor and the plain dipole sum
(epsilon 0) for libigl's point version, which does not regularise.
Threads: kelvor and libigl use every core; Warp runs CPU kernels on one.

Needs: numpy, trimesh, libigl, warp-lang and the built kelvor_module.
"""

import argparse
import time
from pathlib import Path

import igl
import numpy as np
import trimesh
import warp as wp

import kelvor_module

MESH_DIR = Path(__file__).resolve().parents[1].parent / "shared" / "meshes"


def load_obj(name):
    mesh = trimesh.load(MESH_DIR / f"{name}.obj", force="mesh", process=False)
    mesh.merge_vertices(merge_tex=True, merge_norm=True)
    return mesh


def subdivided(mesh, min_faces):
    vertices, faces = mesh.vertices, mesh.faces
    while len(faces) < min_faces:
        vertices, faces = trimesh.remesh.subdivide(vertices, faces)
    return trimesh.Trimesh(vertices, faces, process=False)


def make_queries(mesh, count, rng):
    lo, hi = mesh.bounds
    pad = 0.1 * (hi - lo)
    box = rng.uniform(lo - pad, hi + pad, size=(count // 2, 3))
    near_count = count - len(box)
    points, face_index = trimesh.sample.sample_surface(mesh, near_count, seed=int(rng.integers(1 << 31)))
    offsets = rng.uniform(-1e-3, 1e-3, size=(near_count, 1)) * np.linalg.norm(hi - lo)
    near = points + offsets * mesh.face_normals[face_index]
    return np.ascontiguousarray(np.concatenate([box, near]), dtype=np.float32)


def exact_sample(count, size, rng):
    """Random query indices, half from the box queries and half from the
    near-surface ones (make_queries puts the box half first), and which of
    them are near."""
    half = count // 2
    size = min(size, count)
    box = rng.choice(half, size=size // 2, replace=False)
    near = half + rng.choice(count - half, size=size - size // 2, replace=False)
    return np.concatenate([box, near]), np.arange(size) >= size // 2


def timed(function, repeats=1):
    """(result of the last call, best wall time in seconds)."""
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
    return result, best


def as_numpy(result):
    return np.array(np.from_dlpack(result), copy=False)


def error_text(values, exact, near):
    """Max / mean absolute error over the box queries and the near-surface ones."""
    error = np.abs(np.asarray(values, dtype=np.float64) - exact)
    box, close = error[~near], error[near]
    return (f"box {box.max():.1e} / {box.mean():.1e}   "
            f"near {close.max():.1e} / {close.mean():.1e}")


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
        print(f"{'method':34s} {'build s':>8s} {'query s':>8s} {'Mq/s':>7s} {'t/ours':>7s}  error vs exact: max / mean")
        for name, build_s, query_s, accuracy, note in self.rows:
            speedup = query_s / self.reference_time
            print(f"{name:34s} {build_s:8.2f} {query_s:8.3f} {self.query_count / query_s * 1e-6:7.2f} "
                  f"{speedup:7.1f}  {accuracy}{'  ' + note if note else ''}")


def exact_sum(engine, queries, primitive_count, table):
    """The exact reference values; the table notes the brute-force throughput."""
    exact, seconds = timed(lambda: as_numpy(engine.brute_force(queries)).astype(np.float64))
    table.exact_note = (f"exact brute force on {len(queries):,} queries: {seconds:.2f} s, "
                        f"{primitive_count * len(queries) / seconds * 1e-9:.2f} G primitive-query pairs/s")
    return exact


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
    vertices = np.asarray(mesh.vertices, dtype=np.float64)
    faces = np.asarray(mesh.faces, dtype=np.int64)
    soup = np.ascontiguousarray(mesh.vertices[mesh.faces], dtype=np.float32)
    table = Table(f"{title} ({len(faces):,} triangles)", len(queries))

    engine, build_s = timed(lambda: kelvor_module.KelvorEngine(soup))
    exact = exact_sum(engine, queries[sample], len(faces), table)
    ours, query_s = timed(lambda: as_numpy(engine.compute(queries)), repeats=2)
    table.add("kelvor compute (host)", build_s, query_s, error_text(ours[sample], exact, near))

    bvh = igl.FastWindingNumberBVH()
    _, build_s = timed(lambda: bvh.init(vertices, faces, 2))
    query64 = queries.astype(np.float64)
    theirs, query_s = timed(lambda: bvh.winding_number(query64, 2.0))
    table.add("libigl fast_winding_number", build_s, query_s, error_text(theirs[sample], exact, near))

    inside, build_s, query_s = warp_inside(mesh, queries)
    wrong = inside[sample] != (exact > 0.5)
    table.add("warp mesh_query_point_sign_wn", build_s, query_s,
              f"inside/outside wrong: box {wrong[~near].mean():.2%}, near {wrong[near].mean():.2%}",
              "(sign only; also finds the closest point)")
    table.print()


def bench_points(mesh, point_count, queries, sample, near, with_igl, rng):
    points, face_index = trimesh.sample.sample_surface(mesh, point_count, seed=int(rng.integers(1 << 31)))
    points = np.ascontiguousarray(points, dtype=np.float32)
    area = mesh.area / point_count
    unit_normals = mesh.face_normals[face_index]
    normals = np.ascontiguousarray(unit_normals * area, dtype=np.float32)
    table = Table(f"oriented point cloud ({point_count:,} points)", len(queries))

    engine, build_s = timed(lambda: kelvor_module.KelvorEngine(points, normals))
    exact = exact_sum(engine, queries[sample], point_count, table)
    ours, query_s = timed(lambda: as_numpy(engine.compute(queries)), repeats=2)
    table.add("kelvor compute (host)", build_s, query_s, error_text(ours[sample], exact, near))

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
        plain = as_numpy(engine.brute_force(queries[sample], 0.0)).astype(np.float64)
        table.add("libigl fast_winding_number (points)", build_s, query_s, error_text(theirs[sample], plain, near),
                  "(vs the plain dipole sum)")
    table.print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--queries", type=int, default=1_000_000)
    parser.add_argument("--exact-sample", type=int, default=2000,
                        help="queries summed exactly to measure errors (brute force is O(N Q))")
    parser.add_argument("--points", type=int, default=1_000_000, help="points of the large cloud (kelvor only)")
    parser.add_argument("--igl-points", type=int, default=100_000,
                        help="points of the cloud on which libigl's point version is compared; its octree "
                             "and expansion take about 3 GB per 100k points and grow faster than linearly")
    parser.add_argument("--skip-igl-points", action="store_true", help="skip libigl's point-cloud version")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()

    wp.config.quiet = True
    wp.init()
    rng = np.random.default_rng(args.seed)
    bunny = load_obj("stanford-bunny")
    large = subdivided(load_obj("rocker-arm"), 1_000_000)
    for title, mesh in (("stanford-bunny", bunny), ("rocker-arm subdivided", large)):
        queries = make_queries(mesh, args.queries, rng)
        sample, near = exact_sample(len(queries), args.exact_sample, rng)
        bench_triangles(title, mesh, queries, sample, near)
    queries = make_queries(large, args.queries, rng)
    sample, near = exact_sample(len(queries), args.exact_sample, rng)
    bench_points(large, args.points, queries, sample, near, False, rng)
    if not args.skip_igl_points:
        bench_points(large, args.igl_points, queries, sample, near, True, rng)


if __name__ == "__main__":
    main()
