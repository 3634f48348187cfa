"""Every Python code block of the README runs as written, from the
repository's root, each in a fresh interpreter. A block that needs a package
that is not installed (an extra) or a CUDA GPU is skipped, saying which."""

import importlib.util
import re
import subprocess
import sys

import pytest
from conftest import REPO, cuda_gpu_count

README = REPO / "README.md"

# What a block needs beyond its imports: (words in the block, module).
IMPLIED = [
    (".watertight(", "skimage"),
    ("spot_points.ply", "scipy"),  # unit normals: areas from the point spacing
    ("kelvor.dask", "distributed"),
]
GPU_WORDS = ("cupy", ".cuda", "device=\"cuda\"", "jax.devices(\"gpu\")")


def python_blocks():
    return re.findall(r"^```python\n(.*?)^```", README.read_text(), flags=re.S | re.M)


def needed_modules(block):
    imported = [line.split("#")[0] for line in re.findall(r"^\s*import (.+)$", block, flags=re.M)]
    names = {name.split(" as ")[0].strip().split(".")[0] for line in imported for name in line.split(",")}
    names |= set(re.findall(r"^\s*from (\w+)", block, flags=re.M))
    names |= {module for words, module in IMPLIED if words in block}
    return sorted(names)


def test_the_readme_has_python_blocks():
    assert len(python_blocks()) >= 4


@pytest.mark.parametrize("block", python_blocks(), ids=lambda b: b.strip().splitlines()[0][:60])
def test_readme_block_runs_as_written(block):
    missing = [m for m in needed_modules(block) if importlib.util.find_spec(m) is None]
    if missing:
        pytest.skip(f"needs {', '.join(missing)}")
    if any(words in block for words in GPU_WORDS) and cuda_gpu_count() == 0:
        pytest.skip("needs a CUDA GPU")
    run = subprocess.run([sys.executable, "-c", block], cwd=REPO, capture_output=True, text=True, timeout=1200)
    assert run.returncode == 0, run.stderr[-3000:]
