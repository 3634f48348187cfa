#pragma once
// Reinterpreting a float's bit pattern, on the host and on the device.

#include <cstdint>
#include <cstring>

#include "config.hpp"

namespace kelvor {

KELVOR_HD uint32_t float_to_bits(float f) {
#if KELVOR_DEVICE_PASS
    return __float_as_uint(f);
#else
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
#endif
}

KELVOR_HD float bits_to_float(uint32_t u) {
#if KELVOR_DEVICE_PASS
    return __uint_as_float(u);
#else
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
#endif
}

}  // namespace kelvor
