"""Finishing a surface reconstructed from a point cloud: the resolution that
suits the cloud, vertices moved onto the points' own surface, and pieces
that no points hold up left out.

The 0.5 level of a point cloud's winding number follows the points only to
within the field's ripples between them and the grid's cells; the points
themselves, with their normals, say where the surface is much more
closely. Moving each vertex along the local normal onto the plane that its
nearest points and their normals agree on (one step of an implicit moving
least-squares fit, repeated) changes positions only, so a closed manifold
mesh stays closed and manifold.
"""

import os
from concurrent.futures import ThreadPoolExecutor
from functools import partial
from itertools import repeat

import numpy as np

# fit_settings: the width of the points' Gaussian weights in point
# spacings, or in multiples of the points' scatter off the surface where
# that is wider. spot, 100k points (bench/bench_surfaces.py; screened
# Poisson at depth 10 given the true normals: Chamfer 4.5e-5): the level
# alone 2.0e-4; plane fits at 256 cells 5.4e-5 / 3.9e-5 at widths of 1 /
# 0.5 spacings; quadric fits at 0.5 and 275 cells 3.6e-5. With noise of
# 0.5% of the diagonal (1.5 spacings), quadric fits at twice the scatter:
# 7.9e-4 with 128 neighbours, 1.1e-3 with 16 (the level alone 9.2e-4).
PROJECT_SPACINGS = 0.5
PROJECT_NOISE = 2.0
# Neighbours per fit: about 4 pi (width / spacing)^2, the points within two
# widths, between these bounds.
PROJECT_NEIGHBOURS = 16
MAX_PROJECT_NEIGHBOURS = 128
PROJECT_ROUNDS = 2
# Vertices times neighbours per batch of the fit (bounds its memory), and
# per task of a batch handed to a thread (small enough to stay in cache).
PROJECT_BATCH_NEIGHBOURS = 1 << 20
TASK_NEIGHBOURS = 1 << 16


def fit_settings(spacing, noise):
    """`project_onto_points`'s width, neighbours and rounds for a cloud of
    that spacing whose points scatter `noise` off its surface. One round
    where the weights are wider than the spacing: the first step then lands
    within the noise's own error."""
    width = max(PROJECT_SPACINGS * spacing, PROJECT_NOISE * noise)
    ratio = width / spacing if spacing > 0 else 1.0
    neighbours = int(np.clip(np.ceil(4 * np.pi * ratio**2), PROJECT_NEIGHBOURS, MAX_PROJECT_NEIGHBOURS))
    return {"width": width, "neighbours": neighbours, "rounds": PROJECT_ROUNDS if ratio <= 1 else 1}


