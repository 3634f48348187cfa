"""Make data/spot_points.ply: an oriented point cloud sampled from spot.

    python data/make_spot_points.py

10,000 points uniform over the surface area (fixed seed), each with the unit
outward normal of the triangle it lies on; no areas are stored (kelvor
estimates them from the point spacing).
"""

from pathlib import Path

import trimesh

from kelvor.io import write_point_cloud

HERE = Path(__file__).resolve().parent


def main():
    mesh = trimesh.load(HERE / "spot.obj", force="mesh", process=False)
    mesh.merge_vertices(merge_tex=True, merge_norm=True)
    points, face_index = trimesh.sample.sample_surface(mesh, 10_000, seed=12)
    write_point_cloud(HERE / "spot_points.ply", points, mesh.face_normals[face_index])


if __name__ == "__main__":
    main()
