"""The 0.5 level of a winding number at a fine resolution, evaluated only in a
narrow band of blocks around it: memory and time grow with the surface's
area, not with the grid's volume.

The grid is cut into blocks of `BLOCK`^3 cells. The band starts from the
blocks where a coarse lattice of block corners changes side and the blocks
holding the input's own vertices or points; each block's (BLOCK + 1)^3
samples are evaluated, and wherever the level crosses a block's face the
block behind that face joins the band, until no crossing leaves it. So every
component of the level that touches a starting block is followed whole, and
the band holds every cell the level crosses. The grid's outermost layer of
samples is set outside, which closes the level where it would leave the
grid.

Marching cubes runs on each block; a vertex on a face two blocks share is
computed from the same two samples in both, in grid-index coordinates where
block offsets are whole numbers, so both give it bit for bit and the blocks'
meshes join into one closed manifold mesh.
"""

import numpy as np

BLOCK = 8
# Samples evaluated per engine call: large enough to amortise the call,
# small enough that the band's growth rounds stay fine-grained.
BATCH_POINTS = 1 << 21


def band_level_surface(surface, resolution, *, padding=0.05, seeds=None, level=0.5, beta=None, epsilon=None):
    """The `level` set of `surface`'s winding number on a grid of
    `resolution` cells along the longest side of its padded bounding box.

    Parameters
    ----------
    surface : kelvor.Surface
    resolution : int
        Cells along the longest side (cubic cells); at least 2 * BLOCK.
    padding : float, optional
        The box is grown by `padding` times its largest extent on each side.
    seeds : (N, 3) array_like, optional
        Points on or near the input (its vertices or points): their blocks
        start the band, so thin parts that the coarse lattice misses are
        found.
    level : float, optional
    beta, epsilon : optional
        As in `Surface.winding_number`.

    Returns
    -------
    trimesh.Trimesh
        Closed, outward-oriented (values above `level` inside), with the
        band's block count in ``mesh.metadata["blocks"]``.

    Raises
    ------
    ValueError
        When no sample is above `level`, or for a resolution below
        2 * BLOCK.
    """
    import trimesh

    from .surface import _marching_cubes, refuse_inward_counts

    marching_cubes = _marching_cubes()
    if int(resolution) < 2 * BLOCK:
        raise ValueError(f"the resolution must be at least {2 * BLOCK}, got {resolution!r}")
    low, high = surface.bounds
    largest = float((high - low).max()) or float(np.abs(low).max()) or 1.0
    low = low - padding * largest
    blocks_per_axis = np.maximum(np.ceil((high + padding * largest - low) / largest * resolution / BLOCK), 2)
    blocks_per_axis = blocks_per_axis.astype(np.int64)
    cell = largest * (1 + 2 * padding) / resolution
    samples_per_axis = blocks_per_axis * BLOCK + 1
    field = _BlockField(surface, low, cell, samples_per_axis, beta, epsilon)

    start = _coarse_crossings(field, blocks_per_axis, level)
    if seeds is not None:
        seed_blocks = np.floor((np.asarray(seeds, dtype=np.float64) - low) / (cell * BLOCK)).astype(np.int64)
        seed_blocks = seed_blocks[((seed_blocks >= 0) & (seed_blocks < blocks_per_axis)).all(axis=1)]
        start = np.concatenate([start, seed_blocks])
    values = _grow_band(field, start, blocks_per_axis, level)
    refuse_inward_counts(sum(int((v < -0.5).sum()) for v in values.values()),
                         sum(int((v > 0.5).sum()) for v in values.values()),
                         sum(v.size for v in values.values()), "the band")
    if not any((v > level).any() for v in values.values()):
        raise ValueError(f"no sample has a winding number above {level}: there is no inside to wrap")

    pieces_vertices, pieces_faces, count = [], [], 0
    for block, samples in values.items():
        if not ((samples > level).any() and (samples <= level).any()):
            continue
        vertices, faces, _, _ = marching_cubes(samples, level, allow_degenerate=False, gradient_direction="ascent")
        pieces_vertices.append(vertices.astype(np.float64) + np.asarray(block, dtype=np.float64) * BLOCK)
        pieces_faces.append(faces + count)
        count += len(vertices)
    vertices = np.concatenate(pieces_vertices)
    keep, index = np.unique(_edge_keys(vertices, samples_per_axis), return_index=True, return_inverse=True)[1:]
    shared, faces = vertices[keep], index.reshape(-1)[np.concatenate(pieces_faces)]
    # Two vertices within a rounding step of one sample (each on another of
    # its edges) become that sample's vertex: their triangle collapses, and
    # without it its neighbours pair up again across the collapsed edge.
    faces = faces[(faces[:, 0] != faces[:, 1]) & (faces[:, 1] != faces[:, 2]) & (faces[:, 2] != faces[:, 0])]
    mesh = trimesh.Trimesh(shared * cell + low, faces, process=False)
    mesh.remove_unreferenced_vertices()
    mesh.metadata["blocks"] = len(values)
    return mesh


