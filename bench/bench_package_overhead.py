"""What the kelvor package adds to a call of the engine, on the host device:
`Surface.winding_number` against `KelvorEngine.compute` + `np.from_dlpack`
on inputs that need no conversion (C-contiguous float32 NumPy queries).

    python bench/bench_package_overhead.py [--queries 1000000] [--repeats 7]

The surface is spot from data/; queries are uniform over its bounding box
grown by 10%. The two calls alternate, so that both see the same machine
load; the figures are the best and the median of the repeats. A second line
times both on a single query (best of 2,000), which isolates the package's
own cost from the work of the queries.
"""

import argparse
import time
from pathlib import Path

import numpy as np

import kelvor

DATA = Path(__file__).resolve().parents[1] / "data"


def seconds(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def compare(raw, package, repeats):
    times = np.array([(seconds(raw), seconds(package)) for _ in range(repeats)])
    return times.min(axis=0), np.median(times, axis=0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--queries", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    surface = kelvor.load(DATA / "spot.obj")
    engine = surface.engine
    low, high = surface.bounds
    rng = np.random.default_rng(0)
    pad = 0.1 * (high - low)
    queries = rng.uniform(low - pad, high + pad, size=(args.queries, 3)).astype(np.float32)
    np.testing.assert_array_equal(np.from_dlpack(engine.compute(queries)), surface.winding_number(queries))

    best, median = compare(lambda: np.from_dlpack(engine.compute(queries)),
                           lambda: surface.winding_number(queries), args.repeats)
    print(f"{args.queries:,} queries: engine {best[0]:.3f} s (median {median[0]:.3f}), "
          f"package {best[1]:.3f} s (median {median[1]:.3f}); "
          f"package/engine {best[1] / best[0]:.3f} best, {median[1] / median[0]:.3f} median")
    one = queries[:1]
    best, median = compare(lambda: np.from_dlpack(engine.compute(one)), lambda: surface.winding_number(one), 2000)
    print(f"1 query: engine {best[0] * 1e6:.1f} us, package {best[1] * 1e6:.1f} us: "
          f"the package adds {(median[1] - median[0]) * 1e6:.1f} us per call (median)")


if __name__ == "__main__":
    main()
