// Node-moment decoding instantiated for the host target.

#include "kernels/decode_coefficients.hpp"
#include "platform/exec_host.hpp"

namespace kelvor {

template void getTailorCoefficientsKernel<HostTarget>(const BVH8Node*, TailorCoefficientsF16*, uint32_t,
                                                      Stream);

}  // namespace kelvor
