// The execution target serving each device of this build: one line per device.

#include <stdexcept>

#include "../platform/device_runtime.hpp"
#include "entry_points.hpp"

namespace kelvor {

template <class G>
const DeviceEntryPoints<G>& entry_points_for(Device device) {
    struct ListedTarget {
        DeviceKind kind;
        const DeviceEntryPoints<G>& (*entry_points)();
    };
    static constexpr ListedTarget targets[] = {
        {DeviceKind::Host, target_entry_points<HostTarget, G>},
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
