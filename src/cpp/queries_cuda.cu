// Query entry points for the CUDA device.

#include "platform/exec_cuda.cuh"
#include "queries_impl.hpp"

namespace kelvor {

template DeviceBuffer<float> compute_queries<CudaTarget, Triangle>(const KelvorBackend<Triangle>&, const float*,
                                                                   uint64_t, float, float, Stream);
template DeviceBuffer<float> compute_queries<CudaTarget, PointNormal>(const KelvorBackend<PointNormal>&,
                                                                      const float*, uint64_t, float, float, Stream);
template DeviceBuffer<float> brute_force_queries<CudaTarget, Triangle>(const KelvorBackend<Triangle>&, const float*,
                                                                       uint64_t, float, Stream);
template DeviceBuffer<float> brute_force_queries<CudaTarget, PointNormal>(const KelvorBackend<PointNormal>&,
                                                                          const float*, uint64_t, float, Stream);

}  // namespace kelvor
