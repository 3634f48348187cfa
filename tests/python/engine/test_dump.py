"""KelvorEngine.dump: the hierarchy as a Graphviz DOT document.

Small engines are checked against the whole text, worked out here from the
input with NumPy following the documented build rules (Morton order, leaf
boxes and centres, half-precision leaf moments stored with lengths in units of
the scene's largest extent, moment shifts, 11-bit packing, and the conversion
back to world units for display).
Larger engines are parsed and checked for structure and consistency, and
every document is handed to Graphviz.
"""

import collections
import re
import shutil
import subprocess

import numpy as np
import pytest

import kelvor_module as km

from conftest import shared_mesh

F32 = np.float32
INV255 = F32(0.00392156886)  # 1/255 as stored in single precision

HEADER = 'digraph BVH8 {\n  node [fontname="Arial", fontsize=10];\n  rankdir=TB;\n\n'
LEAF_TABLE = ('    <TABLE BORDER="0" CELLBORDER="1" CELLSPACING="0" CELLPADDING="4"'
              ' BGCOLOR="#eaffea">\n')
NODE_TABLE = ('    <TABLE BORDER="0" CELLBORDER="1" CELLSPACING="0" CELLPADDING="4"'
              ' BGCOLOR="#f0faff">\n')
TABLE_END = "    </TABLE>>];\n"


def fixed(decimals, *values):
    return ", ".join("%.*f" % (decimals, float(v)) for v in values)


def row3(values):
    return "<TD>%.4f</TD><TD>%.4f</TD><TD>%.4f</TD></TR>\n" % tuple(float(v) for v in values)


def matrix_rows(m):
    """Three rows of a 3x3 block, the first continuing an opened row."""
    return "      <TR>\n".join("        " + row3(m[r]) for r in range(3))


def point_text(p, n):
    return "Pos:(%s) | Norm:(%s)" % (fixed(2, *p), fixed(2, *n))


def triangle_text(t):
    return "v0:(%s) | v1:(%s) | v2:(%s)" % (fixed(2, *t[0]), fixed(2, *t[1]), fixed(2, *t[2]))


def primitive_row(index, text, size):
    return ('      <TR><TD>P%d</TD><TD COLSPAN="3" ALIGN="LEFT"><FONT POINT-SIZE="%s">%s</FONT>'
            "</TD></TR>\n" % (index, size, text))


# --------------------------------------------------------------------------
# The build rules, in single precision.

def fma(a, b, c):
    return (np.float64(a) * np.float64(b) + np.float64(c)).astype(F32)


def quantize(v, lo, inv_range):
    with np.errstate(invalid="ignore"):
        fraction = (F32(v) - F32(lo)) * F32(inv_range)
    fraction = np.where(np.isnan(fraction), F32(0), np.clip(fraction, F32(0), F32(1))).astype(F32)
    return np.rint(fraction * F32(255)).astype(np.uint8)


def inverse(x):
    with np.errstate(divide="ignore"):
        return (F32(1) / x).astype(F32)


def decode_centre(lo, hi, byte):
    return fma(hi - lo, byte.astype(F32) * INV255, lo)


def scene_scale(points):
    """1 / the largest extent of the scene, or 0 for a scene without extent."""
    extent = points.max(0) - points.min(0)
    largest = max(max(extent[1], extent[2]), extent[0])
    return F32(1) / largest if largest > F32(1e-9) else F32(0)


def moment_scale(points, normals):
    """Length scale of the stored moments: 1/L times the largest power of two
    sigma for which area sigma^2, area sigma^3 and area sigma^4 / 2 (area in
    units of L^2) stay within 4096; 1 for a scene without extent."""
    inverse_extent = scene_scale(points)
    if inverse_extent == 0:
        return F32(1)
    area = float(np.linalg.norm(normals.astype(np.float64), axis=1).sum()) * float(inverse_extent) ** 2
    sigma = 2.0 ** 16
    while sigma > 2.0 ** -16 and area * max(sigma**2, sigma**3, sigma**4 / 2) > 4096:
        sigma /= 2
    return F32(inverse_extent * F32(sigma))


def length_powers(s):
    """s^2, s^3 and s^4 in single precision, as moments of order 0, 1, 2 scale."""
    s2 = F32(s * s)
    return s2, F32(s2 * s), F32(s2 * s2)


