// The host target's instantiation list.

#include "drivers.hpp"
#include "entry_points_impl.hpp"

namespace kelvor {

template struct TargetEntryPoints<HostTarget, Triangle>;
template struct TargetEntryPoints<HostTarget, PointNormal>;

}  // namespace kelvor
