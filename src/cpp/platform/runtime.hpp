#pragma once
// Device runtime: the few services the engine needs from a device (current
// device, streams, events, stream-ordered memory, copies, fills), forwarded at
// run time to the runtime of the Device they are given (device_runtime.hpp).
//
// The host device runs everything synchronously: memory is 64-byte aligned heap
// memory, streams and events are null handles that are accepted and ignored.
// The CUDA device forwards to the CUDA runtime. A failing runtime call prints
//   "CUDA Runtime Error: <file>:<line>:<code> = <text>"
// to stderr and throws std::runtime_error naming the call and the runtime's
// text; the releases (noexcept) only print. A device kind the build does not
// serve (CUDA in a build without it) throws std::runtime_error on every
// request, except the releases, which have nothing to release there.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "device_list.hpp"

namespace kelvor {

// The kinds of device_list.hpp, numbered as DLPack's device types (kDLCPU,
// kDLCUDA, ...).
#define KELVOR_DEVICE_KIND(kind, dlpack_type, ...) kind = dlpack_type,
enum class DeviceKind : int32_t { KELVOR_DEVICES(KELVOR_DEVICE_KIND) };
#undef KELVOR_DEVICE_KIND

struct Device {
    DeviceKind kind = DeviceKind::Host;
    int32_t ordinal = 0;

    friend bool operator==(const Device&, const Device&) = default;
};

inline constexpr Device host_device{DeviceKind::Host, 0};

// What device_list.hpp says of a kind of device.
struct DeviceDescription {
    DeviceKind kind;
    const char* name;
    bool numbered;
    bool built;
};

#define KELVOR_DEVICE_DESCRIPTION(kind, dlpack_type, name, numbered, built) {DeviceKind::kind, name, numbered, built},
inline constexpr DeviceDescription kDeviceDescriptions[] = {KELVOR_DEVICES(KELVOR_DEVICE_DESCRIPTION)};
#undef KELVOR_DEVICE_DESCRIPTION

// The listed kind whose arrays have DLPack device type `dlpack_type`, or null.
constexpr const DeviceDescription* listed_device(int32_t dlpack_type) {
    for (const DeviceDescription& description : kDeviceDescriptions)
        if (static_cast<int32_t>(description.kind) == dlpack_type) return &description;
    return nullptr;
}

// How messages name a device: "CPU", "CUDA device 1".
std::string device_name(Device device);

using Stream = void*;  // cudaStream_t on CUDA; null (and ignored) on the host
using Event = void*;   // cudaEvent_t on CUDA; null on the host

// The CUDA runtime's handles of the two default streams (cudaStreamLegacy,
// cudaStreamPerThread); null names the legacy one as well.
inline const Stream kLegacyDefaultStream = reinterpret_cast<Stream>(uintptr_t(1));
inline const Stream kPerThreadDefaultStream = reinterpret_cast<Stream>(uintptr_t(2));

bool cuda_compiled();
// Number of usable CUDA devices: 0 without CUDA support, driver or GPU.
int cuda_device_count();
// Throws std::runtime_error with a plain explanation when `device` cannot be
// used here (a CUDA device without CUDA support, or no such GPU).
void require_available(Device device);
// Whether the device's work is complete when a call returns (the host).
bool completes_in_call(Device device);
// A caller's raw stream handle (a cudaStream_t on CUDA, 0 = the legacy
// default stream) as a stream of `device`: null on the host.
Stream stream_of(Device device, uint64_t handle);

// Prints "CUDA Runtime Error: %s:%i:%d = %s\n" to stderr.
void report_runtime_error(const char* file, int line, int code, const char* text);
// Prints the error line, then throws std::runtime_error with the runtime's
// text and the call that failed (`call` up to its first parenthesis).
[[noreturn]] void raise_runtime_error(const char* call, const char* file, int line, int code, const char* text);

// Makes `device` current for the guard's lifetime and restores the previous
// current CUDA device on every exit path, when that device's context is
// active: a thread that never selected a device reports device 0 as current,
// and selecting it again would create GPU 0's context (hundreds of MiB, or a
// failure on an exclusive-process GPU) in a process that only uses another
// GPU; such a thread keeps the engine's device. For the host it sets this
// thread's OpenMP team size for the engine's work (one thread in a forked
// child, see runtime_host.cpp) and restores the caller's on exit.
class DeviceRuntime;
class DeviceGuard {
public:
    explicit DeviceGuard(Device device);
    ~DeviceGuard();
    DeviceGuard(const DeviceGuard&) = delete;
    DeviceGuard& operator=(const DeviceGuard&) = delete;

private:
    const DeviceRuntime* runtime_;
    int previous_ = -1;
    bool restore_ = false;
};

Stream stream_create(Device device);
// Null (the default stream) is never destroyed.
void stream_destroy(Device device, Stream stream) noexcept;
void stream_synchronize(Device device, Stream stream);
// Waits until all work of every stream on the device has finished.
void device_synchronize(Device device);

Event event_create(Device device);
void event_record(Device device, Event event, Stream stream);
void stream_wait_event(Device device, Stream stream, Event event);
void event_destroy(Device device, Event event) noexcept;  // null: nothing
// Work queued on `waiter` from now on waits for the work queued on `producer`
// so far. Each call marks the point with an event of its own, so callers on
// other threads never move each other's marks.
void stream_wait_stream(Device device, Stream waiter, Stream producer);

// Stream-ordered allocation. Zero bytes yields null. Failure: std::bad_alloc on
// the host; on CUDA the error line, then std::runtime_error. A CUDA device
// without memory pools (cudaDevAttrMemoryPoolsSupported = 0) gets plain
// allocations instead, whose release first waits for the stream on the host.
void* allocate_async(Device device, size_t bytes, Stream stream);
// Stream-ordered release; null is ignored; never throws.
void free_async(Device device, void* pointer, Stream stream) noexcept;
// Whether CUDA allocations may come from memory pools where a device has
// them (the default). False forces the plain allocations of devices without
// pools everywhere, for tests of that path. The choice is fixed by the
// process's first CUDA allocation: changing it afterwards throws
// std::logic_error (memory must be released the way it was allocated).
void set_cuda_memory_pools(bool enabled);

// Both return when the copy has completed.
void copy_to_host(Device device, void* host_dst, const void* src, size_t bytes, Stream stream);
void copy_from_host(Device device, void* dst, const void* host_src, size_t bytes, Stream stream);
// Copies `rows` rows of `row_bytes` bytes within one device's memory, from
// rows `src_pitch` bytes apart to rows `dst_pitch` bytes apart; queued on
// `stream` (complete on return on the host).
void copy_rows_async(Device device, void* dst, size_t dst_pitch, const void* src, size_t src_pitch, size_t row_bytes,
                     size_t rows, Stream stream);

void fill_bytes_async(Device device, void* pointer, int value, size_t bytes, Stream stream);
// Sets p[0 .. count-1] to value with a Thrust fill, queued on `stream`
// (complete on return on the host).
void fill_float(Device device, float* pointer, uint64_t count, float value, Stream stream);

// Releases a pointer of any device stream-ordered on the stream it was made on.
struct DeviceDeleter {
    Device device = host_device;
    Stream stream = nullptr;

