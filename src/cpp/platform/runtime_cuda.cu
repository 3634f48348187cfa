// The CUDA device's runtime: the CUDA runtime calls (each on the current
// device), and the DeviceRuntime that makes a call's device current around
// them. A failing runtime call prints the error line and throws
// std::runtime_error; the releases only print, since they run in destructors.

#include "device_runtime.hpp"
#include "runtime_cuda.hpp"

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

namespace kelvor {
namespace {

// Runs call() with CUDA device `ordinal` current, restored on every exit.
template <class Call>
decltype(auto) on(int ordinal, Call&& call) {
    const DeviceGuard guard(Device{DeviceKind::Cuda, ordinal});
    return call();
}

// The same for a release. Selecting the device can fail; the failure has
// been printed, and a release has nobody to raise it to.
template <class Call>
void release(int ordinal, Call&& call) noexcept {
    try {
        on(ordinal, call);
    } catch (const std::exception&) {
    }
}

class CudaRuntime final : public DeviceRuntime {
public:
    bool completes_in_call() const override { return false; }
    int device_count() const override { return cuda_runtime::device_count(nullptr); }

    void require_available(int ordinal) const override {
        std::string why_none;
        const int count = cuda_runtime::device_count(&why_none);
        if (ordinal >= 0 && ordinal < count) return;
        const std::string prefix = "CUDA device " + std::to_string(ordinal) + " is not available: ";
        if (!why_none.empty()) throw std::runtime_error(prefix + why_none + ".");
        throw std::runtime_error(prefix + "this machine has " + std::to_string(count) + " usable CUDA device(s).");
    }

    Stream stream_of(uint64_t handle) const override { return reinterpret_cast<Stream>(handle); }

    Previous enter(int ordinal) const override {
        Previous previous{cuda_runtime::current_device(), false};
        if (previous.value != ordinal) {
            previous.restore = cuda_runtime::context_active(previous.value);
            cuda_runtime::set_device(ordinal);
        }
        return previous;
    }
    void leave(Previous previous) const noexcept override {
        if (previous.restore) cuda_runtime::restore_device(previous.value);
    }

    Stream stream_create(int ordinal) const override {
        return on(ordinal, [] { return cuda_runtime::stream_create(); });
    }
    void stream_destroy(int ordinal, Stream stream) const noexcept override {
        release(ordinal, [&] { cuda_runtime::stream_destroy(stream); });
    }
    void stream_synchronize(int ordinal, Stream stream) const override {
        on(ordinal, [&] { cuda_runtime::stream_synchronize(stream); });
    }
    void device_synchronize(int ordinal) const override {
        on(ordinal, [] { cuda_runtime::device_synchronize(); });
    }
    Event event_create(int ordinal) const override {
        return on(ordinal, [] { return cuda_runtime::event_create(); });
    }
    void event_record(int ordinal, Event event, Stream stream) const override {
        on(ordinal, [&] { cuda_runtime::event_record(event, stream); });
    }
    void stream_wait_event(int ordinal, Stream stream, Event event) const override {
        on(ordinal, [&] { cuda_runtime::stream_wait_event(stream, event); });
    }
    void event_destroy(int ordinal, Event event) const noexcept override {
        release(ordinal, [&] { cuda_runtime::event_destroy(event); });
    }
    void stream_wait_stream(int ordinal, Stream waiter, Stream producer) const override {
        on(ordinal, [&] { cuda_runtime::stream_wait_stream(waiter, producer); });
    }

    void* allocate_async(int ordinal, size_t bytes, Stream stream) const override {
        return on(ordinal, [&] { return cuda_runtime::allocate_async(bytes, stream); });
    }
    void free_async(int ordinal, void* pointer, Stream stream) const noexcept override {
        release(ordinal, [&] { cuda_runtime::free_async(pointer, stream); });
    }
    void free_when_ready(int ordinal, void* pointer, Event ready, const std::vector<Stream>& consumers,
                         Stream release_on) const noexcept override {
        release(ordinal, [&] { cuda_runtime::free_when_ready(pointer, ready, consumers, release_on); });
    }
    Stream release_stream(int ordinal) const override {
        return on(ordinal, [] { return cuda_runtime::release_stream(); });
    }
    void set_memory_pools(bool enabled) const override { cuda_runtime::set_memory_pools(enabled); }

    void copy_to_host(int ordinal, void* host_dst, const void* src, size_t bytes, Stream stream) const override {
        on(ordinal, [&] { cuda_runtime::copy_to_host(host_dst, src, bytes, stream); });
    }
    void copy_from_host(int ordinal, void* dst, const void* host_src, size_t bytes, Stream stream) const override {
        on(ordinal, [&] { cuda_runtime::copy_from_host(dst, host_src, bytes, stream); });
    }
    void copy_rows_async(int ordinal, void* dst, size_t dst_pitch, const void* src, size_t src_pitch, size_t row_bytes,
                         size_t rows, Stream stream) const override {
        on(ordinal, [&] { cuda_runtime::copy_rows_async(dst, dst_pitch, src, src_pitch, row_bytes, rows, stream); });
    }
    void fill_bytes_async(int ordinal, void* pointer, int value, size_t bytes, Stream stream) const override {
        on(ordinal, [&] { cuda_runtime::fill_bytes_async(pointer, value, bytes, stream); });
    }
    void fill_float(int ordinal, float* pointer, uint64_t count, float value, Stream stream) const override {
        on(ordinal, [&] { cuda_runtime::fill_float(pointer, count, value, stream); });
    }
};

}  // namespace

template <>
const DeviceRuntime& runtime_of_kind<DeviceKind::Cuda>() {
    static const CudaRuntime runtime;
    return runtime;
}

}  // namespace kelvor
