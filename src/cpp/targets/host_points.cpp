// The host target's entry points for oriented point clouds.

#include "../engine/entry_points_impl.hpp"
#include "../kernels/host/drivers.hpp"

namespace kelvor {

template const DeviceEntryPoints<PointNormal>& target_entry_points<HostTarget, PointNormal>();

}  // namespace kelvor
