// Hierarchical queries on the host target.

#include "kernels/traversal.hpp"
#include "platform/exec_host.hpp"

namespace kelvor {

template void compute_winding_numbers<HostTarget, Triangle>(const ComputeWindingNumbersParams<Triangle>&,
                                                            Device, Stream, uint32_t);
template void compute_winding_numbers<HostTarget, PointNormal>(
    const ComputeWindingNumbersParams<PointNormal>&, Device, Stream, uint32_t);

}  // namespace kelvor
