// The devices this build serves, each with its runtime: one line per device.

#include <stdexcept>

#include "device_runtime.hpp"

namespace kelvor {

// Each device's runtime, defined with its implementation.
const DeviceRuntime& host_runtime();
#if defined(KELVOR_WITH_CUDA)
const DeviceRuntime& cuda_device_runtime();
#endif

namespace {

struct ListedDevice {
    DeviceKind kind;
    const DeviceRuntime& (*runtime)();
};

constexpr ListedDevice kDevices[] = {
    {DeviceKind::Host, host_runtime},
#if defined(KELVOR_WITH_CUDA)
    {DeviceKind::Cuda, cuda_device_runtime},
#endif
};

}  // namespace

const DeviceRuntime* find_device_runtime(DeviceKind kind) {
    for (const ListedDevice& device : kDevices)
        if (device.kind == kind) return &device.runtime();
    return nullptr;
}

const DeviceRuntime& device_runtime(DeviceKind kind) {
    if (const DeviceRuntime* runtime = find_device_runtime(kind)) return *runtime;
    if (kind == DeviceKind::Cuda) throw std::runtime_error(kNoCudaSupport);
    throw std::runtime_error("Unknown device kind.");
}

}  // namespace kelvor
