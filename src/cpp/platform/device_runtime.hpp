#pragma once
// DeviceRuntime: what one kind of device brings to the runtime functions of
// runtime.hpp, one implementation per device (runtime_host.cpp,
// runtime_cuda.cu), each defining runtime_of_kind<its kind>. The devices are
// listed once, in device_list.hpp; the functions of runtime.hpp find a
// device's runtime through that list and forward to it, so they hold no
// branch on the kind of device.
//
// Every member acts on the device numbered `ordinal` of its kind and makes it
// current itself where the device has such a notion. Failures and the
// members that must not throw follow the conventions of runtime.hpp.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime.hpp"

namespace kelvor {

class DeviceRuntime {
public:
    virtual ~DeviceRuntime() = default;

    // Whether all work is complete when a runtime call or a query returns
    // (streams and events are then null handles, accepted and ignored).
    virtual bool completes_in_call() const = 0;
    // Usable devices of this kind.
    virtual int device_count() const = 0;
    // Throws std::runtime_error with a plain explanation when the device
    // cannot be used.
    virtual void require_available(int ordinal) const = 0;
    // A caller's raw stream handle as a stream of this device.
    virtual Stream stream_of(uint64_t handle) const = 0;

    // DeviceGuard's two halves: enter makes the device current for the
    // caller's thread and returns what leave needs to restore the thread's
    // previous state.
    struct Previous {
        int value = -1;
        bool restore = false;
    };
    virtual Previous enter(int ordinal) const = 0;
    virtual void leave(Previous previous) const noexcept = 0;

    virtual Stream stream_create(int ordinal) const = 0;
    virtual void stream_destroy(int ordinal, Stream stream) const noexcept = 0;
    virtual void stream_synchronize(int ordinal, Stream stream) const = 0;
    virtual void device_synchronize(int ordinal) const = 0;
    virtual Event event_create(int ordinal) const = 0;
    virtual void event_record(int ordinal, Event event, Stream stream) const = 0;
    virtual void stream_wait_event(int ordinal, Stream stream, Event event) const = 0;
    virtual void event_destroy(int ordinal, Event event) const noexcept = 0;
    virtual void stream_wait_stream(int ordinal, Stream waiter, Stream producer) const = 0;

    // Memory: `bytes` and pointers are never zero or null here.
    virtual void* allocate_async(int ordinal, size_t bytes, Stream stream) const = 0;
    virtual void free_async(int ordinal, void* pointer, Stream stream) const noexcept = 0;
    virtual void free_when_ready(int ordinal, void* pointer, Event ready, const std::vector<Stream>& consumers,
                                 Stream release_on) const noexcept = 0;
    virtual Stream release_stream(int ordinal) const = 0;
    // Devices with memory pools may be told not to use them.
    virtual void set_memory_pools(bool enabled) const = 0;

    virtual void copy_to_host(int ordinal, void* host_dst, const void* src, size_t bytes, Stream stream) const = 0;
    virtual void copy_from_host(int ordinal, void* dst, const void* host_src, size_t bytes, Stream stream) const = 0;
    virtual void copy_rows_async(int ordinal, void* dst, size_t dst_pitch, const void* src, size_t src_pitch,
                                 size_t row_bytes, size_t rows, Stream stream) const = 0;
    virtual void fill_bytes_async(int ordinal, void* pointer, int value, size_t bytes, Stream stream) const = 0;
    virtual void fill_float(int ordinal, float* pointer, uint64_t count, float value, Stream stream) const = 0;
};

// The runtime of each built device, defined in the device's own files.
template <DeviceKind K>
const DeviceRuntime& runtime_of_kind();
#define KELVOR_DECLARE_RUNTIME(kind, ...) \
    template <>                           \
    const DeviceRuntime& runtime_of_kind<DeviceKind::kind>();
KELVOR_DEVICES(KELVOR_DECLARE_RUNTIME)
#undef KELVOR_DECLARE_RUNTIME

// The runtime of a kind of device this build serves, or null (device_list.cpp).
const DeviceRuntime* find_device_runtime(DeviceKind kind);
// The same; throws std::runtime_error for a kind this build does not serve:
// "kelvor_module was built without <name> support; ..." for a listed one,
// "Unknown device kind." for any other value.
const DeviceRuntime& device_runtime(DeviceKind kind);

}  // namespace kelvor
