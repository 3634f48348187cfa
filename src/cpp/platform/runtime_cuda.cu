// The CUDA side of the device runtime. Each function acts on the current
// device (the dispatching functions in runtime_host.cpp make it current) and
// reports a failing runtime call with the error line; only allocation throws.

#include "platform/runtime.hpp"

#include <thrust/execution_policy.h>
#include <thrust/fill.h>

#include <new>

namespace kelvor::cuda_runtime {

int device_count() {
    int count = 0;
    // No driver or no GPU is an answer here, not an error worth printing.
    if (cudaGetDeviceCount(&count) != cudaSuccess) {
        (void)cudaGetLastError();
        return 0;
    }
    return count;
}

int current_device() {
    int ordinal = 0;
    if (!KELVOR_CUDA_CHECK(cudaGetDevice(&ordinal))) return -1;
    return ordinal;
}

void set_device(int ordinal) { KELVOR_CUDA_CHECK(cudaSetDevice(ordinal)); }

Stream stream_create() {
    cudaStream_t stream = nullptr;
    KELVOR_CUDA_CHECK(cudaStreamCreate(&stream));
    return stream;
}

void stream_destroy(Stream stream) { KELVOR_CUDA_CHECK(cudaStreamDestroy(static_cast<cudaStream_t>(stream))); }

void stream_synchronize(Stream stream) { KELVOR_CUDA_CHECK(cudaStreamSynchronize(static_cast<cudaStream_t>(stream))); }

void device_synchronize() { KELVOR_CUDA_CHECK(cudaDeviceSynchronize()); }

Event event_create() {
    cudaEvent_t event = nullptr;
    KELVOR_CUDA_CHECK(cudaEventCreate(&event));
    return event;
}

void event_record(Event event, Stream stream) {
    KELVOR_CUDA_CHECK(cudaEventRecord(static_cast<cudaEvent_t>(event), static_cast<cudaStream_t>(stream)));
}

void stream_wait_event(Stream stream, Event event) {
    KELVOR_CUDA_CHECK(cudaStreamWaitEvent(static_cast<cudaStream_t>(stream), static_cast<cudaEvent_t>(event), 0));
}

void event_destroy(Event event) { KELVOR_CUDA_CHECK(cudaEventDestroy(static_cast<cudaEvent_t>(event))); }

void* allocate_async(size_t bytes, Stream stream) {
    void* pointer = nullptr;
    if (!KELVOR_CUDA_CHECK(cudaMallocAsync(&pointer, bytes, static_cast<cudaStream_t>(stream))) || pointer == nullptr) {
        throw std::bad_alloc();
    }
    return pointer;
}

void free_async(void* pointer, Stream stream) {
    KELVOR_CUDA_CHECK(cudaFreeAsync(pointer, static_cast<cudaStream_t>(stream)));
}

void copy_to_host(void* host_dst, const void* src, size_t bytes, Stream stream) {
    const auto s = static_cast<cudaStream_t>(stream);
    KELVOR_CUDA_CHECK(cudaMemcpyAsync(host_dst, src, bytes, cudaMemcpyDeviceToHost, s));
    KELVOR_CUDA_CHECK(cudaStreamSynchronize(s));
}

void copy_from_host(void* dst, const void* host_src, size_t bytes, Stream stream) {
    const auto s = static_cast<cudaStream_t>(stream);
    KELVOR_CUDA_CHECK(cudaMemcpyAsync(dst, host_src, bytes, cudaMemcpyHostToDevice, s));
    KELVOR_CUDA_CHECK(cudaStreamSynchronize(s));
}

void fill_bytes_async(void* pointer, int value, size_t bytes, Stream stream) {
    KELVOR_CUDA_CHECK(cudaMemsetAsync(pointer, value, bytes, static_cast<cudaStream_t>(stream)));
}

void fill_float(float* pointer, uint64_t count, float value, Stream stream) {
    // The synchronous CUDA policy returns once the fill has finished.
    thrust::fill(thrust::cuda::par.on(static_cast<cudaStream_t>(stream)), pointer, pointer + count, value);
}

int pointer_device(const void* pointer) {
    cudaPointerAttributes attributes{};
    if (!KELVOR_CUDA_CHECK(cudaPointerGetAttributes(&attributes, pointer))) return -1;
    const bool device_memory = attributes.type == cudaMemoryTypeDevice || attributes.type == cudaMemoryTypeManaged;
    return device_memory ? attributes.device : -1;
}

}  // namespace kelvor::cuda_runtime
