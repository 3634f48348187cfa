"""The `kelvor` command: winding-number grids, inside/outside labels,
watertight repair and surface reconstruction from files.

Results go to standard output, progress to standard error (a line per
stage). Bad input (a missing or unreadable file, a mesh without faces, a point
cloud without normals, points of the wrong shape, an output that cannot be
written, a grid larger than the memory) ends with a message and exit status 2,
found before the work wherever it can be. Output files are written whole or
not at all; a reader that closes standard output early is not a failure.
"""

import argparse
import importlib.util
import os
import sys
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np

from . import __version__, _sample_command
from .extraction import BLOCK
from .io import POINT_FORMATS, written
from .orient import SURFACE_WIDTH
from .point_cloud import EPSILON_PER_SPACING

MESH_FORMATS = (".obj", ".ply", ".stl", ".off", ".glb")
GRID_FORMATS = (".npy", ".npz")
POINTS_HELP = ("PLY (x y z, nx ny nz if known), text of x y z (nx ny nz) a line (.xyz, .txt, .csv), "
               "NumPy (N, 3) or (N, 6) (.npy, .npz) or LiDAR (.las, .laz; needs laspy)")
# Bytes per grid point at the peak of each job: the float32 values, and for
# watertight surfaces also the padded copy marching cubes reads and its own
# work arrays. Measured (peak resident memory less that of an 8^3 grid, spot,
# 320^3): field 4.9, repair 14.6.
FIELD_BYTES_PER_POINT = 4
SURFACE_BYTES_PER_POINT = 16
# Given normals are used as they are when at least this share of pairs of
# neighbouring points agree in sign (point_cloud.sign_agreement). Samples of
# the test meshes and of a box two spacings thick: 0.99-1.0 with their true
# normals, 0.50 with random signs; 5% of the normals reversed gives about 0.9.
CONSISTENT_SIGNS = 0.95
# reconstruct: the smoothing length in multiples of the points' scatter off
# the surface (point_cloud.noise_scale), where that is more than
# SURFACE_WIDTH spacings. spot, 100k points, noise of 0.5% of the diagonal
# (scatter 1.5 spacings), true normals, 256 cells: 125 pieces at 0.4
# spacings, 1 piece at 1, 2 and 4, mean distance to the mesh 7.6e-4, 5.6e-4,
# 4.5e-4 and 6.9e-4.
NOISE_WIDTH = 1.3
# Normals found here are fitted again over wider neighbourhoods when the
# scatter is over this many spacings: clean samples of three test meshes
# (20k to 1M points) had at most 0.43, with noise of 0.25% of the diagonal
# 0.36 at 20k points and 0.8 from 100k on.
REFIT_SPACINGS = 0.5
# repair: vertices within this many cells of the input move onto it.
SNAP_CELLS = 1.0
# repair's cells along the longest side when not given.
REPAIR_RESOLUTION = 256
# reconstruct's cells per point spacing when not given: cells much smaller
# than the spacing give marching cubes' triangles no better positions, only
# more of them, and their normals turn with the smallest height errors.
# spot, 100k points (1 cell a spacing near 256 cells), vertices moved onto
# the points' planes: Chamfer 3.7e-5 at 256, 384 and 512 cells; normal consistency
# 0.9972, 0.9970, 0.9968.
CELLS_PER_SPACING = 1.0
# ... and cells at least this many times the points' scatter off the
# surface: finer cells only follow the noise (spot, 100k points, noise of
# 0.5% of the diagonal, 1.5 spacings: Chamfer 7.9e-4 at 275 cells, 7.8e-4
# at 120, normal consistency 0.979 and 0.982).
CELL_NOISE = 1.0
MAX_AUTO_CELLS = 2048
# Pieces of a level surface that enclose less than this many cells are
# dropped: the doubled shells of a mesh stored twice leave bubbles of 0.007
# to 0.2 cells along their surface (the Stanford bunny at 256 cells), a
# sphere of 0.8 cells' radius encloses 0.67 at 64 cells.
BUBBLE_CELLS = 0.25
# repair without --faces: the result is simplified to about the input's
# face count when it has more than this many times as many; a simplified
# vertex may lie this many cells off the unsimplified surface.
DEFAULT_FACES_FACTOR = 2
DECIMATION_CELLS = 0.5
# Memory of a narrow-band surface per square cell of the resolution (spot at
# 1024 cells: 0.9 GB peak); grows with the surface's area.
BAND_BYTES_PER_SQUARE_CELL = 900
# A cloud is called open when more than this share of its points have an
# outside value off a whole number (point_cloud.open_share): samples of
# closed meshes with outward normals (six test meshes, 3k and 100k points,
# clean and with 0.5% noise) had at most 0.5%, a plane patch 96%.
OPEN_CLOUD_SHARE = 0.01


class UsageError(Exception):
    """Input the command cannot work with; reported without a traceback."""


