#pragma once
// Indexed triangle meshes: the range of the vertex indices, and the expansion
// of a mesh into a triangle soup (row j = the three vertices that index row j
// names, in order, so orientation carries over). Indices are read as the
// caller gave them (MeshIndices: any integer type, any strides), so that no
// value is wrapped or truncated before it is checked.

#include <cstdint>
#include <type_traits>

#include <thrust/iterator/counting_iterator.h>
#include <thrust/transform_reduce.h>

#include "../mesh_indices.hpp"
#include "../platform/config.hpp"
#include "../platform/runtime.hpp"

namespace kelvor {

// Calls f(Index{}) with the C++ type of `type`.
template <class F>
decltype(auto) with_index_type(IndexType type, F&& f) {
    switch (type) {
        case IndexType::Int8:
            return f(int8_t{});
        case IndexType::Int16:
            return f(int16_t{});
        case IndexType::Int32:
            return f(int32_t{});
        case IndexType::Int64:
            return f(int64_t{});
        case IndexType::UInt8:
            return f(uint8_t{});
        case IndexType::UInt16:
            return f(uint16_t{});
        case IndexType::UInt64:
            return f(uint64_t{});
        case IndexType::UInt32:
            break;
    }
    return f(uint32_t{});
}

// Element k of the 3 * triangle_count indices (row k / 3, column k % 3).
template <class Index>
KELVOR_HD Index index_at(const MeshIndices& indices, uint64_t k) {
    const int64_t row = int64_t(k / 3), column = int64_t(k % 3);
    return static_cast<const Index*>(indices.data)[row * indices.row_stride + column * indices.column_stride];
}

template <class Index>
struct IndexRangeOf {
    MeshIndices indices;
    KELVOR_HD IndexRange operator()(uint64_t k) const {
        const Index v = index_at<Index>(indices, k);
        if constexpr (std::is_signed_v<Index>) {
            return {int64_t(v) < 0 ? int64_t(v) : 0, int64_t(v) < 0 ? 0u : uint64_t(v)};
        } else {
            return {0, uint64_t(v)};
        }
    }
};

struct MergeIndexRanges {
    KELVOR_HD IndexRange operator()(const IndexRange& a, const IndexRange& b) const {
        return {a.lowest < b.lowest ? a.lowest : b.lowest, a.highest > b.highest ? a.highest : b.highest};
    }
};

// Smallest negative and largest non-negative index ({0, 0} when there are none).
template <class T>
IndexRange vertex_index_range(const MeshIndices& indices, uint64_t triangle_count, Stream stream) {
    return with_index_type(indices.type, [&](auto index) {
        using Index = decltype(index);
        return thrust::transform_reduce(T::policy(stream), thrust::counting_iterator<uint64_t>(0),
                                        thrust::counting_iterator<uint64_t>(3 * triangle_count),
                                        IndexRangeOf<Index>{indices}, IndexRange{0, 0}, MergeIndexRanges{});
    });
}

// One triangle per element. Every index must be a valid vertex index.
template <class T, class Index>
struct GatherMeshTrianglesKernel {
    const float* vertices;
    MeshIndices indices;
    float* triangles;

    KELVOR_HD void operator()(uint32_t g) const {
        float* row = triangles + 9ull * g;
        for (uint32_t k = 0; k < 3; ++k) {
            const uint64_t vertex = 3ull * uint64_t(index_at<Index>(indices, 3ull * g + k));
            for (uint32_t j = 0; j < 3; ++j) row[3 * k + j] = T::load_readonly(vertices + vertex + j);
        }
    }
};

// triangles: room for 9 * triangle_count floats.
template <class T>
void gather_triangles(const float* vertices, const MeshIndices& indices, uint32_t triangle_count, float* triangles,
                      Stream stream) {
    if (triangle_count == 0) return;
    with_index_type(indices.type, [&](auto index) {
        using Index = decltype(index);
        T::for_each(triangle_count, stream, GatherMeshTrianglesKernel<T, Index>{vertices, indices, triangles}, 256);
    });
}

}  // namespace kelvor
