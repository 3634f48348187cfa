"""The point cloud's two linear operators at scale, on the host device:
refit_normals against a fresh build, and the hierarchical transpose against
the exact vector-Jacobian product.

    python bench/bench_operators.py [--points 1000000] [--queries 1000000]
                                    [--sample 2000] [--repeats 2]

Input: `--points` points sampled area-uniformly from data/spot.obj (scaled to
a unit diagonal) with outward area-weighted normals, and two sets of
`--queries` queries: the points themselves (what a normal solver evaluates,
inside the smoothing radius of their neighbours) and queries uniform in the
padded box and near the surface (bench_queries.make_queries); weights
standard normal.

- refit: refit_normals to new normals against a new engine from the same
  points and those normals (best of --repeats); then compute of both at
  10,000 queries, which must agree bit for bit.
- transpose: the hierarchical transpose at beta 2 (default) and 3 against the
  exact sum. The exact sum over all N x Q pairs would take minutes, so it is
  run for `--sample` random points (an engine over just those points, whose
  vjp rows are the same sums) and its time extrapolated linearly to all N
  points; the errors are those of the sampled rows, as the largest and the
  root-mean-square error relative to the largest and the root-mean-square
  exact row component. For comparison, compute's error at the same beta at
  `--sample` of the queries, relative to the largest exact value, with the
  outward normals and with normals of random sign (random like the weights).

With --crossover instead: vjp against brute_force_vjp (both parts of the
point cloud's product, and vjp's largest error) at sizes around the size rule
by which vjp takes the hierarchy (kelvor_cuda.cpp), both query sets.

Times are best of --repeats; the machine may be shared, so compare the
ratios of one run.

Measured (2-core Xeon shared with other builds, one run, defaults): refit
0.34 s against 0.75 s for a new engine (0.46 and 1.00 s in an earlier run;
0.12 s against 0.44 s once the refit kept the host's tree, load about 4),
compute after the refit equal to the new engine's bit for bit. Transpose,
queries at the points: 12.3 s at beta 2 (16.5 s earlier), largest error
2.0e-2, rms 1.3e-2 (compute, random-sign normals: 2.3e-2); 21.9 s at beta 3,
3.6e-3. Queries in the box: 36.8 s (40.2 s earlier), 9.7e-3 (compute
1.9e-2); 89 s at beta 3, 2.5e-3. Exact sum: 3,012 to 3,803 s extrapolated.
--crossover: see hierarchical_vjp_pays in src/cpp/kelvor_cuda.cpp.

Needs: numpy, trimesh and the built kelvor_module.
"""

import argparse
import pathlib

import numpy as np
import trimesh

import kelvor_module

from bench_queries import make_queries, timed

SPOT = pathlib.Path(__file__).resolve().parents[1] / "data" / "spot.obj"


def sampled_cloud(mesh, count, seed):
    points, face = trimesh.sample.sample_surface(mesh, count, seed=seed)
    normals = mesh.face_normals[face] * (mesh.area / count)
    return np.ascontiguousarray(points, np.float32), np.ascontiguousarray(normals, np.float32)


def bench_refit(points, normals, repeats, rng):
    engine = kelvor_module.KelvorEngine(points, normals)
    flipped = np.ascontiguousarray(normals * rng.choice([-1.0, 2.0], size=(len(normals), 1)), np.float32)
    _, refit = timed(lambda: engine.refit_normals(flipped), repeats)
    fresh, build = timed(lambda: kelvor_module.KelvorEngine(points, flipped), repeats)
    queries = np.ascontiguousarray(points[rng.choice(len(points), 10000, replace=False)] + 0.01, np.float32)
    a, b = (np.from_dlpack(e.compute(queries)) for e in (engine, fresh))
    print(f"refit_normals {refit:.3f} s, fresh build {build:.3f} s (refit / build {refit / build:.2f}); "
          f"compute after refit equals the fresh engine's: {np.array_equal(a, b)} "
          f"(largest difference {np.abs(a - b).max():.1e})")


