#pragma once
// KelvorBackend<G>: the engine for one surface (G = Triangle or PointNormal) on
// one device. It owns a stream, two events and every buffer of the hierarchy;
// it is made only by its factories, which select the device, construct it and
// run the build. The code here is target-agnostic: device work is reached
// through build_hierarchy / compute_queries / brute_force_queries, instantiated
// once per execution target, and chosen by the kind of `device`.

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "bvh8.hpp"
#include "geometry.hpp"
#include "kernels/common.hpp"
#include "platform/runtime.hpp"

namespace kelvor {

struct HostMomentTables;  // host_moment_tables.hpp
struct HostLeafGroups;    // host_leaf_groups.hpp

// Device code indexes flat arrays with 32-bit integers, so every flat element
// count of an input must stay below 2^32. These throw std::length_error
// (ValueError in Python) before any device work.
template <class G>
void check_primitive_count(uint64_t n);
void check_query_count(uint64_t q);

template <class G>
class KelvorBackend {
  static_assert(std::is_same_v<G, Triangle> || std::is_same_v<G, PointNormal>);

 public:
  static std::unique_ptr<KelvorBackend> CreateFromTriangles(const float* triangles, uint64_t n, Device device)
    requires std::is_same_v<G, Triangle>;
  static std::unique_ptr<KelvorBackend> CreateFromMesh(const float* vertices, uint64_t vertex_count,
                                                       const uint32_t* indices, uint64_t n, Device device)
    requires std::is_same_v<G, Triangle>;
  static std::unique_ptr<KelvorBackend> CreateFromPoints(const float* points, const float* normals, uint64_t n,
                                                         Device device)
    requires std::is_same_v<G, PointNormal>;
  // Builds a point hierarchy with zero normals, for the normal solver.
  static std::unique_ptr<KelvorBackend> CreateForSolver(const float* points, uint64_t n, Device device)
    requires std::is_same_v<G, PointNormal>;

  // Runs with `device` current (the factories see to it). Allocates every
  // buffer on `stream`; an empty size allocates nothing and leaves null.
  KelvorBackend(uint64_t n, Device device);
  ~KelvorBackend();
  KelvorBackend(const KelvorBackend&) = delete;
  KelvorBackend& operator=(const KelvorBackend&) = delete;

  uint64_t point_count() const { return count; }
  int32_t device_id() const { return device.ordinal; }

  // The build: `primary` is n rows of 9 (triangles) or 3 (points) floats,
  // `normals` n rows of 3 scaled normals (points only; null when n = 0).
  void initialize_triangle_data(const float* triangles)
    requires std::is_same_v<G, Triangle>;
  void initialize_point_data(const float* points, const float* normals)
    requires std::is_same_v<G, PointNormal>;

  // Queries select the engine's device and run on `stream_handle`.
  DeviceBuffer<float> compute(const float* queries, uint64_t q, float beta, float epsilon,
                              uint64_t stream_handle) const;
  DeviceBuffer<float> brute_force(const float* queries, uint64_t q, float epsilon, uint64_t stream_handle) const;
  // The hierarchy as Graphviz DOT text (defined in dump.cpp).
  std::string dump() const;

  DeviceBuffer<float> get_normals() const;
  DeviceBuffer<float> grad_normals(const float* grad_output, uint64_t q) const;
  DeviceBuffer<float> grad_points(const float* grad_output, uint64_t q) const;
  void solve_for_normals(const float* extra_points, uint64_t k, const float* extra_wn, const float* pc_wn,
                         float alpha_extra);

  // Number of leaf clusters of 32 primitives, and the capacity of the node
  // arrays (one fewer; none for an empty or single-cluster engine).
  uint64_t cluster_count() const { return (count + 31) / 32; }
  uint64_t node_capacity() const { return cluster_count() > 0 ? cluster_count() - 1 : 0; }
  // Entries of d_binary_aabbs: internal nodes, then one per cluster.
  uint64_t binary_node_count() const { return cluster_count() > 0 ? 2 * cluster_count() - 1 : 0; }

  Device device;
  Stream stream = nullptr;
  Event build_start_event = nullptr;
  Event build_done_event = nullptr;
  uint64_t count = 0;
  uint32_t* d_sorted_indices = nullptr;      // [n]
  float* d_geometry = nullptr;               // [num_components * n], structure of arrays
  AABB* d_binary_aabbs = nullptr;            // [2c - 1]
  uint32_t* d_node_count = nullptr;          // [1]
  BVH8Node* d_bvh8_nodes = nullptr;          // [c - 1]
  TailorCoefficientsF16* d_leaf_coefficients = nullptr;  // [c]
  LeafPointers* d_leaf_pointers = nullptr;   // [c - 1]
  // Written by the build: host copy of *d_node_count, hierarchy depth, the
  // scene frame its queries are ordered in, and the length scale of the
  // stored moments (moment_frame.hpp).
  uint32_t node_count_host = 0;
  uint32_t max_depth = 0;
  SceneParams scene{};
  float moment_scale = 1.0f;
  // On the host device, the far-field moments decoded for the host walk.
  std::shared_ptr<const HostMomentTables> host_moment_tables;
  // On the host device, the leaf clusters' groups for the host walk's leaf refinement.
  std::shared_ptr<const HostLeafGroups> host_leaf_groups;

 private:
  void build(const float* primary, const float* normals);
  // Orders `stream` after the work just queued on a query's stream, so that
  // the releases of the destructor, queued on `stream`, wait for every query.
  void order_after_query(Stream query_stream) const;
  void release() noexcept;

  Event queries_done_event = nullptr;
};

}  // namespace kelvor
