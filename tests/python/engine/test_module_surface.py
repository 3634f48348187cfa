"""The Python surface of kelvor_module: texts, overloads, argument checks and
their messages, exception types and the construction line on stdout."""

import re

import numpy as np
import pytest

import kelvor_module

from conftest import DLPACK_CPU, requires_no_gpu
from surface_texts import MODULE_DOC, TEXTS

KelvorEngine = kelvor_module.KelvorEngine


def test_module_docstring():
    assert kelvor_module.__doc__ == MODULE_DOC


def test_members_are_registered_in_order_with_their_texts():
    names = [n for n in KelvorEngine.__dict__ if not n.startswith("_") or n == "__init__"]
    expected = ["__init__", "solve_normals", "scaled_normals", "compute", "brute_force",
                "grad_scaled_normals", "grad_points", "dump"]
    assert [n for n in names if n in expected] == expected

    registered = list(KelvorEngine.__init__.__nb_signature__)
    for name in expected[1:]:
        member = KelvorEngine.__dict__[name]
        function = member.fget if isinstance(member, property) else member
        registered += list(function.__nb_signature__)
    assert len(registered) == len(TEXTS)
    for (signature, doc, _), (key, (want_signature, want_doc)) in zip(registered, TEXTS.items()):
        assert signature == want_signature, key
        # The binding layer shows a registered docstring without its first newline.
        assert "\n" + doc == want_doc, key


@pytest.mark.parametrize("make_args, line", [
    (lambda t, v, i: (t,), "CreateFromTriangles!\n"),
    (lambda t, v, i: (v, i), "CreateFromMesh!\n"),
    (lambda t, v, i: (v, v.copy()), "CreateFromPoints!\n"),
    (lambda t, v, i: {"triangles": t}, "CreateFromTriangles!\n"),
    (lambda t, v, i: {"vertices": v, "triangle_indices": i}, "CreateFromMesh!\n"),
    (lambda t, v, i: {"points": v, "normals": v.copy()}, "CreateFromPoints!\n"),
], ids=["soup", "mesh", "points", "soup-kw", "mesh-kw", "points-kw"])
def test_overload_selection_prints_its_line_once(capfd, tetrahedron, make_args, line):
    args = make_args(*tetrahedron)
    engine = KelvorEngine(**args) if isinstance(args, dict) else KelvorEngine(*args)
    assert isinstance(engine.dump(), str)
    assert capfd.readouterr().out == line


def test_overload_mismatch_is_a_type_error(tetrahedron):
    soup, vertices, indices = tetrahedron
    with pytest.raises(TypeError):
        KelvorEngine(vertices=vertices, triange_indices=indices)
    with pytest.raises(TypeError):
        KelvorEngine(np.zeros((4, 4), np.float32), np.zeros((4, 4), np.float32))
    with pytest.raises(TypeError):
        KelvorEngine(soup[:, :2])


def _mesh_error(vertex_count, max_index):
    return ("The triangle indices are not allowed to exceed the number of vertices. "
            f"Vertex count is {vertex_count}, max index is {max_index}.")


@pytest.mark.parametrize("build, message, printed", [
    (lambda f: KelvorEngine(np.zeros((100, 3), np.float32), np.zeros((99, 3), np.float32)),
     "Shape of points must be equal to shape of normals.", ""),
    (lambda f: KelvorEngine(np.zeros((4, 3), np.float32), np.array([[0, 1, 4]], np.uint32)),
     _mesh_error(4, 4), "CreateFromMesh!\n"),
    (lambda f: KelvorEngine(np.zeros((0, 3), np.float32), np.zeros((0, 3), np.uint32)),
     _mesh_error(0, 0), "CreateFromMesh!\n"),
    (lambda f: KelvorEngine(np.zeros((4, 3), np.float32), f(np.zeros((1, 3), np.uint32))),
     "Vertices and triangle_indices must be on the same CUDA device.", ""),
    (lambda f: KelvorEngine(np.zeros((4, 3), np.float32), f(np.zeros((4, 3), np.float32))),
     "Points and Normals must be on the same CUDA device.", ""),
], ids=["point-count", "index-equal-to-M", "empty-mesh", "mesh-devices", "point-devices"])
def test_constructor_errors(capfd, fake_dlpack, build, message, printed):
    with pytest.raises(RuntimeError) as error:
        build(fake_dlpack)
    assert str(error.value) == message
    assert capfd.readouterr().out == printed


def test_unused_vertices_and_degenerate_rows_are_accepted(capfd):
    vertices = np.random.default_rng(0).random((10, 3)).astype(np.float32)
    KelvorEngine(vertices, np.array([[0, 1, 2], [3, 3, 3]], np.uint32))
    assert capfd.readouterr().out == "CreateFromMesh!\n"


def test_unimplemented_members_raise_in_both_modes(tetrahedron, point_cloud):
    triangles = KelvorEngine(tetrahedron[0])
    points = KelvorEngine(*point_cloud)
    grad = np.ones(5, np.float32)
    with pytest.raises(RuntimeError, match=r"^Normals are not explicitly stored for triangle based geometry\.$"):
        triangles.scaled_normals
    with pytest.raises(RuntimeError, match=r"^get_normals is not implemented yet!$"):
        points.scaled_normals
    for engine in (triangles, points):
        with pytest.raises(RuntimeError, match=r"^grad_normals not implemented yet!$"):
            engine.grad_scaled_normals(grad)
        with pytest.raises(RuntimeError, match=r"^grad_points not implemented yet!$"):
            engine.grad_points(grad_output=grad)


