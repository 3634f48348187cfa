// Derivative queries for the host device.

#include "platform/exec_host.hpp"
#include "gradient_queries_impl.hpp"

namespace kelvor {

// An explicit instantiation needs the template's definition in view, which
// gradient_queries_impl.hpp supplies. Code that includes only gradient_queries.hpp sees a
// declaration and links against these four symbols, so dropping one leaves its callers with an
// undefined reference.
template DeviceBuffer<float> exact_gradient_queries<HostTarget, Triangle>(const KelvorBackend<Triangle>&, const float*,
                                                                          uint64_t, float, Stream);
template DeviceBuffer<float> exact_gradient_queries<HostTarget, PointNormal>(const KelvorBackend<PointNormal>&,
                                                                             const float*, uint64_t, float, Stream);
template DeviceBuffer<float> exact_vjp_queries<HostTarget, Triangle>(const KelvorBackend<Triangle>&, const float*,
                                                                     const float*, uint64_t, float, Stream);
// The indexed-mesh branch is discarded for PointNormal, so this one returns 6 floats per point.
template DeviceBuffer<float> exact_vjp_queries<HostTarget, PointNormal>(const KelvorBackend<PointNormal>&, const float*,
                                                                        const float*, uint64_t, float, Stream);

}  // namespace kelvor
