"""`kelvor sample`: training samples of many meshes (see kelvor.sampling)."""

import argparse
import os
import time
from pathlib import Path

from .sampling import FIELDS


def add_parser(commands):
    sample = commands.add_parser(
        "sample", help="training samples of many meshes: points with occupancy, winding number and SDF",
        description="For each mesh, points uniform in its bounding box (grown by 10%% per side) and near its "
                    "surface (Gaussian offsets of each --sigmas times the box's diagonal), with their occupancy, "
                    "winding number and signed distance, written to DIR as one .npz file per mesh. Meshes "
                    "whose file exists are skipped, so a rerun resumes; meshes that cannot be used are "
                    "reported at the end (exit status 1), the others go on.")
    sample.add_argument("meshes", metavar="MESH", nargs="+", help="mesh files, or folders searched for them")
    sample.add_argument("-o", "--output", metavar="DIR", required=True, help="folder of the .npz files")
    sample.add_argument("--uniform", type=int, default=100_000, help="points per mesh in its box (default 100000)")
    sample.add_argument("--near", type=int, default=100_000, help="points per mesh near its surface (default 100000)")
    sample.add_argument("--sigmas", type=_numbers, default=(0.005, 0.02), metavar="S1,S2,...",
                        help="offset scales of the near points, relative to the box's diagonal (default 0.005,0.02)")
    sample.add_argument("--fields", type=_names, default=FIELDS, metavar="F1,F2,...",
                        help=f"values to store, of {','.join(FIELDS)} (default all)")
    sample.add_argument("--seed", type=int, default=0, help="random seed (default 0)")
    sample.add_argument("--workers", type=int, help="worker processes (default: the processors / --threads)")
    sample.add_argument("--threads", type=int, default=1, help="threads per worker (default 1)")
    sample.add_argument("--memory", type=float, metavar="GB",
                        help="address space per worker in GB; a mesh needing more is reported (default: the "
                             "machine's memory / workers)")
    sample.add_argument("--scheduler", metavar="ADDRESS",
                        help="run the meshes on a Dask cluster (tcp://host:8786) instead of local processes")
    sample.add_argument("--overwrite", action="store_true", help="sample meshes again whose file exists")
    sample.set_defaults(run=run)


def _numbers(text):
    try:
        values = tuple(float(v) for v in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected numbers separated by commas, got {text!r}") from None
    if not all(v > 0 for v in values):
        raise argparse.ArgumentTypeError(f"the scales must be positive, got {text!r}")
    return values


def _names(text):
    names = tuple(name.strip() for name in text.split(",") if name.strip())
    unknown = [name for name in names if name not in FIELDS]
    if unknown or not names:
        raise argparse.ArgumentTypeError(f"fields are {', '.join(FIELDS)}; got {text!r}")
    return names


MESH_SUFFIXES = (".obj", ".ply", ".stl", ".off", ".glb", ".gltf")


def _mesh_files(paths):
    """The files given, with folders replaced by the mesh files under them."""
    for path in map(Path, paths):
        if path.is_dir():
            yield from sorted(p for p in path.rglob("*") if p.suffix.lower() in MESH_SUFFIXES and p.is_file())
        else:
            yield path


def run(args):
    from . import cli
    from .sampling import sample

    for name in ("uniform", "near"):
        if getattr(args, name) < 0:
            raise cli.UsageError(f"--{name} must be at least 0")
    if args.workers is not None and args.workers < 1 or args.threads < 1:
        raise cli.UsageError("--workers and --threads must be at least 1")
    meshes = list(_mesh_files(args.meshes))
    if not meshes:
        raise cli.UsageError("no mesh files found in " + ", ".join(args.meshes))
    cli._status(f"sampling {len(meshes):,} meshes into {args.output}")
    start = time.perf_counter()
    results = sample(meshes, args.output, workers=args.workers, threads=args.threads,
                     memory=None if args.memory is None else args.memory * 1e9, scheduler=args.scheduler,
                     overwrite=args.overwrite, uniform=args.uniform, near=args.near, sigmas=args.sigmas,
                     fields=args.fields, seed=args.seed)
    seconds = time.perf_counter() - start
    counts = {status: sum(r.status == status for r in results) for status in ("done", "skipped", "failed")}
    done = counts["done"]
    rate = f", {done / seconds * 60:.1f} meshes/min" if done else ""
    cli._say(f"{len(results):,} meshes: {done:,} sampled, {counts['skipped']:,} already done, "
             f"{counts['failed']:,} failed, in {seconds:.1f} s{rate}")
    for result in results:
        if result.status == "failed":
            cli._say(f"failed: {os.fspath(result.mesh)}: {result.reason}")
    return 1 if counts["failed"] else 0
