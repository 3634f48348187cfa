// The host device's runtime: aligned heap memory, work complete on return,
// OpenMP team sizes chosen per call.

#include "device_runtime.hpp"

#include <omp.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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

// Streams and events are null on the host, and no call has to wait for one.
class HostRuntime final : public DeviceRuntime {
public:
    bool completes_in_call() const override { return true; }
    int device_count() const override { return 1; }
    void require_available(int) const override {}
    Stream stream_of(uint64_t) const override { return nullptr; }

    Previous enter(int) const override {
        const int previous = omp_get_max_threads();  // this thread's team size, restored on exit
        omp_set_num_threads(host_team_size(previous));
        return {previous, true};
    }
    void leave(Previous previous) const noexcept override { omp_set_num_threads(previous.value); }

    Stream stream_create(int) const override { return nullptr; }
    void stream_destroy(int, Stream) const noexcept override {}
    void stream_synchronize(int, Stream) const override {}
    void device_synchronize(int) const override {}
    Event event_create(int) const override { return nullptr; }
    void event_record(int, Event, Stream) const override {}
    void stream_wait_event(int, Stream, Event) const override {}
    void event_destroy(int, Event) const noexcept override {}
    void stream_wait_stream(int, Stream, Stream) const override {}

    void* allocate_async(int, size_t bytes, Stream) const override { return host_allocate(bytes); }
    void free_async(int, void* pointer, Stream) const noexcept override { std::free(pointer); }
    // Host work is complete when a call returns.
    void free_when_ready(int, void* pointer, Event, const std::vector<Stream>&, Stream) const noexcept override {
        std::free(pointer);
    }
    Stream release_stream(int) const override { return nullptr; }
    void set_memory_pools(bool) const override {}

    void copy_to_host(int, void* host_dst, const void* src, size_t bytes, Stream) const override {
        std::memcpy(host_dst, src, bytes);
    }
    void copy_from_host(int, void* dst, const void* host_src, size_t bytes, Stream) const override {
        std::memcpy(dst, host_src, bytes);
    }
    void copy_rows_async(int, void* dst, size_t dst_pitch, const void* src, size_t src_pitch, size_t row_bytes,
                         size_t rows, Stream) const override {
        for (size_t r = 0; r < rows; ++r) {
            std::memcpy(static_cast<char*>(dst) + r * dst_pitch, static_cast<const char*>(src) + r * src_pitch,
                        row_bytes);
        }
    }
    void fill_bytes_async(int, void* pointer, int value, size_t bytes, Stream) const override {
        std::memset(pointer, value, bytes);
    }
    void fill_float(int, float* pointer, uint64_t count, float value, Stream) const override {
        std::fill_n(pointer, count, value);
    }
};

}  // namespace

template <>
const DeviceRuntime& runtime_of_kind<DeviceKind::Host>() {
    static const HostRuntime runtime;
    return runtime;
}

}  // namespace kelvor
