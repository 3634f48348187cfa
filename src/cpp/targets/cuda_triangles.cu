// The CUDA target's entry points for triangles (soups and indexed meshes).
// One translation unit per primitive kind: nvcc compiles every architecture
// of a file in turn, so two files let a build use two cores.

#include "../engine/device_targets.hpp"
#include "../engine/entry_points_impl.hpp"
#include "../kernels/cuda/drivers.cuh"
#include "../kernels/cuda/max_distances.cuh"

namespace kelvor {

template const DeviceEntryPoints<Triangle>& target_entry_points<CudaTarget, Triangle>();

template <>
const DeviceEntryPoints<Triangle>& device_entry_points<DeviceKind::Cuda, Triangle>() {
    return target_entry_points<CudaTarget, Triangle>();
}

}  // namespace kelvor
