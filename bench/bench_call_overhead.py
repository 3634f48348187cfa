"""Cost of one `compute` call by batch size, on the host device: what a
training loop that evaluates a few queries per step pays.

    python bench/bench_call_overhead.py

The mesh is rocker-arm subdivided to about 1.3M triangles (as in
bench_queries.py); queries are uniform over its bounding box. Each figure is
the best of 20 calls.

Needs what bench_queries.py needs (its mesh loading and timing are reused).
"""

import numpy as np

import kelvor_module

from bench_queries import load_obj, subdivided, timed


def main():
    mesh = subdivided(load_obj("rocker-arm"), 1_000_000)
    engine = kelvor_module.KelvorEngine(np.ascontiguousarray(mesh.vertices[mesh.faces], dtype=np.float32))
    lo, hi = mesh.bounds
    rng = np.random.default_rng(0)
    print(f"rocker-arm subdivided ({len(mesh.faces):,} triangles)")
    print("queries per call   ms per call   us per query")
    for count in (1, 32, 100, 1_000, 10_000):
        queries = rng.uniform(lo, hi, size=(count, 3)).astype(np.float32)
        _, seconds = timed(lambda: np.from_dlpack(engine.compute(queries)), repeats=20)
        print(f"{count:>16,}   {seconds * 1e3:>11.3f}   {seconds * 1e6 / count:>12.1f}")


if __name__ == "__main__":
    main()