    void operator()(void* pointer) const noexcept { free_async(device, pointer, stream); }
};

// Frees `pointer` once the work marked by `ready` has finished and every
// stream of `consumers` has finished the work queued on it by the time of
// this call, then destroys `ready`. The release is queued on `release_on`, a
// stream of the runtime's own (release_stream), so it stays valid after the
// stream that produced the buffer has been destroyed. Never throws.
void free_when_ready(Device device, void* pointer, Event ready, const std::vector<Stream>& consumers,
                     Stream release_on) noexcept;
// The runtime's stream for releases on `device` (created on first use, never
// destroyed); null on the host.
Stream release_stream(Device device);

// Owner of `count` elements of T in a device's memory (contents uninitialised).
template <class T>
class DeviceBuffer {
public:
    DeviceBuffer() = default;
    DeviceBuffer(Device device, uint64_t count, Stream stream) : deleter_{device, stream}, count_(count) {
        if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        data_ = static_cast<T*>(allocate_async(device, count * sizeof(T), stream));
    }
    ~DeviceBuffer() { reset(); }

    DeviceBuffer(DeviceBuffer&& other) noexcept
        : deleter_(other.deleter_),
          data_(std::exchange(other.data_, nullptr)),
          count_(std::exchange(other.count_, 0)) {}
    DeviceBuffer& operator=(DeviceBuffer&& other) noexcept {
        if (this != &other) {
            reset();
            deleter_ = other.deleter_;
            data_ = std::exchange(other.data_, nullptr);
            count_ = std::exchange(other.count_, 0);
        }
        return *this;
    }
    DeviceBuffer(const DeviceBuffer&) = delete;
    DeviceBuffer& operator=(const DeviceBuffer&) = delete;