def morton_order(points):
    lo = points.min(0)
    scale = scene_scale(points)
    cells = np.clip((scale * (points - lo)) * F32(2097151.0), F32(0), F32(2097151.0)).astype(np.uint64)
    codes = np.zeros(len(points), np.uint64)
    for bit in range(21):
        for axis in range(3):
            codes |= ((cells[:, axis] >> np.uint64(bit)) & np.uint64(1)) << np.uint64(3 * bit + axis)
    return np.argsort(codes, kind="stable")


def lane_sum(values):
    """Sum over 32 lanes by shuffle-down halving, as lane 0 sees it."""
    lanes = np.zeros((32,) + values.shape[1:], F32)
    lanes[: len(values)] = values
    width = 32
    while width > 1:
        width //= 2
        lanes = (lanes[:width] + lanes[width : 2 * width]).astype(F32)
    return lanes[0]


def point_leaf(points, normals, s):
    """Box, centre bytes, decoded centre and half-precision moments (lengths
    times s) of one cluster."""
    lo, hi = points.min(0), points.max(0)
    weight = F32(len(points))
    mean = points.sum(0, dtype=F32) * (F32(1) / weight)  # exact for the fixture's coordinates
    byte = quantize(mean, lo, inverse(hi - lo))
    centre = decode_centre(lo, hi, byte)
    d = (points - centre).astype(F32)
    first = (d[:, :, None] * normals[:, None, :]).astype(F32)  # (i, j) = d_i n_j
    pairs = [(0, 0), (0, 1), (0, 2), (1, 1), (1, 2), (2, 2)]
    half_products = np.stack([(d[:, a] * d[:, b]) * F32(0.5) for a, b in pairs], 1).astype(F32)
    second = (half_products[:, :, None] * normals[:, None, :]).astype(F32)  # (p, k)
    s2, s3, s4 = length_powers(s)
    return dict(lo=lo, hi=hi, byte=byte, weight=weight, centre=centre,
                zero=(lane_sum(normals) * s2).astype(np.float16),
                first=(lane_sum(first) * s3).astype(np.float16),
                second=(lane_sum(second) * s4).astype(np.float16))


def merge(a, b):
    total = a["weight"] + b["weight"]
    fa, fb = a["weight"] / total, b["weight"] / total
    lo, hi = np.minimum(a["lo"], b["lo"]), np.maximum(a["hi"], b["hi"])
    mix = (a["centre"] * fa + b["centre"] * fb).astype(F32)
    byte = quantize(mix, lo, inverse(hi - lo))
    return dict(lo=lo, hi=hi, byte=byte, centre=decode_centre(lo, hi, byte))


def shift_and_sum(node_centre, children, scale):
    zero, first, second = np.zeros(3, F32), np.zeros((3, 3), F32), np.zeros((6, 3), F32)
    pairs = [(0, 0), (0, 1), (0, 2), (1, 1), (1, 2), (2, 2)]
    for child in children:
        a = child["zero"].astype(F32)
        n = child["first"].astype(F32)
        s = child["second"].astype(F32)
        d = ((child["centre"] - node_centre).astype(F32) * scale).astype(F32)
        zero = zero + a
        first = first + (n + d[:, None] * a[None, :])
        for p, (i, j) in enumerate(pairs):
            if i == j:
                term = s[p] + d[i] * n[i] + F32(0.5) * d[i] * d[i] * a
            else:
                term = s[p] + F32(0.5) * (d[i] * n[j] + d[j] * n[i]) + F32(0.5) * d[i] * d[j] * a
            second[p] = second[p] + term.astype(F32)
    return zero, first, second


def packed_group(values):
    """Values of one group after 11-bit packing and decoding to half precision."""
    largest = F32(np.max(np.abs(values)))
    exponent = max(int(largest.view(np.uint32)) >> 23 & 0xFF, 9)
    if exponent == 9:
        return np.zeros_like(values, np.float16)
    q = np.clip(np.rint(values * F32(2.0 ** (136 - exponent))), -1024, 1023)
    return (q * F32(2.0 ** (exponent - 136))).astype(F32).astype(np.float16)


