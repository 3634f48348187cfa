"""A short check of an installed kelvor wheel, run by .ci/run in a fresh
virtual environment with `python -I` from outside the source tree: the
module and the package import from the environment, compute a winding
number, ship their typing stubs, and the command line answers."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np

import kelvor
import kelvor_module

for module in (kelvor, kelvor_module):
    where = Path(module.__file__).resolve()
    assert where.is_relative_to(Path(sys.prefix).resolve()), f"{module.__name__} imported from {where}"

vertices = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], dtype=np.float32)
faces = np.array([[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]], dtype=np.uint32)
queries = np.array([[0.1, 0.1, 0.1], [2.0, 2.0, 2.0]], dtype=np.float32)

engine = kelvor_module.KelvorEngine(np.ascontiguousarray(vertices[faces]))
values = np.from_dlpack(engine.brute_force(queries))
assert np.allclose(values, [1.0, 0.0], atol=1e-5), values

surface = kelvor.Surface(vertices, faces)
assert np.allclose(surface.winding_number(queries), [1.0, 0.0], atol=1e-4)
assert surface.contains(queries).tolist() == [True, False]

stubs = Path(kelvor_module.__file__).with_name("kelvor_module-stubs")
assert (stubs / "__init__.pyi").exists() and (stubs / "py.typed").exists(), f"no typing stubs in {stubs}"
assert Path(kelvor.__file__).with_name("py.typed").exists(), "no kelvor/py.typed"

command = Path(sys.executable).with_name("kelvor")
run = subprocess.run([str(command), "--help"], capture_output=True, text=True, check=False,
                     env={**os.environ, "PYTHONPATH": ""})
assert run.returncode == 0 and "usage" in run.stdout.lower(), run.stdout + run.stderr

print(f"wheel smoke test passed: kelvor {kelvor.__version__} from {Path(kelvor.__file__).parent}")
