// The entry points serving each device of device_list.hpp in this build.

#include <stdexcept>

#include "../platform/device_runtime.hpp"
#include "device_targets.hpp"

namespace kelvor {
namespace {

template <class G>
using EntryPointsOf = const DeviceEntryPoints<G>& (*)();

// A device that is not built has no entry points to name.
template <DeviceKind K, class G, bool kBuilt>
constexpr EntryPointsOf<G> entry_points_if_built() {
    if constexpr (kBuilt)
        return &device_entry_points<K, G>;
    else
        return nullptr;
}

template <class G>
struct ListedTarget {
    DeviceKind kind;
    EntryPointsOf<G> entry_points;
};

#define KELVOR_LISTED_TARGET(kind, dlpack_type, name, numbered, built) \
    {DeviceKind::kind, entry_points_if_built<DeviceKind::kind, G, built>()},
template <class G>
constexpr ListedTarget<G> kTargets[] = {KELVOR_DEVICES(KELVOR_LISTED_TARGET)};
#undef KELVOR_LISTED_TARGET

}  // namespace

template <class G>
const DeviceEntryPoints<G>& entry_points_for(Device device) {
    for (const ListedTarget<G>& target : kTargets<G>)
        if (target.kind == device.kind && target.entry_points != nullptr) return target.entry_points();
    device_runtime(device.kind);  // raises the reason a device is not served
    throw std::logic_error("A device of this build has a runtime but no execution target.");
}

template const DeviceEntryPoints<Triangle>& entry_points_for<Triangle>(Device);
template const DeviceEntryPoints<PointNormal>& entry_points_for<PointNormal>(Device);

}  // namespace kelvor
