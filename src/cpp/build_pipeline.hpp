#pragma once
// The build of a hierarchy, one instantiation per execution target T
// (build_pipeline_host.cpp for HostTarget, build_pipeline_cuda.cu for CudaTarget).
// Both run with the backend's device current.

#include <cstdint>

#include "kelvor_cuda.hpp"
#include "platform/targets.hpp"

namespace kelvor {

// Builds the hierarchy of `backend` from its caller-order input: `primary`
// holds n rows of 9 floats (triangles) or 3 floats (points); `normals` n rows
// of 3 scaled normals for points (null for triangles and for n = 0). Fills the
// backend's buffers, node_count_host, max_depth and scene, and records
// build_done_event on the backend's stream.
template <class T, class G>
void build_hierarchy(KelvorBackend<G>& backend, const float* primary, const float* normals);

// Indexed mesh input: checks that every one of the 3N indices is below M
// (otherwise std::runtime_error "The triangle indices are not allowed to exceed
// the number of vertices. Vertex count is {M}, max index is {max}."), expands
// the mesh into a temporary triangle soup on the backend's stream and builds
// from it with build_hierarchy.
template <class T>
void expand_indexed_mesh(KelvorBackend<Triangle>& backend, const float* vertices, uint64_t vertex_count,
                         const uint32_t* indices, uint64_t triangle_count);

// Throws the message above when max_index >= vertex_count (kelvor_cuda.cpp).
void check_mesh_indices(uint64_t vertex_count, uint32_t max_index);

}  // namespace kelvor
