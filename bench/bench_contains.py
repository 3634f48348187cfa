"""Errors of the hierarchical evaluation at low beta, which set the margins of
`Surface.contains`, and the speed of `contains` against one default-accuracy
pass, on the host device.

    python bench/bench_contains.py [--queries 200000]

Inputs: spot, the Stanford bunny (open), rocker-arm, suzanne (a
self-intersecting soup of quads split in two) and an oriented point cloud of
20,000 area-uniform samples of spot. Queries: half uniform in the box grown
by 10% per side, half within 1% of the box diagonal of the surface. Errors
are against the exact sum (brute force), largest over each half.

Needs numpy, trimesh and the installed kelvor package.
"""

import argparse
import time
from pathlib import Path

import numpy as np
import trimesh

import kelvor
from kelvor import surface as surface_module

MESH_DIR = Path(__file__).resolve().parents[1].parent / "shared" / "meshes"
BETAS = [1.0, 1.25, 1.5, None]


def load(name):
    mesh = trimesh.load(MESH_DIR / f"{name}.obj", force="mesh", process=False)
    mesh.merge_vertices(merge_tex=True, merge_norm=True)
    return mesh


def queries_around(mesh, count, rng):
    lo, hi = mesh.bounds
    pad = 0.1 * (hi - lo)
    box = rng.uniform(lo - pad, hi + pad, size=(count // 2, 3))
    points, face_index = trimesh.sample.sample_surface(mesh, count - len(box), seed=int(rng.integers(1 << 31)))
    offsets = rng.uniform(-1e-2, 1e-2, size=(len(points), 1)) * np.linalg.norm(hi - lo)
    near = points + offsets * mesh.face_normals[face_index]
    return np.concatenate([box, near]).astype(np.float32)


def inputs():
    for name in ["spot", "stanford-bunny", "rocker-arm", "suzanne"]:
        mesh = load(name)
        yield name, mesh, kelvor.Surface(mesh.vertices, mesh.faces)
    spot = load("spot")
    points, face_index = trimesh.sample.sample_surface(spot, 20_000, seed=1)
    yield "spot, 20k points", spot, kelvor.Surface.from_points(points, spot.face_normals[face_index])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--queries", type=int, default=200_000)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    print("largest |error| against the exact sum, box / near; contains: time vs one default pass, "
          "re-evaluated share, wrong answers beyond the tolerance")
    header = "".join(f"{'beta ' + (str(b) if b else 'default'):>20}" for b in BETAS)
    print(f"{'input':<18}{header}   contains")
    for name, mesh, surface in inputs():
        queries = queries_around(mesh, args.queries, rng)
        near = np.arange(len(queries)) >= len(queries) // 2
        exact = surface.winding_number(queries, exact=True)
        cells = []
        for beta in BETAS:
            error = np.abs(surface.winding_number(queries, beta=beta) - exact)
            cells.append(f"{error[~near].max():9.1e} {error[near].max():9.1e} ")
        start = time.perf_counter()
        surface.winding_number(queries)
        default_s = time.perf_counter() - start
        start = time.perf_counter()
        inside = surface.contains(queries)
        contains_s = time.perf_counter() - start
        low = surface.winding_number(queries, beta=surface_module.CONTAINS_BETA)
        share = np.mean(np.abs(low - 0.5) < surface_module.CONTAINS_MARGIN)
        decided = np.abs(exact - 0.5) > surface_module.CONTAINS_TOLERANCE
        wrong = np.count_nonzero(inside[decided] != (exact[decided] > 0.5))
        print(f"{name:<18}{''.join(cells)}   {contains_s / default_s:.2f}x, {share:.1%}, {wrong}")


if __name__ == "__main__":
    main()