def main(argv=None):
    parser = _parser()
    args = parser.parse_args(argv)
    try:
        status = args.run(args)
    except (UsageError, FileNotFoundError, ValueError, ImportError, OSError, MemoryError) as error:
        _status(f"kelvor {args.command}: error: {error or type(error).__name__}")
        return 2
    except KeyboardInterrupt:
        _status(f"kelvor {args.command}: interrupted")
        if argv is None:
            _exit_now(130)
        return 130
    return status or 0


def _exit_now(status):
    """End the command's process without shutting the interpreter down:
    threads that interrupted library calls leave running (SciPy's kd-tree
    queries over several workers run in daemon threads whose join Ctrl-C
    cuts short) crash a shutdown that frees what they still use. Output
    files are complete or removed by then."""
    for stream in (sys.stdout, sys.stderr):
        try:
            if stream is not None:
                stream.flush()
        except (OSError, ValueError):
            pass
    os._exit(status)


def _parser():
    parser = argparse.ArgumentParser(
        prog="kelvor",
        description="Generalised winding numbers of meshes, triangle soups and oriented point clouds.",
    )
    parser.add_argument("--version", action="version", version=f"kelvor {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    field = commands.add_parser(
        "field", help="winding numbers on a grid around a mesh",
        description="Evaluate the winding number on a resolution^3 grid over the mesh's bounding box grown "
                    "by 10% per side; report the inside fraction and the time taken.")
    _add_grid_options(field, "FIELD.npz", "the 0.5 contour")
    field.set_defaults(run=_field)

    sdf = commands.add_parser(
        "sdf", help="signed distances on a grid around a mesh",
        description="Evaluate the signed distance (negative inside: winding number at least 0.5) on a "
                    "resolution^3 grid over the mesh's bounding box grown by 10% per side.")
    _add_grid_options(sdf, "SDF.npz", "the zero contour")
    sdf.set_defaults(run=_sdf)

    contains = commands.add_parser(
        "contains", help="inside/outside labels of points",
        description="Label each point inside (winding number above 0.5) or outside.")
    contains.add_argument("mesh", metavar="MESH", help="mesh file or oriented point cloud")
    contains.add_argument("points", metavar="POINTS.npy", help="the points to label: " + POINTS_HELP)
    contains.add_argument("-o", "--output", metavar="INSIDE.npy", required=True,
                          help="where to save the (N,) bool labels (.npy)")
    _add_flip(contains)
    _add_point_options(contains)
    contains.set_defaults(run=_contains)

    repair = commands.add_parser(
        "repair", help="a watertight mesh from a broken one",
        description="Replace a mesh (with holes, self-intersections, flipped faces, inconsistent pieces) by the "
                    "0.5 level of its winding number: a closed manifold mesh (needs scikit-image and SciPy). Faces "
                    "are first made to agree with their neighbours, so that a flipped face leaves no shell.")
    repair.add_argument("mesh", metavar="MESH", help="mesh file")
    repair.add_argument("-o", "--output", metavar="WATERTIGHT.obj", required=True, help=f"output mesh {_formats()}")
    _add_surface_options(repair, "256")
    repair.add_argument("--no-snap", action="store_true",
                        help="leave the vertices where the level surface has them (by default each vertex within "
                             "a cell of the input moves to its closest point on it)")
    _add_flip(repair)
    repair.set_defaults(run=_repair)

    orient = commands.add_parser(
        "orient", help="outward normals for a point cloud",
        description="Give a point cloud (" + POINTS_HELP + ") consistent outward unit normals, found through its "
                    "winding number; normals already in the file keep their directions and get their signs "
                    "chosen (needs SciPy).")
    orient.add_argument("cloud", metavar="CLOUD", help="point cloud, with or without normals")
    orient.add_argument("-o", "--output", metavar="ORIENTED.ply", required=True,
                        help="where to write the points with their normals (PLY)")
    orient.set_defaults(run=_orient)

    reconstruct = commands.add_parser(
        "reconstruct", help="a watertight surface from a point cloud",
        description="Surface through a point cloud (" + POINTS_HELP + "; normals pointing outwards if known; "
                    "without normals, or with normals whose signs disagree, it is oriented first): the 0.5 level "
                    "of its winding number (needs scikit-image and SciPy).")
    reconstruct.add_argument("cloud", metavar="CLOUD", help="point cloud, with or without normals")
    reconstruct.add_argument("-o", "--output", metavar="SURFACE.obj", required=True, help=f"output mesh {_formats()}")
    _add_surface_options(reconstruct, f"{CELLS_PER_SPACING:g} cells per point spacing, at most {MAX_AUTO_CELLS}")
    _add_flip(reconstruct)
    _add_point_options(reconstruct, default=f"{SURFACE_WIDTH} times the point spacing, or {NOISE_WIDTH} times the "
                                            "points' scatter off the surface where that is more")
    reconstruct.add_argument("--no-project", action="store_true",
                             help="leave the vertices where the level surface has them (by default each vertex moves "
                                  "along the local normal onto a height field fitted to its nearest points and their "
                                  "normals)")
    reconstruct.add_argument("--keep-outliers", action="store_true",
                             help="keep points far from all others (by default a point whose 8th nearest neighbour "
                                  "is over 4 times the median distance away is left out, and the count is printed)")
    reconstruct.set_defaults(run=_reconstruct)
    _sample_command.add_parser(commands)
    return parser


