#pragma once
// Loads the real test meshes (OBJ, polygons triangulated) with tinyobjloader.
// The repository's sample data (KELVOR_TEST_DATA_DIR) holds spot; the other
// meshes are extra coverage from the folder named by the environment variable
// KELVOR_TEST_MESH_DIR, else by the macro of that name, where they exist.

#include <tiny_obj_loader.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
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

// Path of the named mesh file, or an empty string when no folder has it
// (the caller then skips: GTEST_SKIP() returns from the test body).
inline std::string test_mesh_path(const std::string& name) {
    const char* extra = std::getenv("KELVOR_TEST_MESH_DIR");
    for (const std::filesystem::path folder :
         {std::filesystem::path(KELVOR_TEST_DATA_DIR), std::filesystem::path(extra ? extra : KELVOR_TEST_MESH_DIR)}) {
        if (std::filesystem::is_regular_file(folder / name)) return (folder / name).string();
    }
    return {};
}

inline IndexedMesh load_obj_mesh(const std::string& path) {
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
