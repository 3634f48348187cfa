#pragma once
// Indexed triangle meshes: the largest vertex index, and the expansion of a
// mesh into a triangle soup (row j = the three vertices that index row j
// names, in order, so orientation carries over).

#include <cstdint>

#include <thrust/functional.h>
#include <thrust/reduce.h>

#include "../platform/config.hpp"
#include "../platform/runtime.hpp"

namespace kelvor {

// Largest of the `count` indices; 0 when there are none.
template <class T>
uint32_t max_vertex_index(const uint32_t* indices, uint64_t count, Stream stream) {
    return thrust::reduce(T::policy(stream), indices, indices + count, 0u, thrust::maximum<uint32_t>());
}

// One triangle per element. Every index must be below the vertex count.
template <class T>
struct GatherMeshTrianglesKernel {
    const float* vertices;
    const uint32_t* indices;
    float* triangles;

    KELVOR_HD void operator()(uint32_t g) const {
        float* row = triangles + 9ull * g;
        for (uint32_t k = 0; k < 3; ++k) {
            const uint64_t vertex = 3ull * T::load_readonly(indices + 3ull * g + k);
            for (uint32_t j = 0; j < 3; ++j) row[3 * k + j] = T::load_readonly(vertices + vertex + j);
        }
    }
};

// triangles: room for 9 * triangle_count floats.
template <class T>
void gather_triangles(const float* vertices, const uint32_t* indices, uint32_t triangle_count, float* triangles,
                      Stream stream) {
    if (triangle_count == 0) return;
    T::for_each(triangle_count, stream, GatherMeshTrianglesKernel<T>{vertices, indices, triangles}, 256);
}

}  // namespace kelvor
