// The second half of the hierarchy build (collapse, node radii, upward
// moments) instantiated for the host target.

#include "kernels/binary2bvh8.hpp"
#include "kernels/bvh8_m2m.hpp"
#include "platform/exec_host.hpp"

namespace kelvor {

// Neither this step nor the moment pass below takes a primitive type: they work on nodes, boxes
// and coefficients, so one instantiation serves triangles and points alike.
template void convert_binary_tree_to_bvh8<HostTarget>(const ConvertBinary2BVH8Params&, Device, Stream);
// The radii are measured from the primitives themselves, whose float array holds 9 components per
// triangle but 6 per point, hence one instantiation for each kind.
template void compute_max_distances<HostTarget, Triangle>(BVH8Node*, const float*, const uint32_t*, const uint32_t*,
                                                          float*, uint32_t, uint32_t, Stream);
template void compute_max_distances<HostTarget, PointNormal>(BVH8Node*, const float*, const uint32_t*,
                                                             const uint32_t*, float*, uint32_t, uint32_t, Stream);
// Starts from the leaf clusters' half-precision coefficients, not from the geometry.
template void compute_internal_tailor_coefficients_m2m<HostTarget>(BVH8Node*, const uint32_t*, const AABB*,
                                                                   const TailorCoefficientsF16*, const uint32_t*,
                                                                   const LeafPointers*, TailorCoefficients*,
                                                                   uint32_t, uint32_t*, float, Stream);

}  // namespace kelvor
