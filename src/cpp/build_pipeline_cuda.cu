// The hierarchy build instantiated for the CUDA target.

#include "platform/exec_cuda.cuh"
#include "build_pipeline_impl.hpp"

namespace kelvor {

template void build_hierarchy<CudaTarget, Triangle>(KelvorBackend<Triangle>&, const float*, const float*);
template void build_hierarchy<CudaTarget, PointNormal>(KelvorBackend<PointNormal>&, const float*, const float*);
template void expand_indexed_mesh<CudaTarget>(KelvorBackend<Triangle>&, const float*, uint64_t, const MeshIndices&,
                                              uint64_t);

}  // namespace kelvor