def expected_two_leaf_points(points, normals):
    order = morton_order(points)
    points, normals = points[order], normals[order]
    s = moment_scale(points, normals)
    leaves = [point_leaf(points[:32], normals[:32], s), point_leaf(points[32:], normals[32:], s)]
    root = merge(*leaves)
    zero, first, second = shift_and_sum(root["centre"], leaves, s)
    low = packed_group(np.concatenate([zero, first.ravel()]))
    # Shown in world units: the stored halves times L^2, L^3, L^4 with L = 1 / s.
    l2, l3, l4 = length_powers(F32(1) / s)
    zero, first = low[:3].astype(F32) * l2, low[3:].reshape(3, 3).astype(F32) * l3
    second = packed_group(second.ravel()).reshape(6, 3).astype(F32) * l4
    for leaf in leaves:
        leaf["zero"] = leaf["zero"].astype(F32) * l2
        leaf["first"] = leaf["first"].astype(F32) * l3

    pair_of = [[0, 1, 2], [1, 3, 4], [2, 4, 5]]
    text = HEADER + "  N0 [shape=none, label=<\n" + NODE_TABLE
    text += ('      <TR><TD COLSPAN="4" BGCOLOR="#2196F3"><B><FONT COLOR="white">NODE 0</FONT></B>'
             "</TD></TR>\n")
    text += ('      <TR><TD COLSPAN="4" BGCOLOR="#bbdefb"><I>CoM: (%s)</I></TD></TR>\n'
             % fixed(4, *root["centre"]))
    text += ('      <TR><TD COLSPAN="4"><FONT POINT-SIZE="9">AABB Min: (%s)<BR/>AABB Max: (%s)</FONT>'
             "</TD></TR>\n" % (fixed(3, *root["lo"]), fixed(3, *root["hi"])))
    text += '      <TR><TD BGCOLOR="#bbdefb"><B>Zero Order</B></TD>' + row3(zero)
    text += '      <TR><TD ROWSPAN="3" BGCOLOR="#bbdefb"><B>1st Order</B></TD>\n' + matrix_rows(first)
    text += '      <TR><TD COLSPAN="4" BGCOLOR="#bbdefb"><B>2nd Order</B></TD></TR>\n'
    for i in range(3):
        text += '      <TR><TD ROWSPAN="3">Slice %d</TD>\n' % i
        text += matrix_rows([second[pair_of[i][j]] for j in range(3)])
    text += TABLE_END

    extent = root["hi"] - root["lo"]
    inv_extent = inverse(extent)
    for slot, leaf in enumerate(leaves):
        qlo, qhi = quantize(leaf["lo"], root["lo"], inv_extent), quantize(leaf["hi"], root["lo"], inv_extent)
        approx_lo = root["lo"] + extent * (qlo.astype(F32) * INV255)
        approx_hi = root["lo"] + extent * (qhi.astype(F32) * INV255)
        text += "  L%d [shape=none, label=<\n" % slot + LEAF_TABLE
        text += ('      <TR><TD COLSPAN="4" BGCOLOR="#4CAF50"><B><FONT COLOR="white">LEAF %d</FONT>'
                 "</B></TD></TR>\n" % slot)
        text += ('      <TR><TD COLSPAN="4" BGCOLOR="#c8e6c9"><I>CoM: (%s)</I></TD></TR>\n'
                 % fixed(4, *leaf["centre"]))
        text += ('      <TR><TD COLSPAN="4"><FONT POINT-SIZE="9" COLOR="#333333">Approx Min: (%s) Max: (%s)'
                 "<BR/>True Min: (%s) Max: (%s)</FONT></TD></TR>\n"
                 % (fixed(2, *approx_lo), fixed(2, *approx_hi), fixed(2, *leaf["lo"]), fixed(2, *leaf["hi"])))
        text += '      <TR><TD BGCOLOR="#c8e6c9"><B>Zero Order</B></TD>' + row3(leaf["zero"])
        text += ('      <TR><TD ROWSPAN="3" BGCOLOR="#c8e6c9"><B>1st Order</B></TD>\n'
                 + matrix_rows(leaf["first"]))
        text += ('      <TR><TD COLSPAN="4" BGCOLOR="#c8e6c9"><I>Geometry (Max 32 Packets)</I></TD>'
                 "</TR>\n")
        for p in range(32 * slot, min(32 * slot + 32, len(points))):
            text += primitive_row(p - 32 * slot, point_text(points[p], normals[p]), 8)
        text += TABLE_END
        text += '  N0 -> L%d [label="%d", color="#4CAF50", penwidth=2];\n' % (slot, slot)
    for e in range(6):
        text += '  E%d [label="", shape=point, color=gray];\n' % e
        text += "  N0 -> E%d [style=dotted, color=gray, arrowhead=none];\n" % e
    return text + "}\n"


