#pragma once
// The host's ordering of queries along the Morton curve: the first 32 bits
// of their codes sorted with the host's parallel radix sort.

#include <cstdint>
#include <memory>

#include "../../scene_params.hpp"
#include "../common.hpp"
#include "radix_sort.hpp"

namespace kelvor::host {

// Writes to `order` the indices of the n queries sorted by the first 32 bits
// of their Morton codes in the scene frame (ties in input order).
inline void morton_query_order(const Vec3* queries, uint32_t n, const SceneParams& scene, uint32_t* order) {
    const std::unique_ptr<uint32_t[]> keys(new uint32_t[n]);
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < int64_t(n); ++i) {
        keys[i] = uint32_t(morton_code(queries[i], scene) >> 31);
        order[i] = uint32_t(i);
    }
    stable_radix_sort(keys.get(), order, n, 32);
}

}  // namespace kelvor::host
