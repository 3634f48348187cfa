#pragma once
// Compiler portability macros shared by host and CUDA code.

#if defined(__CUDACC__)
#define KELVOR_HD __host__ __device__ __forceinline__
#define KELVOR_DEVICE __device__ __forceinline__
#else
#define KELVOR_HD inline
#define KELVOR_DEVICE inline
#endif

// Unrolls the loop that follows in device code; the host compiler decides.
#if defined(__CUDACC__)
#define KELVOR_DEVICE_UNROLL _Pragma("unroll")
#else
#define KELVOR_DEVICE_UNROLL
#endif

// 1 while nvcc compiles device code, 0 in every host pass.
#if defined(__CUDA_ARCH__)
#define KELVOR_DEVICE_PASS 1
#else
#define KELVOR_DEVICE_PASS 0
#endif

// Per-element functions that run inside lane loops, which the host compiler
// vectorises only when every step is inlined into the loop body.
#if defined(__CUDACC__)
#define KELVOR_LANE_INLINE KELVOR_HD
#else
#define KELVOR_LANE_INLINE inline __attribute__((always_inline))
#endif

// Per-element functions of rare branches (double-precision fallbacks), kept
// out of line on the host so that the loops that may call them stay small.
// On CUDA an out-of-line call takes a stack frame (local memory) in every
// kernel that may make it on some architectures (sm_100 and up even for a
// float result), so they are inlined there.
#if defined(__CUDACC__)
#define KELVOR_HD_COLD KELVOR_HD
#define KELVOR_HD_COLD_AGGREGATE KELVOR_HD
#else
#define KELVOR_HD_COLD inline __attribute__((noinline, cold))
#define KELVOR_HD_COLD_AGGREGATE KELVOR_HD_COLD
#endif