# --------------------------------------------------------------------------
# Graphviz and parsing.

def assert_graphviz_accepts(text):
    dot = shutil.which("dot")
    if dot is None:
        pytest.skip("Graphviz 'dot' is not installed, so the documents cannot be rendered")
    run = subprocess.run([dot, "-Tsvg", "-o", "/dev/null"], input=text.encode(), capture_output=True)
    assert run.returncode == 0, run.stderr.decode()


NUMBER = r"(-?(?:\d+\.\d+|nan|inf))"
TRIPLE = re.compile(r"<TD>%s</TD><TD>%s</TD><TD>%s</TD></TR>$" % (NUMBER, NUMBER, NUMBER))
PRIMITIVE = re.compile(r'<TR><TD>P(\d+)</TD><TD COLSPAN="3" ALIGN="LEFT"><FONT POINT-SIZE="8">(.*)</FONT>')


def parse(text):
    """Tables (with their number triples and primitive rows), edges and empty points in document order."""
    Table = collections.namedtuple("Table", "kind index triples primitives")
    tables, events = {}, []
    current = None
    for line in text.splitlines():
        if m := re.fullmatch(r"  ([NL])(\d+) \[shape=none, label=<", line):
            key = (m[1], int(m[2]))
            assert key not in tables, "%s%d appears twice" % key
            current = tables[key] = Table(m[1], int(m[2]), [], [])
            events.append(("table",) + key)
        elif line == TABLE_END.rstrip("\n"):
            current = None
        elif current is not None:
            if m := TRIPLE.search(line):
                current.triples.append([float(v) for v in m.groups()])
            if m := PRIMITIVE.search(line):
                current.primitives.append((int(m[1]), m[2]))
        elif m := re.fullmatch(r'  N(\d+) -> ([NL])(\d+) \[label="(\d)", (?:weight=3|color="#4CAF50", penwidth=2)\];',
                               line):
            events.append(("edge", int(m[1]), m[2], int(m[3]), int(m[4])))
        elif m := re.fullmatch(r'  E(\d+) \[label="", shape=point, color=gray\];', line):
            events.append(("point", int(m[1])))
        elif m := re.fullmatch(r"  N(\d+) -> E(\d+) \[style=dotted, color=gray, arrowhead=none\];", line):
            events.append(("empty", int(m[1]), int(m[2])))
    return tables, events


# --------------------------------------------------------------------------
# Engines.

def point_cloud(count, seed):
    rng = np.random.default_rng(seed)
    points = (rng.integers(-32, 33, (count, 3)) / 8).astype(F32)
    normals = (rng.integers(-8, 9, (count, 3)) / 8).astype(F32)
    return points, normals


def test_empty_engine_is_an_empty_graph():
    for engine in (km.KelvorEngine(np.zeros((0, 3, 3), F32)),
                   km.KelvorEngine(np.zeros((0, 3), F32), np.zeros((0, 3), F32))):
        assert engine.dump() == "digraph BVH8 {\n}\n"
    assert_graphviz_accepts("digraph BVH8 {\n}\n")


ROOT_LEAF_START = (HEADER + "  L0 [shape=none, label=<\n" + LEAF_TABLE
                   + '      <TR><TD COLSPAN="4" BGCOLOR="#4CAF50"><B><FONT COLOR="white">LEAF 0 (Root Leaf)'
                   "</FONT></B></TD></TR>\n")


