#pragma once
// Loads the real test meshes (OBJ, polygons triangulated) with tinyobjloader.
// KELVOR_TEST_MESH_DIR names the folder holding them.

#include <tiny_obj_loader.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvor::testing {

struct IndexedMesh {
    std::vector<float> vertices;    // 3 per vertex
    std::vector<uint32_t> indices;  // 3 per triangle

    uint64_t vertex_count() const { return vertices.size() / 3; }
    uint64_t triangle_count() const { return indices.size() / 3; }

    // Nine floats per triangle, in index order.
    std::vector<float> soup() const {
        std::vector<float> triangles;
        triangles.reserve(3 * indices.size());
        for (uint32_t index : indices) {
            for (int j = 0; j < 3; ++j) triangles.push_back(vertices[3 * index + j]);
        }
        return triangles;
    }
};

inline IndexedMesh load_obj_mesh(const std::string& name) {
    const std::string path = std::string(KELVOR_TEST_MESH_DIR) + "/" + name;
    tinyobj::ObjReaderConfig config;
    config.triangulate = true;
    tinyobj::ObjReader reader;
    if (!reader.ParseFromFile(path, config)) throw std::runtime_error("cannot read " + path + ": " + reader.Error());
    IndexedMesh mesh;
    mesh.vertices = reader.GetAttrib().vertices;
    for (const tinyobj::shape_t& shape : reader.GetShapes()) {
        for (const tinyobj::index_t& index : shape.mesh.indices) {
            mesh.indices.push_back(static_cast<uint32_t>(index.vertex_index));
        }
    }
    return mesh;
}

}  // namespace kelvor::testing
