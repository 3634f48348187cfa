#pragma once
// Element steps of the hierarchical vector-Jacobian product of a point cloud
// (point_vjp_impl.hpp). With d = p_i - q_g and the regularised kernel K,
//     dL/dn_i = sum_g w_g K(|d|) d / 4pi,
//     dL/dp_i = sum_g w_g (K n_i + K'(|d|)/|d| (d . n_i) d) / 4pi.
// Put a point at every query q_g with scaled normal w_g e_k (k = x, y, z):
// the winding number of that cloud at x is c_k(x) = sum_g w_g K (q_g - x)_k / 4pi,
// so dL/dn_i = -c(p_i) and dL/dp_i = -sum_k n_ik grad c_k(p_i): three
// hierarchies over the queries answer the whole product with the ordinary
// walks (compute and compute_gradient at the points).

#include <cstdint>

#include "../geometry.hpp"
#include "../platform/config.hpp"

namespace kelvor {

// normals[g] = weights[g] e_axis.
struct AxisWeightsBody {
    const float* weights;
    float* normals;
    uint32_t axis;

    KELVOR_HD void operator()(uint32_t g) const {
        for (uint32_t c = 0; c < 3; ++c) normals[3ull * g + c] = c == axis ? weights[g] : 0.0f;
    }
};

// Positions and scaled normals of the sorted points, as rows in the caller's order.
struct CallerOrderPointsBody {
    SoAView<PointNormal> geometry;
    const uint32_t* sorted_indices;
    float* positions;
    float* normals;

    KELVOR_HD void operator()(uint32_t i) const {
        const uint64_t row = 3ull * sorted_indices[i];
        for (uint32_t c = 0; c < 3; ++c) {
            positions[row + c] = geometry.data[c * geometry.stride + i];
            normals[row + c] = geometry.data[(3 + c) * geometry.stride + i];
        }
    }
};

// Row i of the product (dL/dp_i, dL/dn_i) from the fields c_k and their
// gradients at the points (caller order).
struct CombinePointVjpBody {
    const float* normals;      // 3 per point
    const float* field[3];     // c_k, 1 per point
    const float* gradient[3];  // grad c_k, 3 per point
    float* output;             // 6 per point

    KELVOR_HD void operator()(uint32_t i) const {
        for (uint32_t j = 0; j < 3; ++j) {
            float sum = 0.0f;
            for (uint32_t k = 0; k < 3; ++k) sum += normals[3ull * i + k] * gradient[k][3ull * i + j];
            output[6ull * i + j] = -sum;
            output[6ull * i + 3 + j] = -field[j][i];
        }
    }
};

}  // namespace kelvor
