#include "kelvor_cuda.hpp"

#include <cstdio>
#include <stdexcept>
#include <string>

#include "build_pipeline.hpp"
#include "queries.hpp"

namespace kelvor {
namespace {

template <class T>
struct TargetTag {
  using type = T;
};

// Calls f(TargetTag<T>) for the execution target serving `device`.
template <class F>
decltype(auto) on_target(Device device, F&& f) {
  if (device.kind == DeviceKind::Host) return f(TargetTag<HostTarget>{});
#if defined(KELVOR_WITH_CUDA)
  return f(TargetTag<CudaTarget>{});
#else
  throw std::runtime_error(kNoCudaSupport);
#endif
}

template <class X>
X* allocate_elements(Device device, uint64_t count, Stream stream) {
  return static_cast<X*>(allocate_async(device, count * sizeof(X), stream));
}

// The common frame of every factory: checks, device selection (restored on
// every exit), the announcement line, construction and the build. A throwing
// build destroys the half-built backend.
template <class G, class Build>
std::unique_ptr<KelvorBackend<G>> create(const char* announcement, uint64_t n, Device device, Build&& build) {
  check_primitive_count<G>(n);
  require_available(device);
  DeviceGuard guard(device);
  if (announcement != nullptr) {
    std::printf("%s\n", announcement);
    std::fflush(stdout);
  }
  auto backend = std::make_unique<KelvorBackend<G>>(n, device);
  build(*backend);
  // The last passes of a build are only queued; a fault in any of them is
  // raised here, before the engine is handed out.
  stream_synchronize(device, backend->stream);
  return backend;
}

}  // namespace

template <class G>
void check_primitive_count(uint64_t n) {
  const uint64_t limit = UINT32_MAX / G::num_components;
  if (n > limit) {
    const char* what = std::is_same_v<G, Triangle> ? "triangles" : "points";
    throw std::length_error("Too many " + std::string(what) + ": " + std::to_string(n) + " given, at most " +
                            std::to_string(limit) + " are supported.");
  }
}

void check_query_count(uint64_t q) {
  if (q > UINT32_MAX) {
    throw std::length_error("Too many query points: " + std::to_string(q) + " given, at most " +
                            std::to_string(UINT32_MAX) + " are supported.");
  }
}

void check_mesh_indices(uint64_t vertex_count, uint32_t max_index) {
  if (max_index >= vertex_count) {
    throw std::runtime_error(
        "The triangle indices are not allowed to exceed the number of vertices. Vertex count is " +
        std::to_string(vertex_count) + ", max index is " + std::to_string(max_index) + ".");
  }
}

template <class G>
KelvorBackend<G>::KelvorBackend(uint64_t n, Device device_) : device(device_), count(n) {
  check_primitive_count<G>(n);
  try {
    stream = stream_create(device);
    build_start_event = event_create(device);
    build_done_event = event_create(device);
    queries_done_event = event_create(device);
    d_sorted_indices = allocate_elements<uint32_t>(device, n, stream);
    d_geometry = allocate_elements<float>(device, G::num_components * n, stream);
    d_binary_aabbs = allocate_elements<AABB>(device, binary_node_count(), stream);
    d_node_count = allocate_elements<uint32_t>(device, 1, stream);
    d_bvh8_nodes = allocate_elements<BVH8Node>(device, node_capacity(), stream);
    d_leaf_coefficients = allocate_elements<TailorCoefficientsF16>(device, cluster_count(), stream);
    d_leaf_pointers = allocate_elements<LeafPointers>(device, node_capacity(), stream);
  } catch (...) {
    release();
    throw;
  }
}

template <class G>
KelvorBackend<G>::~KelvorBackend() {
  release();
}

template <class G>
void KelvorBackend<G>::release() noexcept {
  if (device.kind == DeviceKind::Cuda && !cuda_compiled()) return;  // nothing can have been made
  // A failed wait has printed its error line; the releases still go ahead.
  const auto wait = [this]() noexcept {
    try {
      stream_synchronize(device, stream);
    } catch (const std::exception&) {
    }
  };
  wait();
  event_destroy(device, build_start_event);
  event_destroy(device, build_done_event);
  event_destroy(device, queries_done_event);
  free_async(device, d_sorted_indices, stream);
  free_async(device, d_geometry, stream);
  free_async(device, d_binary_aabbs, stream);
  free_async(device, d_node_count, stream);
  free_async(device, d_bvh8_nodes, stream);
  free_async(device, d_leaf_coefficients, stream);
  free_async(device, d_leaf_pointers, stream);
  wait();
  stream_destroy(device, stream);
}

template <class G>
void KelvorBackend<G>::build(const float* primary, const float* normals) {
  on_target(device, [&](auto tag) {
    build_hierarchy<typename decltype(tag)::type, G>(*this, primary, normals);
  });
}

template <class G>
void KelvorBackend<G>::initialize_triangle_data(const float* triangles)
  requires std::is_same_v<G, Triangle>
{
  build(triangles, nullptr);
}

template <class G>
void KelvorBackend<G>::initialize_point_data(const float* points, const float* normals)
  requires std::is_same_v<G, PointNormal>
{
  build(points, normals);
}

template <class G>
std::unique_ptr<KelvorBackend<G>> KelvorBackend<G>::CreateFromTriangles(const float* triangles, uint64_t n,
                                                                        Device device)
  requires std::is_same_v<G, Triangle>
{
  return create<G>("CreateFromTriangles!", n, device,
                   [&](KelvorBackend& backend) { backend.initialize_triangle_data(triangles); });
}

template <class G>
std::unique_ptr<KelvorBackend<G>> KelvorBackend<G>::CreateFromMesh(const float* vertices, uint64_t vertex_count,
                                                                   const uint32_t* indices, uint64_t n,
                                                                   Device device)
  requires std::is_same_v<G, Triangle>
{
  return create<G>("CreateFromMesh!", n, device, [&](KelvorBackend& backend) {
    on_target(device, [&](auto tag) {
      expand_indexed_mesh<typename decltype(tag)::type>(backend, vertices, vertex_count, indices, n);
    });
  });
}

template <class G>
std::unique_ptr<KelvorBackend<G>> KelvorBackend<G>::CreateFromPoints(const float* points, const float* normals,
                                                                     uint64_t n, Device device)
  requires std::is_same_v<G, PointNormal>
{
  return create<G>("CreateFromPoints!", n, device,
                   [&](KelvorBackend& backend) { backend.initialize_point_data(points, normals); });
}

template <class G>
std::unique_ptr<KelvorBackend<G>> KelvorBackend<G>::CreateForSolver(const float* points, uint64_t n, Device device)
  requires std::is_same_v<G, PointNormal>
{
  return create<G>(nullptr, n, device, [&](KelvorBackend& backend) {
    if (n == 0) {
      backend.initialize_point_data(points, nullptr);
      return;
    }
    // Placeholder normals, zero, complete before the build reads them. The
    // build has gathered them when it returns, so they can go right after.
    DeviceBuffer<float> zero_normals(device, 3 * n, nullptr);
    fill_float(device, zero_normals.get(), 3 * n, 0.0f, nullptr);
    backend.initialize_point_data(points, zero_normals.get());
  });
}

template <class G>
void KelvorBackend<G>::order_after_query(Stream query_stream) const {
  event_record(device, queries_done_event, query_stream);
  stream_wait_event(device, stream, queries_done_event);
}

template <class G>
DeviceBuffer<float> KelvorBackend<G>::compute(const float* queries, uint64_t q, float beta, float epsilon,
                                              uint64_t stream_handle) const {
  check_query_count(q);
  DeviceGuard guard(device);
  const Stream s = device.kind == DeviceKind::Host ? nullptr : reinterpret_cast<Stream>(stream_handle);
  DeviceBuffer<float> result = on_target(device, [&](auto tag) {
    return compute_queries<typename decltype(tag)::type, G>(*this, queries, q, beta, epsilon, s);
  });
  order_after_query(s);
  return result;
}

template <class G>
DeviceBuffer<float> KelvorBackend<G>::brute_force(const float* queries, uint64_t q, float epsilon,
                                                  uint64_t stream_handle) const {
  check_query_count(q);
  DeviceGuard guard(device);
  const Stream s = device.kind == DeviceKind::Host ? nullptr : reinterpret_cast<Stream>(stream_handle);
  DeviceBuffer<float> result = on_target(device, [&](auto tag) {
    return brute_force_queries<typename decltype(tag)::type, G>(*this, queries, q, epsilon, s);
  });
  order_after_query(s);
  return result;
}

template <class G>
DeviceBuffer<float> KelvorBackend<G>::get_normals() const {
  throw std::runtime_error("get_normals is not implemented yet!");
}

template <class G>
DeviceBuffer<float> KelvorBackend<G>::grad_normals(const float*, uint64_t) const {
  throw std::runtime_error("grad_normals not implemented yet!");
}

template <class G>
DeviceBuffer<float> KelvorBackend<G>::grad_points(const float*, uint64_t) const {
  throw std::runtime_error("grad_points not implemented yet!");
}

template <class G>
void KelvorBackend<G>::solve_for_normals(const float*, uint64_t, const float*, const float*, float) {
  throw std::runtime_error("solve_for_normals not implemented yet!");
}

template void check_primitive_count<Triangle>(uint64_t);
template void check_primitive_count<PointNormal>(uint64_t);
template class KelvorBackend<Triangle>;
template class KelvorBackend<PointNormal>;

}  // namespace kelvor
