"""Orienting unoriented point clouds: kelvor.orient_normals side by side with
Open3D (estimate_normals + orient_normals_consistent_tangent_plane) on the
same points, and surfaces reconstructed from them.

    python bench/bench_orient.py [--meshes DIR] [--sizes 20000,100000,200000,500000]
                                 [--open3d-sizes 20000,100000] [--resolution 256]
                                 [--only orientation|scaling|reconstruction]

Tables printed, one run:
1. share of normals pointing outward (cosine with the true normal > 0) at
   20k points sampled area-uniformly from every mesh of DIR (default
   ../shared/meshes, each scaled to a unit diagonal), from boxes 1 x 1 x 0.05
   and 1 x 1 x 0.02 (walls about 5 and 2 point spacings apart), and from each
   mesh with Gaussian noise of 0.25% of the diagonal on the points. kelvor
   must choose the global sign itself; Open3D's sign is arbitrary, so its
   share is given after the better of the two global signs (in its favour).
2. time and peak memory by size, points sampled from spot, each size and
   tool in a process of its own (peak resident size of that process, and
   its size before the run: Python, NumPy, Open3D and the sample).
3. Chamfer distance to the true mesh (mean of the two directions' mean
   distance from 100k samples of one surface to the other, exact
   point-to-triangle distances through Open3D's RaycastingScene) of
   `kelvor reconstruct`
   from the unoriented points (solve_normals, then the 0.5 level at
   resolution^3) and of Open3D's orientation + Poisson at depth 8 cropped
   to the input's bounding box.

Needs open3d, trimesh, scipy and scikit-image. Linux only (reads /proc).
"""

import argparse
import json
import resource
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import trimesh
from scipy.spatial import cKDTree

import kelvor

ROOT = Path(__file__).resolve().parents[1]
NEIGHBOURS = 16  # Open3D's normal estimate and spanning tree, as kelvor's axes


def unit_diagonal(mesh):
    vertices = (mesh.vertices - mesh.bounds.mean(axis=0)) / np.linalg.norm(mesh.extents)
    return trimesh.Trimesh(vertices, mesh.faces, process=False)


def load_mesh(path):
    mesh = trimesh.load(path, force="mesh", process=False)
    mesh.merge_vertices(merge_tex=True, merge_norm=True)
    return unit_diagonal(mesh)


def sample(mesh, count, seed=0, noise=0.0):
    points, faces = trimesh.sample.sample_surface(mesh, count, seed=seed)
    if noise:
        points = points + np.random.default_rng(seed).normal(scale=noise * np.linalg.norm(mesh.extents),
                                                             size=points.shape)
    return points.astype(np.float32), mesh.face_normals[faces]


def outward(normals, true_normals):
    return float(np.mean(np.einsum("ij,ij->i", normals, true_normals) > 0))


def open3d_normals(points):
    import open3d as o3d

    cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(points.astype(np.float64)))
    cloud.estimate_normals(o3d.geometry.KDTreeSearchParamKNN(NEIGHBOURS))
    cloud.orient_normals_consistent_tangent_plane(NEIGHBOURS)
    return cloud, np.asarray(cloud.normals)


def timed(function, *args):
    start = time.perf_counter()
    result = function(*args)
    return result, time.perf_counter() - start


def rss_mib():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    raise RuntimeError("VmRSS not in /proc/self/status")


def measure(tool, count):
    """One size and tool, in this process: a JSON line with the time, the
    share outward and the memory before and at the peak."""
    points, true_normals = sample(load_mesh(ROOT / "data" / "spot.obj"), count, seed=1)
    orient = (lambda: kelvor.orient_normals(points, progress=False)) if tool == "kelvor" else (
        lambda: open3d_normals(points)[1])
    before = rss_mib()
    normals, seconds = timed(orient)
    share = outward(normals, true_normals)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"seconds": seconds, "outward": share if tool == "kelvor" else max(share, 1 - share),
                      "before": before, "peak": peak}))


def measured_in_child(tool, count):
    run = subprocess.run([sys.executable, __file__, "--measure", tool, str(count)], capture_output=True, text=True)
    if run.returncode != 0:
        return None
    return json.loads(run.stdout.splitlines()[-1])


def orientation_cases(mesh_dir):
    meshes = {path.stem: load_mesh(path) for path in sorted(Path(mesh_dir).glob("*.obj"))}
    cases = [(name, *sample(mesh, 20_000)) for name, mesh in meshes.items()]
    for thickness in (0.05, 0.02):
        cases.append((f"box 1x1x{thickness}", *sample(trimesh.creation.box(extents=(1, 1, thickness)), 20_000)))
    cases += [(f"{name} + noise", *sample(mesh, 20_000, noise=0.0025)) for name, mesh in meshes.items()]
    return meshes, cases


