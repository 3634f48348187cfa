"""Exact sums and the hierarchical walk of meshes and point clouds on the host, for
two or more builds of kelvor_module side by side (a change's before and
after), alternated build by build so that the machine's load falls on all
of them alike.

    python bench/bench_exact_sums.py BUILD_DIR [BUILD_DIR ...] [--rounds 5] [--threads 1]

Workloads: data/spot.obj and the Stanford bunny, when the extra mesh folder
of the tests is there (KELVOR_TEST_MESH_DIR, else ../shared/meshes), as
meshes and as 20k oriented points sampled from them; queries uniform over
the mesh's box padded by 10%. Timed:
brute_force and brute_force_gradient (20,000 queries), compute and
compute_gradient (200,000 queries). Every round runs each build once in a
fresh process; the best time of the rounds is kept per build and call, and
the table gives it with the spread of the rounds (worst / best).
"""

import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
MESH_DIR = Path(os.environ.get("KELVOR_TEST_MESH_DIR") or ROOT.parent / "shared" / "meshes")
MESHES = {"spot": ROOT / "data" / "spot.obj", "bunny": MESH_DIR / "stanford-bunny.obj"}
CALLS = {"brute_force": 20_000, "brute_force_gradient": 20_000, "compute": 200_000, "compute_gradient": 200_000}

WORKER = r"""
import json, sys, time
import numpy as np, trimesh
import kelvor_module as km
meshes, calls = json.loads(sys.argv[1]), json.loads(sys.argv[2])
times = {}
for name, path in meshes.items():
    mesh = trimesh.load(path, force="mesh")
    samples, face = trimesh.sample.sample_surface(mesh, 20_000, seed=0)
    normals = mesh.face_normals[face] * (mesh.area / len(samples))
    engines = {
        "mesh": km.KelvorEngine(np.ascontiguousarray(mesh.vertices, np.float32),
                                np.ascontiguousarray(mesh.faces, np.uint32)),
        "20k points": km.KelvorEngine(np.ascontiguousarray(samples, np.float32),
                                      np.ascontiguousarray(normals, np.float32)),
    }
    lo, hi = mesh.bounds
    pad = 0.1 * (hi - lo)
    rng = np.random.default_rng(0)
    for kind, engine in engines.items():
        for call, count in calls.items():
            queries = rng.uniform(lo - pad, hi + pad, size=(count, 3)).astype(np.float32)
            np.from_dlpack(getattr(engine, call)(queries[:64]))  # warm-up
            start = time.perf_counter()
            np.from_dlpack(getattr(engine, call)(queries))
            times[f"{name} {kind} {call}"] = time.perf_counter() - start
print(json.dumps(times))
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("builds", nargs="+", help="folders that hold a kelvor_module build")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()
    meshes = {name: str(path) for name, path in MESHES.items() if path.exists()}
    env = dict(os.environ, OMP_NUM_THREADS=str(args.threads))
    runs = {build: [] for build in args.builds}
    for _ in range(args.rounds):
        for build in args.builds:
            env["PYTHONPATH"] = str(Path(build).resolve())
            out = subprocess.run([sys.executable, "-c", WORKER, json.dumps(meshes), json.dumps(CALLS)], env=env,
                                 check=True, capture_output=True, text=True).stdout
            runs[build].append(json.loads(out.strip().splitlines()[-1]))
    first = args.builds[0]
    print(f"best of {args.rounds} rounds, {args.threads} thread(s); spread = worst / best; ratio = build / {first}")
    for key in runs[first][0]:
        cells = []
        for build in args.builds:
            values = [run[key] for run in runs[build]]
            best = min(values)
            base = min(run[key] for run in runs[first])
            cells.append(f"{best:8.3f} s (spread {max(values) / best:4.2f}, ratio {best / base:5.2f})")
        print(f"{key:38s} " + " | ".join(cells))


if __name__ == "__main__":
    main()
