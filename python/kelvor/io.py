"""Reading surfaces and point clouds from files (meshes through trimesh;
PLY, text, NumPy and LAS/LAZ point clouds), writing oriented point clouds as
PLY, and writing any output file whole or not at all."""

import contextlib
import os
import secrets
import signal
import threading
import warnings
from pathlib import Path

import numpy as np

from .surface import Surface

# trimesh is imported on first use (it takes a while); two threads importing
# it at once can deadlock in its circular imports, so they take turns.
_import_lock = threading.Lock()

# Mesh formats that are text only: a NUL byte means the file is something else.
TEXT_FORMATS = (".obj", ".off")
# Point clouds: text of x y z (and nx ny nz) a line, NumPy arrays, LiDAR.
TEXT_POINT_FORMATS = (".xyz", ".txt", ".csv")
ARRAY_POINT_FORMATS = (".npy", ".npz")
LIDAR_FORMATS = (".las", ".laz")
POINT_FORMATS = (".ply",) + TEXT_POINT_FORMATS + ARRAY_POINT_FORMATS + LIDAR_FORMATS
# The engine computes in float32: finite coordinates beyond this are out of its range.
FLOAT32_MAX = float(np.finfo(np.float32).max)
# Where each kind of file keeps a point's normal.
_NORMALS_IN = {
    ".ply": "the vertex properties nx, ny, nz",
    **{suffix: "six numbers a line, x y z nx ny nz" for suffix in TEXT_POINT_FORMATS},
    **{suffix: "an (N, 6) array, or an .npz with arrays points and normals" for suffix in ARRAY_POINT_FORMATS},
    **{suffix: "the extra dimensions nx, ny, nz" for suffix in LIDAR_FORMATS},
}


def load(path, *, flip=False, normal_lengths="auto", epsilon=None):
    """A `Surface` from a file.

    Meshes: any format trimesh reads (OBJ, PLY with faces or triangle
    strips, STL, OFF, GLB, ...); vertices that differ only in texture
    coordinates or normals are merged, so that closed meshes stay closed.
    Oriented point clouds: any file `read_point_cloud` reads (PLY without
    faces, .xyz/.txt/.csv, .npy/.npz, LAS/LAZ) that has normals, made a
    surface by `Surface.from_points`.

    Parameters
    ----------
    path : str or os.PathLike
        The file.
    flip : bool, optional
        Reverse the orientation (each face's vertex order, each normal's
        sign), for surfaces whose faces or normals point inwards.
    normal_lengths : {"auto", "unit", "area"}, optional
        Point clouds only: what the normals' lengths mean (see
        `Surface.from_points`; "auto" takes normals of about unit length
        as directions and estimates areas from the point spacing).
    epsilon : float, optional
        Point clouds only: the smoothing length (default relative to the
        point spacing, see `Surface.from_points`).

    Returns
    -------
    Surface

    Raises
    ------
    FileNotFoundError
        For a missing file.
    IsADirectoryError
        For a folder.
    ValueError
        For a file that holds no triangles and no oriented points (a cloud
        without normals, or whose normals are all zero, is refused with the
        advice to orient it), face indices out of range, coordinates that
        are not finite or beyond float32's range, or an unknown
        `normal_lengths`.
    ImportError
        For LAS/LAZ files without laspy (or LAZ without its backend).
    """
    path = _existing(path, "a mesh file")
    sign = -1 if flip else 1
    suffix = path.suffix.lower()
    if suffix == ".ply":
        vertices, faces, normals = _read_ply(path)
        if len(faces) == 0:
            return _cloud_surface(path, vertices, normals, sign, normal_lengths, epsilon)
    elif suffix in POINT_FORMATS:
        points, normals = read_point_cloud(path)
        return _cloud_surface(path, points, normals, sign, normal_lengths, epsilon)
    else:
        vertices, faces = _read_mesh(path)
    if len(faces) == 0:
        raise ValueError(f"{path}: the mesh has no faces; a surface needs triangles (or use a point cloud with "
                         "normals)")
    return Surface(vertices, np.asarray(faces)[:, ::sign])


def _cloud_surface(path, points, normals, sign, normal_lengths, epsilon):
    where = _NORMALS_IN[path.suffix.lower()]
    advice = f"`kelvor orient {path} -o oriented.ply` (or kelvor.orient_normals) gives a cloud outward normals"
    if normals is None:
        raise ValueError(f"{path}: a point cloud of {len(points):,} points without normals; an oriented point cloud "
                         f"needs {where} (pointing outwards): {advice}")
    normals = np.asarray(normals)
    if not normals.any():
        raise ValueError(f"{path}: all {len(points):,} normals are zero, so the winding number would be 0 everywhere; "
                         f"{advice}")
    return Surface.from_points(points, sign * normals, normal_lengths=normal_lengths, epsilon=epsilon)