def project_onto_points(vertices, points, normals, width, neighbours=PROJECT_NEIGHBOURS, rounds=PROJECT_ROUNDS,
                        quadric=True):
    """Each vertex moved onto the points' surface along the local normal.

    In the frame of the weighted mean of its neighbours' normals, centred
    at the vertex, a height field is fitted by weighted least squares to the
    neighbours' heights and to the slopes their normals give; the vertex
    moves to the fitted height above itself. With `quadric` the height field
    is a quadric, which follows the surface's bending (a plane's mean lies
    inside a curved surface by about its curvature times the width
    squared); else a plane.

    Parameters
    ----------
    vertices : (M, 3) array_like of float
    points, normals : (N, 3) array_like of float
        The cloud and its normals (any lengths; zero normals take no part).
    width : float
        Width of the Gaussian weights over distance, in the points' unit:
        about the spacing on a clean cloud, wider than the noise on a noisy
        one.
    neighbours : int, optional
        Nearest points each vertex's fit uses.
    rounds : int, optional
        Projection steps (each starts from where the last one ended).

    Returns
    -------
    (M, 3) ndarray of float64
        The moved vertices; a vertex without a usable fit (far from every
        point, or whose neighbours' normals cancel) stays.
    """
    from scipy.spatial import cKDTree

    points = np.asarray(points, dtype=np.float64)
    normals = np.asarray(normals, dtype=np.float64)
    lengths = np.linalg.norm(normals, axis=1)
    used = lengths > 0
    points, unit = points[used], normals[used] / lengths[used, None]
    moved = np.array(vertices, dtype=np.float64)
    if len(points) == 0 or len(moved) == 0 or not width > 0:
        return moved
    k = min(int(neighbours), len(points))
    tree = cKDTree(points)
    batch = max(1, PROJECT_BATCH_NEIGHBOURS // k)
    task = max(1, TASK_NEIGHBOURS // k)
    with ThreadPoolExecutor(_threads()) as pool:
        for first in range(0, len(moved), batch):
            part = moved[first:first + batch]
            for _ in range(rounds):
                distances, near = tree.query(part, k=k, workers=-1)
                distances, near = distances.reshape(len(part), k), near.reshape(len(part), k)
                weights = np.exp(-((distances / width) ** 2))
                step = partial(_rows_steps, part, points, unit, near, weights, quadric)
                part += np.concatenate(list(pool.map(step, range(0, len(part), task), repeat(task))))
            moved[first:first + batch] = part
    return moved


def _rows_steps(vertices, points, normals, near, weights, quadric, start, count):
    rows = slice(start, start + count)
    return _height_steps(vertices[rows], points[near[rows]], normals[near[rows]], weights[rows], quadric)


def _threads():
    """Threads for the fits: OMP_NUM_THREADS where set (as the engine's),
    else the cores this process may run on. NumPy's small batched products
    run on one thread each and release the GIL, so threads over tasks of a
    few thousand vertices share them out."""
    setting = os.environ.get("OMP_NUM_THREADS", "")
    if setting.isdigit() and int(setting) > 0:
        return int(setting)
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)


def _height_steps(vertices, around, normals, weights, quadric):
    """The moves of `vertices` onto the height fields fitted to their
    neighbours `around` (V, k, 3) with `normals` and `weights` (V, k)."""
    steps = np.zeros_like(vertices)
    # Far from every point (a vertex across a hole of the cloud) the
    # weights underflow: the vertex then stays.
    total = weights.sum(axis=1)
    held = total > 1e-12
    weights = weights / np.where(held, total, 1.0)[:, None]
    axis = np.einsum("ik,ikj->ij", weights, normals)
    size = np.linalg.norm(axis, axis=1)
    held &= size > 0.5
    rows = np.flatnonzero(held)
    if len(rows) == 0:
        return steps
    axis = axis[rows] / size[rows, None]
    weights, around, normals = weights[rows], around[rows], normals[rows]
    # An orthonormal frame (t, b, axis) per vertex.
    helper = np.where(np.abs(axis[:, :1]) < 0.9, [[1.0, 0.0, 0.0]], [[0.0, 1.0, 0.0]])
    t = np.cross(axis, helper)
    t /= np.linalg.norm(t, axis=1, keepdims=True)
    b = np.cross(axis, t)
    offsets = around - vertices[rows, None, :]
    x, y, z = (np.einsum("ikj,ij->ik", offsets, e) for e in (t, b, axis))
    nz = np.einsum("ikj,ij->ik", normals, axis)
    # Normals far from the axis give no usable slope.
    facing = nz > 0.5
    safe = np.where(facing, nz, 1.0)
    sx = -np.einsum("ikj,ij->ik", normals, t) / safe
    sy = -np.einsum("ikj,ij->ik", normals, b) / safe
    one, zero = np.ones_like(x), np.zeros_like(x)
    if quadric:
        heights = np.stack([x * x, x * y, y * y, x, y, one], axis=-1)
        slopes_x = np.stack([2 * x, y, zero, one, zero, zero], axis=-1)
        slopes_y = np.stack([zero, x, 2 * y, zero, one, zero], axis=-1)
    else:
        heights = np.stack([x, y, one], axis=-1)
        slopes_x = np.stack([one, zero, zero], axis=-1)
        slopes_y = np.stack([zero, one, zero], axis=-1)
    # Slopes are in units of height per length: a neighbour's distance
    # scales them to weigh alike with its height.
    scale = np.sqrt(np.einsum("ik,ik->i", weights, x * x + y * y))[:, None] + 1e-30
    slope_weights = weights * facing * scale**2
    matrix = (np.einsum("ik,ika,ikb->iab", weights, heights, heights)
              + np.einsum("ik,ika,ikb->iab", slope_weights, slopes_x, slopes_x)
              + np.einsum("ik,ika,ikb->iab", slope_weights, slopes_y, slopes_y))
    right = (np.einsum("ik,ika,ik->ia", weights, heights, z)
             + np.einsum("ik,ika,ik->ia", slope_weights, slopes_x, sx)
             + np.einsum("ik,ika,ik->ia", slope_weights, slopes_y, sy))
    # A light ridge keeps a fit well posed where its neighbours are few or
    # lie along a line.
    size = heights.shape[-1]
    matrix += 1e-9 * np.trace(matrix, axis1=1, axis2=2)[:, None, None] * np.eye(size)
    fit = np.linalg.solve(matrix, right[..., None])[..., 0]
    steps[rows] = fit[:, -1:] * axis
    return steps


def relax(vertices, faces, rounds=1):
    """Each vertex moved to the mean of its neighbours along the mesh's
    edges, `rounds` times: marching cubes leaves slivers whose normals turn
    with the slightest error in their vertices' heights, and the mean
    evens the triangles out (the heights are set again by the projection)."""
    from scipy.sparse import coo_matrix

    faces = np.asarray(faces, dtype=np.int64)
    moved = np.array(vertices, dtype=np.float64)
    edges = np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]])
    count = len(moved)
    heads, tails = np.r_[edges[:, 0], edges[:, 1]], np.r_[edges[:, 1], edges[:, 0]]
    adjacency = coo_matrix((np.ones(len(heads)), (heads, tails)), shape=(count, count)).tocsr()
    adjacency.data[:] = 1.0  # each edge once, whatever the number of faces along it
    degree = np.asarray(adjacency.sum(axis=1)).ravel()
    linked = degree > 0  # a vertex of no face stays where it is
    for _ in range(rounds):
        moved[linked] = (adjacency @ moved)[linked] / degree[linked, None]
    return moved


