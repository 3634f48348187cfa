"""Winding numbers of a real mesh on a regular grid.

    python examples/winding_grid.py [--mesh spot] [--resolution 96] [--output winding_slice.png]

Loads a mesh (a name from the repository's data folder or the shared mesh
folder beside the repository, or a path to any mesh file trimesh reads), builds an engine from its vertices and
triangle indices, evaluates the winding number on a resolution^3 grid over
the padded bounding box with `compute`, reports how many grid points lie
inside (winding number above 0.5) and how long it took, and writes a picture
of the field on the middle slice: blue 0 (outside), white 0.5, red 1 (inside),
with the 0.5 level drawn in black.

Runs on the CPU with NumPy arrays; pass CUDA arrays (CuPy, PyTorch) instead to
run on a GPU. Needs numpy, trimesh and Pillow.
"""

import argparse
import time
from pathlib import Path

import numpy as np
import trimesh
from PIL import Image

import kelvor_module

REPO = Path(__file__).resolve().parents[1]
MESH_DIRS = [REPO / "data", REPO.parent / "shared" / "meshes"]


def load_mesh(name_or_path):
    path = Path(name_or_path)
    if not path.exists():
        path = next((d / f"{name_or_path}.obj" for d in MESH_DIRS if (d / f"{name_or_path}.obj").exists()), path)
    mesh = trimesh.load(path, force="mesh", process=False)
    mesh.merge_vertices(merge_tex=True, merge_norm=True)  # close texture seams
    return mesh


def grid_axes(mesh, resolution, padding=0.1):
    lo, hi = mesh.bounds
    pad = padding * (hi - lo)
    return [np.linspace(a, b, resolution, dtype=np.float32) for a, b in zip(lo - pad, hi + pad)]


def winding_numbers(engine, points):
    queries = np.ascontiguousarray(points.reshape(-1, 3), dtype=np.float32)
    return np.from_dlpack(engine.compute(queries)).reshape(points.shape[:-1])


def slice_image(field, scale=4):
    """Blue-white-red picture of a 2-D field in [0, 1], with its 0.5 level."""
    t = np.clip(field, 0.0, 1.0)[..., None]
    blue, white, red = np.array([33, 102, 172]), np.array([247, 247, 247]), np.array([178, 24, 43])
    rgb = np.where(t < 0.5, blue + (white - blue) * (2 * t), white + (red - white) * (2 * t - 1))
    inside = field > 0.5
    edge = np.zeros_like(inside)
    edge[:-1] |= inside[:-1] != inside[1:]
    edge[:, :-1] |= inside[:, :-1] != inside[:, 1:]
    rgb[edge] = 0
    image = Image.fromarray(rgb.astype(np.uint8)[::-1])  # first grid row at the bottom
    return image.resize((image.width * scale, image.height * scale), Image.NEAREST)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mesh", default="spot", help="mesh name in data/ or the shared mesh folder, or a file path")
    parser.add_argument("--resolution", type=int, default=96, help="grid points per axis")
    parser.add_argument("--slice-resolution", type=int, default=256, help="pixels per axis of the slice")
    parser.add_argument("--output", default="winding_slice.png")
    args = parser.parse_args()

    mesh = load_mesh(args.mesh)
    vertices = np.ascontiguousarray(mesh.vertices, dtype=np.float32)
    indices = np.ascontiguousarray(mesh.faces, dtype=np.uint32)
    print(f"{args.mesh}: {len(vertices):,} vertices, {len(indices):,} triangles, "
          f"watertight: {mesh.is_watertight}")

    start = time.perf_counter()
    engine = kelvor_module.KelvorEngine(vertices, indices)
    build_s = time.perf_counter() - start

    x, y, z = grid_axes(mesh, args.resolution)
    grid = np.stack(np.meshgrid(x, y, z, indexing="ij"), axis=-1)
    start = time.perf_counter()
    field = winding_numbers(engine, grid)
    compute_s = time.perf_counter() - start

    inside = int(np.count_nonzero(field > 0.5))
    print(f"grid {args.resolution}^3 = {field.size:,} points: {inside:,} inside ({inside / field.size:.1%}), "
          f"{field.size - inside:,} outside")
    print(f"build {build_s:.3f} s, compute {compute_s:.3f} s ({field.size / compute_s / 1e6:.2f} M queries/s)")
    print(f"winding number range [{field.min():.3f}, {field.max():.3f}]")

    # The picture: a finer grid on the middle plane across the box's thinnest
    # axis, which shows the largest cross-section.
    axis = int(np.argmin(mesh.extents))
    across, up = [a for a in range(3) if a != axis]
    fine = grid_axes(mesh, args.slice_resolution)
    rows, cols = np.meshgrid(fine[up], fine[across], indexing="ij")
    plane = np.empty(rows.shape + (3,), dtype=np.float32)
    plane[..., across], plane[..., up], plane[..., axis] = cols, rows, fine[axis][len(fine[axis]) // 2]
    slice_image(winding_numbers(engine, plane)).save(args.output)
    print(f"slice {'xyz'[axis]} = {fine[axis][len(fine[axis]) // 2]:.4f} written to {args.output}")


if __name__ == "__main__":
    main()
