// The CUDA target's entry points for oriented point clouds.

#include "../engine/device_targets.hpp"
#include "../engine/entry_points_impl.hpp"
#include "../kernels/cuda/drivers.cuh"
#include "../kernels/cuda/max_distances.cuh"

namespace kelvor {

template const DeviceEntryPoints<PointNormal>& target_entry_points<CudaTarget, PointNormal>();

template <>
const DeviceEntryPoints<PointNormal>& device_entry_points<DeviceKind::Cuda, PointNormal>() {
    return target_entry_points<CudaTarget, PointNormal>();
}

}  // namespace kelvor
