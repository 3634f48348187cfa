#include "mesh_indices.hpp"

#include <stdexcept>
#include <string>

namespace kelvor {

void check_mesh_indices(uint64_t vertex_count, IndexRange range) {
    if (range.lowest < 0) {
        throw std::runtime_error("The triangle indices must not be negative; found " + std::to_string(range.lowest) +
                                 ".");
    }
    if (range.highest >= vertex_count) {
        throw std::runtime_error(
            "The triangle indices are not allowed to exceed the number of vertices. Vertex count is " +
            std::to_string(vertex_count) + ", max index is " + std::to_string(range.highest) + ".");
    }
    if (range.highest > UINT32_MAX) {
        throw std::runtime_error("The triangle index " + std::to_string(range.highest) +
                                 " does not fit an unsigned 32-bit vertex index.");
    }
}

}  // namespace kelvor
