#pragma once
// Device runtime: the few services the engine needs from a device (current
// device, streams, events, stream-ordered memory, copies, fills), dispatched at
// run time on the Device they are given.
//
// The host device runs everything synchronously: memory is 64-byte aligned heap
// memory, streams and events are null handles that are accepted and ignored.
// The CUDA device forwards to the CUDA runtime; a failing runtime call prints
//   "CUDA Runtime Error: <file>:<line>:<code> = <text>"
// to stderr and execution goes on, except for allocations, which then throw
// std::bad_alloc. In a build without CUDA every CUDA request throws
// std::runtime_error(kNoCudaSupport), except the releases, which have nothing
// to release there.

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace kelvor {

// Numbered as DLPack's kDLCPU and kDLCUDA.
enum class DeviceKind : int32_t { Host = 1, Cuda = 2 };

struct Device {
    DeviceKind kind = DeviceKind::Host;
    int32_t ordinal = 0;

    friend bool operator==(const Device&, const Device&) = default;
};

inline constexpr Device host_device{DeviceKind::Host, 0};

using Stream = void*;  // cudaStream_t on CUDA; null (and ignored) on the host
using Event = void*;   // cudaEvent_t on CUDA; null on the host

inline constexpr const char* kNoCudaSupport =
    "kelvor_module was built without CUDA support; CUDA arrays cannot be used.";

bool cuda_compiled();
// Number of usable CUDA devices: 0 without CUDA support, driver or GPU.
int cuda_device_count();
// Throws std::runtime_error with a plain explanation when `device` cannot be
// used here (a CUDA device without CUDA support, or no such GPU).
void require_available(Device device);

// Prints "CUDA Runtime Error: %s:%i:%d = %s\n" to stderr.
void report_runtime_error(const char* file, int line, int code, const char* text);

// Makes `device` current for the guard's lifetime and restores the previous
// current CUDA device on every exit path. For the host it sets this thread's
// OpenMP team size for the engine's work (one thread in a forked child, see
// runtime_host.cpp) and restores the caller's on exit.
class DeviceGuard {
public:
    explicit DeviceGuard(Device device);
    ~DeviceGuard();
    DeviceGuard(const DeviceGuard&) = delete;
    DeviceGuard& operator=(const DeviceGuard&) = delete;

private:
    Device device_;
    int previous_ = -1;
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

// Stream-ordered allocation. Zero bytes yields null. Failure: error line (CUDA),
// then std::bad_alloc.
void* allocate_async(Device device, size_t bytes, Stream stream);
// Stream-ordered release; null is ignored; never throws.
void free_async(Device device, void* pointer, Stream stream) noexcept;

// Both return when the copy has completed.
void copy_to_host(Device device, void* host_dst, const void* src, size_t bytes, Stream stream);
void copy_from_host(Device device, void* dst, const void* host_src, size_t bytes, Stream stream);

void fill_bytes_async(Device device, void* pointer, int value, size_t bytes, Stream stream);
// Sets p[0 .. count-1] to value with a Thrust fill; returns when it is done.
void fill_float(Device device, float* pointer, uint64_t count, float value, Stream stream);

// Releases a pointer stream-ordered on the stream it was made on.
struct CudaDeleter {
    Device device = host_device;
    Stream stream = nullptr;

    void operator()(void* pointer) const noexcept { free_async(device, pointer, stream); }
};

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
    const CudaDeleter& deleter() const { return deleter_; }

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
    CudaDeleter deleter_;
    T* data_ = nullptr;
    uint64_t count_ = 0;
};

#if defined(KELVOR_WITH_CUDA)
// The CUDA side of the functions above (runtime_cuda.cu); call those instead.
namespace cuda_runtime {
int device_count();
int current_device();
void set_device(int ordinal);
Stream stream_create();
void stream_destroy(Stream stream);
void stream_synchronize(Stream stream);
void device_synchronize();
Event event_create();
void event_record(Event event, Stream stream);
void stream_wait_event(Stream stream, Event event);
void event_destroy(Event event);
void* allocate_async(size_t bytes, Stream stream);
void free_async(void* pointer, Stream stream);
void copy_to_host(void* host_dst, const void* src, size_t bytes, Stream stream);
void copy_from_host(void* dst, const void* host_src, size_t bytes, Stream stream);
void fill_bytes_async(void* pointer, int value, size_t bytes, Stream stream);
void fill_float(float* pointer, uint64_t count, float value, Stream stream);
// Owning device of a pointer, -1 for memory of no device.
int pointer_device(const void* pointer);
}  // namespace cuda_runtime
#endif

}  // namespace kelvor

#if defined(__CUDACC__)
#include <cuda_runtime.h>

namespace kelvor::detail {
// True when `code` is success; otherwise prints the error line and clears the
// runtime's last-error state so the next launch check does not repeat it.
inline bool check_cuda(cudaError_t code, const char* file, int line) {
    if (code == cudaSuccess) return true;
    (void)cudaGetLastError();
    report_runtime_error(file, line, static_cast<int>(code), cudaGetErrorString(code));
    return false;
}
}  // namespace kelvor::detail

// Evaluates a call returning cudaError_t and reports a failure with the file
// and line of the check itself; yields true on success.
#define KELVOR_CUDA_CHECK(call) ::kelvor::detail::check_cuda((call), __FILE__, __LINE__)
// Put right after a kernel launch.
#define KELVOR_CHECK_LAUNCH() KELVOR_CUDA_CHECK(cudaGetLastError())
#endif
