"""Cost of the derivatives against a value query of the same size, on the
host device.

    python bench/bench_gradient.py [--cores 0,1] [--threads 2] [--queries 20000] [--repeats 3]

For triangle meshes (rocker-arm, 20k triangles, closed; the Stanford bunny,
69k triangles, with holes in its base; the bunny with 5% of its faces taken
away, thousands of open edges; the bunny's triangles as a soup whose
triangles share no corner, every edge open) and an oriented point cloud
sampled from rocker-arm (100k points), each with queries uniform in the
padded box and, separately, queries near the surface
(bench_queries.make_queries), times in one run:
compute (hierarchical value), compute_gradient (hierarchical d w / d q),
brute_force (exact value), brute_force_gradient (exact d w / d q) and brute_force_vjp
(exact derivative with respect to the geometry), and reports each as a
multiple of compute and of brute_force (the exact sums timed once), and per primitive-query pair; for the
hierarchical methods also the largest error against the exact result,
relative to the largest exact value (component), and for the gradient the
median over the queries of |error| / |exact| (a closed mesh's exact gradient is rounding
noise about 0, so that median means nothing there). Best of --repeats; the
machine may be shared, so compare the ratios of one run. Pinned to --cores
like bench_queries.py (same_cores.py).

Needs: numpy, trimesh and the built kelvor_module.
"""

import same_cores  # first: pins the process before any tool loads

PINNING = same_cores.pin()

import argparse

import numpy as np
import trimesh

import kelvor_module

from bench_queries import load_obj, make_queries, timed


def methods(engine, queries, weights):
    return {
        "compute": lambda: engine.compute(queries),
        "compute_gradient": lambda: engine.compute_gradient(queries),
        "brute_force": lambda: engine.brute_force(queries),
        "brute_force_gradient": lambda: engine.brute_force_gradient(queries),
        "brute_force_vjp": lambda: engine.brute_force_vjp(queries, weights),
    }


# The exact counterpart of each hierarchical method.
EXACT = {"compute": "brute_force", "compute_gradient": "brute_force_gradient"}
# The exact sums are references, timed once.
ONCE = {"brute_force", "brute_force_gradient", "brute_force_vjp"}


def report(title, engine, primitives, queries, repeats):
    weights = np.random.default_rng(1).normal(size=len(queries)).astype(np.float32)
    runs = {name: timed(f, 1 if name in ONCE else repeats) for name, f in methods(engine, queries, weights).items()}
    times = {name: seconds for name, (_, seconds) in runs.items()}
    pairs = primitives * len(queries)
    print(f"\n{title}: {primitives} primitives, {len(queries)} queries")
    print(f"{'method':22s} {'seconds':>9s} {'x compute':>10s} {'x brute':>8s} {'ns/pair':>8s} {'max error':>10s} "
          f"{'median rel.':>11s}")
    for name, seconds in times.items():
        error = ""
        if name in EXACT:
            got, exact = (np.from_dlpack(runs[n][0]) for n in (name, EXACT[name]))
            per_query = np.linalg.norm(np.reshape(got - exact, (len(queries), -1)), axis=1) / np.maximum(
                np.linalg.norm(np.reshape(exact, (len(queries), -1)), axis=1), 1e-30)
            error = f"{np.abs(got - exact).max() / np.abs(exact).max():10.1e}"
            if exact.ndim == 2:  # the gradient's length per query
                error += f" {np.median(per_query):11.1e}"
        print(f"{name:22s} {seconds:9.3f} {seconds / times['compute']:10.2f} "
              f"{seconds / times['brute_force']:8.2f} {1e9 * seconds / pairs:8.2f} {error}")


def soup_of(mesh, shrink=1e-3):
    """The mesh's triangles as a soup in which no two share a corner: each
    moved towards its centroid by `shrink` of its size, so that every edge
    is open, as in a scan's unwelded triangles."""
    corners = mesh.vertices[mesh.faces]
    centroids = corners.mean(axis=1, keepdims=True)
    return np.ascontiguousarray(corners + shrink * (centroids - corners), np.float32)


def with_holes(mesh, fraction, rng):
    """The mesh with `fraction` of its faces taken away at random."""
    keep = rng.random(len(mesh.faces)) >= fraction
    return trimesh.Trimesh(mesh.vertices, mesh.faces[keep], process=False)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--queries", type=int, default=20000)
    parser.add_argument("--points", type=int, default=100000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--only", default="", help="comma-separated input names to run (default: all)")
    same_cores.add_arguments(parser)
    args = parser.parse_args()
    print(PINNING.describe())
    rng = np.random.default_rng(0)

    rocker = load_obj("rocker-arm")
    bunny = load_obj("stanford-bunny")
    holes = with_holes(bunny, 0.05, rng)
    points, face = trimesh.sample.sample_surface(rocker, args.points, seed=2)
    normals = rocker.face_normals[face] * (rocker.area / args.points)

    def indexed(mesh):
        return lambda: kelvor_module.KelvorEngine(np.ascontiguousarray(mesh.vertices, np.float32),
                                                  np.ascontiguousarray(mesh.faces, np.uint32))

    inputs = [
        ("rocker-arm", "indexed mesh, closed", rocker, indexed(rocker), len(rocker.faces)),
        ("bunny", "indexed mesh, 223 open edges", bunny, indexed(bunny), len(bunny.faces)),
        ("bunny-holes", "indexed mesh, 5% of faces removed", holes, indexed(holes), len(holes.faces)),
        ("bunny-soup", "soup, every edge open", bunny, lambda: kelvor_module.KelvorEngine(soup_of(bunny)),
         len(bunny.faces)),
        ("rocker-cloud", "oriented points from rocker-arm", rocker, lambda: kelvor_module.KelvorEngine(
            np.ascontiguousarray(points, np.float32), np.ascontiguousarray(normals, np.float32)), args.points),
    ]
    only = {name for name in args.only.split(",") if name}
    for name, kind, surface, make, primitives in inputs:
        if only and name not in only:
            continue
        engine = make()
        for where, near_fraction in (("uniform", 0.0), ("near", 1.0)):
            queries = make_queries(surface, args.queries, rng, near_fraction)
            report(f"{name} ({kind}), {where} queries", engine, primitives, queries, args.repeats)


if __name__ == "__main__":
    main()
