"""Reading surfaces from files (through trimesh), writing oriented point
clouds as PLY, and writing any output file whole or not at all."""

import contextlib
import os
import secrets
import threading
from pathlib import Path

import numpy as np

from .surface import Surface


# trimesh is imported on first use (it takes a while); two threads importing
# it at once can deadlock in its circular imports, so they take turns.
_import_lock = threading.Lock()

# Mesh formats that are text only: a NUL byte means the file is something else.
TEXT_FORMATS = (".obj", ".off")


def load(path, *, flip=False, normal_lengths="auto", epsilon=None):
    """A `Surface` from a file.

    Meshes: any format trimesh reads (OBJ, PLY, STL, OFF, GLB, ...); vertices
    that differ only in texture coordinates or normals are merged, so that
    closed meshes stay closed. Oriented point clouds: a PLY file with vertex
    properties x, y, z, nx, ny, nz and no faces, read by
    `Surface.from_points`.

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
        For a file that holds no triangles and no oriented points, or an
        unknown `normal_lengths`.
    """
    path = Path(path)
    if path.is_dir():
        raise IsADirectoryError(f"{path}: a folder, not a mesh file")
    if not path.is_file():
        raise FileNotFoundError(f"{path}: no such file")
    sign = -1 if flip else 1
    if path.suffix.lower() == ".ply":
        vertices, faces, normals = _read_ply(path)
        if len(faces) == 0:
            if normals is None:
                raise ValueError(
                    f"{path}: a point cloud without normals; an oriented point cloud needs "
                    "the vertex properties nx, ny, nz (pointing outwards)"
                )
            return Surface.from_points(vertices, sign * np.asarray(normals), normal_lengths=normal_lengths, epsilon=epsilon)
    else:
        vertices, faces = _read_mesh(path)
    if len(faces) == 0:
        raise ValueError(f"{path}: the mesh has no faces; a surface needs triangles (or use a PLY point cloud with normals)")
    return Surface(vertices, np.asarray(faces)[:, ::sign])


def read_point_cloud(path):
    """(points (N, 3), normals (N, 3) or None) of a PLY point cloud, with or
    without the vertex properties nx, ny, nz. Raises FileNotFoundError for a
    missing file and ValueError for a file with faces or no vertices."""
    path = Path(path)
    if not path.is_file():
        raise FileNotFoundError(f"{path}: no such file")
    if path.suffix.lower() != ".ply":
        raise ValueError(f"{path}: point clouds are read from PLY files (vertex properties x y z, "
                         "optionally nx ny nz)")
    vertices, faces, normals = _read_ply(path)
    if len(faces):
        raise ValueError(f"{path}: a mesh with faces, not a point cloud")
    return vertices, normals


def _trimesh():
    with _import_lock:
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
    except Exception as error:  # each format's parser fails in its own way
        raise ValueError(f"{path}: not a readable mesh ({type(error).__name__}: {error})") from None
    if not isinstance(mesh, trimesh.Trimesh):
        raise ValueError(f"{path}: not a readable mesh (read as {type(mesh).__name__})")
    if len(mesh.faces):
        mesh.merge_vertices(merge_tex=True, merge_norm=True)
    return mesh.vertices, mesh.faces


def _read_ply(path):
    """(vertices, faces, vertex normals or None) of a PLY file."""
    trimesh = _trimesh()
    try:
        with open(path, "rb") as file:
            data = trimesh.exchange.ply.load_ply(file)
    except Exception as error:  # the parser fails in many ways on bad input
        raise ValueError(f"{path}: not a readable PLY file ({type(error).__name__}: {error})") from None
    vertices = data.get("vertices")
    if vertices is None or len(vertices) == 0:
        raise ValueError(f"{path}: the file holds no vertices")
    faces = data.get("faces")
    if faces is not None and len(faces):
        mesh = trimesh.Trimesh(vertices, faces, process=False)
        mesh.merge_vertices(merge_tex=True, merge_norm=True)
        return mesh.vertices, mesh.faces, None
    return vertices, np.empty((0, 3), dtype=np.int64), data.get("vertex_normals")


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
    in the same folder, renamed to `path` once complete, so that a failure
    (a full disk, an interruption) leaves no truncated file and an earlier
    file of that name intact."""
    path = Path(path)
    # Created like any new file (mode 0666 less the umask), under a name no
    # other writer uses.
    temporary = path.resolve().parent / f".{path.name}.{secrets.token_hex(6)}.part"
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
