// The CUDA side of the device runtime. Each function acts on the current
// device (the dispatching functions in runtime_host.cpp make it current). A
// failing runtime call prints the error line and throws std::runtime_error;
// the releases only print, since they run in destructors.

#include "platform/runtime.hpp"

#include <thrust/execution_policy.h>
#include <thrust/fill.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/exec_cuda.cuh"

namespace kelvor::cuda_runtime {

int device_count(std::string* why_none) {
    int count = 0;
    const cudaError_t code = cudaGetDeviceCount(&count);
    if (code == cudaSuccess) return count;
    (void)cudaGetLastError();
    // No GPU is a plain answer; anything else (a driver too old for this
    // runtime, no driver) is worth the runtime's own words.
    if (code != cudaErrorNoDevice && why_none != nullptr) {
        *why_none = std::string(cudaGetErrorString(code)) + " (cudaGetDeviceCount: CUDA error " +
                    std::to_string(static_cast<int>(code)) + ")";
    }
    return 0;
}

int current_device() {
    int ordinal = 0;
    KELVOR_CUDA_CHECK(cudaGetDevice(&ordinal));
    return ordinal;
}

void set_device(int ordinal) { KELVOR_CUDA_CHECK(cudaSetDevice(ordinal)); }

void restore_device(int ordinal) noexcept { KELVOR_CUDA_REPORT(cudaSetDevice(ordinal)); }

Stream stream_create() {
    cudaStream_t stream = nullptr;
    KELVOR_CUDA_CHECK(cudaStreamCreate(&stream));
    return stream;
}

void stream_destroy(Stream stream) noexcept {
    KELVOR_CUDA_REPORT(cudaStreamDestroy(static_cast<cudaStream_t>(stream)));
}

void stream_synchronize(Stream stream) { KELVOR_CUDA_CHECK(cudaStreamSynchronize(static_cast<cudaStream_t>(stream))); }

void device_synchronize() { KELVOR_CUDA_CHECK(cudaDeviceSynchronize()); }

Event event_create() {
    cudaEvent_t event = nullptr;
    // Events only order streams; timing them would cost on every record.
    KELVOR_CUDA_CHECK(cudaEventCreateWithFlags(&event, cudaEventDisableTiming));
    return event;
}

void event_record(Event event, Stream stream) {
    KELVOR_CUDA_CHECK(cudaEventRecord(static_cast<cudaEvent_t>(event), static_cast<cudaStream_t>(stream)));
}

void stream_wait_event(Stream stream, Event event) {
    KELVOR_CUDA_CHECK(cudaStreamWaitEvent(static_cast<cudaStream_t>(stream), static_cast<cudaEvent_t>(event), 0));
}

void event_destroy(Event event) noexcept { KELVOR_CUDA_REPORT(cudaEventDestroy(static_cast<cudaEvent_t>(event))); }

void* allocate_async(size_t bytes, Stream stream) {
    void* pointer = nullptr;
    KELVOR_CUDA_CHECK(cudaMallocAsync(&pointer, bytes, static_cast<cudaStream_t>(stream)));
    return pointer;
}

void free_async(void* pointer, Stream stream) noexcept {
    KELVOR_CUDA_REPORT(cudaFreeAsync(pointer, static_cast<cudaStream_t>(stream)));
}

void free_when_ready(void* pointer, Event ready, Stream release_on) noexcept {
    const auto s = static_cast<cudaStream_t>(release_on);
    if (ready != nullptr && !KELVOR_CUDA_REPORT(cudaStreamWaitEvent(s, static_cast<cudaEvent_t>(ready), 0))) {
        // Without the wait the memory could be reused while still being written:
        // wait on the host instead.
        KELVOR_CUDA_REPORT(cudaEventSynchronize(static_cast<cudaEvent_t>(ready)));
    }
    if (pointer != nullptr) KELVOR_CUDA_REPORT(cudaFreeAsync(pointer, s));
    if (ready != nullptr) event_destroy(ready);
}

Stream release_stream() {
    static std::mutex mutex;
    static std::vector<cudaStream_t> streams;  // by device ordinal; kept for the process's life
    const int device = current_device();
    const std::lock_guard<std::mutex> lock(mutex);
    if (streams.size() <= static_cast<size_t>(device)) streams.resize(device + 1, nullptr);
    if (streams[device] == nullptr) {
        // Non-blocking: releases never wait for, or hold up, the legacy default stream.
        KELVOR_CUDA_CHECK(cudaStreamCreateWithFlags(&streams[device], cudaStreamNonBlocking));
    }
    return streams[device];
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
    thrust::fill(CudaTarget::policy(stream), pointer, pointer + count, value);
}

int pointer_device(const void* pointer) {
    cudaPointerAttributes attributes{};
    KELVOR_CUDA_CHECK(cudaPointerGetAttributes(&attributes, pointer));
    const bool device_memory = attributes.type == cudaMemoryTypeDevice || attributes.type == cudaMemoryTypeManaged;
    return device_memory ? attributes.device : -1;
}

}  // namespace kelvor::cuda_runtime
