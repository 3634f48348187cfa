"""Patches of a point cloud over which normal signs follow from each other.

Where neighbouring points lie on one smooth sheet, the sign of one normal
axis fixes its neighbour's (the one making the two agree). Patches are the
groups of points joined by such links; within each, signs are propagated
along a breadth-first tree of the links, so a patch needs only one sign of
its own (chosen by the winding-number field). Links are kept only between
points whose axes agree and which lie in each other's tangent plane: two
points across a thin wall or sheet have parallel axes too, but the line
between them runs along the axes, and there the field, not the
neighbourhood, must decide.
"""

import numpy as np

# Links join two points whose axes make at most this angle's cosine
# (about 18 degrees) ...
AGREEMENT = 0.95
# ... and whose join leaves either tangent plane at a slope of at most this
# (sine of about 17 degrees). Measured at 20k and 100k points (bench
# meshes, boxes and hollow balls) before the check below was added: at 0.5
# a quarter of the points of a box
# one spacing thick fell into patches spanning both walls (66% outward in
# the end); at 0.2 patches on curved open meshes grew too small to carry
# their region (suzanne 100k 96.1%); 0.3 gave 97.2% and 99.1% there.
TANGENT_SLOPE = 0.3
# A point with a neighbour whose axis agrees but whose join leaves the
# tangent plane steeper than this (about 58 degrees) lies next to another
# sheet (a thin wall, the two sides of a thin part): it joins no patch. At
# 0.7 noise set too many points apart (teapot with noise of 0.5% of the
# diagonal: 96.5% outward against 98.0% at 0.85, boxes one spacing thick
# 98.9% against 99.1%).
SHEET_SLOPE = 0.85
# Sites whose links are examined at once.
BATCH = 1 << 16


def propagate(sites, axes, links, usable):
    """Patch labels (S,) and signs (S,) of +1 / -1 for sites (S, 3) with
    normal axes (S, 3) and nearest-neighbour links (S, k): a link is kept
    where both ends are `usable` (S,) bool and lie on one smooth sheet
    (see the module's notes). Within a patch, sign * axis agree across
    every link of the propagation tree."""
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import breadth_first_order, connected_components

    count = len(sites)
    axes = np.asarray(axes, dtype=np.float32)
    keep = np.empty(links.shape, dtype=bool)
    near_sheet = np.empty(count, dtype=bool)
    # In batches of rows: the (S, k, 3) arrays of a whole large cloud would
    # cost more memory than the rest of the orientation.
    for first in range(0, count, BATCH):
        rows = slice(first, first + BATCH)
        own, theirs = axes[rows], axes[links[rows]]
        join = sites[links[rows]] - sites[rows, None, :]
        length = np.sqrt(np.einsum("skj,skj->sk", join, join))
        agree = np.abs(np.einsum("skj,sj->sk", theirs, own)) >= AGREEMENT
        slope = np.maximum(np.abs(np.einsum("skj,sj->sk", join, own)), np.abs(np.einsum("skj,skj->sk", join, theirs)))
        # A neighbour straight across, its axis parallel: another sheet close by.
        near_sheet[rows] = (agree & (slope > SHEET_SLOPE * length)).any(axis=1)
        keep[rows] = (length > 0) & agree & (slope <= TANGENT_SLOPE * length)
    usable = usable & ~near_sheet
    keep &= usable[:, None] & usable[links]
    rows = np.repeat(np.arange(count, dtype=np.int32), np.count_nonzero(keep, axis=1))
    columns = links[keep].astype(np.int32)
    del keep
    graph = coo_matrix((np.ones(len(rows), dtype=np.int8), (rows, columns)), shape=(count, count)).tocsr()
    patches, patch = connected_components(graph, directed=True, connection="weak")
    del graph
    # One breadth-first walk from an extra node joined to one site of every
    # patch gives each site a parent in its own patch (or the extra node).
    roots = np.unique(patch, return_index=True)[1].astype(np.int32)
    extra = count
    walk = coo_matrix((np.ones(len(rows) + patches, dtype=np.int8),
                       (np.concatenate([rows, np.full(patches, extra, dtype=np.int32)]),
                        np.concatenate([columns, roots]))), shape=(count + 1, count + 1)).tocsr()
    del rows, columns
    _, parent = breadth_first_order(walk, extra, directed=False, return_predecessors=True)
    del walk
    parent = parent[:count]
    # Each site's sign relative to its parent, then the product along the
    # path to its patch's root by pointer doubling.
    relative = np.ones(count, dtype=bool)
    child = np.flatnonzero(parent != extra)
    relative[child] = np.einsum("ij,ij->i", axes[child], axes[parent[child]]) >= 0
    flip = ~relative
    up = np.where(parent == extra, np.arange(count), parent)
    while True:
        above = up[up]
        flip = flip ^ flip[up]
        if np.array_equal(above, up):
            break
        up = above
    return patch, np.where(flip, -1.0, 1.0)
