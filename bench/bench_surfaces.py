"""Surfaces from `kelvor reconstruct` and `kelvor repair`, measured against
the meshes they came from, beside PyMeshLab's screened Poisson
reconstruction given the true normals.

    python bench/bench_surfaces.py [--meshes spot,stanford-bunny] [--points 100000,1000000]
        [--variants clean,noise,outliers] [--depth 10] [--resolution 256] [--cores 0,1] [--threads 2]

Every mesh is scaled to a unit bounding-box diagonal. Reconstruction: N
points sampled uniformly by area, as they are ("clean"), with Gaussian
noise of 0.5% of the diagonal per coordinate ("noise"), and with 1% more
points uniform in the box grown by 5% ("outliers"); kelvor gets the points
alone (it orients them), Poisson the points with the normals of the faces
they were sampled from. Repair: the mesh with 10% of its faces removed
("holes"), 5% of its faces reversed ("flipped"), and with a second copy of
itself ("duplicated"); each repaired as it comes and with --faces set to
the input's face count ("kelvor/faces").

Each tool runs in a child process on the same cores with the same thread
count (same_cores), which reports its time and peak memory. Measures of a
result against the true mesh: Chamfer, the mean of both directions' mean
distance over 100k area-uniform samples of each; normal consistency, the
mean cosine between a sample's face normal and the true normal at its
closest point; the 95th percentile of both directions' distances (the
larger); components; genus (from the Euler characteristic, closed results);
whether it is closed and manifold; for repairs also the median angle
between the result's faces and the true surface's, and the faces count
against the input's.
"""

import same_cores

PINNING = same_cores.pin()

import argparse  # noqa: E402
import json  # noqa: E402
import os  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

MESH_DIR = Path(os.environ.get("KELVOR_TEST_MESH_DIR", "/work/shared/meshes"))
SAMPLES = 100_000


def unit_mesh(name):
    import trimesh

    mesh = trimesh.load(MESH_DIR / f"{name}.obj", force="mesh")
    mesh.apply_translation(-mesh.bounds.mean(axis=0))
    mesh.apply_scale(1 / np.linalg.norm(mesh.extents))
    return mesh


