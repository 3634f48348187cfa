"""Every Python code block of the README and of the documentation's pages
runs as written, from a folder that holds the repository's data (as its
root does), each in a fresh interpreter. A block that needs a package
that is not installed (an extra) or a CUDA GPU is skipped, saying which."""

import importlib.util
import re
import subprocess
import sys

import pytest

from conftest import REPO, cuda_gpu_count

README = REPO / "README.md"
PAGES = [README, *sorted((REPO / "docs").glob("*.md"))]

# What a block needs beyond its imports: (words in the block, module).
IMPLIED = [
    (".watertight(", "skimage"),
    ("spot_points.ply", "scipy"),  # unit normals: areas from the point spacing
    ("kelvor.dask", "distributed"),
]
GPU_WORDS = ("cupy", ".cuda", "device=\"cuda\"", "jax.devices(\"gpu\")")


def python_blocks(page=README):
    return re.findall(r"^```python\n(.*?)^```", page.read_text(), flags=re.S | re.M)


def every_block():
    for page in PAGES:
        for block in python_blocks(page):
            yield pytest.param(block, id=f"{page.name}: {block.strip().splitlines()[0][:60]}")


def needed_modules(block):
    imported = [line.split("#")[0] for line in re.findall(r"^\s*import (.+)$", block, flags=re.M)]
    names = {name.split(" as ")[0].strip().split(".")[0] for line in imported for name in line.split(",")}
    names |= set(re.findall(r"^\s*from (\w+)", block, flags=re.M))
    names |= {module for words, module in IMPLIED if words in block}
    return sorted(names)


def test_the_readme_has_python_blocks():
    assert len(python_blocks()) >= 4


@pytest.mark.parametrize("block", list(every_block()))
def test_block_runs_as_written(block, tmp_path):
    missing = [m for m in needed_modules(block) if importlib.util.find_spec(m) is None]
    if missing:
        pytest.skip(f"needs {', '.join(missing)}")
    if any(words in block for words in GPU_WORDS) and cuda_gpu_count() == 0:
        pytest.skip("needs a CUDA GPU")
    # A folder of its own, with the repository's data and examples, so that what a block writes stays there.
    for name in ("data", "examples"):
        (tmp_path / name).symlink_to(REPO / name)
    run = subprocess.run([sys.executable, "-c", block], cwd=tmp_path, capture_output=True, text=True, timeout=1200)
    assert run.returncode == 0, run.stderr[-3000:]
