"""Reading surfaces from files (through trimesh) and writing oriented point
clouds as PLY."""

from pathlib import Path

import numpy as np

from .surface import Surface


def load(path):
    """A `Surface` from a file.

    Meshes: any format trimesh reads (OBJ, PLY, STL, OFF, GLB, ...); vertices
    that differ only in texture coordinates or normals are merged, so that
    closed meshes stay closed. Oriented point clouds: a PLY file with vertex
    properties x, y, z, nx, ny, nz and no faces (normals of unit length get
    areas estimated from the point spacing, see `Surface.from_points`).

    Raises FileNotFoundError for a missing file and ValueError for a file
    that holds no triangles and no oriented points.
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
            return Surface.from_points(vertices, normals)
    else:
        vertices, faces = _read_mesh(path)
    if len(faces) == 0:
        raise ValueError(f"{path}: the mesh has no faces; a surface needs triangles (or use a PLY point cloud with normals)")
    return Surface(vertices, faces)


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
    """Write points (N, 3) and normals (N, 3) as a binary PLY file."""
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
