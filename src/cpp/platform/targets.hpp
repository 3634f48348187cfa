#pragma once
// Execution targets. Device algorithms are templates over one of these tags and
// are instantiated once per target: HostTarget by the C++ compiler (exec_host.hpp),
// CudaTarget by nvcc (exec_cuda.cuh). Host-only code may name both tags without
// including either definition.

namespace kelvor {

struct HostTarget;
struct CudaTarget;

}  // namespace kelvor
