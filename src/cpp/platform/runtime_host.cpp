// The host side of the device runtime and the dispatch to the CUDA side.

#include "runtime.hpp"

#include <omp.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace kelvor {
namespace {

constexpr size_t kHostAlignment = 64;

// GNU OpenMP's worker threads do not survive fork(): in a child of a process
// that has run a parallel region, the next region with more than one thread
// waits for them forever. Data loaders fork workers after the parent has
// built engines, so forked children run host work on one thread.
std::atomic<bool> in_forked_child{false};
[[maybe_unused]] const int fork_handler_registered =
    pthread_atfork(nullptr, nullptr, [] { in_forked_child.store(true, std::memory_order_relaxed); });

// Team size of the engine's parallel regions. GNU OpenMP lets a thread that
// waits (at a barrier, or for the next region) spin for about a millisecond
// before it sleeps, unless it manages more threads than there are processors:
// then it spins only briefly. With another process busy on every core, the
// long spins take the time slices that the threads with work need (a build
// or a compute then takes many times its quiet time). One thread more than
// the processors selects the brief spin at every wait of the engine's work,
// and costs nothing measurable when the machine is quiet. The rule is part of
// the runtime itself, so it holds whichever library loaded it first and
// whatever the environment said then; a team size the user chose with
// OMP_NUM_THREADS is kept.
int host_team_size(int callers) {
    if (in_forked_child.load(std::memory_order_relaxed)) return 1;
    static const bool user_chose = std::getenv("OMP_NUM_THREADS") != nullptr;
    const int processors = omp_get_num_procs();
    return user_chose || processors < 2 ? callers : processors + 1;
}

void* host_allocate(size_t bytes) {
    if (bytes == 0) return nullptr;
    if (bytes > SIZE_MAX - (kHostAlignment - 1)) throw std::bad_alloc();
    const size_t rounded = (bytes + kHostAlignment - 1) / kHostAlignment * kHostAlignment;
    void* pointer = std::aligned_alloc(kHostAlignment, rounded);
    if (pointer == nullptr) throw std::bad_alloc();
    return pointer;
}

}  // namespace

// Returns cuda_runtime::`call` evaluated with `device` current; without CUDA
// support, throws instead.
#if defined(KELVOR_WITH_CUDA)
#define KELVOR_ON_CUDA(device, call) \
    do {                             \
        DeviceGuard guard_(device);  \
        return cuda_runtime::call;   \
    } while (0)
#else
#define KELVOR_ON_CUDA(device, call) throw std::runtime_error(kNoCudaSupport)
// Streams and events exist only on CUDA, so without it many go unread.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#endif

bool cuda_compiled() {
#if defined(KELVOR_WITH_CUDA)
    return true;
#else
    return false;
#endif
}

int cuda_device_count() {
#if defined(KELVOR_WITH_CUDA)
    return cuda_runtime::device_count(nullptr);
#else
    return 0;
#endif
}

void require_available(Device device) {
    if (device.kind == DeviceKind::Host) return;
    if (device.kind != DeviceKind::Cuda) throw std::runtime_error("Unknown device kind.");
#if defined(KELVOR_WITH_CUDA)
    std::string why_none;
    const int count = cuda_runtime::device_count(&why_none);
    if (device.ordinal < 0 || device.ordinal >= count) {
        const std::string prefix = "CUDA device " + std::to_string(device.ordinal) + " is not available: ";
        if (!why_none.empty()) throw std::runtime_error(prefix + why_none + ".");
        throw std::runtime_error(prefix + "this machine has " + std::to_string(count) + " usable CUDA device(s).");
    }
#else
    throw std::runtime_error(kNoCudaSupport);
#endif
}

void report_runtime_error(const char* file, int line, int code, const char* text) {
    std::fprintf(stderr, "CUDA Runtime Error: %s:%i:%d = %s\n", file, line, code, text);
    std::fflush(stderr);
}

void raise_runtime_error(const char* call, const char* file, int line, int code, const char* text) {
    report_runtime_error(file, line, code, text);
    const char* name_end = std::strchr(call, '(');
    const std::string name = name_end != nullptr ? std::string(call, name_end) : std::string(call);
    throw std::runtime_error(name + " failed: " + text + " (CUDA error " + std::to_string(code) + " at " + file + ":" +
                             std::to_string(line) + ")");
}

DeviceGuard::DeviceGuard(Device device) : device_(device) {
    if (device.kind == DeviceKind::Host) {
        previous_ = omp_get_max_threads();  // this thread's team size, restored on exit
        omp_set_num_threads(host_team_size(previous_));
        return;
    }
#if defined(KELVOR_WITH_CUDA)
    previous_ = cuda_runtime::current_device();
    if (previous_ != device.ordinal) {
        restore_ = cuda_runtime::context_active(previous_);
        cuda_runtime::set_device(device.ordinal);
    }
#else
    throw std::runtime_error(kNoCudaSupport);
#endif
}

DeviceGuard::~DeviceGuard() {
    if (device_.kind == DeviceKind::Host) {
        omp_set_num_threads(previous_);
        return;
    }
#if defined(KELVOR_WITH_CUDA)
    if (restore_) cuda_runtime::restore_device(previous_);
#endif
}

Stream stream_create(Device device) {
    if (device.kind == DeviceKind::Host) return nullptr;
    KELVOR_ON_CUDA(device, stream_create());
}

#if defined(KELVOR_WITH_CUDA)
// Runs a release with `device` current. Selecting the device can fail; the
// failure has been printed, and a release has nobody to raise it to.
template <class Release>
void release_on(Device device, Release&& release) noexcept {
    try {
        DeviceGuard guard(device);
        release();
    } catch (const std::exception&) {
    }
}
#endif

