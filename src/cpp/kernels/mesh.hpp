#pragma once
// File name fixed by the engine's published layout; keep it.
// Indexed triangle meshes: the range of the vertex indices, and the expansion
// of a mesh into a triangle soup (row j = the three vertices that index row j
// names, in order, so orientation carries over). Indices are read as the
// caller gave them (MeshIndices: any integer type, any strides), so that no
// value is wrapped or truncated before it is checked.

#include <cstdint>
#include <type_traits>

#include <thrust/functional.h>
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

// Every index as one unsigned key that orders it by what the mesh check must
// report: a non-negative index keeps its value, a negative one lies above all
// of those, the more negative the higher. The maximum key thus names the most
// negative index if there is one, else the largest index, in a reduction value
// no wider than the index type (at least 32 bits).
template <class Index>
struct IndexCheckKey {
    using Key = std::conditional_t<(sizeof(Index) <= 4), uint32_t, uint64_t>;
    static constexpr Key sign_bit = Key(1) << (8 * sizeof(Key) - 1);

    MeshIndices indices;

    KELVOR_HD Key operator()(uint64_t k) const {
        const Index v = index_at<Index>(indices, k);
        if constexpr (std::is_signed_v<Index>) {
            // Sign-extended two's complement; flipping all bits but the sign
            // reverses the order of the negative values (and undoes itself).
            const Key bits = Key(std::make_signed_t<Key>(v));
            return v < 0 ? bits ^ (sign_bit - 1) : bits;
        } else {
            return Key(v);
        }
    }

    static IndexRange decode(Key key) {
        if constexpr (std::is_signed_v<Index>) {
            if (key & sign_bit) return {int64_t(std::make_signed_t<Key>(key ^ (sign_bit - 1))), 0};
        }
        return {0, uint64_t(key)};
    }
};

// The smallest negative index, else the largest index ({0, 0} when there are
// none).
template <class T>
IndexRange vertex_index_range(const MeshIndices& indices, uint64_t triangle_count, Stream stream) {
    return with_index_type(indices.type, [&](auto index) {
        using CheckKey = IndexCheckKey<decltype(index)>;
        using Key = typename CheckKey::Key;
        const Key worst = thrust::transform_reduce(T::policy(stream), thrust::counting_iterator<uint64_t>(0),
                                                   thrust::counting_iterator<uint64_t>(3 * triangle_count),
                                                   CheckKey{indices}, Key{0}, thrust::maximum<Key>{});
        return CheckKey::decode(worst);
    });
}

// One triangle per element. Every index must be a valid vertex index.
template <class T, class Index>
struct gather_triangles_kernel {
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
        T::for_each(triangle_count, stream, gather_triangles_kernel<T, Index>{vertices, indices, triangles}, 256);
    });
}

// The indices as packed uint32 rows, out[k] = element k; every index must
// be a valid vertex index (checked before).
template <class Index>
struct PackIndicesBody {
    MeshIndices indices;
    uint32_t* out;

    KELVOR_HD void operator()(uint32_t k) const { out[k] = uint32_t(index_at<Index>(indices, k)); }
};

template <class T>
void pack_indices(const MeshIndices& indices, uint32_t triangle_count, uint32_t* out, Stream stream) {
    if (triangle_count == 0) return;
    with_index_type(indices.type, [&](auto index) {
        T::for_each(3 * triangle_count, stream, PackIndicesBody<decltype(index)>{indices, out}, 256);
    });
}

}  // namespace kelvor
