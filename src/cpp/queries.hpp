#pragma once
// The queries of one built engine on its device. Each execution target makes
// its own (entry_points.hpp), holding what its drivers keep per engine (the
// host device's decoded moment tables); they run with the engine's device
// current, on `stream`, after the engine has checked that n < 2^32.

#include <cstdint>

#include "platform/runtime.hpp"

namespace kelvor {

template <class G>
class DeviceQueries {
public:
    virtual ~DeviceQueries() = default;

    // Hierarchical evaluation at n query rows of 3 floats. `beta` and
    // `epsilon` arrive as given by the caller (negative selects the
    // defaults). Returns n floats in caller order, allocated on `stream`.
    virtual DeviceBuffer<float> compute(const float* queries, uint64_t n, float beta, float epsilon,
                                        Stream stream) const = 0;
    // Exact sum over all primitives; otherwise as compute.
    virtual DeviceBuffer<float> brute_force(const float* queries, uint64_t n, float epsilon, Stream stream) const = 0;
};

}  // namespace kelvor