# drop_unsupported_pieces: the fewest points a piece of the surface must be
# the nearest piece to. A stray point left in the cloud (one that the
# outlier test keeps, a few spacings off the surface) wraps a blob of its
# own held up by one or a few points.
MIN_SUPPORT = 16


def drop_unsupported_pieces(mesh, points, min_support=MIN_SUPPORT):
    """The mesh without the pieces that fewer than `min_support` of the
    points lie nearest to (the pieces kept are whole), and the count of
    pieces dropped. A mesh of one piece is returned as it is."""
    import trimesh
    from scipy.spatial import cKDTree

    from .repair import face_pieces

    faces = np.asarray(mesh.faces, dtype=np.int64)
    pieces, piece = face_pieces(faces, len(mesh.vertices))
    if pieces < 2:
        return mesh, 0
    vertex_piece = np.full(len(mesh.vertices), -1)
    vertex_piece[faces.reshape(-1)] = np.repeat(piece, 3)
    used = np.flatnonzero(vertex_piece >= 0)
    _, nearest = cKDTree(np.asarray(mesh.vertices)[used]).query(np.asarray(points, dtype=np.float64), workers=-1)
    support = np.bincount(vertex_piece[used[nearest]], minlength=pieces)
    kept = support >= min(min_support, support.max())
    if kept.all():
        return mesh, 0
    result = trimesh.Trimesh(mesh.vertices, faces[kept[piece]], process=False)
    result.remove_unreferenced_vertices()
    return result, int(pieces - kept.sum())
