#pragma once
// The vertex indices of an indexed mesh as the caller gave them.

#include <cstdint>

namespace kelvor {

enum class IndexType : uint8_t { Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64 };

// Element (row, column) of the N x 3 indices lies at
// data + row * row_stride + column * column_stride, strides counted in
// elements of `type` (any memory order, negative strides included).
struct MeshIndices {
    const void* data;
    IndexType type;
    int64_t row_stride;
    int64_t column_stride;

    // Rows of three uint32 one after the other.
    static MeshIndices packed_uint32(const uint32_t* data) { return {data, IndexType::UInt32, 3, 1}; }
};

// The extreme indices of a mesh, each as the caller gave it: the smallest
// negative one (0 when none is negative) and, when none is negative, the
// largest one (else 0: the negative index is what makes the mesh invalid).
struct IndexRange {
    int64_t lowest;
    uint64_t highest;
};

// Every index must name a vertex and fit an unsigned 32-bit index; otherwise
// throws std::runtime_error naming the offending index as given: "The triangle
// indices are not allowed to exceed the number of vertices. Vertex count is
// {M}, max index is {max}." for one not below M, or a message of its own for a
// negative one.
void check_mesh_indices(uint64_t vertex_count, IndexRange range);

}  // namespace kelvor
