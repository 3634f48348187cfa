// The execution target serving each device of this build: one line per device.

#include <stdexcept>

#include "../platform/device_runtime.hpp"
#include "../platform/host_isa.hpp"
#include "entry_points.hpp"

namespace kelvor {

// The host's entry points of the instruction-set level in use.
template <class G>
const DeviceEntryPoints<G>& host_entry_points() {
    return on_host_isa([](auto target) -> const DeviceEntryPoints<G>& {
        return target_entry_points<typename decltype(target)::type, G>();
    });
}

template <class G>
const DeviceEntryPoints<G>& entry_points_for(Device device) {
    struct ListedTarget {
        DeviceKind kind;
        const DeviceEntryPoints<G>& (*entry_points)();
    };
    static constexpr ListedTarget targets[] = {
        {DeviceKind::Host, host_entry_points<G>},
#if defined(KELVOR_WITH_CUDA)
        {DeviceKind::Cuda, target_entry_points<CudaTarget, G>},
#endif
    };
    for (const ListedTarget& target : targets)
        if (target.kind == device.kind) return target.entry_points();
    device_runtime(device.kind);  // raises the reason a device is not served
    throw std::logic_error("A device of this build has a runtime but no execution target.");
}

template const DeviceEntryPoints<Triangle>& entry_points_for<Triangle>(Device);
template const DeviceEntryPoints<PointNormal>& entry_points_for<PointNormal>(Device);

}  // namespace kelvor
