"""Host-device `compute` throughput next to libigl's fast winding number and
NVIDIA Warp's CPU winding-number sign query, on the same inputs in one run.

    python bench/host_compute_vs_peers.py [--queries 1000000] [--repeats 3]

Scenes: a UV sphere of about 100k triangles, the Stanford bunny, and oriented
point clouds sampled from the bunny (1M points for kelvor; libigl's point
version on 100k, since its octree expansion grows too large beyond that).
Query sets, timed separately: uniform in the bounding box padded by 10%, and
near the surface (within 0.1% of the box diagonal along the normal). Times
are the best of `repeats` calls; the ratio column is the peer's time over
kelvor's. Errors are against the exact sum (brute force) on a subsample.
kelvor and libigl use every core; Warp's CPU kernels run on one thread.
"""

import argparse
import os
import time
from pathlib import Path

import igl
import numpy as np
import trimesh
import warp as wp

import kelvor_module

MESH_DIR = Path(__file__).resolve().parents[1].parent / "shared" / "meshes"


def best_time(function, repeats):
    best, result = float("inf"), None
    for _ in range(repeats):
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
    return result, best


def uv_sphere(rings):
    theta = np.pi * np.arange(rings + 1) / rings
    phi = 2 * np.pi * np.arange(rings) / rings
    t, p = np.meshgrid(theta, phi, indexing="ij")
    vertices = np.stack([np.sin(t) * np.cos(p), np.sin(t) * np.sin(p), np.cos(t)], -1).reshape(-1, 3)
    i, j = np.meshgrid(np.arange(rings), np.arange(rings), indexing="ij")
    a, b = i * rings + j, i * rings + (j + 1) % rings
    c, d = a + rings, b + rings
    upper = np.stack([a, c, b], -1)[1:].reshape(-1, 3)
    lower = np.stack([b, c, d], -1)[:-1].reshape(-1, 3)
    return trimesh.Trimesh(vertices, np.concatenate([upper, lower]), process=False)


def query_sets(mesh, count, rng):
    lo, hi = mesh.bounds
    pad = 0.1 * (hi - lo)
    box = rng.uniform(lo - pad, hi + pad, size=(count, 3))
    points, face = trimesh.sample.sample_surface(mesh, count, seed=int(rng.integers(1 << 31)))
    offset = rng.uniform(-1e-3, 1e-3, size=(count, 1)) * np.linalg.norm(hi - lo)
    near = points + offset * mesh.face_normals[face]
    return {name: np.ascontiguousarray(q, dtype=np.float32) for name, q in (("box", box), ("near", near))}


def error_of(values, exact):
    e = np.abs(np.asarray(values, dtype=np.float64) - exact)
    return f"max {e.max():.1e} mean {e.mean():.1e}"


@wp.kernel
def warp_sign(mesh: wp.uint64, queries: wp.array(dtype=wp.vec3), signs: wp.array(dtype=float)):
    tid = wp.tid()
    hit = wp.mesh_query_point_sign_winding_number(mesh, queries[tid], 1e30, 2.0, 0.5)
    signs[tid] = hit.sign


def report(scene, query_name, count, rows):
    ours = rows[0][1]
    for name, seconds, accuracy in rows:
        print(f"{scene:22s} {query_name:5s} {name:26s} {count / seconds / 1e6:7.3f} Mq/s "
              f"{seconds / ours:6.2f}x   {accuracy}")


