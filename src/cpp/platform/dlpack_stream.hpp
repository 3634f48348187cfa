#pragma once
// The `stream` argument of DLPack's __dlpack__ on CUDA: the consumer's stream,
// which the producer orders after the work that writes the array.

#include <cstdint>
#include <optional>
#include <stdexcept>

#include "runtime.hpp"

namespace kelvor {

// Absent (None) names the legacy default stream, as do 0 and 1; 2 names the
// per-thread default stream; larger values are stream handles. -1 asks for no
// ordering at all (nullopt). Anything below -1 is refused.
inline std::optional<Stream> dlpack_consumer_stream(std::optional<int64_t> stream) {
    if (!stream) return Stream{nullptr};
    if (*stream == -1) return std::nullopt;
    if (*stream < -1) throw std::invalid_argument("__dlpack__(): stream must be -1, None or a CUDA stream handle.");
    // The runtime itself reads 1 and 2 as the legacy and per-thread default streams.
    return reinterpret_cast<Stream>(static_cast<uintptr_t>(*stream));
}

}  // namespace kelvor