def read_point_cloud(path):
    """(points (N, 3), normals (N, 3) or None) of a point cloud file.

    Formats: PLY (vertex properties x y z, and nx ny nz if known; a PLY
    with faces or triangle strips is a mesh and refused); text, one point a
    line, x y z or x y z nx ny nz, separated by spaces (.xyz, .txt) or commas
    (.csv), a header line allowed; NumPy: an (N, 3) or (N, 6) array (.npy,
    or an .npz holding one such array, or arrays `points` and `normals`);
    LAS/LAZ (LiDAR; needs laspy, ``pip install 'kelvor[las]'``), with
    normals when the file has extra dimensions nx, ny, nz.

    Raises FileNotFoundError for a missing file; IsADirectoryError for a
    folder; ValueError for a file of another kind, no points, rows of the
    wrong length, or coordinates that are not finite or beyond float32's
    range; ImportError for LAS/LAZ without laspy.
    """
    path = _existing(path, "a point cloud file")
    suffix = path.suffix.lower()
    if suffix == ".ply":
        points, faces, normals = _read_ply(path)
        if len(faces):
            raise ValueError(f"{path}: a mesh with faces, not a point cloud ({len(faces):,} triangles over "
                             f"{len(points):,} vertices); `kelvor repair` makes a watertight surface of a mesh")
    elif suffix in TEXT_POINT_FORMATS:
        points, normals = _columns(path, _read_text(path))
    elif suffix in ARRAY_POINT_FORMATS:
        points, normals = _read_arrays(path)
    elif suffix in LIDAR_FORMATS:
        points, normals = _read_lidar(path)
    else:
        raise ValueError(f"{path}: not a point cloud file; point clouds are read from "
                         f"{', '.join(POINT_FORMATS)} files (meshes: `kelvor repair`, kelvor.load)")
    if len(points) == 0:
        raise ValueError(f"{path}: the file holds no points")
    _check_coordinates(path, points, "coordinates")
    if normals is not None:
        _check_coordinates(path, normals, "normals")
    return points, normals


def _existing(path, what):
    path = Path(path)
    if path.is_dir():
        raise IsADirectoryError(f"{path}: a folder, not {what}")
    if not path.is_file():
        raise FileNotFoundError(f"{path}: no such file")
    return path


def _check_coordinates(path, values, what):
    """Refuses values that are not finite or that float32 cannot hold."""
    values = np.asarray(values)
    if values.dtype.kind not in "iuf":
        raise ValueError(f"{path}: {what} must be real numbers, got {values.dtype}")
    finite = np.isfinite(values)
    if not finite.all():
        row = int(np.flatnonzero(~finite.all(axis=-1))[0])
        raise ValueError(f"{path}: {what} must be finite; row {row} is {values[row].tolist()}")
    largest = float(np.abs(values).max()) if values.size else 0.0
    if largest > FLOAT32_MAX:
        raise ValueError(f"{path}: {what} reach {largest:.3g}, beyond float32's range (magnitudes up to "
                         f"{FLOAT32_MAX:.3g}), in which winding numbers are computed; scale them into it")


def _columns(path, table):
    """(points, normals or None) of an (N, 3) or (N, 6) table."""
    if table.dtype.kind not in "iuf":
        raise ValueError(f"{path}: points must be real numbers, got {table.dtype}")
    if table.ndim != 2 or table.shape[1] not in (3, 6):
        raise ValueError(f"{path}: points must have shape (N, 3), got {table.shape}; (N, 6) holds normals too")
    return table[:, :3], (table[:, 3:] if table.shape[1] == 6 else None)


def _read_text(path):
    delimiter = "," if path.suffix.lower() == ".csv" else None
    problem = None
    for header_lines in (0, 1):  # a first line of column names is allowed
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", UserWarning)  # an empty file: refused below
                table = np.loadtxt(path, delimiter=delimiter, ndmin=2, skiprows=header_lines)
        except ValueError as error:
            problem = problem or error
            continue
        except UnicodeDecodeError:
            raise ValueError(f"{path}: not text (binary data in a {path.suffix} file)") from None
        if table.size:
            return table
    raise ValueError(f"{path}: not text of three numbers a line (x y z, or x y z nx ny nz)"
                     + (f" ({problem})" if problem else ": no numbers"))


