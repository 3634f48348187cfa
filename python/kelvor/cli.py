"""The `kelvor` command: winding-number grids, inside/outside labels,
watertight repair and surface reconstruction from files.

Results go to standard output, progress to standard error. Bad input (a
missing or unreadable file, a mesh without faces, a point cloud without
normals, points of the wrong shape) ends with a message and exit status 2.
"""

import argparse
import importlib.util
import sys
import time
from pathlib import Path

import numpy as np

MESH_FORMATS = (".obj", ".ply", ".stl", ".off", ".glb")


class UsageError(Exception):
    """Input the command cannot work with; reported without a traceback."""


def main(argv=None):
    parser = _parser()
    args = parser.parse_args(argv)
    try:
        args.run(args)
    except (UsageError, FileNotFoundError, ValueError, ImportError, OSError) as error:
        print(f"kelvor {args.command}: error: {error}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print(f"kelvor {args.command}: interrupted", file=sys.stderr)
        return 130
    return 0


def _parser():
    parser = argparse.ArgumentParser(
        prog="kelvor",
        description="Generalised winding numbers of meshes, triangle soups and oriented point clouds.",
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    field = commands.add_parser(
        "field", help="winding numbers on a grid around a mesh",
        description="Evaluate the winding number on a resolution^3 grid over the mesh's bounding box grown "
                    "by 10%% per side; report the inside fraction and the time taken.")
    field.add_argument("mesh", metavar="MESH", help="mesh file (OBJ, PLY, STL, OFF, GLB) or oriented point cloud (PLY)")
    field.add_argument("-r", "--resolution", type=int, default=128, help="grid points per axis (default 128)")
    field.add_argument("-o", "--output", metavar="FIELD.npy", help="save the grid values, float32 (r, r, r), as .npy")
    field.add_argument("--slice", metavar="SLICE.png",
                       help="save a picture of the middle slice, with the 0.5 contour (needs matplotlib)")
    field.add_argument("--axis", choices=["x", "y", "z"],
                       help="axis across the slice (default: the bounding box's thinnest)")
    _add_point_options(field)
    field.set_defaults(run=_field)

    contains = commands.add_parser(
        "contains", help="inside/outside labels of points",
        description="Label each point inside (winding number above 0.5) or outside.")
    contains.add_argument("mesh", metavar="MESH", help="mesh file or oriented point cloud (PLY)")
    contains.add_argument("points", metavar="POINTS.npy", help="points, an (N, 3) array saved with numpy.save")
    contains.add_argument("-o", "--output", metavar="INSIDE.npy", required=True, help="where to save the (N,) bool labels")
    _add_point_options(contains)
    contains.set_defaults(run=_contains)

    repair = commands.add_parser(
        "repair", help="a watertight mesh from a broken one",
        description="Replace a mesh (with holes, self-intersections, inconsistent pieces) by the 0.5 level "
                    "of its winding number: a closed manifold mesh (needs scikit-image).")
    repair.add_argument("mesh", metavar="MESH", help="mesh file")
    repair.add_argument("-o", "--output", metavar="WATERTIGHT.obj", required=True, help=f"output mesh {_formats()}")
    repair.add_argument("-r", "--resolution", type=int, default=256, help="grid points per axis (default 256)")
    repair.set_defaults(run=_repair)

    orient = commands.add_parser(
        "orient", help="outward normals for a point cloud",
        description="Give a point cloud (PLY with x y z) consistent outward unit normals, found through its "
                    "winding number; normals already in the file keep their directions and get their signs "
                    "chosen (needs SciPy).")
    orient.add_argument("cloud", metavar="CLOUD.ply", help="point cloud, with or without normals")
    orient.add_argument("-o", "--output", metavar="ORIENTED.ply", required=True,
                        help="where to write the points with their normals (PLY)")
    orient.set_defaults(run=_orient)

    reconstruct = commands.add_parser(
        "reconstruct", help="a watertight surface from a point cloud",
        description="Surface through a point cloud (PLY with x y z, and nx ny nz pointing outwards if known; "
                    "without normals it is oriented first): the 0.5 level of its winding number (needs "
                    "scikit-image and SciPy).")
    reconstruct.add_argument("cloud", metavar="CLOUD.ply", help="point cloud, with or without normals")
    reconstruct.add_argument("-o", "--output", metavar="SURFACE.obj", required=True, help=f"output mesh {_formats()}")
    reconstruct.add_argument("-r", "--resolution", type=int, default=256, help="grid points per axis (default 256)")
    _add_point_options(reconstruct)
    reconstruct.set_defaults(run=_reconstruct)
    return parser


def _add_point_options(command):
    points = command.add_argument_group("point clouds")
    points.add_argument("--normal-lengths", choices=["auto", "unit", "area"], default="auto",
                        help="what the normals' lengths mean: unit (directions only; areas are estimated from the "
                             "point spacing), area (each point's area), auto (default: unit when the lengths are "
                             "about 1, within 5%%)")
    points.add_argument("--epsilon", type=float, metavar="LENGTH",
                        help="smoothing length of the points, in the file's unit (default: 0.2 times the point "
                             "spacing)")


def _formats():
    return "(" + ", ".join(suffix[1:].upper() for suffix in MESH_FORMATS) + ")"


def _say(message):
    """A result line on standard output, flushed at once so that it shows
    while the next step runs, also through pipes."""
    print(message, flush=True)


def _status(message):
    print(message, file=sys.stderr, flush=True)


def _check_resolution(resolution):
    if resolution < 2:
        raise UsageError(f"the resolution must be at least 2, got {resolution}")


def _check_mesh_output(path):
    if Path(path).suffix.lower() not in MESH_FORMATS:
        raise UsageError(f"{path}: the output mesh must end in one of {', '.join(MESH_FORMATS)}")
    _check_writable(path)


def _check_writable(path):
    folder = Path(path).resolve().parent
    if not folder.is_dir():
        raise UsageError(f"{path}: the folder {folder} does not exist")


def _load(path, normal_lengths="auto", epsilon=None):
    import kelvor

    _status(f"reading {path}")
    start = time.perf_counter()
    surface = kelvor.load(path, normal_lengths=normal_lengths, epsilon=epsilon)
    _say(f"{path}: {surface.count:,} {surface.kind}, read and built in {time.perf_counter() - start:.2f} s")
    return surface


def _field(args):
    _check_resolution(args.resolution)
    for path in (args.output, args.slice):
        if path:
            _check_writable(path)
    if args.slice:
        _require_matplotlib()
    surface = _load(args.mesh, args.normal_lengths, args.epsilon)
    start = time.perf_counter()
    grid = surface.grid(args.resolution)
    seconds = time.perf_counter() - start
    values = grid.values
    inside = np.count_nonzero(values > 0.5)
    low, high = (np.array([a[i] for a in grid.axes]) for i in (0, -1))
    _say(f"grid {args.resolution}^3 = {values.size:,} points from {_point(low)} to {_point(high)}")
    _say(f"inside (winding number > 0.5): {inside:,} points, {inside / values.size:.2%}")
    _say(f"evaluated in {seconds:.2f} s ({values.size / seconds / 1e6:.2f} M points/s)")
    if args.output:
        np.save(args.output, values)
        _say(f"grid values written to {args.output}")
    if args.slice:
        axis = "xyz".index(args.axis) if args.axis else int(np.argmin(surface.bounds[1] - surface.bounds[0]))
        position = _save_slice(surface, grid, axis, args.slice, Path(args.mesh).name)
        _say(f"slice {'xyz'[axis]} = {position:.4g} written to {args.slice}")


def _point(coordinates):
    return "(" + ", ".join(f"{c:.3g}" for c in coordinates) + ")"


def _require_matplotlib():
    if importlib.util.find_spec("matplotlib") is None:
        raise ImportError("pictures need matplotlib: pip install 'kelvor[plot]'")


def _save_slice(surface, grid, axis, path, title, pixels=400):
    """Picture of the winding number on the plane across `axis` through the
    grid's middle (evaluated afresh at `pixels` per side): blue outside, red
    inside, the 0.5 contour in black. Returns the plane's coordinate."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    across, up = [a for a in range(3) if a != axis]
    u, v = (np.linspace(grid.axes[a][0], grid.axes[a][-1], pixels, dtype=np.float32) for a in (across, up))
    position = grid.axes[axis][len(grid.axes[axis]) // 2]
    plane = np.empty((pixels, pixels, 3), dtype=np.float32)
    plane[..., across], plane[..., up], plane[..., axis] = u[:, None], v[None, :], position
    values = surface.winding_number(plane).T  # rows along `up`
    height = 5.5 * (v[-1] - v[0]) / (u[-1] - u[0])
    figure, ax = plt.subplots(figsize=(6.5, height + 0.8), constrained_layout=True)
    image = ax.imshow(values, origin="lower", extent=(u[0], u[-1], v[0], v[-1]), cmap="RdBu_r", vmin=0.0, vmax=1.0)
    ax.contour(u, v, values, levels=[0.5], colors="black", linewidths=1.0)
    ax.set_xlabel("xyz"[across])
    ax.set_ylabel("xyz"[up])
    ax.set_title(f"{title}: winding number at {'xyz'[axis]} = {position:.3g} (black: 0.5)")
    figure.colorbar(image, ax=ax, label="winding number", shrink=0.8)
    figure.savefig(path, dpi=110)
    plt.close(figure)
    return float(position)


def _contains(args):
    _check_writable(args.output)
    points_path = Path(args.points)
    if not points_path.is_file():
        raise FileNotFoundError(f"{points_path}: no such file")
    try:
        points = np.load(points_path, allow_pickle=False)
    except (ValueError, OSError) as error:
        raise UsageError(f"{points_path}: not a NumPy .npy array ({error})") from None
    if points.ndim != 2 or points.shape[1] != 3:
        raise UsageError(f"{points_path}: points must have shape (N, 3), got {points.shape}")
    surface = _load(args.mesh, args.normal_lengths, args.epsilon)
    start = time.perf_counter()
    inside = surface.contains(points)
    seconds = time.perf_counter() - start
    count = int(np.count_nonzero(inside))
    share = count / len(points) if len(points) else 0.0
    _say(f"{len(points):,} points: {count:,} inside ({share:.2%}), {len(points) - count:,} outside, "
          f"in {seconds:.2f} s")
    np.save(args.output, inside)
    _say(f"labels written to {args.output}")


def _repair(args):
    _check_resolution(args.resolution)
    _check_mesh_output(args.output)
    _write_level_surface(_load(args.mesh), args)


def _reconstruct(args):
    _check_resolution(args.resolution)
    _check_mesh_output(args.output)
    if Path(args.cloud).suffix.lower() != ".ply":
        raise UsageError(f"{args.cloud}: reconstruct reads point clouds from PLY files "
                         "(vertex properties x y z, and nx ny nz if known)")
    import kelvor

    points, normals = _read_cloud(args.cloud)
    if normals is None:
        _status("no normals in the file: orienting the points first")
        start = time.perf_counter()
        surface = kelvor.solve_normals(points, epsilon=args.epsilon)
        _say(f"oriented in {time.perf_counter() - start:.2f} s")
    else:
        surface = kelvor.Surface.from_points(points, normals, normal_lengths=args.normal_lengths, epsilon=args.epsilon)
    _write_level_surface(surface, args)


def _read_cloud(path):
    from kelvor.io import read_point_cloud

    _status(f"reading {path}")
    points, normals = read_point_cloud(path)
    _say(f"{path}: {len(points):,} points{'' if normals is None else ' with normals'}")
    return points, normals


def _orient(args):
    if Path(args.output).suffix.lower() != ".ply":
        raise UsageError(f"{args.output}: the oriented cloud is written as PLY (ending in .ply)")
    _check_writable(args.output)
    import kelvor
    from kelvor.io import write_point_cloud

    points, normals = _read_cloud(args.cloud)
    start = time.perf_counter()
    oriented = kelvor.orient_normals(points, normals)
    seconds = time.perf_counter() - start
    if normals is None:
        _say(f"oriented in {seconds:.2f} s")
    else:
        flipped = int(np.count_nonzero(np.einsum("ij,ij->i", oriented, normals) < 0))
        _say(f"oriented in {seconds:.2f} s: {flipped:,} of {len(points):,} normals reversed")
    write_point_cloud(args.output, points, oriented)
    _say(f"written to {args.output}")


def _write_level_surface(surface, args):
    start = time.perf_counter()
    mesh = surface.watertight(args.resolution)
    seconds = time.perf_counter() - start
    _say(f"surface: {len(mesh.vertices):,} vertices, {len(mesh.faces):,} triangles, "
          f"watertight: {mesh.is_watertight}, volume {mesh.volume:.4g}, in {seconds:.2f} s")
    mesh.export(args.output)
    _say(f"written to {args.output}")


if __name__ == "__main__":
    sys.exit(main())