def test_solve_normals_builds_then_reports_it_is_not_implemented(capfd, point_cloud):
    pc = point_cloud[0]
    extra = np.zeros((3, 3), np.float32)
    for pc_wn in (None, np.full(len(pc), 0.5, np.float32)):
        with pytest.raises(RuntimeError, match=r"^solve_for_normals not implemented yet!$"):
            KelvorEngine.solve_normals(pc=pc, extra_points=extra, extra_wn=np.zeros(3, np.float32),
                                       pc_wn=pc_wn, alpha_extra=0.3)
    with pytest.raises(RuntimeError, match=r"^solve_for_normals not implemented yet!$"):
        KelvorEngine.solve_normals(np.zeros((0, 3), np.float32), extra, np.zeros(7, np.float32))
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("extra_on_gpu, wn_on_gpu, wn_length, message", [
    (True, False, 1, "All input arrays must reside on the same CUDA device."),
    (False, True, 1, "pc_wn must reside on the same CUDA device as pc."),
    (False, False, 1, "pc_wn must have one value per point."),
    (False, False, -1, "pc_wn must have one value per point."),
], ids=["extra-device-first", "pc_wn-device-before-length", "pc_wn-longer", "pc_wn-shorter"])
def test_solve_normals_check_order(fake_dlpack, point_cloud, extra_on_gpu, wn_on_gpu, wn_length, message):
    pc = point_cloud[0]
    extra = np.zeros((3, 3), np.float32)
    pc_wn = np.zeros(len(pc) + wn_length, np.float32)
    with pytest.raises(RuntimeError) as error:
        KelvorEngine.solve_normals(pc, fake_dlpack(extra) if extra_on_gpu else extra, np.zeros(3, np.float32),
                                   fake_dlpack(pc_wn) if wn_on_gpu else pc_wn)
    assert str(error.value) == message


# Flat element counts of 2^32 and more cannot be indexed by the device code;
# such inputs are refused before anything reads them (the exported memory is
# tiny, the claimed shape huge).
@pytest.mark.parametrize("call, what", [
    (lambda f, e: KelvorEngine(f(np.zeros((1, 3, 3), np.float32), (477218589, 3, 3), (DLPACK_CPU, 0))),
     "triangles"),
    (lambda f, e: KelvorEngine(f(np.zeros((1, 3), np.float32), (715827883, 3), (DLPACK_CPU, 0)),
                               f(np.zeros((1, 3), np.float32), (715827883, 3), (DLPACK_CPU, 0))), "points"),
    (lambda f, e: KelvorEngine(np.zeros((3, 3), np.float32),
                               f(np.zeros((1, 3), np.uint32), (477218589, 3), (DLPACK_CPU, 0))), "triangles"),
    (lambda f, e: KelvorEngine.solve_normals(f(np.zeros((1, 3), np.float32), (715827883, 3), (DLPACK_CPU, 0)),
                                             np.zeros((1, 3), np.float32), np.zeros(1, np.float32)), "points"),
    (lambda f, e: e.compute(f(np.zeros((1, 3), np.float32), (2**32, 3), (DLPACK_CPU, 0))), "query points"),
    (lambda f, e: e.brute_force(f(np.zeros((1, 3), np.float32), (2**32, 3), (DLPACK_CPU, 0))), "query points"),
], ids=["soup", "points", "mesh", "solver", "compute", "brute_force"])
def test_counts_beyond_32_bit_indexing_are_value_errors(capfd, fake_dlpack, tetrahedron, call, what):
    engine = KelvorEngine(tetrahedron[0])
    capfd.readouterr()
    with pytest.raises(ValueError, match=rf"^Too many {what}: \d+ given, at most \d+ are supported\.$"):
        call(fake_dlpack, engine)
    assert capfd.readouterr().out == ""


@requires_no_gpu
def test_cuda_arrays_without_a_usable_gpu_fail_clearly(capfd, fake_dlpack, tetrahedron, point_cloud):
    unavailable = r"built without CUDA support; CUDA arrays cannot be used\.|CUDA device 0 is not available"
    with pytest.raises(RuntimeError, match=unavailable):
        KelvorEngine(fake_dlpack(tetrahedron[0]))
    with pytest.raises(RuntimeError, match=unavailable):
        KelvorEngine(fake_dlpack(point_cloud[0]), fake_dlpack(point_cloud[1]))
    with pytest.raises(RuntimeError, match=unavailable):
        KelvorEngine.solve_normals(fake_dlpack(point_cloud[0]), fake_dlpack(np.zeros((1, 3), np.float32)),
                                   fake_dlpack(np.zeros(1, np.float32)))
    assert capfd.readouterr().out == ""


def test_arrays_of_other_devices_are_refused(fake_dlpack, tetrahedron):
    opencl = (4, 0)
    with pytest.raises(RuntimeError, match=re.escape("DLPack device type 4 are not supported; "
                                                     "kelvor_module accepts CPU and CUDA arrays.")):
        KelvorEngine(fake_dlpack(tetrahedron[0], device=opencl))