def _read_arrays(path):
    try:
        data = np.load(path, allow_pickle=False)
    except (ValueError, OSError, EOFError):
        raise ValueError(f"{path}: not a NumPy .npy array (nor an .npz file); point clouds are read from "
                         f"{', '.join(POINT_FORMATS)} files") from None
    if not isinstance(data, np.lib.npyio.NpzFile):
        return _columns(path, data)
    with data:
        names = list(data.keys())
        if "points" in names and set(names) <= {"points", "normals"}:
            points = data["points"]
            normals = data["normals"] if "normals" in names else None
            if normals is not None and np.shape(normals) != np.shape(points):
                raise ValueError(f"{path}: points {np.shape(points)} and normals {np.shape(normals)} differ in shape")
            points, _ = _columns(path, points)
            return points, normals
        if len(names) != 1:
            raise ValueError(f"{path}: an .npz file with {len(names)} arrays ({', '.join(names)}); points need "
                             "exactly one, (N, 3) or (N, 6), or arrays named points and normals")
        return _columns(path, data[names[0]])


def _read_lidar(path):
    try:
        import laspy
    except ImportError:
        raise ImportError(f"{path}: reading LAS/LAZ point clouds needs laspy: pip install 'kelvor[las]'") from None
    try:
        cloud = laspy.read(path)
    except laspy.errors.LaspyException as error:
        if path.suffix.lower() == ".laz" and "backend" in str(error).lower():
            raise ImportError(f"{path}: reading compressed LAZ needs a LAZ backend: pip install 'kelvor[las]' "
                              "(laspy with lazrs)") from None
        raise ValueError(f"{path}: not a readable LAS/LAZ file ({error})") from None
    except (OSError, ValueError) as error:
        raise ValueError(f"{path}: not a readable LAS/LAZ file ({error})") from None
    # x, y, z are the scaled and offset coordinates, in the file's unit.
    points = np.column_stack([np.asarray(cloud.x), np.asarray(cloud.y), np.asarray(cloud.z)])
    names = set(cloud.point_format.dimension_names)
    normals = None
    if {"nx", "ny", "nz"} <= names:
        normals = np.column_stack([np.asarray(cloud[name], dtype=np.float64) for name in ("nx", "ny", "nz")])
    return points, normals


@contextlib.contextmanager
def _interrupts_kept():
    """Ctrl-C during the block is delivered when it ends: trimesh's imports
    catch every exception (KeyboardInterrupt too) to report optional
    modules as missing, which would swallow it."""
    if threading.current_thread() is not threading.main_thread() or signal.getsignal(signal.SIGINT) is None:
        yield  # only the main thread may set handlers; None: a handler set outside Python, left alone
        return
    arrived = []
    previous = signal.signal(signal.SIGINT, lambda number, frame: arrived.append(number))
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
        if arrived:
            signal.raise_signal(signal.SIGINT)


def _trimesh():
    with _import_lock, _interrupts_kept():
        import trimesh
        import trimesh.exchange.ply
    return trimesh


def _read_mesh(path):
    trimesh = _trimesh()
    if path.suffix.lower() in TEXT_FORMATS:
        with open(path, "rb") as file:
            if b"\0" in file.read(1 << 16):
                raise ValueError(f"{path}: not a readable mesh (binary data in a {path.suffix} file, a text format)")
    try:
        mesh = trimesh.load(path, force="mesh", process=False)
    except ImportError as error:
        # A reader that needs an optional module, typically to guess the text
        # encoding of a file that is not in the binary form either.
        raise ValueError(f"{path}: not a readable mesh (trimesh's {path.suffix} reader needs the module "
                         f"{error.name}, not installed, for this file: is it a {path.suffix} file?)") from None
    except Exception as error:  # each format's parser fails in its own way
        raise ValueError(f"{path}: not a readable mesh ({type(error).__name__}: {error})") from None
    if not isinstance(mesh, trimesh.Trimesh):
        raise ValueError(f"{path}: not a readable mesh (read as {type(mesh).__name__})")
    _check_coordinates(path, mesh.vertices, "vertex coordinates")
    _check_faces(path, mesh.faces, len(mesh.vertices))
    if len(mesh.faces):
        mesh.merge_vertices(merge_tex=True, merge_norm=True)
    return mesh.vertices, mesh.faces


def _check_faces(path, faces, vertex_count):
    faces = np.asarray(faces)
    bad = (faces < 0) | (faces >= vertex_count)
    if bad.any():
        face, corner = (int(i[0]) for i in np.nonzero(bad))
        raise ValueError(f"{path}: face {face} refers to vertex {int(faces[face, corner])}, but the file has "
                         f"{vertex_count:,} vertices (indices 0 to {vertex_count - 1})")