def bench_mesh(scene, mesh, queries, args, rng):
    soup = np.ascontiguousarray(mesh.vertices[mesh.faces], dtype=np.float32)
    engine = kelvor_module.KelvorEngine(soup)
    bvh = igl.FastWindingNumberBVH()
    bvh.init(np.asarray(mesh.vertices, dtype=np.float64), np.asarray(mesh.faces, dtype=np.int64), 2)
    wmesh = wp.Mesh(points=wp.array(np.asarray(mesh.vertices, dtype=np.float32), dtype=wp.vec3, device="cpu"),
                    indices=wp.array(np.asarray(mesh.faces, dtype=np.int32).ravel(), dtype=wp.int32, device="cpu"))
    for query_name, q in queries.items():
        sample = rng.choice(len(q), size=args.exact_sample, replace=False)
        exact = np.from_dlpack(engine.brute_force(q[sample])).astype(np.float64)
        ours, t_ours = best_time(lambda: np.from_dlpack(engine.compute(q)), args.repeats)
        q64 = q.astype(np.float64)
        theirs, t_igl = best_time(lambda: bvh.winding_number(q64, 2.0), args.repeats)
        wq = wp.array(q, dtype=wp.vec3, device="cpu")
        signs = wp.zeros(len(q), dtype=float, device="cpu")
        wp.launch(warp_sign, dim=1, inputs=[wmesh.id, wq], outputs=[signs], device="cpu")  # compile
        _, t_warp = best_time(lambda: wp.launch(warp_sign, dim=len(q), inputs=[wmesh.id, wq], outputs=[signs],
                                                device="cpu"), args.repeats)
        wrong = (signs.numpy()[sample] < 0) != (exact > 0.5)
        report(scene, query_name, len(q), [
            ("kelvor compute", t_ours, error_of(ours[sample], exact)),
            ("libigl fast_winding_number", t_igl, error_of(theirs[sample], exact)),
            ("warp sign (1 thread)", t_warp, f"inside/outside wrong {wrong.mean():.2%}"),
        ])


def bench_points(scene, mesh, count, queries, args, rng, with_igl):
    points, face = trimesh.sample.sample_surface(mesh, count, seed=int(rng.integers(1 << 31)))
    unit = mesh.face_normals[face]
    area = mesh.area / count
    p32 = np.ascontiguousarray(points, dtype=np.float32)
    engine = kelvor_module.KelvorEngine(p32, np.ascontiguousarray(unit * area, dtype=np.float32))
    if with_igl:
        p64 = p32.astype(np.float64)
        indices, children, _, _ = igl.octree(p64)
        areas = np.full(count, area)
        centres, radii, expansion = igl.fast_winding_number_precompute(p64, unit, areas, indices, children, 2)
    for query_name, q in queries.items():
        sample = rng.choice(len(q), size=args.exact_sample, replace=False)
        exact = np.from_dlpack(engine.brute_force(q[sample])).astype(np.float64)
        ours, t_ours = best_time(lambda: np.from_dlpack(engine.compute(q)), args.repeats)
        rows = [("kelvor compute", t_ours, error_of(ours[sample], exact))]
        if with_igl:
            q64 = q.astype(np.float64)
            theirs, t_igl = best_time(lambda: igl.fast_winding_number(p64, unit, areas, indices, children, centres,
                                                                      radii, expansion, q64, 2.0), args.repeats)
            # libigl does not regularise: judge it against the plain dipole sum.
            plain = np.from_dlpack(engine.brute_force(q[sample], 0.0)).astype(np.float64)
            rows.append(("libigl fast_winding_number", t_igl, error_of(theirs[sample], plain) + " (vs plain sum)"))
        report(scene, query_name, len(q), rows)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--queries", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--exact-sample", type=int, default=1000)
    parser.add_argument("--points", type=int, default=1_000_000)
    parser.add_argument("--igl-points", type=int, default=100_000)
    parser.add_argument("--scenes", default="sphere,bunny,points")
    args = parser.parse_args()
    wp.config.quiet = True
    wp.init()
    rng = np.random.default_rng(0)
    print(f"load average {os.getloadavg()[0]:.2f}, {os.cpu_count()} cores, best of {args.repeats}; "
          f"ratio = peer time / kelvor time")
    scenes = args.scenes.split(",")
    bunny = trimesh.load(MESH_DIR / "stanford-bunny.obj", force="mesh", process=False)
    if "sphere" in scenes:
        sphere = uv_sphere(224)
        bench_mesh(f"sphere {len(sphere.faces)//1000}k tris", sphere, query_sets(sphere, args.queries, rng), args, rng)
    if "bunny" in scenes:
        bench_mesh(f"bunny {len(bunny.faces)//1000}k tris", bunny, query_sets(bunny, args.queries, rng), args, rng)
    if "points" in scenes:
        queries = query_sets(bunny, args.queries, rng)
        bench_points(f"bunny {args.points // 1000}k points", bunny, args.points, queries, args, rng, False)
        bench_points(f"bunny {args.igl_points // 1000}k points", bunny, args.igl_points, queries, args, rng, True)


if __name__ == "__main__":
    main()