def orientation_table(cases):
    print("\n## Share of normals outward, 20k points\n")
    print("| input | kelvor | time | Open3D (better global sign) | time |")
    print("|---|---|---|---|---|")
    for name, points, true_normals in cases:
        normals, seconds = timed(lambda: kelvor.orient_normals(points, progress=False))
        try:
            (_, theirs), their_seconds = timed(open3d_normals, points)
            share = outward(theirs, true_normals)
            theirs_text = f"{max(share, 1 - share):.2%}"
        except RuntimeError as error:
            theirs_text, their_seconds = f"fails: {str(error).splitlines()[0][:60]}", float("nan")
        print(f"| {name} | {outward(normals, true_normals):.2%} | {seconds:.1f} s | {theirs_text} | "
              f"{their_seconds:.1f} s |", flush=True)


def scaling_table(sizes, open3d_sizes):
    print("\n## Time and peak memory by size (spot; each run in a process of its own)\n")
    print("| points | kelvor | outward | peak (before) | Open3D | outward (better sign) | peak (before) |")
    print("|---|---|---|---|---|---|---|")
    for count in sizes:
        cells = []
        for tool in ("kelvor", "open3d"):
            result = measured_in_child(tool, count) if tool == "kelvor" or count in open3d_sizes else None
            cells += (["-"] * 3 if result is None else
                      [f"{result['seconds']:.1f} s", f"{result['outward']:.2%}",
                       f"{result['peak']:.0f} MiB ({result['before']:.0f} MiB)"])
        print(f"| {count:,} | " + " | ".join(cells) + " |", flush=True)


def mean_distance(mesh, target, count):
    """Mean exact distance from `count` area-uniform samples of `mesh` to
    the triangles of `target`."""
    import open3d as o3d

    scene = o3d.t.geometry.RaycastingScene()
    scene.add_triangles(o3d.core.Tensor(np.asarray(target.vertices, dtype=np.float32)),
                        o3d.core.Tensor(np.asarray(target.faces, dtype=np.uint32)))
    samples = np.asarray(mesh.sample(count), dtype=np.float32)
    return float(scene.compute_distance(o3d.core.Tensor(samples)).numpy().mean())


def chamfer(mesh, reference, count=100_000):
    return 0.5 * (mean_distance(mesh, reference, count) + mean_distance(reference, mesh, count))


def open3d_poisson(points):
    import open3d as o3d

    cloud, _ = open3d_normals(points)
    mesh, _ = o3d.geometry.TriangleMesh.create_from_point_cloud_poisson(cloud, depth=8)
    mesh = mesh.crop(cloud.get_axis_aligned_bounding_box())
    return trimesh.Trimesh(np.asarray(mesh.vertices), np.asarray(mesh.triangles), process=True)


def reconstruction_table(meshes, resolution):
    print(f"\n## Reconstruction from unoriented points, 20k points: Chamfer distance to the true mesh "
          f"(unit diagonal)\n")
    print(f"| mesh | kelvor (resolution {resolution}) | closed manifold | time | Open3D Poisson depth 8 | "
          f"closed manifold | time |")
    print("|---|---|---|---|---|---|---|")
    for name, mesh in meshes.items():
        points, _ = sample(mesh, 20_000)
        ours, seconds = timed(lambda: kelvor.solve_normals(points, progress=False).watertight(resolution,
                                                                                             progress=False))
        try:
            theirs, their_seconds = timed(open3d_poisson, points)
            theirs_text = f"{chamfer(theirs, mesh):.2e} | {theirs.is_watertight} | {their_seconds:.1f} s"
        except RuntimeError as error:
            theirs_text = f"fails: {str(error).splitlines()[0][:60]} | - | -"
        print(f"| {name} | {chamfer(ours, mesh):.2e} | {ours.is_watertight and ours.is_winding_consistent} | "
              f"{seconds:.1f} s | {theirs_text} |", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--meshes", default=str(ROOT.parent / "shared" / "meshes"))
    parser.add_argument("--sizes", default="20000,100000,200000,500000")
    parser.add_argument("--open3d-sizes", default="20000,100000")
    parser.add_argument("--resolution", type=int, default=256)
    parser.add_argument("--only", choices=["orientation", "scaling", "reconstruction"], help="run one table")
    parser.add_argument("--measure", nargs=2, metavar=("TOOL", "POINTS"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure:
        return measure(args.measure[0], int(args.measure[1]))
    meshes, cases = orientation_cases(args.meshes)
    if not meshes:
        raise SystemExit(f"no .obj meshes in {args.meshes}")
    if args.only in (None, "orientation"):
        orientation_table(cases)
    if args.only in (None, "scaling"):
        sizes = [int(s) for s in args.sizes.split(",") if s]
        scaling_table(sizes, {int(s) for s in args.open3d_sizes.split(",") if s})
    if args.only in (None, "reconstruction"):
        reconstruction_table(meshes, args.resolution)


if __name__ == "__main__":
    main()