@pytest.mark.parametrize(
    "make, want",
    [
        # Unit area, so the area-weighted centre is the centroid (1/3, 2/3, 0).
        # Its bytes are 85, 85 and, on the flat axis, 0.
        (lambda: km.KelvorEngine(np.array([[[0, 0, 0], [1, 0, 0], [0, 2, 0]]], F32)),
         '      <TR><TD COLSPAN="4" BGCOLOR="#c8e6c9"><I>CoM: (0.3333, 0.6667, 0.0000)</I></TD></TR>\n'
         '      <TR><TD COLSPAN="4"><FONT POINT-SIZE="9">AABB Min: (0.000, 0.000, 0.000)<BR/>'
         "AABB Max: (1.000, 2.000, 0.000)</FONT></TD></TR>\n"
         '      <TR><TD>P0</TD><TD COLSPAN="3" ALIGN="LEFT"><FONT POINT-SIZE="9">'
         "v0:(0.00, 0.00, 0.00) | v1:(1.00, 0.00, 0.00) | v2:(0.00, 2.00, 0.00)</FONT></TD></TR>\n"),
        # A single point's box has no extent: its centre is the point itself.
        (lambda: km.KelvorEngine(np.array([[1.5, -2.25, 3.0]], F32), np.array([[0, 0, 0.5]], F32)),
         '      <TR><TD COLSPAN="4" BGCOLOR="#c8e6c9"><I>CoM: (1.5000, -2.2500, 3.0000)</I></TD></TR>\n'
         '      <TR><TD COLSPAN="4"><FONT POINT-SIZE="9">AABB Min: (1.500, -2.250, 3.000)<BR/>'
         "AABB Max: (1.500, -2.250, 3.000)</FONT></TD></TR>\n"
         '      <TR><TD>P0</TD><TD COLSPAN="3" ALIGN="LEFT"><FONT POINT-SIZE="9">'
         "Pos:(1.50, -2.25, 3.00) | Norm:(0.00, 0.00, 0.50)</FONT></TD></TR>\n"),
    ],
    ids=["one-triangle", "one-point"],
)
def test_single_primitive_is_a_root_leaf(make, want):
    text = make().dump()
    assert text == ROOT_LEAF_START + want + TABLE_END + "}\n"
    assert_graphviz_accepts(text)


def test_full_root_leaf_lists_every_primitive_in_morton_order():
    points, normals = point_cloud(32, seed=3)
    order = morton_order(points)
    text = km.KelvorEngine(points, normals).dump()
    lo, hi = points.min(0), points.max(0)
    mean = points.sum(0, dtype=F32) * (F32(1) / F32(32))
    centre = decode_centre(lo, hi, quantize(mean, lo, inverse(hi - lo)))
    want = ROOT_LEAF_START
    want += '      <TR><TD COLSPAN="4" BGCOLOR="#c8e6c9"><I>CoM: (%s)</I></TD></TR>\n' % fixed(4, *centre)
    want += ('      <TR><TD COLSPAN="4"><FONT POINT-SIZE="9">AABB Min: (%s)<BR/>AABB Max: (%s)</FONT>'
             "</TD></TR>\n" % (fixed(3, *lo), fixed(3, *hi)))
    for row, i in enumerate(order):
        want += primitive_row(row, point_text(points[i], normals[i]), 9)
    assert text == want + TABLE_END + "}\n"
    assert_graphviz_accepts(text)


@pytest.mark.parametrize("size", [1.0, 12.5], ids=["eight-units-wide", "hundred-units-wide"])
def test_two_leaf_clusters_make_one_node_with_six_empty_slots(size):
    # 33 points: cluster 0 holds 32, cluster 1 the last one in Morton order.
    # Normals stand for areas, so they grow with the square of the size; a
    # hundred units wide, the world-unit moments exceed the half range.
    points, normals = point_cloud(33, seed=7)
    points, normals = points * F32(size), normals * F32(size * size)
    text = km.KelvorEngine(points, normals).dump()
    assert text == expected_two_leaf_points(points, normals)
    assert_graphviz_accepts(text)


def load_mesh(name):
    trimesh = pytest.importorskip("trimesh")
    mesh = trimesh.load(shared_mesh(name), force="mesh", process=False)
    return np.ascontiguousarray(mesh.vertices, F32), np.ascontiguousarray(mesh.faces, np.uint32)


def sphere_soup():
    theta, phi = np.meshgrid(np.linspace(0, np.pi, 25), np.linspace(0, 2 * np.pi, 41), indexing="ij")
    grid = np.stack([np.sin(theta) * np.cos(phi), np.sin(theta) * np.sin(phi), np.cos(theta)], -1)
    a, b, c, d = grid[:-1, :-1], grid[1:, :-1], grid[1:, 1:], grid[:-1, 1:]
    return np.concatenate([np.stack([a, b, c], -2).reshape(-1, 3, 3),
                           np.stack([a, c, d], -2).reshape(-1, 3, 3)]).astype(F32)


