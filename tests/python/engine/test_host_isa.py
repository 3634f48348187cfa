"""The host code's instruction-set level: the default is the highest one the
CPU runs, KELVOR_HOST_ISA forces one, and a level the build or the CPU lacks
is refused with a clear error rather than run on anyway. Each case runs in a
fresh process, since the level is chosen once per process."""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import kelvor_module

LEVELS = ("baseline", "avx2", "avx512")
# CPU flags (as /proc/cpuinfo names them) each level's code needs.
LEVEL_FLAGS = {
    "baseline": set(),
    "avx2": {"avx", "avx2", "fma", "f16c", "bmi1", "bmi2", "abm", "movbe"},
    "avx512": {"avx", "avx2", "fma", "f16c", "bmi1", "bmi2", "abm", "movbe",
               "avx512f", "avx512dq", "avx512cd", "avx512bw", "avx512vl"},
}

# Winding numbers of a small soup at points around it, as JSON, with the level in use.
PROGRAM = textwrap.dedent("""
    import json, sys
    import numpy as np
    import kelvor_module
    try:
        level = kelvor_module._host_isa()
    except RuntimeError as error:
        try:
            kelvor_module.KelvorEngine(np.zeros((1, 3, 3), np.float32)).compute(np.zeros((1, 3), np.float32))
            computed = "computed"
        except RuntimeError as compute_error:
            computed = str(compute_error)
        print(json.dumps({"error": str(error), "compute": computed}))
        sys.exit(0)
    rng = np.random.default_rng(3)
    soup = (rng.random((3000, 1, 3)) + 0.1 * rng.random((3000, 3, 3))).astype(np.float32)
    queries = rng.random((5000, 3)).astype(np.float32)
    engine = kelvor_module.KelvorEngine(soup)
    values = {"compute": engine.compute(queries), "brute_force": engine.brute_force(queries),
              "compute_gradient": engine.compute_gradient(queries)}
    print(json.dumps({"level": level, **{k: np.from_dlpack(v).tolist() for k, v in values.items()}}))
""")


def run_at(level):
    env = dict(os.environ)
    env.pop("KELVOR_HOST_ISA", None)
    if level is not None:
        env["KELVOR_HOST_ISA"] = level
    done = subprocess.run([sys.executable, "-c", PROGRAM], capture_output=True, text=True, env=env, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def cpu_flags():
    cpuinfo = Path("/proc/cpuinfo")
    if not cpuinfo.exists():
        pytest.skip("no /proc/cpuinfo to read the CPU's features from")
    for line in cpuinfo.read_text().splitlines():
        if line.startswith("flags"):
            return set(line.split(":", 1)[1].split())
    pytest.skip("/proc/cpuinfo lists no CPU flags")


@pytest.fixture(scope="module")
def dispatching():
    default = run_at(None)
    if default.get("level") not in LEVELS:
        pytest.skip(f"a build with the single level {default.get('level')!r}")
    return default


def test_the_default_level_is_the_highest_the_cpu_runs(dispatching):
    flags = cpu_flags()
    runnable = [level for level in LEVELS if LEVEL_FLAGS[level] <= flags]
    assert dispatching["level"] == runnable[-1]


@pytest.mark.parametrize("level", LEVELS)
def test_a_forced_level_runs_or_is_refused(dispatching, level):
    result = run_at(level)
    if LEVEL_FLAGS[level] <= cpu_flags():
        assert result["level"] == level
        # Levels may round differently (vector widths, fused multiply-adds), never more.
        for call in ("compute", "brute_force", "compute_gradient"):
            np.testing.assert_allclose(result[call], dispatching[call], rtol=1e-3, atol=2e-4, err_msg=call)
    else:
        assert "does not have the instructions" in result["error"]
        assert result["compute"] == result["error"]


@pytest.mark.parametrize("forced", ["sse2", "AVX2", "native "])
def test_a_level_the_build_lacks_is_refused_everywhere(forced):
    result = run_at(forced)
    assert result["error"] == (f"KELVOR_HOST_ISA={forced} names no instruction-set level of this build; "
                               + ("its levels are baseline, avx2, avx512."
                                  if kelvor_module._host_isa() in LEVELS else result["error"].split("; ", 1)[1]))
    # A host computation refuses too, with the same message.
    assert result["compute"] == result["error"]
