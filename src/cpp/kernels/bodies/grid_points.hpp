#pragma once
// A regular (rectilinear) grid of queries, given by its coordinates along
// each axis, and the body that writes its points out as query rows.

#include <cstdint>

#include "../../platform/config.hpp"
#include "../../vec3.hpp"

namespace kelvor {

// Point (i, j, k) is (x[i], y[j], z[k]); its value goes to (i ny + j) nz + k.
struct GridAxes {
    const float* coordinates[3];
    uint32_t counts[3];

    KELVOR_HD uint64_t point_count() const { return uint64_t(counts[0]) * counts[1] * counts[2]; }
};

// Writes the grid's points in the order of its values. Both targets run it.
template <class T>
struct GridPointsBody {
    GridAxes grid;
    Vec3* points;

    KELVOR_HD void operator()(uint32_t g) const {
        const uint32_t k = g % grid.counts[2];
        const uint32_t j = g / grid.counts[2] % grid.counts[1];
        const uint32_t i = g / grid.counts[2] / grid.counts[1];
        points[g] = Vec3{T::load_readonly(grid.coordinates[0] + i), T::load_readonly(grid.coordinates[1] + j),
                         T::load_readonly(grid.coordinates[2] + k)};
    }
};

}  // namespace kelvor
