// The hierarchy build instantiated for the host target.

#include "platform/exec_host.hpp"
#include "build_pipeline_impl.hpp"

namespace kelvor {

template void build_hierarchy<HostTarget, Triangle>(KelvorBackend<Triangle>&, const float*, const float*);
template void build_hierarchy<HostTarget, PointNormal>(KelvorBackend<PointNormal>&, const float*, const float*);
template void expand_indexed_mesh<HostTarget>(KelvorBackend<Triangle>&, const float*, uint64_t, const MeshIndices&,
                                              uint64_t);

}  // namespace kelvor
