"""Orienting unoriented point clouds: kelvor.orient_normals side by side with
Open3D (estimate_normals + orient_normals_consistent_tangent_plane),
PyMeshLab (compute_normal_for_point_clouds) and CGAL (jet_estimate_normals
+ mst_orient_normals), 16 neighbours each, on the same points and cores.

    python bench/bench_orient.py [--cores 4-7] [--threads N] [--meshes DIR] [--sizes 20000,100000,200000,1000000]
                                 [--resolution 256] [--only accuracy|scaling|reconstruction]

Every tool runs on the same cores with the same thread count (same_cores.py:
--cores, default the first two this process may use; --threads, default one
per core); the child processes of the scaling table inherit both. Tables, one
run:
1. share of normals pointing outward (cosine with the true normal > 0) on
   points sampled area-uniformly from every mesh of DIR (default
   $KELVOR_TEST_MESH_DIR or ../shared/meshes, each scaled to a unit
   diagonal): 20k and 100k points;
   20k points with Gaussian noise of 0.5% and 1% of the diagonal on the
   points; 20k points plus 1% outliers uniform in the bounding box (seeds
   0-3; shares over the surface points); boxes whose large walls and hollow
   balls whose shells are 2, 1 and 0.5 point spacings thick; two
   interpenetrating spheres. kelvor must choose the global sign itself; the
   peers' signs are arbitrary, so theirs are given after the better of the
   two global signs (in their favour).
2. time and peak memory by size, points sampled from spot, each size and
   tool in a process of its own (peak resident size of that process, and
   its size before the run: Python, the libraries and the sample).
3. Chamfer distance to the true mesh (mean of the two directions' mean
   distance from 100k samples of one surface to the other, exact
   point-to-triangle distances through Open3D's RaycastingScene) of
   `kelvor reconstruct` from the unoriented points (solve_normals, then the
   0.5 level at resolution^3) and of Open3D's orientation + Poisson at depth
   8 cropped to the input's bounding box.

Needs open3d, pymeshlab, cgal, trimesh, scipy and scikit-image (a peer that
is missing is left out). Linux only (reads /proc).
"""

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import same_cores  # first: pins the process before any tool starts its thread pool

PINNING = same_cores.pin()

import numpy as np  # noqa: E402
import trimesh  # noqa: E402

import kelvor  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
NEIGHBOURS = 16  # every tool's neighbourhood, as kelvor's axes
POINTS = 20_000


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
    return points, mesh.face_normals[faces]


def with_outliers(mesh, count, share, seed):
    """`count` surface samples, then share * count points uniform in the
    bounding box grown by 10% (their true normals are zero: not counted)."""
    points, normals = sample(mesh, count, seed=seed)
    low, high = mesh.bounds[0] - 0.05 * mesh.extents, mesh.bounds[1] + 0.05 * mesh.extents
    strays = np.random.default_rng(seed).uniform(low, high, (int(share * count), 3))
    return np.concatenate([points, strays]), np.concatenate([normals, np.zeros_like(strays)])


def spacing_of(area, count):
    return float(np.sqrt(area / count))


def thin_box(spacings, count):
    """Box 1 x 1 x t whose large walls are `spacings` point spacings apart."""
    thickness = spacings * spacing_of(2.0, count)
    return trimesh.creation.box(extents=(1, 1, thickness))


def hollow_ball(spacings, count, radius=0.5):
    """A ball with a spherical cavity, the shell `spacings` point spacings
    thick: the cavity's faces point into it."""
    gap = spacings * spacing_of(2 * 4 * np.pi * radius**2, count)
    outer = trimesh.creation.icosphere(subdivisions=5, radius=radius)
    inner = trimesh.creation.icosphere(subdivisions=5, radius=radius - gap)
    inner.invert()
    return trimesh.util.concatenate([outer, inner])


def crossing_spheres():
    """Two unit spheres whose centres are one radius apart, as one soup."""
    return trimesh.util.concatenate([trimesh.creation.icosphere(subdivisions=5).apply_translation(offset)
                                     for offset in ((-0.5, 0, 0), (0.5, 0, 0))])


def outward(normals, true_normals):
    counted = np.linalg.norm(true_normals, axis=1) > 0
    return float(np.mean(np.einsum("ij,ij->i", normals[counted], true_normals[counted]) > 0))


def kelvor_normals(points):
    return kelvor.orient_normals(points, progress=False)


