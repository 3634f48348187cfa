"""kelvor: generalised winding numbers of triangle meshes, triangle soups and
oriented point clouds, on the CPU and on CUDA GPUs.

    import kelvor
    surface = kelvor.load("data/spot.obj")
    w = surface.winding_number(queries)        # (Q,) float32, the queries' library
    inside = surface.contains(queries)         # (Q,) bool
    grid = surface.grid(128)                   # values (128, 128, 128) and axes
    mesh = surface.watertight(256)             # closed trimesh.Trimesh
    normals = kelvor.orient_normals(points)    # (N, 3) unit outward normals

`kelvor.sample` writes training samples (points with occupancy, winding
number and signed distance) of many meshes; `kelvor.dask` spreads queries
and grids over a Dask cluster;
`kelvor.torch.winding_number` and `kelvor.jax.winding_number` are autograd
functions (first derivatives to the queries and the geometry, taking
surfaces, queries and settings as `Surface` does); `kelvor.point_cloud`
turns unit normals into scaled ones and picks a cloud's smoothing; the engine
itself is `kelvor_module.KelvorEngine` (`surface.engine`).
"""

__version__ = "0.1.0"

from .io import load  # noqa: E402
from .orient import orient_normals, solve_normals  # noqa: E402
from .point_cloud import default_epsilon, estimate_areas  # noqa: E402
from .sampling import sample, sample_mesh  # noqa: E402
from .surface import Grid, Surface  # noqa: E402

__all__ = ["Grid", "Surface", "__version__", "default_epsilon", "estimate_areas", "load", "orient_normals",
           "sample", "sample_mesh", "solve_normals"]