    T* get() const { return data_; }
    uint64_t size() const { return count_; }
    Device device() const { return deleter_.device; }
    Stream stream() const { return deleter_.stream; }
    const DeviceDeleter& deleter() const { return deleter_; }

    // Gives up ownership; the caller frees the pointer with deleter().
    T* release() {
        count_ = 0;
        return std::exchange(data_, nullptr);
    }
    void reset() noexcept {
        deleter_(std::exchange(data_, nullptr));
        count_ = 0;
    }

private:
    DeviceDeleter deleter_;
    T* data_ = nullptr;
    uint64_t count_ = 0;
};

// A buffer handed out of the engine (a query result): its device memory, and an
// event recorded on the producing stream after the work that writes it.
// Consumers on other streams wait on `ready` (order_consumer). The memory is
// freed after that work and after the work its consumers' streams hold when
// the buffer is released, however long the producing stream lives: a consumer
// such as PyTorch releases its import from the host as soon as its tensor
// dies, while its kernels reading the memory may still be queued.
class ExportedBuffer {
public:
    template <class T>
    explicit ExportedBuffer(DeviceBuffer<T>&& buffer) : device_(buffer.device()), release_on_(release_stream(device_)) {
        ready_ = event_create(device_);
        try {
            event_record(device_, ready_, buffer.stream());
        } catch (...) {
            event_destroy(device_, ready_);
            throw;
        }
        data_ = buffer.release();
    }
    ~ExportedBuffer() { free_when_ready(device_, data_, ready_, consumers_, release_on_); }
    ExportedBuffer(const ExportedBuffer&) = delete;
    ExportedBuffer& operator=(const ExportedBuffer&) = delete;

    void* data() const { return data_; }
    Device device() const { return device_; }
    Event ready() const { return ready_; }
    // Work queued on `consumer` from now on waits until the buffer is written,
    // and the buffer's release waits for `consumer`. A consumer stream must
    // outlive its imports of the buffer.
    void order_consumer(Stream consumer) {
        stream_wait_event(device_, consumer, ready_);
        // A per-thread default stream is the releasing thread's own when the
        // buffer goes: its work is reached through the legacy stream, which
        // waits for every blocking stream.
        const Stream waited = consumer == kPerThreadDefaultStream ? kLegacyDefaultStream : consumer;
        const std::lock_guard<std::mutex> lock(mutex_);
        for (Stream known : consumers_)
            if (known == waited) return;
        consumers_.push_back(waited);
    }
    // The streams the release waits for, in the order they were first seen.
    std::vector<Stream> consumers() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return consumers_;
    }

private:
    Device device_;
    Stream release_on_ = nullptr;
    Event ready_ = nullptr;
    void* data_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<Stream> consumers_;
};

}  // namespace kelvor

#if defined(__CUDACC__)
#include <cuda_runtime.h>

namespace kelvor::detail {
// Success passes; a failure clears the runtime's last-error state (so the next
// launch check does not repeat it), prints the error line and throws.
inline void check_cuda(cudaError_t code, const char* call, const char* file, int line) {
    if (code == cudaSuccess) return;
    (void)cudaGetLastError();
    raise_runtime_error(call, file, line, static_cast<int>(code), cudaGetErrorString(code));
}

// For paths that must not throw (releases, destructors): prints only.
inline bool report_cuda(cudaError_t code, const char* file, int line) noexcept {
    if (code == cudaSuccess) return true;
    (void)cudaGetLastError();
    report_runtime_error(file, line, static_cast<int>(code), cudaGetErrorString(code));
    return false;
}
}  // namespace kelvor::detail

// Evaluates a call returning cudaError_t; a failure is printed with the file
// and line of the check and raised as std::runtime_error.
#define KELVOR_CUDA_CHECK(call) ::kelvor::detail::check_cuda((call), #call, __FILE__, __LINE__)
// The same, printing only; yields true on success.
#define KELVOR_CUDA_REPORT(call) ::kelvor::detail::report_cuda((call), __FILE__, __LINE__)
// Put right after a kernel launch: a launch that did not start raises.
#define KELVOR_CHECK_LAUNCH() ::kelvor::detail::check_cuda(cudaGetLastError(), "kernel launch", __FILE__, __LINE__)
#endif
