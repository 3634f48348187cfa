#include "kelvor_cuda.hpp"

#include <cstdio>
#include <stdexcept>
#include <string>

#include "entry_points.hpp"

namespace kelvor {
namespace {

// Calls f(TargetEntryPoints<T, G>{}) for the execution target T serving `device`.
template <class G, class F>
decltype(auto) on_target(Device device, F&& f) {
    if (device.kind == DeviceKind::Host) return f(TargetEntryPoints<HostTarget, G>{});
#if defined(KELVOR_WITH_CUDA)
    return f(TargetEntryPoints<CudaTarget, G>{});
#else
    throw std::runtime_error(kNoCudaSupport);
#endif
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
    auto backend = std::make_unique<KelvorBackend<G>>(device);
    build(*backend);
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

template <class G>
KelvorBackend<G>::KelvorBackend(Device device_) : device(device_) {
    try {
        stream_ = stream_create(device);
        build_start_event_ = event_create(device);
        build_done_event_ = event_create(device);
        queries_done_event_ = event_create(device);
        install(HierarchyRecord<G>{});
    } catch (...) {
        release();
        throw;
    }
}

template <class G>
KelvorBackend<G>::KelvorBackend(Device device_, HierarchyRecord<G> hierarchy) : KelvorBackend(device_) {
    event_record(device, build_done_event_, stream_);
    install(std::move(hierarchy));
}

template <class G>
KelvorBackend<G>::~KelvorBackend() {
    release();
}

template <class G>
void KelvorBackend<G>::release() noexcept {
    if (device.kind == DeviceKind::Cuda && !cuda_compiled()) return;  // nothing can have been made
    stream_synchronize(device, stream_);
    queries_.reset();
    event_destroy(device, build_start_event_);
    event_destroy(device, build_done_event_);
    event_destroy(device, queries_done_event_);
    // The hierarchy's buffers are released on the streams they were allocated
    // on: this engine's stream, or the default stream for hand-made ones.
    hierarchy_ = HierarchyRecord<G>{};
    stream_synchronize(device, stream_);
    stream_destroy(device, stream_);
}

template <class G>
void KelvorBackend<G>::install(HierarchyRecord<G> hierarchy) {
    hierarchy_ = std::move(hierarchy);
    queries_ = on_target<G>(device, [&](auto entry_points) {
        return entry_points.make_queries(hierarchy_.view(), device, build_done_event_);
    });
}

template <class G>
template <class Build>
void KelvorBackend<G>::build_with(Build&& build) {
    event_record(device, build_start_event_, stream_);
    HierarchyRecord<G> built = on_target<G>(device, [&](auto entry_points) { return build(entry_points); });
    event_record(device, build_done_event_, stream_);
    install(std::move(built));
}

template <class G>
std::unique_ptr<KelvorBackend<G>> KelvorBackend<G>::CreateFromTriangles(
    const float* triangles, uint64_t n, Device device) requires std::is_same_v<G, Triangle> {
    return create<G>("CreateFromTriangles!", n, device, [&](KelvorBackend& backend) {
        backend.build_with(
            [&](auto entry_points) { return entry_points.build(triangles, nullptr, n, device, backend.stream_); });
    });
}

template <class G>
std::unique_ptr<KelvorBackend<G>> KelvorBackend<G>::CreateFromMesh(const float* vertices, uint64_t vertex_count,
                                                                   const uint32_t* indices, uint64_t n,
                                                                   Device device) requires std::is_same_v<G, Triangle> {
    return CreateFromMesh(vertices, vertex_count, MeshIndices::packed_uint32(indices), n, device);
}

template <class G>
std::unique_ptr<KelvorBackend<G>> KelvorBackend<G>::CreateFromMesh(const float* vertices, uint64_t vertex_count,
                                                                   const MeshIndices& indices, uint64_t n,
                                                                   Device device) requires std::is_same_v<G, Triangle> {
    return create<G>("CreateFromMesh!", n, device, [&](KelvorBackend& backend) {
        backend.build_with([&](auto entry_points) {
            return entry_points.build_from_mesh(vertices, vertex_count, indices, n, device, backend.stream_);
        });
    });
}

template <class G>
std::unique_ptr<KelvorBackend<G>> KelvorBackend<G>::CreateFromPoints(
    const float* points, const float* normals, uint64_t n, Device device) requires std::is_same_v<G, PointNormal> {
    return create<G>("CreateFromPoints!", n, device, [&](KelvorBackend& backend) {
        backend.build_with(
            [&](auto entry_points) { return entry_points.build(points, normals, n, device, backend.stream_); });
    });
}

template <class G>
std::unique_ptr<KelvorBackend<G>> KelvorBackend<G>::CreateForSolver(
    const float* points, uint64_t n, Device device) requires std::is_same_v<G, PointNormal> {
    return create<G>(nullptr, n, device, [&](KelvorBackend& backend) {
        const auto build_from = [&](const float* normals) {
            backend.build_with(
                [&](auto entry_points) { return entry_points.build(points, normals, n, device, backend.stream_); });
        };
        if (n == 0) {
            build_from(nullptr);
            return;
        }
        // Placeholder normals, zero, complete before the build reads them. The
        // build has gathered them when it returns, so they can go right after.
        DeviceBuffer<float> zero_normals(device, 3 * n, nullptr);
        fill_float(device, zero_normals.get(), 3 * n, 0.0f, nullptr);
        build_from(zero_normals.get());
    });
}

template <class G>
void KelvorBackend<G>::order_after_query(Stream query_stream) const {
    event_record(device, queries_done_event_, query_stream);
    stream_wait_event(device, stream_, queries_done_event_);
}

template <class G>
DeviceBuffer<float> KelvorBackend<G>::compute(const float* queries, uint64_t q, float beta, float epsilon,
                                              uint64_t stream_handle) const {
    check_query_count(q);
    DeviceGuard guard(device);
    const Stream s = device.kind == DeviceKind::Host ? nullptr : reinterpret_cast<Stream>(stream_handle);
    DeviceBuffer<float> result = queries_->compute(queries, q, beta, epsilon, s);
    order_after_query(s);
    return result;
}

template <class G>
DeviceBuffer<float> KelvorBackend<G>::brute_force(const float* queries, uint64_t q, float epsilon,
                                                  uint64_t stream_handle) const {
    check_query_count(q);
    DeviceGuard guard(device);
    const Stream s = device.kind == DeviceKind::Host ? nullptr : reinterpret_cast<Stream>(stream_handle);
    DeviceBuffer<float> result = queries_->brute_force(queries, q, epsilon, s);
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
