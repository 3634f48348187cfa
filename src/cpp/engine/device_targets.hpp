#pragma once
// The engine's entry points of each built device of device_list.hpp, one per
// primitive kind, defined with the device's target (targets/) and listed by
// target_list.cpp.

#include "../platform/device_list.hpp"
#include "entry_points.hpp"

namespace kelvor {

template <DeviceKind K, class G>
const DeviceEntryPoints<G>& device_entry_points();

#define KELVOR_DECLARE_ENTRY_POINTS(kind, ...)                                            \
    template <>                                                                           \
    const DeviceEntryPoints<Triangle>& device_entry_points<DeviceKind::kind, Triangle>(); \
    template <>                                                                           \
    const DeviceEntryPoints<PointNormal>& device_entry_points<DeviceKind::kind, PointNormal>();
KELVOR_DEVICES(KELVOR_DECLARE_ENTRY_POINTS)
#undef KELVOR_DECLARE_ENTRY_POINTS

}  // namespace kelvor
