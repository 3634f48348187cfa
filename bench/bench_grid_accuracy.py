"""Time and largest error of a dense grid at two betas, on the host device:
the figures of the README's paragraph on beta.

    python bench/bench_grid_accuracy.py [--resolution 96] [--mesh data/spot.obj]

The grid is Surface.grid's (the mesh's box grown by 10% per side), timed as
Surface.grid makes it; errors are against the exact sum at every grid point;
times are the best of three.

Needs numpy, trimesh and the installed kelvor package.
"""

import argparse
import time
from pathlib import Path

import numpy as np

import kelvor

ROOT = Path(__file__).resolve().parents[1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--resolution", type=int, default=96)
    parser.add_argument("--mesh", default=str(ROOT / "data" / "spot.obj"))
    parser.add_argument("--betas", type=float, nargs="+", default=[1.5, 2.3])
    args = parser.parse_args()

    surface = kelvor.load(args.mesh)
    axes = surface.grid_axes(args.resolution)
    queries = np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1).reshape(-1, 3).astype(np.float32)
    exact = np.asarray(surface.winding_number(queries, exact=True), dtype=np.float64)
    print(f"{Path(args.mesh).name}, {args.resolution}^3 grid ({len(queries):,} points)")
    for beta in args.betas:
        best = float("inf")
        for _ in range(3):
            start = time.perf_counter()
            values = surface.grid(args.resolution, beta=beta, progress=False).values.reshape(-1)
            best = min(best, time.perf_counter() - start)
        error = np.abs(np.asarray(values, dtype=np.float64) - exact).max()
        print(f"beta {beta:g}: {best:.2f} s, largest error {error:.1e}")


if __name__ == "__main__":
    main()
