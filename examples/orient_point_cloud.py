"""Orient a point cloud by gradient descent through the winding number.

    python examples/orient_point_cloud.py [--mesh spot] [--points 5000] [--steps 40]

Samples points and unit normals from a real mesh, flips half of the normals
at random, and then optimises the scaled normals with PyTorch through
`kelvor.torch.winding_number` so that the cloud's winding number is 1 at
sample points known to be inside and 0 at points known to be outside (near
the surface and in the bounding box; their labels come from the mesh's own
winding number). The normals keep the area each point stands for; only their
directions are optimised. Prints, per step, the loss, the fraction of
correctly oriented normals and the time taken.

Runs on the CPU; move the tensors to a GPU to run there. Needs torch and
trimesh.
"""

import argparse
import time
from pathlib import Path

import numpy as np
import torch
import trimesh

import kelvor
import kelvor.torch

# Named meshes: the sample data, then a shared mesh folder beside the repository.
REPO = Path(__file__).resolve().parents[1]
MESH_DIRS = [REPO / "data", REPO.parent / "shared" / "meshes"]


def load_mesh(name_or_path):
    path = Path(name_or_path)
    if not path.exists():
        named = [folder / f"{name_or_path}.obj" for folder in MESH_DIRS]
        path = next((p for p in named if p.exists()), None)
        if path is None:
            folders = ", ".join(map(str, MESH_DIRS))
            raise SystemExit(f"{name_or_path}: no such file, and no mesh of that name in {folders}")
    mesh = trimesh.load(path, force="mesh", process=False)
    mesh.merge_vertices(merge_tex=True, merge_norm=True)
    # Unit size, so that the default step sizes fit any mesh.
    return trimesh.Trimesh((mesh.vertices - mesh.bounds.mean(axis=0)) / mesh.extents.max(), mesh.faces)


def orientation_problem(mesh, count, seed=0):
    """Points, their true unit normals and areas, and labelled samples:
    2 count near the surface (one point spacing off it, on either side) and
    count in the padded bounding box, labelled 1 inside and 0 outside."""
    rng = np.random.default_rng(seed)
    points, face = trimesh.sample.sample_surface_even(mesh, count, seed=seed)
    normals = mesh.face_normals[face]
    area = mesh.area / len(points)
    near, near_face = trimesh.sample.sample_surface_even(mesh, 2 * count, seed=seed + 1)
    side = rng.choice([-1.0, 1.0], size=(len(near), 1))
    samples = np.concatenate([near + side * np.sqrt(area) * mesh.face_normals[near_face],
                              rng.uniform(-0.6, 0.6, size=(count, 3))])
    samples = np.ascontiguousarray(samples, np.float32)
    labels = kelvor.Surface(mesh.vertices, mesh.faces).contains(samples).astype(np.float32)
    return points.astype(np.float32), normals, area, samples, labels


def orient(points, start_normals, area, samples, labels, steps, learning_rate=0.2, report=None):
    """Optimises the normals' directions so that the winding number of the
    cloud matches the labels; returns the final unit normals. `report(step,
    loss, normals)` is called after every step."""
    positions = torch.as_tensor(points)
    queries = torch.as_tensor(samples)
    targets = torch.as_tensor(labels)
    directions = torch.tensor(start_normals, dtype=torch.float32, requires_grad=True)
    optimiser = torch.optim.Adam([directions], lr=learning_rate)
    for step in range(steps):
        optimiser.zero_grad()
        unit = directions / directions.norm(dim=1, keepdim=True)
        w = kelvor.torch.winding_number(queries, points=positions, normals=area * unit)
        loss = ((w - targets) ** 2).mean()
        loss.backward()
        optimiser.step()
        if report is not None:
            report(step, loss.item(), directions.detach().numpy())
    return (directions / directions.norm(dim=1, keepdim=True)).detach().numpy()


def oriented_fraction(normals, true_normals):
    return float(((normals * true_normals).sum(axis=1) > 0).mean())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mesh", default="spot", help="mesh name (data/ or the shared mesh folder), or a path")
    parser.add_argument("--points", type=int, default=5000)
    parser.add_argument("--steps", type=int, default=40)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()

    mesh = load_mesh(args.mesh)
    points, true_normals, area, samples, labels = orientation_problem(mesh, args.points, args.seed)
    flipped = np.random.default_rng(args.seed).random(len(points)) < 0.5
    start = np.where(flipped[:, None], -true_normals, true_normals)
    print(f"{args.mesh}: {len(points)} points, {len(samples)} labelled samples "
          f"({int(labels.sum())} inside); oriented at start: {oriented_fraction(start, true_normals):.1%}")

    began = time.perf_counter()

    def report(step, loss, normals):
        print(f"step {step + 1:3d}  loss {loss:.5f}  oriented {oriented_fraction(normals, true_normals):7.2%}  "
              f"{time.perf_counter() - began:6.2f} s")

    final = orient(points, start, area, samples, labels, args.steps, report=report)
    print(f"oriented: {oriented_fraction(final, true_normals):.2%} after {args.steps} steps, "
          f"{time.perf_counter() - began:.1f} s")


if __name__ == "__main__":
    main()
