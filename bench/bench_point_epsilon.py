"""Which smoothing epsilon suits an oriented point cloud: errors of the exact
point-cloud winding number against its mesh's, for clouds of several
densities sampled from a mesh, with epsilon a multiple of the point spacing.

    python bench/bench_point_epsilon.py [--meshes spot stanford-bunny rocker-arm] [--mesh-dir DIR]

The spacing h is sqrt(A / n): the side of the square each of the n distinct
points stands for, A being the cloud's total area (its estimated areas).
For each cloud and multiple c of h: the share of inside/outside labels that
differ from the mesh's (20,000 queries, half uniform in the box grown by
10%, half within 1% of the box diagonal of the surface) and the relative
error of the volume inside the 0.5 level on a resolution^3 grid (counted
cells, against the mesh's own grid). Exact sums throughout, so that only the
smoothing is measured. If the best c stays put while n changes, epsilon
belongs to the spacing; if the best absolute epsilon stays put, to the
object's size. Too little smoothing leaves a bump of the 0.5 level at each
point (a point's own term exceeds 0.5 within about 0.4 h along its normal):
the second table gives the excess area of the watertight surface of spot's
clouds at 128^3 (hierarchical evaluation) against the mesh's area.

Measured (2 shared cores, about 10 minutes): errors flat from c = 0.03 to
0.2 for every mesh and density, growing from 0.35 on (spot 10k: 0.38% of
the labels wrong up to c = 0.2, 0.45% at 0.35, 1.32% at 1); watertight area
excess of spot 3k / 10k: +1.6-1.8% / +4.2-4.4% at c = 0.1, -0.0-0.1% /
+1.9-2.0% at 0.2 (two samplings).
The package's default is c = 0.2 (kelvor.point_cloud.default_epsilon).

Needs numpy, trimesh, SciPy, scikit-image and the kelvor package.
"""

import argparse
from pathlib import Path

import numpy as np
import trimesh

import kelvor

REPO = Path(__file__).resolve().parents[1]
MULTIPLES = [0.03, 0.1, 0.2, 0.35, 0.5, 1.0]
COUNTS = [1_000, 3_000, 10_000, 30_000]
CHUNK = 1 << 16


def load(name, mesh_dir):
    path = next(d / f"{name}.obj" for d in (REPO / "data", mesh_dir) if (d / f"{name}.obj").exists())
    mesh = trimesh.load(path, force="mesh", process=False)
    mesh.merge_vertices(merge_tex=True, merge_norm=True)
    return mesh


def exact(engine, queries, epsilon=-1.0):
    queries = np.ascontiguousarray(queries.reshape(-1, 3), np.float32)
    parts = [np.from_dlpack(engine.brute_force(queries[i:i + CHUNK], epsilon)) for i in range(0, len(queries), CHUNK)]
    return np.concatenate(parts)


def label_queries(mesh, rng, count=20_000):
    lo, hi = mesh.bounds
    box = rng.uniform(lo - 0.1 * (hi - lo), hi + 0.1 * (hi - lo), size=(count // 2, 3))
    points, face = trimesh.sample.sample_surface(mesh, count - len(box), seed=int(rng.integers(1 << 31)))
    offsets = rng.uniform(-1e-2, 1e-2, size=(len(points), 1)) * np.linalg.norm(hi - lo)
    return np.concatenate([box, points + offsets * mesh.face_normals[face]])


def grid_points(mesh, resolution):
    lo, hi = mesh.bounds
    axes = [np.linspace(a - 0.1 * (b - a), b + 0.1 * (b - a), resolution) for a, b in zip(lo, hi)]
    cell = np.prod([a[1] - a[0] for a in axes])
    return np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1).reshape(-1, 3), cell


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--meshes", nargs="+", default=["spot", "stanford-bunny", "rocker-arm"])
    parser.add_argument("--mesh-dir", type=Path, default=REPO.parent / "shared" / "meshes")
    parser.add_argument("--resolution", type=int, default=64, help="grid of the volume errors")
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    print("label error % / volume error % (exact sums); columns: epsilon = c * h")
    print(f"{'input':32s}" + "".join(f"{f'c={c}':>16s}" for c in MULTIPLES))
    for name in args.meshes:
        mesh = load(name, args.mesh_dir)
        reference = kelvor.Surface(mesh.vertices, mesh.faces).engine
        queries = label_queries(mesh, rng)
        truth = exact(reference, queries) > 0.5
        grid, cell = grid_points(mesh, args.resolution)
        volume = np.count_nonzero(exact(reference, grid) > 0.5) * cell
        for count in COUNTS:
            points, face = trimesh.sample.sample_surface(mesh, count, seed=int(rng.integers(1 << 31)))
            areas = kelvor.estimate_areas(points)
            engine = kelvor.Surface.from_points(points, mesh.face_normals[face], areas=areas).engine
            spacing = np.sqrt(areas.sum() / count)
            cells = []
            for c in MULTIPLES:
                epsilon = c * spacing
                labels = exact(engine, queries, epsilon) > 0.5
                cloud_volume = np.count_nonzero(exact(engine, grid, epsilon) > 0.5) * cell
                cells.append(f"{100 * np.mean(labels != truth):6.2f} / {100 * (cloud_volume / volume - 1):+6.2f}")
            label = f"{name} {count // 1000}k (h {spacing:.3g}, h/diag {spacing / np.linalg.norm(mesh.extents):.2g})"
            print(f"{label:32s}" + "".join(f"{s:>16s}" for s in cells), flush=True)
    roughness(load("spot", args.mesh_dir), rng)


def roughness(mesh, rng):
    print("\nwatertight surface at 128^3: area / volume error % against spot's mesh")
    for count in [3_000, 10_000]:
        points, face = trimesh.sample.sample_surface(mesh, count, seed=int(rng.integers(1 << 31)))
        areas = kelvor.estimate_areas(points)
        surface = kelvor.Surface.from_points(points, mesh.face_normals[face], areas=areas)
        spacing = np.sqrt(areas.sum() / count)
        cells = []
        for c in MULTIPLES:
            level = surface.watertight(128, epsilon=c * spacing, progress=False)
            cells.append(f"{100 * (level.area / mesh.area - 1):+6.2f} / {100 * (level.volume / mesh.volume - 1):+6.2f}")
        print(f"{f'spot {count // 1000}k':32s}" + "".join(f"{s:>16s}" for s in cells), flush=True)


if __name__ == "__main__":
    main()
