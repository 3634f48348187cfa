// Query entry points for the host device.

#include "platform/exec_host.hpp"
#include "queries_impl.hpp"

namespace kelvor {

// The included header only defines the templates, so these explicit instantiations emit the host
// code that callers link against. Their parameter lists must follow any change to the template
// signatures.
template DeviceBuffer<float> compute_queries<HostTarget, Triangle>(const KelvorBackend<Triangle>&, const float*,
                                                                   uint64_t, float, float, Stream);
template DeviceBuffer<float> compute_queries<HostTarget, PointNormal>(const KelvorBackend<PointNormal>&,
                                                                      const float*, uint64_t, float, float, Stream);
// The exact sum takes epsilon but no beta, since it has no far-field acceptance test to tune.
template DeviceBuffer<float> brute_force_queries<HostTarget, Triangle>(const KelvorBackend<Triangle>&, const float*,
                                                                       uint64_t, float, Stream);
template DeviceBuffer<float> brute_force_queries<HostTarget, PointNormal>(const KelvorBackend<PointNormal>&,
                                                                          const float*, uint64_t, float, Stream);

}  // namespace kelvor
