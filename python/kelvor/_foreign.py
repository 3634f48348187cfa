"""The arrays inside other libraries' geometry objects: trimesh's Trimesh and
PointCloud, Open3D's TriangleMesh and PointCloud."""

import numpy as np


def mesh_arrays(geometry):
    """(vertices, faces) of a trimesh or Open3D triangle mesh, else None."""
    faces = getattr(geometry, "faces", None)  # trimesh
    if faces is None:
        faces = getattr(geometry, "triangles", None)  # Open3D
    vertices = getattr(geometry, "vertices", None)
    if vertices is None or faces is None or _is_array(geometry):
        return None
    return np.asarray(vertices), np.asarray(faces)


def cloud_arrays(geometry):
    """(points, normals or None) of a trimesh or Open3D point cloud, else None."""
    if _is_array(geometry):
        return None
    if _module(geometry) == "open3d" and hasattr(geometry, "points") and hasattr(geometry, "has_normals"):
        return np.asarray(geometry.points), np.asarray(geometry.normals) if geometry.has_normals() else None
    if _module(geometry) == "trimesh" and hasattr(geometry, "vertices") and not hasattr(geometry, "faces"):
        return np.asarray(geometry.vertices), None  # trimesh's PointCloud holds no normals
    return None


def _module(geometry):
    return type(geometry).__module__.split(".")[0]


def _is_array(value):
    return hasattr(value, "__array__") or hasattr(value, "__dlpack__") or isinstance(value, (list, tuple))
