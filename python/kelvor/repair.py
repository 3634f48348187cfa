"""Making a broken mesh's faces agree before its winding number is taken: a
face wound against its neighbours adds -1 where they add +1, and each such
face becomes a shell of its own in the 0.5 level."""

import numpy as np


def orient_faces(vertices, faces):
    """Faces wound consistently within each connected piece, and each closed
    piece outward (positive signed volume).

    Two faces that share an edge, and only they, agree when they run along
    that edge in opposite directions. Each piece takes the winding most of
    its faces already have (a closed piece then the one that encloses a
    positive volume), so a mesh that was right stays exactly as it was.

    Parameters
    ----------
    vertices : (M, 3) array_like of float
    faces : (N, 3) array_like of int

    Returns
    -------
    faces : (N, 3) ndarray of int64
        The faces, some with their vertex order reversed.
    """
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import breadth_first_order, connected_components

    vertices = np.asarray(vertices, dtype=np.float64)
    faces = np.asarray(faces, dtype=np.int64)
    count = len(faces)
    if count == 0:
        return faces.copy()
    directed = np.stack([faces, np.roll(faces, -1, axis=1)], axis=-1).reshape(-1, 2)
    owner = np.repeat(np.arange(count), 3)
    undirected = np.sort(directed, axis=1)
    _, edge, uses = np.unique(undirected[:, 0] * (int(faces.max()) + 1) + undirected[:, 1], return_inverse=True,
                              return_counts=True)
    manifold = uses[edge] == 2
    order = np.argsort(edge[manifold], kind="stable")
    pairs = np.flatnonzero(manifold)[order].reshape(-1, 2)  # the two half-edges of each shared edge
    a, b = owner[pairs[:, 0]], owner[pairs[:, 1]]
    # Same direction along the shared edge: the two faces disagree.
    disagree = (directed[pairs[:, 0]] == directed[pairs[:, 1]]).all(axis=1)
    pieces, piece = connected_components(
        coo_matrix((np.ones(len(a)), (a, b)), shape=(count, count)), directed=False)
    # One walk over every piece: a virtual face, linked to the first face of
    # each, is the root; a face's parity is its disagreements along the way.
    root = count
    firsts = np.unique(piece, return_index=True)[1]
    heads = np.concatenate([a, b, np.full(pieces, root)])
    tails = np.concatenate([b, a, firsts])
    odd = np.concatenate([disagree, disagree, np.zeros(pieces, dtype=bool)])
    graph = coo_matrix((np.ones(len(heads)), (heads, tails)), shape=(count + 1, count + 1)).tocsr()
    parent = breadth_first_order(graph, root, directed=True, return_predecessors=True)[1].astype(np.int64)
    keys = heads * (count + 1) + tails
    sorted_keys = np.argsort(keys)
    step = np.zeros(count + 1, dtype=bool)  # disagreement with the parent
    nodes = np.arange(count)
    found = sorted_keys[np.searchsorted(keys[sorted_keys], parent[:count] * (count + 1) + nodes)]
    step[:count] = odd[found]
    up = np.append(parent[:count], root)
    while (up[:count] != root).any():  # pointer jumping: parities to the root in log(depth) rounds
        step = step ^ np.where(up == root, False, step[up])
        up = np.where(up == root, root, up[up])
    flip = step[:count].copy()
    # Each piece keeps the winding of most of its faces; a closed piece is
    # then turned to enclose a positive volume.
    flipped_share = np.bincount(piece, weights=flip, minlength=pieces) / np.bincount(piece, minlength=pieces)
    flip ^= (flipped_share > 0.5)[piece]
    fixed = np.where(flip[:, None], faces[:, ::-1], faces)
    corners = vertices[fixed]
    volume = np.einsum("ij,ij->i", corners[:, 0], np.cross(corners[:, 1], corners[:, 2])) / 6
    open_piece = np.zeros(pieces, dtype=bool)
    # A border edge opens a piece, and so does an edge of more than two
    # faces: the piece's faces do not then bound one volume.
    open_piece[piece[owner[uses[edge] != 2]]] = True
    inward = (np.bincount(piece, weights=volume, minlength=pieces) < 0) & ~open_piece
    return np.where(inward[piece][:, None], fixed[:, ::-1], fixed)


