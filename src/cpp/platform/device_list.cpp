// The devices of device_list.hpp, each with its runtime where this build
// serves it.

#include <stdexcept>
#include <string>

#include "device_runtime.hpp"

namespace kelvor {
namespace {

using RuntimeOf = const DeviceRuntime& (*)();

// A device that is not built has no runtime to name.
template <DeviceKind K, bool kBuilt>
constexpr RuntimeOf runtime_if_built() {
    if constexpr (kBuilt)
        return &runtime_of_kind<K>;
    else
        return nullptr;
}

struct ListedRuntime {
    DeviceKind kind;
    RuntimeOf runtime;
};

#define KELVOR_LISTED_RUNTIME(kind, dlpack_type, name, numbered, built) \
    {DeviceKind::kind, runtime_if_built<DeviceKind::kind, built>()},
constexpr ListedRuntime kRuntimes[] = {KELVOR_DEVICES(KELVOR_LISTED_RUNTIME)};
#undef KELVOR_LISTED_RUNTIME

}  // namespace

const DeviceRuntime* find_device_runtime(DeviceKind kind) {
    for (const ListedRuntime& device : kRuntimes)
        if (device.kind == kind) return device.runtime != nullptr ? &device.runtime() : nullptr;
    return nullptr;
}

const DeviceRuntime& device_runtime(DeviceKind kind) {
    if (const DeviceRuntime* runtime = find_device_runtime(kind)) return *runtime;
    if (const DeviceDescription* listed = listed_device(static_cast<int32_t>(kind))) {
        const std::string name = listed->name;
        throw std::runtime_error("kelvor_module was built without " + name + " support; " + name +
                                 " arrays cannot be used.");
    }
    throw std::runtime_error("Unknown device kind.");
}

std::string device_name(Device device) {
    const DeviceDescription* listed = listed_device(static_cast<int32_t>(device.kind));
    if (listed == nullptr) return "device kind " + std::to_string(static_cast<int32_t>(device.kind));
    if (!listed->numbered) return listed->name;
    return std::string(listed->name) + " device " + std::to_string(device.ordinal);
}

}  // namespace kelvor