def _add_surface_options(command, default):
    surface = command.add_argument_group("surface")
    surface.add_argument("-r", "--resolution", type=int,
                         help=f"cells along the bounding box's longest side (default {default}); with --grid, grid "
                              "points per axis")
    surface.add_argument("--grid", action="store_true",
                         help="evaluate the winding number on the whole regular grid (memory growing with its "
                              "volume) instead of in a narrow band around the surface (memory growing with its area)")
    surface.add_argument("--faces", type=int, metavar="N",
                         help="simplify the result to about N triangles (quadric edge collapses; needs Open3D)")
    surface.add_argument("--min-volume", type=float, default=0.0, metavar="FRACTION",
                         help="drop closed pieces of the result whose volume is below FRACTION of the largest "
                              "piece's (default 0: keep every piece)")


def _add_grid_options(command, output_name, contour):
    """The arguments of a command that evaluates a field on a grid."""
    command.add_argument("mesh", metavar="MESH", help="mesh file (OBJ, PLY, STL, OFF, GLB) or oriented point cloud "
                                                    "(" + POINTS_HELP + ")")
    command.add_argument("-r", "--resolution", type=int, default=128, help="grid points per axis (default 128)")
    command.add_argument("-o", "--output", metavar=output_name,
                         help="save the grid: .npz holds the values, float32 (r, r, r), and their coordinates x, y, z; "
                              ".npy the values only")
    command.add_argument("--slice", metavar="SLICE.png",
                         help=f"save a picture of the middle slice, with {contour} (PNG, PDF, SVG, ...; "
                              "needs matplotlib)")
    command.add_argument("--axis", choices=["x", "y", "z"],
                         help="axis across the slice (default: the bounding box's thinnest); y, else z, points up")
    _add_flip(command)
    _add_point_options(command)


def _add_point_options(command, default=f"{EPSILON_PER_SPACING} times the point spacing"):
    points = command.add_argument_group("point clouds")
    points.add_argument("--normal-lengths", choices=["auto", "unit", "area"], default="auto",
                        help="what the normals' lengths mean: unit (directions only; areas are estimated from the "
                             "point spacing), area (each point's area), auto (default: unit when the lengths are "
                             "about 1, within 5%%)")
    points.add_argument("--epsilon", type=float, metavar="LENGTH",
                        help=f"smoothing length of the points, in the file's unit (default: {default})")


def _add_flip(command):
    command.add_argument("--flip", action="store_true",
                         help="reverse the orientation (faces' vertex order, normals' sign) of a surface "
                              "whose faces or normals point inwards")


def _formats():
    return "(" + ", ".join(suffix[1:].upper() for suffix in MESH_FORMATS) + ")"


def _say(message):
    """A result line on standard output, flushed at once so that it shows
    while the next step runs, also through pipes."""
    _write_line(sys.stdout, message)


def _status(message):
    _write_line(sys.stderr, message)


def _write_line(stream, message):
    if stream is None:  # started with that descriptor closed: the line goes nowhere, not to the other stream
        return
    try:
        print(message, file=stream, flush=True)
    except BrokenPipeError:
        # The reader stopped early (`| head`): the rest of the lines go nowhere,
        # and the work and its files go on.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, stream.fileno())
        os.close(devnull)


def _check_resolution(resolution, bytes_per_point):
    if resolution < 2:
        raise UsageError(f"the resolution must be at least 2, got {resolution}")
    needed = resolution**3 * bytes_per_point
    available = _available_memory()
    if available is not None and needed > available:
        raise UsageError(f"a {resolution}^3 grid needs about {_bytes(needed)} of memory, but {_bytes(available)} "
                         "are available; choose a lower resolution")


def _available_memory():
    """Bytes of memory available to new allocations (Linux), else None."""
    try:
        with open("/proc/meminfo") as file:
            for line in file:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def _bytes(count):
    for unit in ("bytes", "KiB", "MiB", "GiB", "TiB", "PiB"):
        if count < 1024 or unit == "PiB":
            return f"{count:.3g} {unit}" if unit != "bytes" else f"{count} bytes"
        count /= 1024


def _check_output(path, suffixes, what):
    """Refuses, before any work, an output whose name or folder will not do."""
    path = Path(path)
    if path.is_dir():
        raise UsageError(f"{path}: a folder; give {what} a file name ending in {' or '.join(suffixes)}")
    if path.suffix.lower() not in suffixes:
        raise UsageError(f"{path}: {what} must end in one of {', '.join(suffixes)}")
    folder = path.resolve().parent
    if not folder.is_dir():
        raise UsageError(f"{path}: the folder {folder} does not exist")
    try:
        tempfile.TemporaryFile(dir=folder).close()
    except OSError as error:
        raise UsageError(f"{path}: cannot write in {folder} ({error.strerror})") from None


