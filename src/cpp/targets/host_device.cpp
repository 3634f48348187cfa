// The host device's entry points: those of the instruction-set level chosen
// for this process. Compiled once, at the lowest level, beside the per-level
// units of this folder that instantiate each level's entry points.

#include "../engine/device_targets.hpp"
#include "../platform/host_isa.hpp"

namespace kelvor {
namespace {

template <class G>
const DeviceEntryPoints<G>& host_entry_points() {
    return on_host_isa([](auto target) -> const DeviceEntryPoints<G>& {
        return target_entry_points<typename decltype(target)::type, G>();
    });
}

}  // namespace

template <>
const DeviceEntryPoints<Triangle>& device_entry_points<DeviceKind::Host, Triangle>() {
    return host_entry_points<Triangle>();
}

template <>
const DeviceEntryPoints<PointNormal>& device_entry_points<DeviceKind::Host, PointNormal>() {
    return host_entry_points<PointNormal>();
}

}  // namespace kelvor
