// The runtime functions of runtime.hpp: what every device shares (empty
// requests, error lines), then the device's own runtime (device_runtime.hpp).

#include "runtime.hpp"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "device_runtime.hpp"

namespace kelvor {
namespace {

const DeviceRuntime& runtime_of(Device device) { return device_runtime(device.kind); }

// A release on a device this build does not serve has nothing to release:
// no memory, stream or event of such a device can exist.
template <class Release>
void release_on(Device device, Release&& release) noexcept {
    if (const DeviceRuntime* runtime = find_device_runtime(device.kind)) release(*runtime);
}

}  // namespace

bool cuda_compiled() { return find_device_runtime(DeviceKind::Cuda) != nullptr; }

int cuda_device_count() {
    const DeviceRuntime* cuda = find_device_runtime(DeviceKind::Cuda);
    return cuda != nullptr ? cuda->device_count() : 0;
}

void require_available(Device device) { runtime_of(device).require_available(device.ordinal); }

bool completes_in_call(Device device) {
    // A device this build does not serve completes nothing: its calls raise.
    const DeviceRuntime* runtime = find_device_runtime(device.kind);
    return runtime != nullptr && runtime->completes_in_call();
}

Stream stream_of(Device device, uint64_t handle) { return runtime_of(device).stream_of(handle); }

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

DeviceGuard::DeviceGuard(Device device) : runtime_(&runtime_of(device)) {
    const DeviceRuntime::Previous previous = runtime_->enter(device.ordinal);
    previous_ = previous.value;
    restore_ = previous.restore;
}

DeviceGuard::~DeviceGuard() { runtime_->leave({previous_, restore_}); }

Stream stream_create(Device device) { return runtime_of(device).stream_create(device.ordinal); }

void stream_destroy(Device device, Stream stream) noexcept {
    if (stream == nullptr) return;
    release_on(device, [&](const DeviceRuntime& r) { r.stream_destroy(device.ordinal, stream); });
}

void stream_synchronize(Device device, Stream stream) { runtime_of(device).stream_synchronize(device.ordinal, stream); }

void device_synchronize(Device device) { runtime_of(device).device_synchronize(device.ordinal); }

Event event_create(Device device) { return runtime_of(device).event_create(device.ordinal); }

void event_record(Device device, Event event, Stream stream) {
    runtime_of(device).event_record(device.ordinal, event, stream);
}

void stream_wait_event(Device device, Stream stream, Event event) {
    runtime_of(device).stream_wait_event(device.ordinal, stream, event);
}

void stream_wait_stream(Device device, Stream waiter, Stream producer) {
    runtime_of(device).stream_wait_stream(device.ordinal, waiter, producer);
}

void event_destroy(Device device, Event event) noexcept {
    if (event == nullptr) return;
    release_on(device, [&](const DeviceRuntime& r) { r.event_destroy(device.ordinal, event); });
}

void* allocate_async(Device device, size_t bytes, Stream stream) {
    if (bytes == 0) return nullptr;
    return runtime_of(device).allocate_async(device.ordinal, bytes, stream);
}

void free_async(Device device, void* pointer, Stream stream) noexcept {
    if (pointer == nullptr) return;
    release_on(device, [&](const DeviceRuntime& r) { r.free_async(device.ordinal, pointer, stream); });
}

void free_when_ready(Device device, void* pointer, Event ready, const std::vector<Stream>& consumers,
                     Stream release_on_stream) noexcept {
    release_on(device, [&](const DeviceRuntime& r) {
        r.free_when_ready(device.ordinal, pointer, ready, consumers, release_on_stream);
    });
}

void set_cuda_memory_pools(bool enabled) {
    // Nothing is allocated on a CUDA device in a build without it.
    if (const DeviceRuntime* cuda = find_device_runtime(DeviceKind::Cuda)) cuda->set_memory_pools(enabled);
}

Stream release_stream(Device device) { return runtime_of(device).release_stream(device.ordinal); }

void copy_to_host(Device device, void* host_dst, const void* src, size_t bytes, Stream stream) {
    if (bytes == 0) return;
    runtime_of(device).copy_to_host(device.ordinal, host_dst, src, bytes, stream);
}

void copy_from_host(Device device, void* dst, const void* host_src, size_t bytes, Stream stream) {
    if (bytes == 0) return;
    runtime_of(device).copy_from_host(device.ordinal, dst, host_src, bytes, stream);
}

void copy_rows_async(Device device, void* dst, size_t dst_pitch, const void* src, size_t src_pitch, size_t row_bytes,
                     size_t rows, Stream stream) {
    if (row_bytes == 0 || rows == 0) return;
    runtime_of(device).copy_rows_async(device.ordinal, dst, dst_pitch, src, src_pitch, row_bytes, rows, stream);
}

void fill_bytes_async(Device device, void* pointer, int value, size_t bytes, Stream stream) {
    if (bytes == 0) return;
    runtime_of(device).fill_bytes_async(device.ordinal, pointer, value, bytes, stream);
}

void fill_float(Device device, float* pointer, uint64_t count, float value, Stream stream) {
    if (count == 0) return;
    runtime_of(device).fill_float(device.ordinal, pointer, count, value, stream);
}

}  // namespace kelvor