def _load(path, args):
    import kelvor

    _status(f"reading {path}")
    start = time.perf_counter()
    surface = kelvor.load(path, flip=args.flip, normal_lengths=getattr(args, "normal_lengths", "auto"),
                          epsilon=getattr(args, "epsilon", None))
    _say(f"{path}: {surface.count:,} {surface.kind}, read and built in {time.perf_counter() - start:.2f} s")
    return surface


def _grid(surface, resolution):
    _status(f"winding numbers on a {resolution}^3 grid ({resolution**3:,} points)")
    start = time.perf_counter()
    grid = surface.grid(resolution)
    return grid, time.perf_counter() - start


def _inward_warning(values, what="of the grid has"):
    """A hint when more of the values lie near -1 than near 1: the winding
    number of a surface whose faces or normals point inwards."""
    from .surface import inward_shares

    shares = inward_shares(values)
    if shares is None:
        return None
    return (f"{shares[0]:.2%} {what} a winding number below -0.5 (near -1) and {shares[1]:.2%} above 0.5: "
            "the faces or normals point inwards; --flip reverses them")


def _check_grid_outputs(args):
    """Refuses, before any work, a grid command's resolution or outputs that will not do."""
    _check_resolution(args.resolution, FIELD_BYTES_PER_POINT)
    if args.output:
        _check_output(args.output, GRID_FORMATS, "the grid")
    if args.slice:
        _check_output(args.slice, _picture_formats(), "the picture")


def _write_grid(path, grid):
    """The grid's values, with its axes x, y, z in an .npz file."""
    _status(f"writing {path}")
    with written(path) as file:
        if Path(path).suffix.lower() == ".npz":
            np.savez(file, values=grid.values, x=grid.axes[0], y=grid.axes[1], z=grid.axes[2])
        else:
            np.save(file, grid.values)


def _slice_axis(args, surface):
    """The axis across the slice: the one asked for, else the thinnest."""
    return "xyz".index(args.axis) if args.axis else int(np.argmin(surface.bounds[1] - surface.bounds[0]))


def _field(args):
    _check_grid_outputs(args)
    surface = _load(args.mesh, args)
    grid, seconds = _grid(surface, args.resolution)
    values = grid.values
    inside = np.count_nonzero(values > 0.5)
    low, high = (np.array([a[i] for a in grid.axes]) for i in (0, -1))
    _say(f"grid {args.resolution}^3 = {values.size:,} points from {_point(low)} to {_point(high)}")
    _say(f"inside (winding number > 0.5): {inside:,} points, {inside / values.size:.2%}")
    _say(f"evaluated in {seconds:.2f} s ({values.size / seconds / 1e6:.2f} M points/s)")
    warning = _inward_warning(values)
    if warning:
        _status(f"kelvor field: warning: {warning}")
    if args.output:
        _write_grid(args.output, grid)
        saved = "grid values and axes x, y, z" if Path(args.output).suffix.lower() == ".npz" else "grid values"
        _say(f"{saved} written to {args.output}")
    if args.slice:
        axis = _slice_axis(args, surface)
        _status(f"drawing {args.slice}")
        position = _save_slice(surface, grid, axis, args.slice, Path(args.mesh).name)
        _say(f"slice {'xyz'[axis]} = {position:.4g} written to {args.slice}")


def _sdf(args):
    _check_grid_outputs(args)
    surface = _load(args.mesh, args)
    _status(f"signed distances on a {args.resolution}^3 grid ({args.resolution**3:,} points)")
    start = time.perf_counter()
    grid = surface.grid(args.resolution, field="signed_distance")
    seconds = time.perf_counter() - start
    values = grid.values
    inside = np.count_nonzero(values < 0)
    _say(f"inside (signed distance < 0): {inside:,} points, {inside / values.size:.2%}; "
         f"distances from {values.min():.4g} to {values.max():.4g}")
    _say(f"evaluated in {seconds:.2f} s ({values.size / seconds / 1e6:.2f} M points/s)")
    if args.output:
        _write_grid(args.output, grid)
        _say(f"signed distances written to {args.output}")
    if args.slice:
        axis = _slice_axis(args, surface)
        _status(f"drawing {args.slice}")
        position = _save_distance_slice(grid, axis, args.slice, Path(args.mesh).name)
        _say(f"slice {'xyz'[axis]} = {position:.4g} written to {args.slice}")


