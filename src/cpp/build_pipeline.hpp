#pragma once
// The build of a hierarchy, one instantiation per execution target T
// (build_pipeline_host.cpp for HostTarget, build_pipeline_cuda.cu for CudaTarget).
// Both run with the backend's device current.

#include <cstdint>

#include "kelvor_cuda.hpp"
#include "mesh_indices.hpp"
#include "platform/targets.hpp"

namespace kelvor {

// Builds the hierarchy of `backend` from its caller-order input: `primary`
// holds n rows of 9 floats (triangles) or 3 floats (points); `normals` n rows
// of 3 scaled normals for points (null for triangles and for n = 0). Fills the
// backend's buffers, node_count_host, max_depth and scene, and records
// build_done_event on the backend's stream.
template <class T, class G>
void build_hierarchy(KelvorBackend<G>& backend, const float* primary, const float* normals);

// Indexed mesh input: checks every one of the 3N indices with
// check_mesh_indices, expands the mesh into a temporary triangle soup on the
// backend's stream and builds from it with build_hierarchy.
template <class T>
void expand_indexed_mesh(KelvorBackend<Triangle>& backend, const float* vertices, uint64_t vertex_count,
                         const MeshIndices& indices, uint64_t triangle_count);

// Every index must name a vertex and fit an unsigned 32-bit index; otherwise
// throws std::runtime_error naming the offending index as given: "The triangle
// indices are not allowed to exceed the number of vertices. Vertex count is
// {M}, max index is {max}." for one not below M, or a message of its own for a
// negative one (kelvor_cuda.cpp).
void check_mesh_indices(uint64_t vertex_count, IndexRange range);

}  // namespace kelvor
