"""The typing stubs shipped with the module and the package: generated from
the built module, valid Python, true to the calls the bindings accept, and
marked for type checkers."""

import ast
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import kelvor
import kelvor_module

from conftest import REPO

STUBS = Path(kelvor_module.__file__).with_name("kelvor_module-stubs")
STUB = STUBS / "__init__.pyi"
PATTERNS = REPO / "src" / "bindings" / "stub_patterns.txt"


@pytest.fixture(scope="module")
def stub():
    if not STUB.exists():
        pytest.fail(f"no typing stub beside the module at {STUB}")
    return STUB.read_text()


def stub_methods(text):
    """{name: [FunctionDef, ...]} of the stub's KelvorEngine (overloads in order)."""
    engine = next(n for n in ast.parse(text).body if isinstance(n, ast.ClassDef) and n.name == "KelvorEngine")
    methods = {}
    for node in engine.body:
        if isinstance(node, ast.FunctionDef):
            methods.setdefault(node.name, []).append(node)
    return methods


def test_the_stub_is_this_modules_and_parses(stub, tmp_path):
    """The installed stub is what the stub generator makes of the installed
    module with the project's patterns (no stale or hand-edited stub), and
    is Python (the module's own signature texts are not)."""
    if not PATTERNS.exists():
        pytest.skip("needs the source tree's stub patterns")
    fresh = tmp_path / "__init__.pyi"
    run = subprocess.run([sys.executable, "-m", "nanobind.stubgen", "-q", "-m", "kelvor_module", "-p", str(PATTERNS),
                          "-o", str(fresh)], capture_output=True, text=True, check=False)
    assert run.returncode == 0, run.stderr
    assert "did not match" not in run.stderr + run.stdout
    assert fresh.read_text() == stub
    ast.parse(stub)
    public = {name for name in dir(kelvor_module.KelvorEngine) if not name.startswith("_")}
    assert public <= set(stub_methods(stub)), "methods missing from the stub"
    # The patterned entries keep the bindings' own docstrings.
    for name in ("__init__", "compute", "solve_normals", "grad_points"):
        for _, doc, _ in getattr(kelvor_module.KelvorEngine, name).__nb_signature__:
            assert doc.strip().splitlines()[0].strip() in stub, name


# A value for each argument name of the stub, to call the real methods by
# keyword with exactly the names (and kinds) the stub declares.
POINTS = np.random.default_rng(0).normal(size=(40, 3)).astype(np.float32)
SAMPLES = {
    "triangles": POINTS[:36].reshape(12, 3, 3),
    "vertices": POINTS[:4],
    "triangle_indices": np.array([[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]], np.uint32),
    "points": POINTS, "normals": POINTS, "pc": POINTS,
    "extra_points": POINTS[:2], "extra_wn": np.zeros(2, np.float32), "pc_wn": np.full(40, 0.5, np.float32),
    "alpha_extra": 0.2,
    "queries": POINTS[:5], "x": POINTS[:3, 0].copy(), "y": POINTS[:3, 1].copy(), "z": POINTS[:3, 2].copy(),
    "beta": 2.0, "epsilon": 0.01, "stream": 0, "max_distance": 1.0, "cheap_beta": 1.25, "margin": 0.19,
    "grad_output": np.ones(5, np.float32), "weights": np.ones(5, np.float32),
}


def keyword_call(node):
    """The arguments of a stub function, by name, except self."""
    args = node.args
    names = [a.arg for a in args.posonlyargs + args.args + args.kwonlyargs if a.arg != "self"]
    return {name: SAMPLES[name] for name in names}


def call_by_keyword(function, node):
    """`function` called with the arguments the stub's `node` names; None
    when the engine says the entry is not implemented (the arguments were
    taken: a wrong name or kind would be a TypeError)."""
    try:
        return function(**keyword_call(node))
    except RuntimeError as error:
        if "not implemented" not in str(error):
            raise
        return None


def test_the_stub_signatures_are_the_calls_the_bindings_accept(stub):
    methods = stub_methods(stub)
    engines = [call_by_keyword(kelvor_module.KelvorEngine, node) for node in methods["__init__"]]
    assert all(isinstance(e, kelvor_module.KelvorEngine) for e in engines)
    cloud = engines[2]
    call_by_keyword(kelvor_module.KelvorEngine.solve_normals, methods["solve_normals"][0])
    returned = {"StreamOrderedArray": kelvor_module.StreamOrderedArray, "str": str, "None": type(None)}
    for name, nodes in methods.items():
        if name.startswith("__") or name in ("solve_normals", "scaled_normals"):
            continue
        (node,) = nodes
        result = call_by_keyword(getattr(cloud, name), node)
        declared = returned.get(ast.unparse(node.returns))
        if result is not None and declared is not None:
            assert isinstance(result, declared), name


def test_the_package_and_the_module_are_marked_typed():
    assert Path(kelvor.__file__).with_name("py.typed").exists()
    assert (STUBS / "py.typed").exists()


def test_a_type_checker_finds_and_uses_the_stubs(tmp_path):
    """mypy reads a top-level module's stubs only from a stub package (a
    lone kelvor_module.pyi beside the module left everything Any)."""
    mypy = pytest.importorskip("mypy.api")
    use = tmp_path / "use.py"
    use.write_text(
        "import numpy as np\nimport kelvor_module\n"
        "points = np.zeros((4, 3), np.float32)\n"
        "engine = kelvor_module.KelvorEngine(points, points, stream=0)\n"
        "reveal_type(engine.compute(points, beta=2.0))\n"
        "engine.compute(points, accuracy=2.0)\n")
    out, _, status = mypy.run([str(use), "--cache-dir", str(tmp_path / "cache"), "--no-error-summary"])
    assert 'Revealed type is "kelvor_module.StreamOrderedArray"' in out, out
    assert 'Unexpected keyword argument "accuracy" for "compute"' in out, out
    assert "import-not-found" not in out and status == 1, out
