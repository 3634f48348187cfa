"""Orienting unoriented point clouds: kelvor.orient_normals side by side with
Open3D (estimate_normals + orient_normals_consistent_tangent_plane) on the
same points, and surfaces reconstructed from them.

    python bench/bench_orient.py [--meshes DIR] [--sizes 20000,100000,200000,500000]
                                 [--open3d-sizes 20000,100000] [--resolution 256] [--skip-reconstruction]

Tables printed, one run:
1. share of normals pointing outward (cosine with the true normal > 0) at
   20k points sampled area-uniformly from every mesh of DIR (default
   ../shared/meshes, each scaled to a unit diagonal), from boxes 1 x 1 x 0.05
   and 1 x 1 x 0.02 (walls about 5 and 2 point spacings apart), and from each
   mesh with Gaussian noise of 0.25% of the diagonal on the points. kelvor
   must choose the global sign itself; Open3D's sign is arbitrary, so its
   share is given after the better of the two global signs (in its favour).
2. time and extra peak memory (peak resident size minus the size before)
   by size, points sampled from spot.
3. Chamfer distance to the true mesh (mean of the two directions' mean
   closest-point distances, 100k samples per surface) of `kelvor reconstruct`
   from the unoriented points (solve_normals, then the 0.5 level at
   resolution^3) and of Open3D's orientation + Poisson at depth 8 cropped
   to the input's bounding box.

Needs open3d, trimesh, scipy and scikit-image. Linux only (reads /proc).
"""

import argparse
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


def rss_kib(field):
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise RuntimeError(f"{field} not in /proc/self/status")


def with_peak_memory(function, *args):
    """(result, seconds, extra peak resident MiB) of one call."""
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # restart the peak (VmHWM) from the current size
    before = rss_kib("VmRSS")
    result, seconds = timed(function, *args)
    return result, seconds, (rss_kib("VmHWM") - before) / 1024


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


def scaling_table(mesh, sizes, open3d_sizes):
    print("\n## Time and extra peak memory by size (spot)\n")
    print("| points | kelvor | outward | extra peak | Open3D | extra peak |")
    print("|---|---|---|---|---|---|")
    for count in sizes:
        points, true_normals = sample(mesh, count, seed=1)
        normals, seconds, peak = with_peak_memory(lambda: kelvor.orient_normals(points, progress=False))
        theirs = "-", "-"
        if count in open3d_sizes:
            _, their_seconds, their_peak = with_peak_memory(open3d_normals, points)
            theirs = f"{their_seconds:.1f} s", f"{their_peak:.0f} MiB"
        print(f"| {count:,} | {seconds:.1f} s | {outward(normals, true_normals):.2%} | {peak:.0f} MiB | "
              f"{theirs[0]} | {theirs[1]} |", flush=True)


def chamfer(mesh, reference, count=100_000):
    a = mesh.sample(count, return_index=False) if len(mesh.faces) else np.zeros((1, 3))
    b = reference.sample(count)
    return 0.5 * (cKDTree(b).query(a)[0].mean() + cKDTree(a).query(b)[0].mean())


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
    parser.add_argument("--skip-reconstruction", action="store_true")
    args = parser.parse_args()
    meshes, cases = orientation_cases(args.meshes)
    if not meshes:
        raise SystemExit(f"no .obj meshes in {args.meshes}")
    orientation_table(cases)
    sizes = [int(s) for s in args.sizes.split(",") if s]
    scaling_table(load_mesh(ROOT / "data" / "spot.obj"), sizes, {int(s) for s in args.open3d_sizes.split(",") if s})
    if not args.skip_reconstruction:
        reconstruction_table(meshes, args.resolution)


if __name__ == "__main__":
    main()
