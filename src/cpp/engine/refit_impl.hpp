#pragma once
// The refit of a built point cloud's scaled normals on an execution target T
// (kernels/passes/refit_normals.hpp says why the topology stays): in order on the
// given stream, with the engine's device current; included by the targets'
// entry points.

#include <stdexcept>

#include "../kernels/bvh8_m2m.hpp"
#include "../kernels/passes/refit_normals.hpp"
#include "build_impl.hpp"
#include "hierarchy.hpp"

namespace kelvor {

inline constexpr const char* kNonFiniteNormals = "Normals must be finite (found NaN or infinity).";

// Gives `record` the scaled normals `normals` (one row of 3 floats per point,
// the caller's order of the build) and the moments, moment scale included,
// that a build from the same positions and these normals makes. Throws
// std::invalid_argument, before anything changes, for a non-finite normal.
template <class T>
void refit_point_normals(HierarchyRecord<PointNormal>& record, const float* normals, Device device, Stream stream) {
    const uint32_t n = static_cast<uint32_t>(record.count);
    if (n == 0) return;
    const uint32_t c = static_cast<uint32_t>(record.cluster_count());
    const uint32_t node_count = record.node_count;
    // Temporaries first, so that a failed allocation leaves the record as it was.
    DeviceBuffer<uint32_t> node_parents(device, node_count, stream);
    DeviceBuffer<uint32_t> leaf_parents(device, c, stream);
    DeviceBuffer<uint32_t> counters(device, node_count, stream);
    DeviceBuffer<TailorCoefficients> scratch(device, node_count, stream);
    if (!all_finite<T>(normals, 3ull * n, stream)) throw std::invalid_argument(kNonFiniteNormals);

    float* geometry = record.d_geometry.get();
    gather_normals_soa<T>(normals, record.d_sorted_indices.get(), geometry, n, stream);
    record.moment_scale = moment_scale_for(record.scene, total_normal_length<T, PointNormal>(geometry, n, stream));
    // A pending 8-wide part is built from the new normals when it is read.
    if (record.bvh8_pending) return;
    const AABB* leaf_boxes = record.view().leaf_boxes;
    refit_leaf_moments<T>(geometry, leaf_boxes, record.d_leaf_coefficients.get(), n, record.moment_scale, stream);
    if (node_count == 0) return;  // a single cluster: its record is all there is

    recover_node_parents<T>(record.d_bvh8_nodes.get(), record.d_leaf_pointers.get(), node_count, node_parents.get(),
                            leaf_parents.get(), device, stream);
    fill_bytes_async(device, counters.get(), 0, counters.size() * sizeof(uint32_t), stream);
    compute_internal_tailor_coefficients_m2m<T>(
        record.d_bvh8_nodes.get(), node_parents.get(), leaf_boxes, record.d_leaf_coefficients.get(), leaf_parents.get(),
        record.d_leaf_pointers.get(), scratch.get(), c, counters.get(), record.moment_scale, stream);
}

}  // namespace kelvor