def clouds(mesh, count, seed=0):
    import trimesh

    rng = np.random.default_rng(seed)
    points, faces = trimesh.sample.sample_surface(mesh, count, seed=seed)
    normals = mesh.face_normals[faces]
    noisy = points + rng.normal(scale=0.005, size=points.shape)
    low, high = mesh.bounds[0] - 0.05, mesh.bounds[1] + 0.05
    stray = rng.uniform(low, high, size=(count // 100, 3))
    stray_normals = rng.normal(size=stray.shape)
    stray_normals /= np.linalg.norm(stray_normals, axis=1, keepdims=True)
    return {"clean": (points, normals), "noise": (noisy, normals),
            "outliers": (np.r_[points, stray], np.r_[normals, stray_normals])}


def broken(mesh, seed=0):
    import trimesh

    rng = np.random.default_rng(seed)
    faces = mesh.faces
    holes = faces[rng.random(len(faces)) > 0.1]
    flipped = faces.copy()
    pick = rng.random(len(faces)) < 0.05
    flipped[pick] = flipped[pick, ::-1]
    twice = trimesh.util.concatenate([mesh, mesh.copy()])
    return {"holes": trimesh.Trimesh(mesh.vertices, holes, process=False),
            "flipped": trimesh.Trimesh(mesh.vertices, flipped, process=False),
            "duplicated": trimesh.Trimesh(twice.vertices, twice.faces, process=False)}


# --- children ----------------------------------------------------------------


def child(argv):
    """Runs one tool on one input; prints seconds and peak memory (MiB)."""
    tool, source, output = argv[:3]
    start = time.perf_counter()
    if tool == "poisson":
        import pymeshlab

        data = np.load(source)
        meshes = pymeshlab.MeshSet()
        meshes.add_mesh(pymeshlab.Mesh(vertex_matrix=data[:, :3], v_normals_matrix=data[:, 3:]))
        meshes.generate_surface_reconstruction_screened_poisson(depth=int(argv[3]), threads=PINNING.threads)
        meshes.save_current_mesh(output)
    else:
        from kelvor.cli import main

        status = main([tool, source, "-o", output, *argv[3:]])
        if status:
            raise SystemExit(status)
    seconds = time.perf_counter() - start
    print(json.dumps({"seconds": seconds, "peak_mib": peak_mib()}))


def peak_mib():
    """This process's peak resident memory (VmHWM starts afresh at exec,
    where getrusage's maximum keeps the parent's)."""
    with open("/proc/self/status") as status:
        for row in status:
            if row.startswith("VmHWM:"):
                return int(row.split()[1]) / 1024
    return float("nan")


def run(tool, source, output, *extra):
    process = subprocess.run([sys.executable, __file__, "--child", tool, str(source), str(output), *map(str, extra),
                              "--cores", ",".join(map(str, PINNING.cores)), "--threads", str(PINNING.threads)],
                             capture_output=True, text=True)
    if process.returncode:
        return {"error": (process.stderr or process.stdout).strip().splitlines()[-1:]}
    report = json.loads(process.stdout.strip().splitlines()[-1])
    report["log"] = [line for line in process.stdout.splitlines()[:-1] if "left out" in line or "open" in line]
    return report


# --- measures ----------------------------------------------------------------


def load(path):
    """A result as written: merging close vertices would pinch it."""
    import trimesh

    return trimesh.load(path, force="mesh", process=False)


def closed_manifold(mesh):
    from kelvor.cli import closed_manifold

    return closed_manifold(mesh)


def measure(result, truth):
    import igl
    import trimesh

    ours, our_faces = trimesh.sample.sample_surface(result, SAMPLES, seed=1)
    theirs, their_faces = trimesh.sample.sample_surface(truth, SAMPLES, seed=2)
    to_truth, truth_face, _ = igl.point_mesh_squared_distance(ours, truth.vertices, truth.faces)
    to_result, _, _ = igl.point_mesh_squared_distance(theirs, result.vertices, result.faces)
    to_truth, to_result = np.sqrt(to_truth), np.sqrt(to_result)
    cosines = np.einsum("ij,ij->i", result.face_normals[our_faces], truth.face_normals[truth_face])
    from kelvor.repair import face_pieces

    # Counted from the faces' edges: splitting into meshes takes many GB
    # for a result of millions of faces in thousands of pieces.
    pieces = face_pieces(result.faces, len(result.vertices))[0]
    euler = len(result.vertices) - len(result.edges_unique) + len(result.faces)
    return {
        "chamfer": (to_truth.mean() + to_result.mean()) / 2,
        "normals": float(cosines.mean()),
        "angle_median": float(np.degrees(np.median(np.arccos(np.clip(cosines, -1, 1))))),
        "hausdorff95": max(np.percentile(to_truth, 95), np.percentile(to_result, 95)),
        "pieces": pieces,
        "genus": (2 * pieces - euler) / 2,
        "closed": closed_manifold(result),
        "faces": len(result.faces),
    }


def line(case, tool, report, metrics):
    if "error" in report:
        return f"{case:28s} {tool:9s} error: {report['error']}"
    m = metrics
    return (f"{case:28s} {tool:9s} chamfer {m['chamfer']:.2e}  normals {m['normals']:.4f}  "
            f"angle50 {m['angle_median']:5.2f}  h95 {m['hausdorff95']:.2e}  pieces {m['pieces']:4d}  "
            f"genus {m['genus']:5.1f}  closed {str(m['closed']):5s}  faces {m['faces']:8,d}  "
            f"{report['seconds']:6.1f} s  {report['peak_mib']:6.0f} MiB  {' | '.join(report['log'])}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--meshes", default="spot,stanford-bunny")
    parser.add_argument("--points", default="100000", help="comma-separated cloud sizes")
    parser.add_argument("--variants", default="clean,noise,outliers")
    parser.add_argument("--depth", type=int, default=10)
    parser.add_argument("--resolution", type=int,
                        help="kelvor's cells along the longest side (default: its own; reconstruct's follows the "
                             "point spacing, repair's is 256)")
    parser.add_argument("--skip", default="", help="comma-separated parts to skip: reconstruct, repair")
    args, _ = parser.parse_known_args()
    print(PINNING.describe())
    skip = set(args.skip.split(","))
    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        for name in args.meshes.split(","):
            truth = unit_mesh(name)
            resolution = [] if args.resolution is None else ["-r", args.resolution]
            for count in map(int, args.points.split(",") if "reconstruct" not in skip else []):
                for variant, (points, normals) in clouds(truth, count).items():
                    if variant not in args.variants.split(","):
                        continue
                    case = f"{name} {count // 1000}k {variant}"
                    np.save(folder / "points.npy", points.astype(np.float32))
                    np.save(folder / "oriented.npy", np.c_[points, normals])
                    for tool, source, extra in [("kelvor", "points.npy", resolution),
                                                ("poisson", "oriented.npy", [args.depth])]:
                        output = folder / f"{tool}.ply"
                        report = run("reconstruct" if tool == "kelvor" else tool, folder / source, output, *extra)
                        metrics = None if "error" in report else measure(load(output), truth)
                        print(line(case, tool if tool == "kelvor" else f"poisson{args.depth}", report, metrics),
                              flush=True)
            if "repair" not in skip:
                for variant, mesh in broken(truth).items():
                    mesh.export(folder / "broken.ply")
                    output = folder / "repaired.ply"
                    for extra in ([], ["--faces", len(mesh.faces)]):
                        report = run("repair", folder / "broken.ply", output, *resolution, *extra)
                        metrics = None if "error" in report else measure(load(output), truth)
                        text = line(f"{name} repair {variant}", "kelvor" + ("/faces" if extra else ""), report,
                                    metrics)
                        if metrics:
                            text += f"  faces/input {metrics['faces'] / len(mesh.faces):.2f}"
                        print(text, flush=True)


if __name__ == "__main__":
    if "--child" in sys.argv:
        child(sys.argv[sys.argv.index("--child") + 1:sys.argv.index("--cores")])
    else:
        main()
