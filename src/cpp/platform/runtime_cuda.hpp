#pragma once
// The CUDA runtime calls behind the CUDA device's DeviceRuntime
// (runtime_cuda.cu). Each acts on the current device; kelvor's code calls the
// functions of runtime.hpp instead, except the CUDA target's own allocator,
// which runs with its device current already.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime.hpp"

namespace kelvor {

namespace cuda_runtime {
// Usable devices; 0 when there is none. Any other failure (a driver older
// than the runtime, no driver at all) is described in *why_none.
int device_count(std::string* why_none);
int current_device();
void set_device(int ordinal);
// Prints only: it serves destructors.
void restore_device(int ordinal) noexcept;
// Whether the device's primary context exists (selecting the device would
// not create it). Unknown (a driver that cannot tell) counts as active.
bool context_active(int ordinal) noexcept;
Stream stream_create();
void stream_destroy(Stream stream) noexcept;
void stream_synchronize(Stream stream);
void device_synchronize();
Event event_create();
void event_record(Event event, Stream stream);
void stream_wait_event(Stream stream, Event event);
void event_destroy(Event event) noexcept;
void stream_wait_stream(Stream waiter, Stream producer);
void* allocate_async(size_t bytes, Stream stream);
// These two only print their failures.
void free_async(void* pointer, Stream stream) noexcept;
void free_when_ready(void* pointer, Event ready, const std::vector<Stream>& consumers, Stream release_on) noexcept;
void set_memory_pools(bool enabled);
Stream release_stream();
void copy_to_host(void* host_dst, const void* src, size_t bytes, Stream stream);
void copy_from_host(void* dst, const void* host_src, size_t bytes, Stream stream);
void copy_rows_async(void* dst, size_t dst_pitch, const void* src, size_t src_pitch, size_t row_bytes, size_t rows,
                     Stream stream);
void fill_bytes_async(void* pointer, int value, size_t bytes, Stream stream);
void fill_float(float* pointer, uint64_t count, float value, Stream stream);
// Owning device of a pointer, -1 for memory of no device.
int pointer_device(const void* pointer);
}  // namespace cuda_runtime

}  // namespace kelvor
