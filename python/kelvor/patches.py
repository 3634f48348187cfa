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
# meshes, boxes and hollow balls): at 0.5 a quarter of the points of a box
# one spacing thick fell into patches spanning both walls (66% outward in
# the end); at 0.2 patches on curved open meshes grew too small to carry
# their region (suzanne 100k 96.1%); 0.3 gave 97.2% and 99.1% there.
TANGENT_SLOPE = 0.3
# A point with a neighbour whose axis agrees but whose join leaves the
# tangent plane steeper than this (45 degrees) lies next to another sheet
# (a thin wall, the two sides of a thin part): it joins no patch.
SHEET_SLOPE = 0.7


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
    theirs = axes[links]
    join = sites[links] - sites[:, None, :]
    length = np.sqrt(np.einsum("skj,skj->sk", join, join))
    cosine = np.einsum("skj,sj->sk", theirs, axes)
    slope = np.maximum(np.abs(np.einsum("skj,sj->sk", join, axes)), np.abs(np.einsum("skj,skj->sk", join, theirs)))
    agree = np.abs(cosine) >= AGREEMENT
    # A neighbour straight across, its axis parallel: another sheet close by.
    usable = usable & ~(agree & (slope > SHEET_SLOPE * length)).any(axis=1)
    keep = (length > 0) & agree & (slope <= TANGENT_SLOPE * length) & usable[:, None] & usable[links]
    rows = np.broadcast_to(np.arange(count)[:, None], links.shape)[keep]
    columns = links[keep].astype(np.intp)
    graph = coo_matrix((np.ones(len(rows), dtype=np.int8), (rows, columns)), shape=(count, count)).tocsr()
    patches, patch = connected_components(graph, directed=False)
    # One breadth-first walk from an extra node joined to one site of every
    # patch gives each site a parent in its own patch (or the extra node).
    roots = np.unique(patch, return_index=True)[1]
    extra = count
    tree_rows = np.concatenate([rows, columns, np.full(patches, extra)])
    tree_columns = np.concatenate([columns, rows, roots])
    walk = coo_matrix((np.ones(len(tree_rows), dtype=np.int8), (tree_rows, tree_columns)),
                      shape=(count + 1, count + 1)).tocsr()
    _, parent = breadth_first_order(walk, extra, directed=True, return_predecessors=True)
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
