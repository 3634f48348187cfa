"""The point-cloud orientation example on a small case: half of the normals
flipped, gradient descent through kelvor.torch.winding_number orients at
least 99% of them (measured: 99.8% of 1000 points from spot after 30 steps)."""

import importlib.util
import pathlib

import numpy as np
import pytest

pytest.importorskip("torch")
pytest.importorskip("kelvor.torch")

EXAMPLE = pathlib.Path(__file__).resolve().parents[3] / "examples" / "orient_point_cloud.py"


@pytest.fixture(scope="module")
def example():
    spec = importlib.util.spec_from_file_location("orient_point_cloud", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_half_flipped_cloud_gets_oriented(example):
    mesh = example.load_mesh("spot")
    points, true_normals, area, samples, labels = example.orientation_problem(mesh, 1000, seed=3)
    flipped = np.random.default_rng(3).random(len(points)) < 0.5
    start = np.where(flipped[:, None], -true_normals, true_normals)
    assert 0.4 < example.oriented_fraction(start, true_normals) < 0.6
    losses = []
    final = example.orient(points, start, area, samples, labels, steps=30,
                           report=lambda step, loss, normals: losses.append(loss))
    assert example.oriented_fraction(final, true_normals) >= 0.99
    assert losses[-1] < 0.1 * losses[0]
