// The CUDA target's instantiation list: the engine's entry points over the
// CUDA drivers.

#include "entry_points_impl.hpp"
#include "kernels/cuda/drivers.cuh"
#include "kernels/cuda/max_distances.cuh"

namespace kelvor {

template struct TargetEntryPoints<CudaTarget, Triangle>;
template struct TargetEntryPoints<CudaTarget, PointNormal>;

}  // namespace kelvor
