// The CUDA target's instantiation list.

#include "drivers.cuh"
#include "max_distances.cuh"
#include "entry_points_impl.hpp"

namespace kelvor {

template struct TargetEntryPoints<CudaTarget, Triangle>;
template struct TargetEntryPoints<CudaTarget, PointNormal>;

}  // namespace kelvor
