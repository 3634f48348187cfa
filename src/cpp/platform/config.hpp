#pragma once
// Compiler portability macros shared by host and CUDA code.

#if defined(__CUDACC__)
#define KELVOR_HD __host__ __device__ __forceinline__
#define KELVOR_DEVICE __device__ __forceinline__
#else
#define KELVOR_HD inline
#define KELVOR_DEVICE inline
#endif

// 1 while nvcc compiles device code, 0 in every host pass.
#if defined(__CUDA_ARCH__)
#define KELVOR_DEVICE_PASS 1
#else
#define KELVOR_DEVICE_PASS 0
#endif