def scaled_normals(triangles):
    return 0.5 * np.cross(triangles[:, 1] - triangles[:, 0], triangles[:, 2] - triangles[:, 0])


def large_cases():
    points, normals = point_cloud(1000, seed=11)
    yield "points", lambda: (km.KelvorEngine(points, normals),
                             [point_text(p, n) for p, n in zip(points, normals)], normals)
    soup = sphere_soup()
    yield "sphere-soup", lambda: (km.KelvorEngine(soup), [triangle_text(t) for t in soup],
                                  scaled_normals(soup))

    def mesh(name):
        vertices, faces = load_mesh(name)
        triangles = vertices[faces]
        return (km.KelvorEngine(vertices, faces), [triangle_text(t) for t in triangles],
                scaled_normals(triangles))

    for name in ("spot", "suzanne"):
        yield f"{name}-mesh", lambda name=name: mesh(name)


@pytest.mark.parametrize("make", [c[1] for c in large_cases()], ids=[c[0] for c in large_cases()])
def test_large_hierarchy_structure(make):
    engine, primitive_texts, element_normals = make()
    n = len(primitive_texts)
    clusters = (n + 31) // 32
    text = engine.dump()
    assert text.startswith(HEADER) and text.endswith("}\n")
    tables, events = parse(text)

    nodes = sorted(i for kind, i in tables if kind == "N")
    assert nodes == list(range(len(nodes))) and 1 <= len(nodes) <= clusters - 1
    assert sorted(i for kind, i in tables if kind == "L") == list(range(clusters))

    # Every node has eight slots, labelled 0..7 in order; every node but the
    # root and every leaf hang below exactly one slot.
    slots = collections.defaultdict(list)
    children = collections.defaultdict(list)
    parents = collections.Counter()
    empty_numbers = []
    for event in events:
        if event[0] == "edge":
            _, m, kind, child, slot = event
            slots[m].append(slot)
            children[m].append((kind, child))
            parents[(kind, child)] += 1
        elif event[0] == "empty":
            slots[event[1]].append(None)
            empty_numbers.append(event[2])
    assert all(len(slots[m]) == 8 for m in nodes)
    assert all([s for s in slots[m] if s is not None] == sorted(s for s in slots[m] if s is not None)
               for m in nodes)
    assert empty_numbers == list(range(len(empty_numbers)))
    assert ("N", 0) not in parents
    assert all(parents[key] == 1 for key in tables if key != ("N", 0))

    # Node tables come breadth-first from the root, children in slot order;
    # each leaf table directly precedes its edge.
    queue, bfs = collections.deque([0]), []
    while queue:
        m = queue.popleft()
        bfs.append(m)
        queue.extend(child for kind, child in children[m] if kind == "N")
    assert [e[2] for e in events if e[0] == "table" and e[1] == "N"] == bfs
    for before, after in zip(events, events[1:]):
        if before[0] == "table" and before[1] == "L":
            assert after[0] == "edge" and after[2:4] == ("L", before[2])

    # Each leaf lists its own primitives P0.., and all leaves together list
    # every input primitive once.
    shown = []
    for j in range(clusters):
        rows = tables[("L", j)].primitives
        assert [p for p, _ in rows] == list(range(min(32, n - 32 * j)))
        shown += [t for _, t in rows]
    assert sorted(shown) == sorted(primitive_texts)

    # A node's zero order is the sum of its children's, up to the packing of
    # each table's zero/first-order group (a step of at most 2^-10 of the
    # group's largest magnitude) and the four decimals each value is shown with.
    def zero_and_step(key):
        triples = np.array(tables[key].triples[:4])
        return triples[0], np.abs(triples).max() * 2.0 ** -10 + 0.5e-4
    for m in nodes:
        zero, step = zero_and_step(("N", m))
        total, tolerance = np.zeros(3), step
        for key in children[m]:
            child_zero, child_step = zero_and_step(key)
            total += child_zero
            tolerance += child_step
        np.testing.assert_allclose(zero, total, rtol=0, atol=tolerance + 1e-6)
    root_zero, root_step = zero_and_step(("N", 0))
    np.testing.assert_allclose(root_zero, element_normals.sum(0), rtol=0,
                               atol=root_step * (len(nodes) + clusters) + 1e-3)

    assert_graphviz_accepts(text)