void stream_destroy(Device device, Stream stream) noexcept {
#if defined(KELVOR_WITH_CUDA)
    if (device.kind == DeviceKind::Cuda && stream != nullptr) {
        release_on(device, [&] { cuda_runtime::stream_destroy(stream); });
    }
#else
    (void)device, (void)stream;
#endif
}

void stream_synchronize(Device device, Stream stream) {
    if (device.kind == DeviceKind::Host) return;
    KELVOR_ON_CUDA(device, stream_synchronize(stream));
}

void device_synchronize(Device device) {
    if (device.kind == DeviceKind::Host) return;
    KELVOR_ON_CUDA(device, device_synchronize());
}

Event event_create(Device device) {
    if (device.kind == DeviceKind::Host) return nullptr;
    KELVOR_ON_CUDA(device, event_create());
}

void event_record(Device device, Event event, Stream stream) {
    if (device.kind == DeviceKind::Host) return;
    KELVOR_ON_CUDA(device, event_record(event, stream));
}

void stream_wait_event(Device device, Stream stream, Event event) {
    if (device.kind == DeviceKind::Host) return;
    KELVOR_ON_CUDA(device, stream_wait_event(stream, event));
}

void stream_wait_stream(Device device, Stream waiter, Stream producer) {
    if (device.kind == DeviceKind::Host) return;
    KELVOR_ON_CUDA(device, stream_wait_stream(waiter, producer));
}

void event_destroy(Device device, Event event) noexcept {
#if defined(KELVOR_WITH_CUDA)
    if (device.kind == DeviceKind::Cuda && event != nullptr) {
        release_on(device, [&] { cuda_runtime::event_destroy(event); });
    }
#else
    (void)device, (void)event;
#endif
}

void* allocate_async(Device device, size_t bytes, Stream stream) {
    if (device.kind == DeviceKind::Host) return host_allocate(bytes);
    if (bytes == 0) return nullptr;
    KELVOR_ON_CUDA(device, allocate_async(bytes, stream));
}

void free_async(Device device, void* pointer, Stream stream) noexcept {
    if (pointer == nullptr) return;
    if (device.kind == DeviceKind::Host) {
        std::free(pointer);
        return;
    }
#if defined(KELVOR_WITH_CUDA)
    release_on(device, [&] { cuda_runtime::free_async(pointer, stream); });
#else
    (void)stream;  // no CUDA memory can exist in a build without CUDA
#endif
}

void free_when_ready(Device device, void* pointer, Event ready, const std::vector<Stream>& consumers,
                     Stream release_on_stream) noexcept {
    if (device.kind == DeviceKind::Host) {
        std::free(pointer);  // host work is complete when a call returns
        return;
    }
#if defined(KELVOR_WITH_CUDA)
    release_on(device, [&] { cuda_runtime::free_when_ready(pointer, ready, consumers, release_on_stream); });
#else
    (void)pointer, (void)ready, (void)consumers, (void)release_on_stream;
#endif
}

void set_cuda_memory_pools(bool enabled) {
#if defined(KELVOR_WITH_CUDA)
    cuda_runtime::set_memory_pools(enabled);
#else
    (void)enabled;  // nothing is allocated on a CUDA device without CUDA support
#endif
}

Stream release_stream(Device device) {
    if (device.kind == DeviceKind::Host) return nullptr;
    KELVOR_ON_CUDA(device, release_stream());
}

void copy_to_host(Device device, void* host_dst, const void* src, size_t bytes, Stream stream) {
    if (bytes == 0) return;
    if (device.kind == DeviceKind::Host) {
        std::memcpy(host_dst, src, bytes);
        return;
    }
    KELVOR_ON_CUDA(device, copy_to_host(host_dst, src, bytes, stream));
}

void copy_from_host(Device device, void* dst, const void* host_src, size_t bytes, Stream stream) {
    if (bytes == 0) return;
    if (device.kind == DeviceKind::Host) {
        std::memcpy(dst, host_src, bytes);
        return;
    }
    KELVOR_ON_CUDA(device, copy_from_host(dst, host_src, bytes, stream));
}

void copy_rows_async(Device device, void* dst, size_t dst_pitch, const void* src, size_t src_pitch,
                     size_t row_bytes, size_t rows, Stream stream) {
    if (row_bytes == 0 || rows == 0) return;
    if (device.kind == DeviceKind::Host) {
        for (size_t r = 0; r < rows; ++r) {
            std::memcpy(static_cast<char*>(dst) + r * dst_pitch, static_cast<const char*>(src) + r * src_pitch,
                        row_bytes);
        }
        return;
    }
    KELVOR_ON_CUDA(device, copy_rows_async(dst, dst_pitch, src, src_pitch, row_bytes, rows, stream));
}

void fill_bytes_async(Device device, void* pointer, int value, size_t bytes, Stream stream) {
    if (bytes == 0) return;
    if (device.kind == DeviceKind::Host) {
        std::memset(pointer, value, bytes);
        return;
    }
    KELVOR_ON_CUDA(device, fill_bytes_async(pointer, value, bytes, stream));
}

void fill_float(Device device, float* pointer, uint64_t count, float value, Stream stream) {
    if (count == 0) return;
    if (device.kind == DeviceKind::Host) {
        std::fill_n(pointer, count, value);
        return;
    }
    KELVOR_ON_CUDA(device, fill_float(pointer, count, value, stream));
}

}  // namespace kelvor
