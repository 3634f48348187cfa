"""Training samples of many meshes: `kelvor sample` against the script people
write today (trimesh to load and sample, libigl's fast winding number for
occupancy and its signed distance for the SDF), on the same cores.

    python bench/bench_sample.py [--copies 4] [--points 100000] [--cores 0,1] [--fields occupancy,winding_number,sdf]

The meshes: data/spot.obj and the meshes of KELVOR_TEST_MESH_DIR (else
`shared/meshes` beside the repository), each written --copies times under
another name, so that the run has enough meshes to keep the workers busy.
Both tools get the same points per mesh (half uniform in the box grown by
10%, half near the surface at two scales) and run in one process per core
of --cores (pinned with taskset), one thread each. Prints meshes per minute
of each and their ratio.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
MESH_DIR = Path(os.environ.get("KELVOR_TEST_MESH_DIR") or REPO.parent / "shared" / "meshes")

# The plain script: one mesh per call, run by a process pool.
PLAIN = r'''
import sys, numpy as np, trimesh, igl
from multiprocessing import Pool

def one(args):
    path, out, n, sdf = args
    mesh = trimesh.load(path, force="mesh")
    v, f = np.asarray(mesh.vertices, np.float64), np.asarray(mesh.faces, np.int64)
    low, high = mesh.bounds
    pad = 0.1 * (high - low)
    rng = np.random.default_rng(0)
    uniform = rng.uniform(low - pad, high + pad, size=(n // 2, 3))
    surface, _ = trimesh.sample.sample_surface(mesh, n // 2, seed=0)
    diagonal = np.linalg.norm(high - low + 2 * pad)
    scales = np.repeat([0.005, 0.02], [n // 4, n // 2 - n // 4])[:, None] * diagonal
    near = surface + rng.normal(size=surface.shape) * scales
    points = np.concatenate([uniform, near])
    w = igl.fast_winding_number(v, f, points)
    values = dict(points=points.astype(np.float32), winding_number=w.astype(np.float32), occupancy=w > 0.5)
    if sdf:
        values["sdf"] = igl.signed_distance(points, v, f, sign_type=igl.SIGNED_DISTANCE_TYPE_FAST_WINDING_NUMBER)[0]
    np.savez(out, **values)

if __name__ == "__main__":
    folder, out, n, sdf, workers = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1", int(sys.argv[5])
    import pathlib
    jobs = [(str(p), f"{out}/{p.stem}.npz", n, sdf) for p in sorted(pathlib.Path(folder).iterdir())]
    with Pool(workers) as pool:
        pool.map(one, jobs, chunksize=1)
'''


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--copies", type=int, default=4)
    parser.add_argument("--points", type=int, default=100_000)
    parser.add_argument("--cores", default="0,1")
    parser.add_argument("--fields", default="occupancy,winding_number,sdf")
    args = parser.parse_args()
    cores = args.cores.split(",")
    sources = [REPO / "data" / "spot.obj", *sorted(MESH_DIR.glob("*.obj"))]
    work = Path(tempfile.mkdtemp(prefix="kelvor-bench-sample-"))
    meshes = work / "meshes"
    meshes.mkdir()
    for copy in range(args.copies):
        for source in dict.fromkeys(sources):
            shutil.copy(source, meshes / f"{source.stem}-{copy}.obj")
    count = len(list(meshes.iterdir()))
    env = dict(os.environ, OMP_NUM_THREADS="1")
    pin = ["taskset", "-c", args.cores]
    print(f"{count} meshes, {args.points:,} points each, fields {args.fields}, {len(cores)} processes on cores "
          f"{args.cores}, one thread each")

    def timed(command):
        start = time.perf_counter()
        subprocess.run(pin + command, env=env, check=True, stdout=subprocess.DEVNULL)
        return time.perf_counter() - start

    half = str(args.points // 2)
    kelvor_seconds = timed([sys.executable, "-m", "kelvor", "sample", str(meshes), "-o", str(work / "kelvor"),
                            "--uniform", half, "--near", half, "--fields", args.fields, "--workers", str(len(cores))])
    (work / "plain").mkdir()
    script = work / "plain.py"
    script.write_text(PLAIN)
    plain_seconds = timed([sys.executable, str(script), str(meshes), str(work / "plain"), str(args.points),
                           "1" if "sdf" in args.fields else "0", str(len(cores))])
    print(f"kelvor sample:          {kelvor_seconds:7.1f} s, {count / kelvor_seconds * 60:7.1f} meshes/min")
    print(f"trimesh + libigl script: {plain_seconds:7.1f} s, {count / plain_seconds * 60:7.1f} meshes/min")
    print(f"ratio: {plain_seconds / kelvor_seconds:.2f}x")
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
