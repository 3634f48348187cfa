#pragma once
// The corners of an indexed mesh grouped by the vertex they name, so that a
// vertex's value is the sum of its corners' values taken in one fixed order
// (ascending corner, corner 3t + c being corner c of triangle t). Unlike
// atomic additions into the vertices, the sum then has the same bits on every
// run and on both devices.

#include <thrust/binary_search.h>
#include <thrust/copy.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/sequence.h>
#include <thrust/sort.h>

#include <algorithm>
#include <cstdint>

#include "../../platform/config.hpp"
#include "../../platform/runtime.hpp"

namespace kelvor {

// Vertex numbers compared in 64 bits (a table may be asked for 2^32 vertices).
struct VertexLess {
    KELVOR_HD bool operator()(uint64_t a, uint64_t b) const { return a < b; }
};

// corners[offsets[v] .. offsets[v + 1]) are the corners naming vertex v, ascending.
struct VertexCorners {
    DeviceBuffer<uint32_t> offsets;  // [vertex count + 1]
    DeviceBuffer<uint32_t> corners;  // [3 x triangle count]
};

// The table of a mesh whose `corner_count` indices (3 per triangle) all name
// one of `vertex_count` vertices; queued on `stream`.
template <class T>
VertexCorners vertex_corners(const uint32_t* indices, uint32_t corner_count, uint64_t vertex_count, Device device,
                             Stream stream) {
    DeviceBuffer<uint32_t> vertex_of(device, corner_count, stream);
    VertexCorners table{DeviceBuffer<uint32_t>(device, vertex_count + 1, stream),
                        DeviceBuffer<uint32_t>(device, corner_count, stream)};
    if (corner_count > 0) {
        thrust::copy(T::policy(stream), indices, indices + corner_count, vertex_of.get());
        thrust::sequence(T::policy(stream), table.corners.get(), table.corners.get() + corner_count);
        // Stable: the corners of one vertex keep their ascending order.
        thrust::stable_sort_by_key(T::sort_policy(stream), vertex_of.get(), vertex_of.get() + corner_count,
                                   table.corners.get());
    }
    // Where each vertex's run starts among the sorted vertices (its end: the next one's start).
    const thrust::counting_iterator<uint64_t> vertices(0);
    thrust::lower_bound(T::policy(stream), vertex_of.get(), vertex_of.get() + corner_count, vertices,
                        vertices + vertex_count + 1, table.offsets.get(), VertexLess{});
    return table;
}

// Vertex v's row (3 floats) = the sum of its corners' rows, ascending.
struct GatherCornerRowsBody {
    const uint32_t* offsets;
    const uint32_t* corners;
    const float* corner_rows;  // 3 per corner: 9 per triangle
    float* vertex_rows;        // 3 per vertex

    KELVOR_HD void operator()(uint32_t v) const {
        float sum[3] = {0.0f, 0.0f, 0.0f};
        for (uint32_t k = offsets[v]; k < offsets[v + 1]; ++k) {
            const float* row = corner_rows + 3ull * corners[k];
            for (uint32_t c = 0; c < 3; ++c) sum[c] += row[c];
        }
        for (uint32_t c = 0; c < 3; ++c) vertex_rows[3ull * v + c] = sum[c];
    }
};

// vertex_rows (3 floats per vertex) = the sums of the corner rows (9 floats
// per triangle) of the triangles naming each vertex; queued on `stream`.
template <class T>
void gather_corner_rows(const VertexCorners& table, const float* corner_rows, uint64_t vertex_count, float* vertex_rows,
                        Device device, Stream stream) {
    // Indices fit 32 bits, so the vertices past the first 2^32 - 1 have no corners.
    const uint32_t named = static_cast<uint32_t>(std::min<uint64_t>(vertex_count, UINT32_MAX));
    T::for_each(named, stream, GatherCornerRowsBody{table.offsets.get(), table.corners.get(), corner_rows, vertex_rows},
                256);
    fill_float(device, vertex_rows + 3ull * named, 3 * (vertex_count - named), 0.0f, stream);
}

}  // namespace kelvor
