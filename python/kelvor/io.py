"""Reading surfaces from files (through trimesh) and writing oriented point
clouds as PLY."""

from pathlib import Path

import numpy as np

from .surface import Surface


def load(path, *, normal_lengths="auto", epsilon=None):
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
    ValueError
        For a file that holds no triangles and no oriented points, or an
        unknown `normal_lengths`.
    """
    path = Path(path)
    if not path.is_file():
        raise FileNotFoundError(f"{path}: no such file")
    if path.suffix.lower() == ".ply":
        vertices, faces, normals = _read_ply(path)
        if len(faces) == 0:
            if normals is None:
                raise ValueError(
                    f"{path}: a point cloud without normals; an oriented point cloud needs "
                    "the vertex properties nx, ny, nz (pointing outwards)"
                )
            return Surface.from_points(vertices, normals, normal_lengths=normal_lengths, epsilon=epsilon)
    else:
        vertices, faces = _read_mesh(path)
    if len(faces) == 0:
        raise ValueError(f"{path}: the mesh has no faces; a surface needs triangles (or use a PLY point cloud with normals)")
    return Surface(vertices, faces)


def _read_mesh(path):
    import trimesh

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
    from trimesh.exchange.ply import load_ply

    try:
        with open(path, "rb") as file:
            data = load_ply(file)
    except Exception as error:  # the parser fails in many ways on bad input
        raise ValueError(f"{path}: not a readable PLY file ({type(error).__name__}: {error})") from None
    vertices = data.get("vertices")
    if vertices is None or len(vertices) == 0:
        raise ValueError(f"{path}: the file holds no vertices")
    faces = data.get("faces")
    if faces is not None and len(faces):
        import trimesh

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
    with open(path, "wb") as file:
        file.write(("\n".join(header) + "\n").encode("ascii"))
        file.write(rows.tobytes())