def _edge_keys(vertices, samples_per_axis):
    """One integer per grid edge (or sample) a marching-cubes vertex lies on,
    from its grid-index coordinates: the edge's lower sample and its axis
    (3 for a vertex on a sample itself)."""
    lower = np.floor(vertices)
    fractional = vertices != lower
    axis = np.where(fractional.any(axis=1), fractional.argmax(axis=1), 3)
    i, j, k = lower.astype(np.int64).T
    _, ny, nz = (int(n) for n in samples_per_axis)
    return ((i * ny + j) * nz + k) * 4 + axis


class _BlockField:
    """The winding number at the samples of whole blocks, the grid's
    outermost samples set outside."""

    def __init__(self, surface, low, cell, samples_per_axis, beta, epsilon):
        self.surface, self.low, self.cell, self.last = surface, low, cell, samples_per_axis - 1
        self.beta, self.epsilon = beta, epsilon
        steps = np.arange(BLOCK + 1)
        self.lattice = np.stack(np.meshgrid(steps, steps, steps, indexing="ij"), axis=-1).reshape(-1, 3)

    def evaluate(self, points):
        """Winding numbers of host points, evaluated where the surface lives."""
        from . import arrays

        kind = self.surface._array_kind
        queries = points if kind.on_host else kind.from_host(points)
        values = self.surface.winding_number(queries, beta=self.beta, epsilon=self.epsilon)
        return np.asarray(arrays.to_host(values))

    def samples(self, blocks):
        """(len(blocks), BLOCK + 1, BLOCK + 1, BLOCK + 1) float32 values."""
        per_block = len(self.lattice)
        out = np.empty((len(blocks), per_block), dtype=np.float32)
        step = max(1, BATCH_POINTS // per_block)
        for first in range(0, len(blocks), step):
            chunk = blocks[first:first + step]
            index = (chunk[:, None, :] * BLOCK + self.lattice[None]).reshape(-1, 3)
            points = (index * self.cell + self.low).astype(np.float32)
            values = self.evaluate(points)
            values[((index == 0) | (index == self.last)).any(axis=1)] = 0.0
            out[first:first + step] = values.reshape(len(chunk), per_block)
        return out.reshape(len(blocks), BLOCK + 1, BLOCK + 1, BLOCK + 1)

    def corners(self, blocks_per_axis):
        """The values at every block corner, (bx + 1, by + 1, bz + 1)."""
        axes = [np.arange(n + 1) * BLOCK for n in blocks_per_axis]
        index = np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1).reshape(-1, 3)
        values = np.empty(len(index), dtype=np.float32)
        for first in range(0, len(index), BATCH_POINTS):
            part = index[first:first + BATCH_POINTS]
            values[first:first + BATCH_POINTS] = self.evaluate((part * self.cell + self.low).astype(np.float32))
        values[((index == 0) | (index == self.last)).any(axis=1)] = 0.0
        return values.reshape(*(blocks_per_axis + 1))


def _coarse_crossings(field, blocks_per_axis, level):
    """Blocks whose eight corners are not all on one side of the level."""
    inside = field.corners(blocks_per_axis) > level
    corners = [inside[i:i + n, j:j + m, k:k + p]
               for n, m, p in [blocks_per_axis] for i in (0, 1) for j in (0, 1) for k in (0, 1)]
    some, every = np.logical_or.reduce(corners), np.logical_and.reduce(corners)
    return np.argwhere(some & ~every)


# (axis, side): the face of a block at index 0 (side 0) or BLOCK (side 1) along axis.
FACES = [(axis, side) for axis in range(3) for side in (0, 1)]


def _grow_band(field, start, blocks_per_axis, level):
    """{block index: samples} of every block the level reaches from `start`."""
    values = {}
    pending = {tuple(b) for b in np.asarray(start, dtype=np.int64).reshape(-1, 3)}
    while pending:
        blocks = np.array(sorted(pending), dtype=np.int64)
        pending = set()
        batch = field.samples(blocks)
        values.update(zip(map(tuple, blocks.tolist()), batch))
        for axis, side in FACES:
            face = np.take(batch, BLOCK * side, axis=axis + 1).reshape(len(blocks), -1)
            crossed = (face > level).any(axis=1) & (face <= level).any(axis=1)
            neighbours = blocks[crossed].copy()
            neighbours[:, axis] += 1 if side else -1
            inside = ((neighbours >= 0) & (neighbours < blocks_per_axis)).all(axis=1)
            pending.update(key for key in map(tuple, neighbours[inside].tolist()) if key not in values)
    return values
