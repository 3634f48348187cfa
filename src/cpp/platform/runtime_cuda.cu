// The CUDA side of the device runtime. Each function acts on the current
// device (the dispatching functions in runtime_host.cpp make it current). A
// failing runtime call prints the error line and throws std::runtime_error;
// the releases only print, since they run in destructors.

#include "runtime.hpp"

#include <cudaTypedefs.h>
#include <thrust/execution_policy.h>
#include <thrust/fill.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "exec_cuda.cuh"

namespace kelvor::cuda_runtime {
namespace {

// How allocations are served on each device: from the device's memory pool
// (stream-ordered), or, where it has none or pools are switched off, by plain
// cudaMalloc / cudaFree with the stream awaited before each release. A
// device's way is settled by its first allocation and kept, so that memory is
// always released the way it was allocated.
class AllocationModes {
public:
    // Whether allocations on the current device use its memory pool.
    bool pooled() {
        const int device = current_device();
        const std::lock_guard<std::mutex> lock(mutex_);
        started_ = true;
        if (modes_.size() <= static_cast<size_t>(device)) modes_.resize(device + 1, Mode::Unknown);
        if (modes_[device] == Mode::Unknown) {
            int supported = 0;
            KELVOR_CUDA_CHECK(cudaDeviceGetAttribute(&supported, cudaDevAttrMemoryPoolsSupported, device));
            modes_[device] = pools_enabled_ && supported != 0 ? Mode::Pooled : Mode::Plain;
        }
        return modes_[device] == Mode::Pooled;
    }

    void enable_pools(bool enabled) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (started_ && enabled != pools_enabled_) {
            throw std::logic_error("CUDA memory pools can only be switched before the first CUDA allocation.");
        }
        pools_enabled_ = enabled;
    }

private:
    enum class Mode : signed char { Unknown, Pooled, Plain };
    std::mutex mutex_;
    bool pools_enabled_ = true;
    bool started_ = false;
    std::vector<Mode> modes_;  // by device ordinal
};

AllocationModes& allocation_modes() {
    static AllocationModes modes;  // kept for the process's life, like the memory it describes
    return modes;
}

// Releases are never raised; a mode that cannot be read (it was settled by
// the allocation, so only a broken runtime gets here) takes the pool's way.
bool pooled_for_release() noexcept {
    try {
        return allocation_modes().pooled();
    } catch (const std::exception&) {
        return true;
    }
}

}  // namespace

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

bool context_active(int ordinal) noexcept {
    // The driver call is reached through the runtime, so that the module
    // keeps loading (and running on the host) where no driver is installed.
    static const auto get_state = []() -> PFN_cuDevicePrimaryCtxGetState_v7000 {
        void* function = nullptr;
        cudaDriverEntryPointQueryResult found{};
        const cudaError_t code =
            cudaGetDriverEntryPointByVersion("cuDevicePrimaryCtxGetState", &function, 7000, cudaEnableDefault, &found);
        if (code != cudaSuccess || found != cudaDriverEntryPointSuccess) {
            (void)cudaGetLastError();
            return nullptr;
        }
        return reinterpret_cast<PFN_cuDevicePrimaryCtxGetState_v7000>(function);
    }();
    if (get_state == nullptr) return true;
    unsigned int flags = 0;
    int active = 0;
    if (get_state(ordinal, &flags, &active) != CUDA_SUCCESS) return true;
    return active != 0;
}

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

void stream_wait_stream(Stream waiter, Stream producer) {
    const Event mark = event_create();
    try {
        event_record(mark, producer);
        stream_wait_event(waiter, mark);
    } catch (...) {
        event_destroy(mark);
        throw;
    }
    // The wait holds what it needs: the event itself can go now.
    event_destroy(mark);
}

void* allocate_async(size_t bytes, Stream stream) {
    void* pointer = nullptr;
    if (allocation_modes().pooled()) {
        KELVOR_CUDA_CHECK(cudaMallocAsync(&pointer, bytes, static_cast<cudaStream_t>(stream)));
    } else {
        KELVOR_CUDA_CHECK(cudaMalloc(&pointer, bytes));
    }
    return pointer;
}

void free_async(void* pointer, Stream stream) noexcept {
    const auto s = static_cast<cudaStream_t>(stream);
    if (pooled_for_release()) {
        KELVOR_CUDA_REPORT(cudaFreeAsync(pointer, s));
        return;
    }
    // A plain release is not ordered on the stream: wait for it first. Should
    // the wait fail, wait for the whole device rather than free memory in use.
    if (!KELVOR_CUDA_REPORT(cudaStreamSynchronize(s))) KELVOR_CUDA_REPORT(cudaDeviceSynchronize());
    KELVOR_CUDA_REPORT(cudaFree(pointer));
}

void free_when_ready(void* pointer, Event ready, const std::vector<Stream>& consumers, Stream release_on) noexcept {
    const auto s = static_cast<cudaStream_t>(release_on);
    const auto mark = static_cast<cudaEvent_t>(ready);
    bool ordered = ready == nullptr || KELVOR_CUDA_REPORT(cudaStreamWaitEvent(s, mark, 0));
    // The ready event has served its consumers: it now marks, stream by
    // stream, the work each consumer has queued so far. A wait holds the
    // event's state at the time of the call, so one event serves them all.
    for (Stream consumer : consumers) {
        if (!ordered || ready == nullptr) break;
        ordered = KELVOR_CUDA_REPORT(cudaEventRecord(mark, static_cast<cudaStream_t>(consumer))) &&
                  KELVOR_CUDA_REPORT(cudaStreamWaitEvent(s, mark, 0));
    }
    // Without the waits the memory could be reused while still in use: wait
    // for the whole device on the host instead.
    if (!ordered) KELVOR_CUDA_REPORT(cudaDeviceSynchronize());
    if (pointer != nullptr) free_async(pointer, release_on);
    if (ready != nullptr) event_destroy(ready);
}

void set_memory_pools(bool enabled) { allocation_modes().enable_pools(enabled); }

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

void copy_rows_async(void* dst, size_t dst_pitch, const void* src, size_t src_pitch, size_t row_bytes, size_t rows,
                     Stream stream) {
    KELVOR_CUDA_CHECK(cudaMemcpy2DAsync(dst, dst_pitch, src, src_pitch, row_bytes, rows, cudaMemcpyDeviceToDevice,
                                        static_cast<cudaStream_t>(stream)));
}

void fill_bytes_async(void* pointer, int value, size_t bytes, Stream stream) {
    KELVOR_CUDA_CHECK(cudaMemsetAsync(pointer, value, bytes, static_cast<cudaStream_t>(stream)));
}

void fill_float(float* pointer, uint64_t count, float value, Stream stream) {
    thrust::fill(CudaTarget::policy(stream), pointer, pointer + count, value);
}

int pointer_device(const void* pointer) {
    cudaPointerAttributes attributes{};
    KELVOR_CUDA_CHECK(cudaPointerGetAttributes(&attributes, pointer));
    const bool device_memory = attributes.type == cudaMemoryTypeDevice || attributes.type == cudaMemoryTypeManaged;
    return device_memory ? attributes.device : -1;
}

}  // namespace kelvor::cuda_runtime
