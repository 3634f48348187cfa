// The host target's instantiation list: the engine's entry points over the
// host drivers.

#include "entry_points_impl.hpp"
#include "kernels/host/drivers.hpp"

namespace kelvor {

template struct TargetEntryPoints<HostTarget, Triangle>;
template struct TargetEntryPoints<HostTarget, PointNormal>;

}  // namespace kelvor