def _save_distance_slice(grid, axis, path, title):
    """Picture of the grid's middle plane across `axis`: red inside, blue
    outside, the zero level in black. Returns the plane's coordinate."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.colors import TwoSlopeNorm

    across, up = _slice_axes(axis)
    middle = len(grid.axes[axis]) // 2
    values = np.take(grid.values, middle, axis=axis)
    if across < up:  # rows along `up`
        values = values.T
    u, v = grid.axes[across], grid.axes[up]
    low, high = min(float(values.min()), -1e-30), max(float(values.max()), 1e-30)
    figure, ax = plt.subplots(figsize=(6.5, 5.5 * (v[-1] - v[0]) / (u[-1] - u[0]) + 0.8), constrained_layout=True)
    image = ax.imshow(values, origin="lower", extent=(u[0], u[-1], v[0], v[-1]), cmap="RdBu",
                      norm=TwoSlopeNorm(vcenter=0.0, vmin=low, vmax=high))
    if values.min() < 0 < values.max():
        ax.contour(u, v, values, levels=[0.0], colors="black", linewidths=1.0)
    ax.set_xlabel("xyz"[across])
    ax.set_ylabel("xyz"[up])
    ax.set_title(f"{title}: signed distance at {'xyz'[axis]} = {grid.axes[axis][middle]:.3g} (black: 0)")
    figure.colorbar(image, ax=ax, label="signed distance", shrink=0.8)
    with written(path) as file:
        figure.savefig(file, format=Path(path).suffix[1:].lower(), dpi=110)
    plt.close(figure)
    return float(grid.axes[axis][middle])


def _point(coordinates):
    return "(" + ", ".join(f"{c:.3g}" for c in coordinates) + ")"


def _picture_formats():
    """The file name endings matplotlib can save pictures as."""
    if importlib.util.find_spec("matplotlib") is None:
        raise ImportError("pictures need matplotlib: pip install 'kelvor[plot]'")
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    return tuple(f".{suffix}" for suffix in FigureCanvasAgg.get_supported_filetypes())


def _slice_axes(axis):
    """(across, up) of a picture of the plane across `axis`: y points up
    where it can (the convention of OBJ and glTF files), else z."""
    up = 1 if axis != 1 else 2
    return next(a for a in range(3) if a not in (axis, up)), up


def _save_slice(surface, grid, axis, path, title, pixels=400):
    """Picture of the winding number on the plane across `axis` through the
    grid's middle (evaluated afresh at `pixels` per side): blue outside, red
    inside, white at 0.5, the 0.5 contour in black; the colour scale reaches
    below 0 and above 1 where the values do. Returns the plane's coordinate."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.colors import TwoSlopeNorm

    across, up = _slice_axes(axis)
    u, v = (np.linspace(grid.axes[a][0], grid.axes[a][-1], pixels, dtype=np.float32) for a in (across, up))
    position = grid.axes[axis][len(grid.axes[axis]) // 2]
    plane = np.empty((pixels, pixels, 3), dtype=np.float32)
    plane[..., across], plane[..., up], plane[..., axis] = u[:, None], v[None, :], position
    values = surface.winding_number(plane).T  # rows along `up`
    height = 5.5 * (v[-1] - v[0]) / (u[-1] - u[0])
    norm = TwoSlopeNorm(vcenter=0.5, vmin=min(0.0, float(values.min())), vmax=max(1.0, float(values.max())))
    figure, ax = plt.subplots(figsize=(6.5, height + 0.8), constrained_layout=True)
    image = ax.imshow(values, origin="lower", extent=(u[0], u[-1], v[0], v[-1]), cmap="RdBu_r", norm=norm)
    if values.min() < 0.5 < values.max():
        ax.contour(u, v, values, levels=[0.5], colors="black", linewidths=1.0)
    ax.set_xlabel("xyz"[across])
    ax.set_ylabel("xyz"[up])
    ax.set_title(f"{title}: winding number at {'xyz'[axis]} = {position:.3g} (black: 0.5)")
    figure.colorbar(image, ax=ax, label="winding number", shrink=0.8)
    with written(path) as file:
        figure.savefig(file, format=Path(path).suffix[1:].lower(), dpi=110)
    plt.close(figure)
    return float(position)


def _contains(args):
    _check_output(args.output, (".npy",), "the labels")
    points = _read_points(Path(args.points))
    surface = _load(args.mesh, args)
    _status(f"labelling {len(points):,} points")
    start = time.perf_counter()
    # Labels of an inward surface would call its inside outside: the user
    # chooses, with --flip, instead of getting them.
    from .surface import InwardSurfaceWarning

    with warnings.catch_warnings():
        warnings.simplefilter("error", InwardSurfaceWarning)
        try:
            inside = surface.contains(points)
        except InwardSurfaceWarning:
            raise UsageError("more of the points have a winding number below -0.5 (near -1) than above 0.5: "
                             "the faces or normals point inwards; --flip reverses them") from None
    seconds = time.perf_counter() - start
    count = int(np.count_nonzero(inside))
    share = count / len(points) if len(points) else 0.0
    _say(f"{len(points):,} points: {count:,} inside ({share:.2%}), {len(points) - count:,} outside, "
         f"in {seconds:.2f} s")
    with written(args.output) as file:
        np.save(file, inside)
    _say(f"labels written to {args.output}")


def _read_points(path):
    """The (N, 3) points of a point cloud file (any normals it has are not needed)."""
    from .io import read_point_cloud

    points, _ = read_point_cloud(path)
    return points


def _repair(args):
    _check_surface_options(args)
    _check_output(args.output, MESH_FORMATS, "the output mesh")
    import kelvor

    from .repair import orient_faces

    surface = _load(args.mesh, args)
    input_faces = None
    if surface.kind == "triangles" and surface._host_faces is not None:
        vertices, faces = surface._host_points, surface._host_faces
        input_faces = len(faces)
        oriented = orient_faces(vertices, faces)
        reversed_count = int(np.count_nonzero((oriented != faces).any(axis=1)))
        if reversed_count:
            _say(f"{reversed_count:,} of {len(faces):,} faces reversed to agree with their neighbours")
            surface = kelvor.Surface(vertices, oriented)
    _write_level_surface(surface, args, snap=not args.no_snap, input_faces=input_faces)


def _reconstruct(args):
    resolution_given = args.resolution is not None
    _check_surface_options(args, 2 * BLOCK)
    _check_output(args.output, MESH_FORMATS, "the output mesh")
    import kelvor

    from .point_cloud import distinct_sites, noise_scale, spacing
    from .reconstruct import fit_settings

    points, normals = _read_cloud(args.cloud, "reconstruct")
    if not args.keep_outliers:
        points, normals = _without_outliers(points, normals)
    if normals is None:
        _status("orienting the points")
        start = time.perf_counter()
        surface = kelvor.solve_normals(points, epsilon=args.epsilon)
        _say(f"oriented in {time.perf_counter() - start:.2f} s")
        spacings = surface.epsilon / SURFACE_WIDTH
    else:
        normals, chosen = _consistent_signs(points, normals, args.flip)
        if args.flip and not chosen:
            normals = -normals
        surface = kelvor.Surface.from_points(points, normals, normal_lengths=args.normal_lengths,
                                             epsilon=args.epsilon)
        spacings = surface.epsilon / EPSILON_PER_SPACING
    if args.epsilon is not None:  # the spacing, not the smoothing given
        spacings = spacing(np.linalg.norm(np.asarray(surface.normals), axis=1), len(distinct_sites(points)[0]))
    noise = noise_scale(points)
    if args.epsilon is None:
        surface.epsilon, noisy = _reconstruction_epsilon(spacings, noise)
        if noisy and normals is None:
            surface = _refit_normals(surface, points)
    opened = _open_cloud(surface, noise)
    if opened:
        _say(opened + "; a closed surface written wraps the cloud, it is not a surface through it")
    if not resolution_given:
        args.resolution = _resolution_for(surface, spacings, noise, args.grid)
    settings = None if args.no_project else fit_settings(spacings, noise)
    cloud = (points, np.asarray(surface.normals), settings)
    try:
        _write_level_surface(surface, args, cloud=cloud)
    except UsageError as error:
        if opened and "point inwards" in str(error):
            raise UsageError(opened + ": its winding number has no inside to wrap") from None
        raise


def _resolution_for(surface, spacing, noise, grid):
    """Cells along the longest side so that a cell is 1 / CELLS_PER_SPACING
    point spacings, or CELL_NOISE times the points' scatter where that is
    more, at most MAX_AUTO_CELLS and what memory allows."""
    low, high = surface.bounds
    longest = float((high - low).max()) * 1.2  # the box is padded by 10% a side
    cell = max(spacing / CELLS_PER_SPACING, CELL_NOISE * noise)
    cells = int(np.ceil(longest / cell)) if cell > 0 else REPAIR_RESOLUTION
    cells = min(max(cells, 2 * BLOCK), MAX_AUTO_CELLS)
    available = _available_memory()
    if available is not None:  # a grid's memory grows with cells^3, a band's with cells^2
        per_unit, power = (SURFACE_BYTES_PER_POINT, 3) if grid else (BAND_BYTES_PER_SQUARE_CELL, 2)
        cells = max(2 * BLOCK, min(cells, int((available / 2 / per_unit) ** (1 / power))))
    _say(f"resolution {cells} cells along the longest side ({cells / longest * spacing:.2f} cells a point spacing)")
    return cells


def _reconstruction_epsilon(spacing, noise):
    """One smoothing rule whatever the normals' origin: SURFACE_WIDTH point
    spacings, or NOISE_WIDTH times the points' scatter off the surface where
    that is more (less smoothing than the noise leaves bubbles and handles
    in the level)."""
    epsilon = max(SURFACE_WIDTH * spacing, NOISE_WIDTH * noise)
    _say(f"smoothing length {epsilon:.3g} ({epsilon / spacing:.2f} point spacings; the points scatter "
         f"{noise:.3g} off the surface)")
    return epsilon, noise > REFIT_SPACINGS * spacing


def _refit_normals(surface, points):
    """Normals of a noisy cloud oriented here, their directions fitted again
    over neighbourhoods wider than the noise (point_cloud.fitted_normals),
    their signs and areas kept: on spot's 100k points with noise of 0.5% of
    the diagonal the Chamfer distance to the mesh fell from 1.9e-3 to 8.8e-4
    (the level had shrunk by 3.5% of the volume); on the clean cloud, where
    this is not done, it rose from 2.0e-4 to 2.3e-4."""
    import kelvor
    from kelvor.point_cloud import fitted_normals

    scaled = np.asarray(surface.normals, dtype=np.float64)
    areas = np.linalg.norm(scaled, axis=1)
    _say("normals fitted again over neighbourhoods wider than the noise")
    return kelvor.Surface.from_points(points, fitted_normals(points, scaled), areas, epsilon=surface.epsilon)


def _without_outliers(points, normals):
    from .point_cloud import OUTLIER_NEIGHBOURS, OUTLIER_SPACINGS, find_outliers

    outliers = find_outliers(points)
    count = int(np.count_nonzero(outliers))
    if count:
        _say(f"{count:,} of {len(points):,} points left out as outliers (their {OUTLIER_NEIGHBOURS}th nearest "
             f"neighbour over {OUTLIER_SPACINGS:g} times the median distance; --keep-outliers keeps them)")
        points = points[~outliers]
        normals = None if normals is None else normals[~outliers]
    return points, normals


def _check_surface_options(args, default=REPAIR_RESOLUTION):
    if args.resolution is None:
        args.resolution = default
    if args.faces is not None and args.faces < 4:
        raise UsageError(f"--faces must be at least 4, got {args.faces}")
    if args.faces is not None and importlib.util.find_spec("open3d") is None:
        raise UsageError("--faces needs Open3D: pip install open3d")
    if not args.min_volume >= 0:
        raise UsageError(f"--min-volume must be a non-negative fraction, got {args.min_volume}")
    if args.grid:
        _check_resolution(args.resolution, SURFACE_BYTES_PER_POINT)
    elif args.resolution < 16:
        raise UsageError(f"the resolution must be at least 16 cells (or use --grid), got {args.resolution}")
    else:
        needed = args.resolution**2 * BAND_BYTES_PER_SQUARE_CELL
        available = _available_memory()
        if available is not None and needed > available:
            raise UsageError(f"a {args.resolution}-cell band needs about {_bytes(needed)} of memory, but "
                             f"{_bytes(available)} are available; choose a lower resolution")


def _consistent_signs(points, normals, flip):
    """The given normals, with their signs chosen by the cloud's winding
    number when neighbours disagree; and whether they were."""
    import kelvor
    from kelvor.point_cloud import sign_agreement

    agreement = sign_agreement(points, normals)
    if agreement >= CONSISTENT_SIGNS:
        return normals, False
    _say(f"the normals' signs are inconsistent ({agreement:.1%} of neighbouring pairs agree, "
         f"{CONSISTENT_SIGNS:.0%} needed): choosing them from the winding number, outwards")
    _status("choosing the normals' signs")
    start = time.perf_counter()
    unit = np.asarray(kelvor.orient_normals(points, normals))
    signs = np.where(np.einsum("ij,ij->i", unit, normals) < 0, -1.0, 1.0)
    _say(f"signs chosen in {time.perf_counter() - start:.2f} s: {np.count_nonzero(signs < 0):,} of "
         f"{len(points):,} normals reversed{' (outwards: --flip is not applied)' if flip else ''}")
    return normals * signs[:, None], True


def _read_cloud(path, command):
    from kelvor.io import read_point_cloud

    if Path(path).suffix.lower() in set(MESH_FORMATS) - set(POINT_FORMATS):
        raise UsageError(f"{path}: a mesh file; {command} reads point clouds from PLY, "
                         f"{', '.join(POINT_FORMATS[1:])} files (meshes: `kelvor repair`)")
    _status(f"reading {path}")
    points, normals = read_point_cloud(path)
    _say(f"{path}: {len(points):,} points{'' if normals is None else ' with normals'}")
    return points, normals


def _orient(args):
    _check_output(args.output, (".ply",), "the oriented cloud")
    import kelvor
    from kelvor.io import write_point_cloud

    points, normals = _read_cloud(args.cloud, "orient")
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


def _write_level_surface(surface, args, snap=False, cloud=None, input_faces=None):
    import trimesh

    from .reconstruct import MIN_SUPPORT, drop_unsupported_pieces, project_onto_points, relax
    from .repair import decimate, drop_small_pieces, face_pieces, snap_to_surface
    from .surface import _marching_cubes, level_surface

    _marching_cubes()  # fail before the work when scikit-image is missing
    start = time.perf_counter()
    if args.grid:
        grid, _ = _grid(surface, args.resolution)
        warning = _inward_warning(grid.values)
        if warning:
            raise UsageError(warning)
        _status("marching cubes at the 0.5 level")
        mesh = level_surface(grid)
    else:
        _status(f"winding numbers in a band around the surface ({args.resolution} cells along the longest side), "
                "marching cubes at the 0.5 level")
        try:
            mesh = surface.watertight(args.resolution)
        except ValueError as error:
            if "point inwards" in str(error):
                raise UsageError(_inward_hint(str(error))) from None
            raise
    low, high = surface.bounds
    cell = float((high - low).max()) * 1.2 / args.resolution  # the box is padded by 10% a side
    mesh = drop_small_pieces(mesh, args.min_volume, BUBBLE_CELLS * cell**3)
    if snap:
        mesh = snap_to_surface(mesh, surface, SNAP_CELLS * cell)
        _say(f"{mesh.metadata['snapped']:,} of {len(mesh.vertices):,} vertices moved onto the input (within "
             f"{SNAP_CELLS:g} cell)")
    if cloud is not None:
        points, normals, settings = cloud
        mesh, dropped = drop_unsupported_pieces(mesh, points)
        if dropped:
            _say(f"{dropped:,} pieces left out: fewer than {MIN_SUPPORT} points lie nearest to each")
        if settings is not None:
            _status("moving the vertices onto the points' surface")
            vertices = project_onto_points(relax(mesh.vertices, mesh.faces), points, normals, **settings)
            mesh = trimesh.Trimesh(vertices, mesh.faces, process=False)
    if args.faces is not None:
        _status(f"simplifying to {args.faces:,} triangles")
        mesh = decimate(mesh, args.faces)
    elif input_faces is not None and len(mesh.faces) > DEFAULT_FACES_FACTOR * input_faces:
        mesh = _decimate_within(mesh, input_faces, cell)
    seconds = time.perf_counter() - start
    pieces = face_pieces(mesh.faces, len(mesh.vertices))[0]
    _say(f"surface: {len(mesh.vertices):,} vertices, {len(mesh.faces):,} triangles, "
         f"watertight: {closed_manifold(mesh)}, pieces: {pieces:,}, volume {mesh.volume:.4g}, in {seconds:.2f} s")
    _status(f"writing {args.output}")
    data = mesh.export(file_type=Path(args.output).suffix[1:].lower())
    with written(args.output) as file:
        file.write(data.encode() if isinstance(data, str) else data)
    _say(f"written to {args.output}")


def _decimate_within(mesh, target, cell):
    """The level surface simplified to about `target` faces, or to 2, 4, ...
    times that until the result is closed, manifold, of as many pieces and
    within DECIMATION_CELLS cells of the surface it came from; the surface
    itself where no such result is smaller."""
    import kelvor

    from .repair import decimate, face_pieces

    pieces = face_pieces(mesh.faces, len(mesh.vertices))[0]
    level = kelvor.Surface(np.asarray(mesh.vertices, dtype=np.float32), np.asarray(mesh.faces, dtype=np.int32))
    faces = int(target)
    while faces * DEFAULT_FACES_FACTOR < len(mesh.faces):
        _status(f"simplifying to {faces:,} triangles")
        simple = decimate(mesh, faces)
        if closed_manifold(simple) and face_pieces(simple.faces, len(simple.vertices))[0] == pieces:
            distance = np.asarray(level.closest_points(np.asarray(simple.vertices, dtype=np.float32))[0])
            if distance.max() <= DECIMATION_CELLS * cell:
                _say(f"simplified to {len(simple.faces):,} triangles (about the input's {int(target):,}; "
                     "--faces sets another count)")
                return simple
        faces *= 2
    _say("kept every triangle of the level surface: simplifying it left it open, split or off the surface")
    return mesh


def _inward_hint(message):
    return message.split("; reverse them")[0] + "; --flip reverses them"


def closed_manifold(mesh):
    """Whether every edge of `mesh` joins exactly two faces that run along
    it in opposite directions (closed, manifold and consistently wound)."""
    faces = np.asarray(mesh.faces, dtype=np.int64)
    if len(faces) == 0:
        return False
    directed = np.stack([faces, np.roll(faces, -1, axis=1)], axis=-1).reshape(-1, 2)
    forward, uses = np.unique(directed, axis=0, return_counts=True)
    if (uses != 1).any():
        return False
    backward = np.unique(directed[:, ::-1], axis=0)
    return len(forward) == len(backward) and bool((forward == backward).all())


def _open_cloud(surface, noise=0.0):
    """A line saying the cloud does not enclose a volume, or None: then the
    winding number just beside its points is near +-0.5, not a whole number."""
    from .point_cloud import OPEN_OFFSET, open_share

    share = open_share(surface, noise=noise)
    if share <= OPEN_CLOUD_SHARE:
        return None
    return (f"the cloud is open: at {share:.0%} of its points the winding number just outside is more than "
            f"{OPEN_OFFSET} from a whole number")


if __name__ == "__main__":
    sys.exit(main())
