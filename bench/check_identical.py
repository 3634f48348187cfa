"""Record every engine result on a fixed set of inputs, or compare a new build's
results with a record byte for byte. Use it around changes that must not move a
single bit (code moves, renames, refactors):

    python bench/check_identical.py save   before.npz
    ... change, rebuild ...
    python bench/check_identical.py compare before.npz

Inputs: spot as a triangle soup and as an indexed mesh, spot's sample point
cloud, the Stanford bunny when --meshes (default ../shared/meshes) holds it,
as soup and indexed; queries are a 24^3
grid over each padded box plus points near the surface. Calls: dump (the
built hierarchy), compute, compute_gradient, brute_force, brute_force_gradient,
vjp, brute_force_vjp and, for point clouds, transpose and compute after
refit_normals. Everything runs on the host device on one thread: the results
do not depend on the thread count, but the collapse into the 8-wide hierarchy
numbers a level's nodes in the order threads claim them, so with more threads
a large scene's dump may number its nodes differently from run to run.
"""

import argparse
import os
import sys
from pathlib import Path

os.environ["OMP_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402
import trimesh  # noqa: E402

import kelvor_module as km  # noqa: E402
from kelvor.io import read_point_cloud  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]


def f32(a):
    return np.ascontiguousarray(a, dtype=np.float32)


def queries_around(points, seed):
    lo, hi = points.min(0), points.max(0)
    pad = 0.1 * (hi - lo)
    axes = [np.linspace(lo[i] - pad[i], hi[i] + pad[i], 24) for i in range(3)]
    grid = np.stack(np.meshgrid(*axes, indexing="ij"), -1).reshape(-1, 3)
    rng = np.random.default_rng(seed)
    near = points[rng.integers(0, len(points), 3000)] + rng.normal(scale=0.005 * np.linalg.norm(hi - lo),
                                                                    size=(3000, 3))
    return f32(np.concatenate([grid, near]))


def engine_results(name, engine, queries, rng, points_kind):
    out = {}
    def v(a):
        return [v(x) for x in a] if isinstance(a, (tuple, list)) else np.from_dlpack(a).copy()

    grad_output = f32(rng.normal(size=len(queries)))
    for beta in (-1.0, 2.0):
        out[f"{name}/compute/{beta}"] = v(engine.compute(queries, beta=beta))
        out[f"{name}/compute_gradient/{beta}"] = v(engine.compute_gradient(queries, beta=beta))
        out[f"{name}/vjp/{beta}"] = v(engine.vjp(queries, grad_output, beta=beta))
    out[f"{name}/dump"] = np.frombuffer(engine.dump().encode(), dtype=np.uint8)
    out[f"{name}/brute_force"] = v(engine.brute_force(queries))
    out[f"{name}/brute_force_gradient"] = v(engine.brute_force_gradient(queries))
    out[f"{name}/brute_force_vjp"] = v(engine.brute_force_vjp(queries, grad_output))
    if points_kind:
        weights = f32(rng.normal(size=len(queries)))
        out[f"{name}/transpose"] = v(engine.transpose(queries, weights))
    return out


def collect(mesh_dir):
    rng = np.random.default_rng(7)
    results = {}
    bunny = mesh_dir / "stanford-bunny.obj"
    meshes = [("spot", ROOT / "data" / "spot.obj")] + ([("bunny", bunny)] if bunny.exists() else [])
    for name, path in meshes:
        mesh = trimesh.load(path, force="mesh", process=False)
        vertices, faces = f32(mesh.vertices), np.ascontiguousarray(mesh.faces, dtype=np.int32)
        queries = queries_around(vertices, 1)
        results |= engine_results(f"{name}-soup", km.KelvorEngine(f32(vertices[faces])), queries, rng, False)
        results |= engine_results(f"{name}-indexed", km.KelvorEngine(vertices, faces), queries, rng, False)
    points, normals = (f32(a) for a in read_point_cloud(ROOT / "data" / "spot_points.ply"))
    queries = queries_around(points, 2)
    engine = km.KelvorEngine(points, normals)
    results |= engine_results("cloud", engine, queries, rng, True)
    engine.refit_normals(f32(normals * rng.uniform(0.5, 2.0, size=(len(normals), 1))))
    results["cloud/refit/compute"] = np.from_dlpack(engine.compute(queries)).copy()
    flat = {}
    for key, value in results.items():
        if isinstance(value, list):
            flat |= {f"{key}/{i}": part for i, part in enumerate(value)}
        else:
            flat[key] = value
    return flat


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("mode", choices=["save", "compare"])
    parser.add_argument("record")
    parser.add_argument("--meshes", type=Path, default=ROOT.parent / "shared" / "meshes")
    args = parser.parse_args()
    results = collect(args.meshes)
    if args.mode == "save":
        np.savez(args.record, **results)
        print(f"saved {len(results)} arrays to {args.record}")
        return 0
    record = np.load(args.record)
    differing = [key for key in record.files
                 if key not in results or record[key].tobytes() != results[key].tobytes()
                 or record[key].shape != results[key].shape]
    missing = sorted(set(results) - set(record.files))
    for key in differing + missing:
        print(f"differs: {key}")
    print(f"{len(record.files) - len(differing)} of {len(record.files)} arrays identical byte for byte")
    return 1 if differing or missing else 0


if __name__ == "__main__":
    sys.exit(main())
