"""Exact winding numbers in float64 NumPy, the reference for derivative checks:
the solid angle of each triangle (half-angle form) and the regularised point
dipole, both as the engine defines them."""

import math

import numpy as np
from scipy.special import erf


def triangles(corners, queries):
    """Winding numbers at queries (Q, 3) of a soup (N, 3, 3), float64."""
    corners = np.asarray(corners, np.float64)
    total = np.zeros(len(queries))
    for q_start in range(0, len(queries), 256):
        q = np.asarray(queries[q_start : q_start + 256], np.float64)[:, None, :]
        a, b, c = (corners[None, :, k, :] - q for k in range(3))
        la, lb, lc = (np.linalg.norm(x, axis=-1) for x in (a, b, c))
        det = np.einsum("qnk,qnk->qn", a, np.cross(b, c))
        dot = lambda x, y: np.einsum("qnk,qnk->qn", x, y)  # noqa: E731
        den = la * lb * lc + dot(a, b) * lc + dot(a, c) * lb + dot(b, c) * la
        total[q_start : q_start + 256] = np.arctan2(det, den).sum(axis=1) / (2 * math.pi)
    return total


def triangles_by_angles(corners, queries):
    """Winding numbers at queries of a soup, float64, from the spherical
    triangle's interior angles (Girard: solid angle = A + B + C - pi, each angle
    from the cross products of its two edges). Unlike the half-angle form its
    error grows only like a triangle's length over its distance, so it holds
    for long thin triangles seen from near their long sides; at points in a
    triangle's plane it gives that triangle 0."""
    corners = np.asarray(corners, np.float64)
    total = np.zeros(len(queries))
    for q_start in range(0, len(queries), 256):
        q = np.asarray(queries[q_start : q_start + 256], np.float64)[:, None, :]
        v = [corners[None, :, k, :] - q for k in range(3)]
        det = np.einsum("qnk,qnk->qn", v[0], np.cross(v[1], v[2]))
        excess = -math.pi
        for k in range(3):
            x, y, z = v[k], v[(k + 1) % 3], v[(k + 2) % 3]
            sine = np.linalg.norm(x, axis=-1) * np.abs(det)
            cosine = np.einsum("qnk,qnk->qn", np.cross(x, y), np.cross(x, z))
            excess = excess + np.arctan2(sine, cosine)
        total[q_start : q_start + 256] = (np.sign(det) * excess).sum(axis=1) / (4 * math.pi)
    return total


def points(positions, normals, queries, epsilon=0.004):
    """Winding numbers at queries of points with scaled normals, float64, with
    the smoothing of the engine's point kernel within 2 epsilon."""
    p = np.asarray(positions, np.float64)[None]
    n = np.asarray(normals, np.float64)[None]
    d = p - np.asarray(queries, np.float64)[:, None, :]
    r = np.linalg.norm(d, axis=-1)
    s = r / epsilon
    with np.errstate(divide="ignore", invalid="ignore"):
        kernel = np.where(s < 2, erf(s) - 2 / math.sqrt(math.pi) * s * np.exp(-s * s), 1.0) / r**3
    kernel = np.where(s < 0.1, 4 / (3 * math.sqrt(math.pi)) / epsilon**3, kernel)
    return (kernel * np.einsum("qnk,qnk->qn", d, n)).sum(axis=1) / (4 * math.pi)


def central_difference(f, x, h):
    """d f / d x for f: (..., 3) array -> (Q,) values, one row of x per value
    (the gradient of a field at its own query points)."""
    x = np.asarray(x, np.float64)
    return np.stack([(f(x + h * e) - f(x - h * e)) / (2 * h) for e in np.eye(3)], axis=-1)


def directional_difference(loss, parameters, direction, h):
    """(loss(p + h u) - loss(p - h u)) / 2h: the derivative of a scalar loss
    along one direction of its (float64) parameters."""
    plus = [p + h * u for p, u in zip(parameters, direction)]
    minus = [p - h * u for p, u in zip(parameters, direction)]
    return (loss(*plus) - loss(*minus)) / (2 * h)
