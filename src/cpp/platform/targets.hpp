#pragma once
// Execution targets. Device algorithms are templates over one of these tags and
// are instantiated once per target: HostTarget by the C++ compiler (exec_host.hpp),
// CudaTarget by nvcc (exec_cuda.cuh). Host-only code may name both tags without
// including either definition.

#include <cmath>
#include <cstdint>

#include "config.hpp"
#include "host_isa_namespace.hpp"

namespace kelvor {

struct CudaTarget;

// Combining operators of the warp reductions, shared by both targets so that
// a reduction step is the same operation on the CPU and the GPU.
namespace lane_ops {

struct Sum {
    template <class X>
    KELVOR_HD X operator()(X own, X received) const {
        return own + received;
    }
};

struct Max {
    KELVOR_HD float operator()(float own, float received) const { return fmaxf(own, received); }
    KELVOR_HD uint32_t operator()(uint32_t own, uint32_t received) const { return own < received ? received : own; }
};

struct Min {
    KELVOR_HD float operator()(float own, float received) const { return fminf(own, received); }
    KELVOR_HD uint32_t operator()(uint32_t own, uint32_t received) const { return received < own ? received : own; }
};

}  // namespace lane_ops

}  // namespace kelvor
