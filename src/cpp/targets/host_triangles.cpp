// The host target's entry points for triangles (soups and indexed meshes).
// One translation unit per primitive kind, so that a build compiles them in
// parallel and a change to one kind's code recompiles only that kind.

#include "../engine/entry_points_impl.hpp"
#include "../kernels/host/drivers.hpp"

namespace kelvor {

template const DeviceEntryPoints<Triangle>& target_entry_points<HostTarget, Triangle>();

}  // namespace kelvor