def open3d_normals(points):
    import open3d as o3d

    cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(np.asarray(points, dtype=np.float64)))
    cloud.estimate_normals(o3d.geometry.KDTreeSearchParamKNN(NEIGHBOURS))
    cloud.orient_normals_consistent_tangent_plane(NEIGHBOURS)
    return np.asarray(cloud.normals)


def open3d_cloud(points):
    import open3d as o3d

    cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(np.asarray(points, dtype=np.float64)))
    cloud.normals = o3d.utility.Vector3dVector(open3d_normals(points))
    return cloud


def pymeshlab_normals(points):
    import pymeshlab

    meshes = pymeshlab.MeshSet()
    meshes.add_mesh(pymeshlab.Mesh(vertex_matrix=np.asarray(points, dtype=np.float64)))
    meshes.compute_normal_for_point_clouds(k=NEIGHBOURS, smoothiter=0, flipflag=False)
    return meshes.current_mesh().vertex_normal_matrix()


def cgal_normals(points):
    from CGAL import CGAL_Point_set_processing_3 as processing
    from CGAL.CGAL_Kernel import Point_3
    from CGAL.CGAL_Point_set_3 import Point_set_3

    cloud = Point_set_3()
    for x, y, z in np.asarray(points, dtype=np.float64).tolist():
        cloud.insert(Point_3(x, y, z))
    cloud.add_normal_map()
    processing.jet_estimate_normals(cloud, NEIGHBOURS)
    processing.mst_orient_normals(cloud, NEIGHBOURS)
    normals = [cloud.normal(i) for i in range(cloud.size())]
    return np.array([[n.x(), n.y(), n.z()] for n in normals])


TOOLS = {"kelvor": kelvor_normals, "Open3D": open3d_normals, "PyMeshLab": pymeshlab_normals, "CGAL": cgal_normals}
IMPORTS = {"Open3D": "open3d", "PyMeshLab": "pymeshlab", "CGAL": "CGAL"}


def available_tools():
    tools = ["kelvor"]
    for tool, module in IMPORTS.items():
        try:
            __import__(module)
            tools.append(tool)
        except ImportError:
            print(f"({tool} is not installed: left out)")
    return tools


def timed(function, *args):
    start = time.perf_counter()
    result = function(*args)
    return result, time.perf_counter() - start


def share_of(tool, points, true_normals):
    """The tool's share outward (peers: after the better global sign), or
    its error."""
    try:
        normals = TOOLS[tool](points)
    except RuntimeError as error:
        return None, str(error).splitlines()[0][:50]
    if len(normals) != len(points):
        return None, f"orients {len(normals):,} of {len(points):,} points"
    share = outward(normals, true_normals)
    return (share if tool == "kelvor" else max(share, 1 - share)), None


