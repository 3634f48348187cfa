"""Extra memory of a large `Surface.grid`: the peak resident set size during
the grid minus the resident size before it, on the host device.

    python bench/bench_grid_memory.py [--resolution 512] [--beta 1.0]

The surface is spot from data/. The result itself (resolution^3 float32,
512 MB at 512^3) is part of the extra memory. Memory does not depend on
beta; a low beta only makes the run shorter. Linux only (reads /proc).
"""

import argparse
import time
from pathlib import Path

import kelvor

DATA = Path(__file__).resolve().parents[1] / "data"


def rss_kib(field):
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise RuntimeError(f"{field} not in /proc/self/status")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--resolution", type=int, default=512)
    parser.add_argument("--beta", type=float, default=1.0)
    args = parser.parse_args()
    surface = kelvor.load(DATA / "spot.obj")
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # restart the peak (VmHWM) from the current size
    before = rss_kib("VmRSS")
    start = time.perf_counter()
    grid = surface.grid(args.resolution, beta=args.beta)
    seconds = time.perf_counter() - start
    peak = rss_kib("VmHWM")
    result_mib = grid.values.nbytes / 2**20
    print(f"grid {args.resolution}^3 (beta {args.beta}) in {seconds:.1f} s: resident before {before / 1024:.0f} MiB, "
          f"peak {peak / 1024:.0f} MiB, extra {(peak - before) / 1024:.0f} MiB "
          f"(of which the result {result_mib:.0f} MiB)")


if __name__ == "__main__":
    main()