def drop_small_pieces(mesh, min_volume, min_absolute=0.0):
    """The mesh without its pieces whose volume is below `min_volume` times
    the largest piece's or below `min_absolute` (floating bubbles); the
    pieces kept are whole, and the largest is always kept.

    Parameters
    ----------
    mesh : trimesh.Trimesh
        A closed mesh (the volumes are those its faces enclose).
    min_volume : float
        Fraction of the largest piece's volume, 0 to keep everything.
    min_absolute : float, optional
        Volume, in the mesh's unit cubed: a level surface's bubbles smaller
        than one cell of its grid are below what the grid can resolve.

    Returns
    -------
    trimesh.Trimesh
    """
    import trimesh

    if min_volume <= 0 and min_absolute <= 0:
        return mesh
    faces = np.asarray(mesh.faces, dtype=np.int64)
    pieces, piece = face_pieces(faces, len(mesh.vertices))
    if pieces < 2:
        return mesh
    corners = np.asarray(mesh.vertices, dtype=np.float64)[faces]
    signed = np.einsum("ij,ij->i", corners[:, 0], np.cross(corners[:, 1], corners[:, 2])) / 6
    volumes = np.abs(np.bincount(piece, weights=signed, minlength=pieces))
    kept = (volumes >= min_volume * volumes.max()) & (volumes >= min_absolute)
    kept[volumes.argmax()] = True
    if kept.all():
        return mesh
    result = trimesh.Trimesh(mesh.vertices, faces[kept[piece]], process=False)
    result.remove_unreferenced_vertices()
    return result


def face_pieces(faces, vertex_count):
    """The number of edge-connected pieces of a mesh and each face's piece."""
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components

    faces = np.asarray(faces, dtype=np.int64)
    edges = np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]]])
    graph = coo_matrix((np.ones(len(edges)), (edges[:, 0], edges[:, 1])), shape=(vertex_count, vertex_count))
    pieces, vertex_piece = connected_components(graph, directed=False)
    # Unused vertices form pieces of their own: number the faces' pieces afresh.
    used, piece = np.unique(vertex_piece[faces[:, 0]], return_inverse=True)
    return len(used), piece.reshape(-1)


# Positions closer than this are one to trimesh's vertex merging.
MERGE_TOLERANCE = 1e-8


def snap_to_surface(mesh, surface, max_distance):
    """The mesh with each vertex within `max_distance` of `surface` moved
    to its closest point there (`Surface.closest_points`); the others, where
    the input has holes, stay. Only positions change, so a closed manifold
    mesh stays closed and manifold, and a level surface that followed its
    input to within a cell takes the input's own faces' directions.

    Returns
    -------
    trimesh.Trimesh
        A new mesh, with the count moved in ``metadata["snapped"]``.
    """
    import trimesh

    vertices = np.asarray(mesh.vertices, dtype=np.float64)
    distance, closest, _ = surface.closest_points(vertices.astype(np.float32), max_distance=max_distance)
    near = np.isfinite(np.asarray(distance))
    moved = vertices.copy()
    moved[near] = np.asarray(closest, dtype=np.float64)[near]
    # Vertices that would land on one point (an input vertex or edge nearest
    # to several) stay where they were: readers that merge coincident
    # vertices would pinch the surface there.
    keys = np.round(moved / MERGE_TOLERANCE).astype(np.int64)
    _, group, sizes = np.unique(keys, axis=0, return_inverse=True, return_counts=True)
    crowded = near & (sizes[group.reshape(-1)] > 1)
    moved[crowded] = vertices[crowded]
    near &= ~crowded
    snapped = trimesh.Trimesh(moved, mesh.faces, process=False)
    snapped.metadata["snapped"] = int(np.count_nonzero(near))
    return snapped


def decimate(mesh, faces):
    """The mesh simplified to about `faces` triangles by quadric edge
    collapses (Open3D's `simplify_quadric_decimation`); a mesh already that
    small is returned as it is. Whether the result is still closed and
    manifold is for the caller to check: collapses can pinch thin parts.
    """
    if len(mesh.faces) <= faces:
        return mesh
    try:
        import open3d
    except ImportError:
        raise ImportError("a target face count needs Open3D: pip install open3d") from None
    import trimesh

    source = open3d.geometry.TriangleMesh(open3d.utility.Vector3dVector(np.asarray(mesh.vertices, dtype=np.float64)),
                                          open3d.utility.Vector3iVector(np.asarray(mesh.faces, dtype=np.int32)))
    simple = source.simplify_quadric_decimation(int(faces))
    return trimesh.Trimesh(np.asarray(simple.vertices), np.asarray(simple.triangles, dtype=np.int64), process=False)