def status_mib(field):
    """A size from /proc/self/status (VmRSS now, VmHWM the peak), in MiB:
    unlike getrusage's peak, these start anew in a process that execs."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise RuntimeError(f"{field} not in /proc/self/status")


def measure(tool, count):
    """One size and tool, in this process: a JSON line with the time, the
    share outward and the memory before and at the peak."""
    points, true_normals = sample(load_mesh(ROOT / "data" / "spot.obj"), count, seed=1)
    if tool == "CGAL":
        __import__("CGAL.CGAL_Point_set_processing_3")
    before = status_mib("VmRSS")
    normals, seconds = timed(TOOLS[tool], points)
    share = outward(normals, true_normals)
    peak = status_mib("VmHWM")
    print(json.dumps({"seconds": seconds, "outward": share if tool == "kelvor" else max(share, 1 - share),
                      "before": before, "peak": peak}))


def measured_in_child(tool, count):
    pinning = ["--cores", ",".join(map(str, PINNING.cores)), "--threads", str(PINNING.threads)]
    run = subprocess.run([sys.executable, __file__, "--measure", tool, str(count), *pinning], capture_output=True,
                         text=True, check=False)
    if run.returncode != 0:
        return None
    return json.loads(run.stdout.splitlines()[-1])


def accuracy_cases(meshes):
    """(group, name, points, true normals, closed)."""
    for name, mesh in meshes.items():
        closed = mesh.is_watertight
        for count in (POINTS, 5 * POINTS):
            yield "clean", f"{name}, {count // 1000}k", *sample(mesh, count), closed
        for noise in (0.005, 0.01):
            yield "noise", f"{name}, {noise:.1%} noise", *sample(mesh, POINTS, noise=noise), closed
        for seed in range(4):
            yield "outliers", f"{name}, 1% outliers, seed {seed}", *with_outliers(mesh, POINTS, 0.01, seed), closed
    for spacings in (2, 1, 0.5):
        yield "walls", f"box, walls {spacings} spacings apart", *sample(thin_box(spacings, POINTS), POINTS), True
        yield "walls", f"hollow ball, shell {spacings} spacings", *sample(hollow_ball(spacings, POINTS), POINTS), True
    yield "open", "two interpenetrating spheres", *sample(crossing_spheres(), POINTS), False


def accuracy_table(meshes, tools):
    peers = [tool for tool in tools if tool != "kelvor"]
    print(f"\n## Share of normals outward ({os.environ['OMP_NUM_THREADS']} threads)\n")
    print("| case | closed | " + " | ".join(tools) + " | kelvor - best peer | kelvor time |")
    print("|---|---|" + "---|" * len(tools) + "---|---|")
    for _group, name, points, true_normals, closed in accuracy_cases(meshes):
        shares, cells = {}, []
        for tool in tools:
            (share, error), seconds = timed(share_of, tool, points, true_normals)
            shares[tool] = share
            print(f"{name}: {tool} {seconds:.1f} s", file=sys.stderr)
            cells.append(f"fails: {error}" if share is None else f"{share:.2%}")
            if tool == "kelvor":
                kelvor_seconds = seconds
        best = max((shares[tool] for tool in peers if shares[tool] is not None), default=None)
        lead = "-" if best is None or shares["kelvor"] is None else f"{100 * (shares['kelvor'] - best):+.2f}"
        print(f"| {name} | {'yes' if closed else 'no'} | " + " | ".join(cells) + f" | {lead} | "
              f"{kelvor_seconds:.1f} s |", flush=True)


def scaling_table(sizes, tools):
    print(f"\n## Time and peak memory by size (spot; each run in a process of its own; "
          f"{os.environ['OMP_NUM_THREADS']} threads)\n")
    print("| points | tool | time | outward | peak (before) |")
    print("|---|---|---|---|---|")
    for count in sizes:
        for tool in tools:
            result = measured_in_child(tool, count)
            cells = (["fails"] + ["-"] * 2 if result is None else
                     [f"{result['seconds']:.2f} s", f"{result['outward']:.2%}",
                      f"{result['peak']:.0f} MiB ({result['before']:.0f} MiB)"])
            print(f"| {count:,} | {tool} | " + " | ".join(cells) + " |", flush=True)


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

    cloud = open3d_cloud(points)
    mesh, _ = o3d.geometry.TriangleMesh.create_from_point_cloud_poisson(cloud, depth=8)
    mesh = mesh.crop(cloud.get_axis_aligned_bounding_box())
    return trimesh.Trimesh(np.asarray(mesh.vertices), np.asarray(mesh.triangles), process=True)


def reconstruction_table(meshes, resolution):
    print("\n## Reconstruction from unoriented points, 20k points: Chamfer distance to the true mesh "
          "(unit diagonal)\n")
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
    parser.add_argument("--meshes",
                        default=os.environ.get("KELVOR_TEST_MESH_DIR", str(ROOT.parent / "shared" / "meshes")))
    parser.add_argument("--sizes", default="20000,100000,200000,1000000")
    parser.add_argument("--resolution", type=int, default=256)
    parser.add_argument("--only", choices=["accuracy", "scaling", "reconstruction"], help="run one table")
    parser.add_argument("--measure", nargs=2, metavar=("TOOL", "POINTS"), help=argparse.SUPPRESS)
    same_cores.add_arguments(parser)
    args = parser.parse_args()
    if args.measure:
        return measure(args.measure[0], int(args.measure[1]))
    print(PINNING.describe())
    meshes = {path.stem: load_mesh(path) for path in sorted(Path(args.meshes).glob("*.obj"))}
    if not meshes:
        raise SystemExit(f"no .obj meshes in {args.meshes}")
    tools = available_tools()
    if args.only in (None, "accuracy"):
        accuracy_table(meshes, tools)
    if args.only in (None, "scaling"):
        scaling_table([int(s) for s in args.sizes.split(",") if s], tools)
    if args.only in (None, "reconstruction"):
        reconstruction_table(meshes, args.resolution)


if __name__ == "__main__":
    main()