def bench_transpose(title, points, normals, queries, sample, repeats, rng):
    weights = rng.normal(size=len(queries)).astype(np.float32)
    engine = kelvor_module.KelvorEngine(points, normals)
    rows = rng.choice(len(points), sample, replace=False)
    subset = kelvor_module.KelvorEngine(np.ascontiguousarray(points[rows]), np.ascontiguousarray(normals[rows]))
    (_, exact), exact_seconds = timed(lambda: subset.brute_force_vjp(queries, weights), 1)
    exact = np.from_dlpack(exact).astype(np.float64)
    extrapolated = exact_seconds * len(points) / sample
    probe = np.ascontiguousarray(queries[rng.choice(len(queries), sample, replace=False)])
    # compute's own error for comparison, with the outward normals and with
    # normals of random sign (as random as the weights).
    signs = rng.choice([-1.0, 1.0], size=(len(normals), 1))
    engines = [engine, kelvor_module.KelvorEngine(points, np.ascontiguousarray(normals * signs, np.float32))]
    exact_w = [np.from_dlpack(e.brute_force(probe)).astype(np.float64) for e in engines]

    print(f"\ntranspose, {title}: {len(points)} points x {len(queries)} queries")
    print(f"exact vjp: {exact_seconds:.2f} s for {sample} points, so {extrapolated:.0f} s for all "
          f"(extrapolated)")
    print(f"{'beta':>5s} {'seconds':>8s} {'x faster':>9s} {'max error':>10s} {'rms error':>10s} "
          f"{'compute max error: outward':>27s} {'random sign':>12s}")
    for beta in (2.0, 3.0):
        result, seconds = timed(lambda: engine.transpose(queries, weights, beta), repeats)
        got = np.from_dlpack(result)[rows].astype(np.float64)
        max_error = np.abs(got - exact).max() / np.abs(exact).max()
        rms_error = np.sqrt(((got - exact) ** 2).mean() / (exact ** 2).mean())
        compute_errors = []
        for e, exact_values in zip(engines, exact_w):
            w = np.from_dlpack(e.compute(probe, beta)).astype(np.float64)
            compute_errors.append(np.abs(w - exact_values).max() / np.abs(exact_values).max())
        print(f"{beta:5.1f} {seconds:8.2f} {extrapolated / seconds:9.0f} {max_error:10.1e} {rms_error:10.1e} "
              f"{compute_errors[0]:27.1e} {compute_errors[1]:12.1e}")


def bench_crossover(mesh, repeats, rng):
    print(f"{'points':>7s} {'queries':>8s} {'queries at':>10s} {'exact s':>8s} {'vjp s':>8s} {'ratio':>6s} "
          f"{'d/dp error':>10s} {'d/dn error':>10s}")
    for n, q in [(2048, 2048), (4096, 4096), (8192, 8192), (16384, 16384), (2048, 32768), (32768, 2048)]:
        points, normals = sampled_cloud(mesh, n, seed=2)
        engine = kelvor_module.KelvorEngine(points, normals)
        for name, queries in [("points", points[rng.choice(n, q)]), ("box", make_queries(mesh, q, rng))]:
            queries = np.ascontiguousarray(queries, np.float32)
            weights = rng.normal(size=q).astype(np.float32)
            exact, exact_seconds = timed(lambda: engine.brute_force_vjp(queries, weights), repeats)
            got, seconds = timed(lambda: engine.vjp(queries, weights), repeats)
            errors = [np.abs(np.from_dlpack(a) - np.from_dlpack(b)).max() / np.abs(np.from_dlpack(b)).max()
                      for a, b in zip(got, exact)]
            print(f"{n:7d} {q:8d} {name:>10s} {exact_seconds:8.3f} {seconds:8.3f} {seconds / exact_seconds:6.2f} "
                  f"{errors[0]:10.1e} {errors[1]:10.1e}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--points", type=int, default=1_000_000)
    parser.add_argument("--queries", type=int, default=1_000_000)
    parser.add_argument("--sample", type=int, default=2000)
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--crossover", action="store_true", help="vjp against brute_force_vjp around its size rule")
    args = parser.parse_args()

    mesh = trimesh.load(SPOT, force="mesh")
    mesh.apply_scale(1.0 / np.linalg.norm(mesh.extents))
    rng = np.random.default_rng(0)
    if args.crossover:
        bench_crossover(mesh, args.repeats, rng)
        return
    points, normals = sampled_cloud(mesh, args.points, seed=1)
    print(f"spot, {args.points} points (unit diagonal, default epsilon 0.004)")
    bench_refit(points, normals, args.repeats, rng)

    at_points = points[rng.choice(len(points), args.queries, replace=args.queries > len(points))]
    bench_transpose("queries at the points", points, normals, np.ascontiguousarray(at_points), args.sample,
                    args.repeats, rng)
    bench_transpose("queries in the box and near the surface", points, normals,
                    make_queries(mesh, args.queries, rng), args.sample, args.repeats, rng)


if __name__ == "__main__":
    main()
