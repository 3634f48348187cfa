"""kelvor: generalised winding numbers of triangle meshes, triangle soups and
oriented point clouds, on the CPU and on CUDA GPUs. Autograd functions:
`kelvor.torch.winding_number` and `kelvor.jax.winding_number`."""
