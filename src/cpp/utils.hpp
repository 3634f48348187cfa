#pragma once
// File name and namespace kelvor_cuda fixed by the engine's published layout; keep them.
// Small memory helpers of the engine, usable with memory of either device.

#include <cstdint>

#include "platform/runtime.hpp"

namespace kelvor_cuda {

using kelvor::Device;

// The CUDA device that owns `pointer`, or -1 for memory no CUDA device owns
// (and always -1 in a build without CUDA).
int32_t get_cuda_device_from_ndarray(const void* pointer);

// Synchronous allocation of `bytes` on `device`; failure throws std::bad_alloc
// after the runtime's error line. Zero bytes yields null.
float* cuda_allocate(Device device, uint64_t bytes);
// Synchronous release; null is ignored. Failures are printed, never thrown:
// it serves destructors.
void cuda_free(Device device, void* pointer) noexcept;
// Release ordered on `stream`; null is ignored.
void cuda_free_async(Device device, void* pointer, kelvor::Stream stream);
// p[0 .. n-1] = value on the default stream; returns once the fill is done.
void thrust_fill_float(Device device, float* pointer, uint64_t n, float value);

}  // namespace kelvor_cuda