def _check_ply_header(path):
    """Refuses element counts that are not whole numbers of at least 0
    (the parser would read `element vertex -5` as 5 points)."""
    with open(path, "rb") as file:
        head = file.read(1 << 16)
    for line in head.split(b"end_header", 1)[0].splitlines():
        words = line.split()
        if len(words) == 3 and words[0] == b"element":
            name, count = words[1].decode(errors="replace"), words[2].decode(errors="replace")
            if not (count.isdigit() and count.isascii()):
                raise ValueError(f"{path}: not a readable PLY file (element {name} has the count {count}; counts "
                                 "are whole numbers of at least 0)")


def _strip_triangles(strips):
    """Triangles of PLY triangle strips (index -1 starts a new strip): each
    run of three, every second one reversed to keep the strip's
    orientation; triangles with a repeated corner (joins) left out."""
    triangles = []
    for strip in strips:
        strip = np.asarray(strip, dtype=np.int64)
        for run in np.split(strip, np.flatnonzero(strip < 0)):
            run = run[run >= 0]
            if len(run) < 3:
                continue
            a, b, c = run[:-2], run[1:-1], run[2:]
            odd = np.arange(len(a)) % 2 == 1
            a, b = np.where(odd, b, a), np.where(odd, a, b)
            keep = (a != b) & (b != c) & (a != c)
            triangles.append(np.stack([a, b, c], axis=1)[keep])
    return np.concatenate(triangles) if triangles else np.empty((0, 3), dtype=np.int64)


def _read_ply(path):
    """(vertices, faces, vertex normals or None) of a PLY file; faces
    include those of triangle strips."""
    trimesh = _trimesh()
    _check_ply_header(path)
    try:
        with open(path, "rb") as file:
            data = trimesh.exchange.ply.load_ply(file)
    except Exception as error:  # the parser fails in many ways on bad input
        raise ValueError(f"{path}: not a readable PLY file ({type(error).__name__}: {error})") from None
    vertices = data.get("vertices")
    if vertices is None or len(vertices) == 0:
        raise ValueError(f"{path}: the file holds no vertices")
    _check_coordinates(path, vertices, "vertex coordinates")
    faces = data.get("faces")
    faces = np.empty((0, 3), dtype=np.int64) if faces is None or len(faces) == 0 else faces
    if not (isinstance(faces, np.ndarray) and faces.ndim == 2 and faces.shape[1] == 3):
        faces = trimesh.geometry.triangulate_quads(faces)  # quads and other polygons
    strips = data.get("metadata", {}).get("_ply_raw", {}).get("tristrips")
    if strips is not None:
        faces = np.concatenate([faces, _strip_triangles(strips["data"]["vertex_indices"])])
    if len(faces):
        _check_faces(path, faces, len(vertices))
        mesh = trimesh.Trimesh(vertices, faces, process=False)
        mesh.merge_vertices(merge_tex=True, merge_norm=True)
        return mesh.vertices, mesh.faces, None
    return vertices, faces, data.get("vertex_normals")


def write_point_cloud(path, points, normals):
    """Write an oriented point cloud as a binary little-endian PLY file
    (vertex properties x y z nx ny nz, float32), as `load` reads it.

    Parameters
    ----------
    path : str or os.PathLike
        Where to write.
    points : (N, 3) array_like of float
        Positions.
    normals : (N, 3) array_like of float
        Normals, written as given.

    Raises
    ------
    OSError
        When the file cannot be written.
    """
    points = np.asarray(points, dtype=np.float32)
    normals = np.asarray(normals, dtype=np.float32)
    names = ["x", "y", "z", "nx", "ny", "nz"]
    rows = np.empty(len(points), dtype=[(name, "<f4") for name in names])
    for i, name in enumerate(names):
        rows[name] = (points if i < 3 else normals)[:, i % 3]
    header = ["ply", "format binary_little_endian 1.0", f"element vertex {len(points)}"]
    header += [f"property float {name}" for name in names] + ["end_header"]
    with written(path) as file:
        file.write(("\n".join(header) + "\n").encode("ascii"))
        file.write(rows.tobytes())


@contextlib.contextmanager
def written(path):
    """A binary file to write `path` through: the data go to a temporary file
    in the same folder (that of the file a symbolic link points to), renamed
    to `path` once complete, so that a failure
    (a full disk, an interruption) leaves no truncated file and an earlier
    file of that name intact."""
    # A symbolic link is followed: the file it points to is replaced (the
    # link stays, and a rename within the target's folder works across
    # filesystems).
    path = Path(path).resolve()
    # Created like any new file (mode 0666 less the umask), under a name no
    # other writer uses.
    temporary = path.parent / f".{path.name}.{secrets.token_hex(6)}.part"
    handle = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        with os.fdopen(handle, "wb") as file:
            yield file
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
