"""Exact distances in float64 NumPy, the reference for the distance queries:
the nearest point of each triangle and of each point."""

import numpy as np


def _segment(q, a, b):
    """Nearest points of segments a-b (..., 3) to q."""
    ab = b - a
    den = np.einsum("...k,...k->...", ab, ab)
    t = np.einsum("...k,...k->...", q - a, ab) / np.where(den > 0, den, 1.0)
    t = np.clip(np.where(den > 0, t, 0.0), 0.0, 1.0)
    return a + t[..., None] * ab


def triangle_closest(q, a, b, c):
    """Nearest points of triangles (a, b, c) to q, all broadcast (..., 3), float64:
    the foot of q on the triangle's plane where it falls inside (each edge
    seen from the foot turns the way the normal says), else the nearest
    point of the three edges. Every candidate is a point of the triangle, so
    slivers and triangles of no area stay exact."""
    dot = lambda x, y: np.einsum("...k,...k->...", x, y)
    n = np.cross(b - a, c - a)
    nn = dot(n, n)
    with np.errstate(divide="ignore", invalid="ignore"):
        foot = q - n * (dot(q - a, n) / nn)[..., None]
    inside = (nn > 0) & np.isfinite(foot).all(axis=-1)
    for u, v in ((a, b), (b, c), (c, a)):
        inside &= dot(np.cross(v - u, foot - u), n) >= 0
    candidates = [_segment(q, a, b), _segment(q, b, c), _segment(q, c, a)]
    lengths = [np.linalg.norm(p - q, axis=-1) for p in candidates]
    candidates.append(np.where(inside[..., None], foot, candidates[0]))
    lengths.append(np.where(inside, np.linalg.norm(candidates[-1] - q, axis=-1), np.inf))
    best = np.argmin(np.stack(lengths), axis=0)
    return np.take_along_axis(np.stack(candidates), best[None, ..., None], axis=0)[0]


def nearest_triangles(corners, queries, chunk=64):
    """(distance, index) of the nearest triangle of a soup (N, 3, 3) to each
    query (Q, 3), float64."""
    corners = np.asarray(corners, np.float64)
    queries = np.asarray(queries, np.float64)
    distance = np.empty(len(queries))
    index = np.empty(len(queries), np.int64)
    for s in range(0, len(queries), chunk):
        q = queries[s : s + chunk, None, :]
        p = triangle_closest(q, corners[None, :, 0], corners[None, :, 1], corners[None, :, 2])
        d = np.linalg.norm(p - q, axis=-1)
        index[s : s + chunk] = np.argmin(d, axis=1)
        distance[s : s + chunk] = d.min(axis=1)
    return distance, index


def nearest_points(positions, queries, chunk=256):
    """(distance, index) of the nearest point (N, 3) to each query, float64."""
    positions = np.asarray(positions, np.float64)
    queries = np.asarray(queries, np.float64)
    distance = np.empty(len(queries))
    index = np.empty(len(queries), np.int64)
    for s in range(0, len(queries), chunk):
        d = np.linalg.norm(queries[s : s + chunk, None, :] - positions[None], axis=-1)
        index[s : s + chunk] = np.argmin(d, axis=1)
        distance[s : s + chunk] = d.min(axis=1)
    return distance, index
