// File name fixed by the engine's published layout; keep it.
#include "kelvor_cuda.hpp"

#include <cstdio>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/dump.hpp"
#include "engine/entry_points.hpp"

namespace kelvor {
namespace {

// The common frame of every factory: checks, device selection (restored on
// every exit), the announcement line, construction and the build. A throwing
// build destroys the half-built backend.
template <class G, class Build>
std::unique_ptr<KelvorBackend<G>> create(const char* announcement, uint64_t n, Device device, uint64_t input_stream,
                                         Build&& build) {
    check_primitive_count<G>(n);
    require_available(device);
    DeviceGuard guard(device);
    if (announcement != nullptr) {
        std::printf("%s\n", announcement);
        std::fflush(stdout);
    }
    auto backend = std::make_unique<KelvorBackend<G>>(device);
    backend->order_build_after(input_stream);
    build(*backend);
    return backend;
}

}  // namespace

template <class G>
void check_primitive_count(uint64_t n) {
    const uint64_t limit = UINT32_MAX / G::num_components;
    if (n > limit) {
        throw std::length_error("Too many " + std::string(PrimitiveTraits<G>::kPlural) + ": " + std::to_string(n) +
                                " given, at most " + std::to_string(limit) + " are supported.");
    }
}

void check_query_count(uint64_t q) {
    if (q > UINT32_MAX) {
        throw std::length_error("Too many query points: " + std::to_string(q) + " given, at most " +
                                std::to_string(UINT32_MAX) + " are supported.");
    }
}

template <class G>
KelvorBackend<G>::KelvorBackend(Device device_) : device(device_), target_(entry_points_for<G>(device_)) {
    try {
        stream = stream_create(device);
        build_start_event = event_create(device);
        build_done_event = event_create(device);
        install(HierarchyRecord<G>{});
    } catch (...) {
        release();
        throw;
    }
}

template <class G>
KelvorBackend<G>::KelvorBackend(Device device_, HierarchyRecord<G> hierarchy) : KelvorBackend(device_) {
    event_record(device, build_done_event, stream);
    install(std::move(hierarchy));
}

template <class G>
KelvorBackend<G>::~KelvorBackend() {
    release();
}

template <class G>
void KelvorBackend<G>::release() noexcept {
    // A failed wait has printed its error line; the releases still go ahead.
    const auto wait = [this]() noexcept {
        try {
            stream_synchronize(device, stream);
        } catch (const std::exception&) {
        }
    };
    wait();
    queries_.reset();
    event_destroy(device, build_start_event);
    event_destroy(device, build_done_event);
    // The hierarchy's buffers are released on the streams they were allocated
    // on: this engine's stream, or the default stream for hand-made ones.
    hierarchy_ = HierarchyRecord<G>{};
    wait();
    stream_destroy(device, stream);
}

template <class G>
void KelvorBackend<G>::order_build_after(uint64_t stream_handle) {
    stream_wait_stream(device, stream, stream_of(device, stream_handle));
}

template <class G>
void KelvorBackend<G>::install(HierarchyRecord<G> hierarchy) {
    hierarchy_ = std::move(hierarchy);
    rebuild_query_state();
}

template <class G>
void KelvorBackend<G>::rebuild_query_state() {
    queries_.reset();  // the old state's memory goes before the new one's is taken
    queries_ = target_.make_queries(hierarchy_.view(), device, build_done_event);
}

template <class G>
template <class Build>
void KelvorBackend<G>::build_with(Build&& build) {
    event_record(device, build_start_event, stream);
    HierarchyRecord<G> built = build(target_);
    event_record(device, build_done_event, stream);
    // The last passes of a build are only queued; a fault in any of them is
    // raised here, before the engine is handed out.
    stream_synchronize(device, stream);
    install(std::move(built));
}

template <class G>
void KelvorBackend<G>::initialize_triangle_data(const float* triangles, uint64_t n)
    requires MeshTriangles<G>
{
    build_with([&](const DeviceEntryPoints<G>& entry_points) {
        return entry_points.build(triangles, nullptr, n, device, stream);
    });
}

template <class G>
void KelvorBackend<G>::initialize_point_data(const float* points, const float* normals, uint64_t n)
    requires OrientedPoints<G>
{
    build_with([&](const DeviceEntryPoints<G>& entry_points) {
        return entry_points.build(points, normals, n, device, stream);
    });
}

template <class G>
std::unique_ptr<KelvorBackend<G>> KelvorBackend<G>::CreateFromTriangles(const float* triangles, uint64_t n,
                                                                        Device device, uint64_t input_stream)
    requires MeshTriangles<G>
{
    return create<G>("CreateFromTriangles!", n, device, input_stream,
                     [&](KelvorBackend& backend) { backend.initialize_triangle_data(triangles, n); });
}

template <class G>
std::unique_ptr<KelvorBackend<G>> KelvorBackend<G>::CreateFromMesh(const float* vertices, uint64_t vertex_count,
                                                                   const uint32_t* indices, uint64_t n, Device device)
    requires MeshTriangles<G>
{
    return CreateFromMesh(vertices, vertex_count, MeshIndices::packed_uint32(indices), n, device);
}

template <class G>
std::unique_ptr<KelvorBackend<G>> KelvorBackend<G>::CreateFromMesh(const float* vertices, uint64_t vertex_count,
                                                                   const MeshIndices& indices, uint64_t n,
                                                                   Device device, uint64_t input_stream)
    requires MeshTriangles<G>
{
    return create<G>("CreateFromMesh!", n, device, input_stream, [&](KelvorBackend& backend) {
        backend.build_with([&](const DeviceEntryPoints<G>& entry_points) {
            return entry_points.build_from_mesh(vertices, vertex_count, indices, n, device, backend.stream);
        });
    });
}

template <class G>
std::unique_ptr<KelvorBackend<G>> KelvorBackend<G>::CreateFromPoints(const float* points, const float* normals,
                                                                     uint64_t n, Device device, uint64_t input_stream)
    requires OrientedPoints<G>
{
    return create<G>("CreateFromPoints!", n, device, input_stream,
                     [&](KelvorBackend& backend) { backend.initialize_point_data(points, normals, n); });
}

template <class G>
std::unique_ptr<KelvorBackend<G>> KelvorBackend<G>::CreateForSolver(const float* points, uint64_t n, Device device)
    requires OrientedPoints<G>
{
    return create<G>(nullptr, n, device, 0, [&](KelvorBackend& backend) {
        if (n == 0) {
            backend.initialize_point_data(points, nullptr, n);
            return;
        }
        // Placeholder normals, zero, filled on the default stream before the
        // build reads them. The build has gathered them when it returns, so
        // they can go right after.
        DeviceBuffer<float> zero_normals(device, 3 * n, nullptr);
        fill_float(device, zero_normals.get(), 3 * n, 0.0f, nullptr);
        backend.order_build_after(0);
        backend.initialize_point_data(points, zero_normals.get(), n);
    });
}

template <class G>
void KelvorBackend<G>::refit_normals(const float* normals, uint64_t rows, uint64_t stream_handle)
    requires OrientedPoints<G>
{
    if (rows != point_count()) {
        throw std::invalid_argument("normals must hold one row per point: " + std::to_string(rows) + " rows for " +
                                    std::to_string(point_count()) + " points.");
    }
    const std::unique_lock lock(hierarchy_mutex_);
    DeviceGuard guard(device);
    // The engine's stream takes up the caller's, which wrote the normals, and
    // already waits for every query queued so far (order_after_query).
    order_build_after(stream_handle);
    event_record(device, build_start_event, stream);
    target_.refit_normals(hierarchy_, normals, device, stream);
    event_record(device, build_done_event, stream);
    stream_synchronize(device, stream);
    queries_->refit(hierarchy_.view());
}

template <class G>
void KelvorBackend<G>::order_after_query(Stream query_stream) const noexcept {
    try {
        stream_wait_stream(device, stream, query_stream);
    } catch (const std::exception&) {
        // Printed already. Without the order the releases could overtake the
        // query: wait for it here instead.
        try {
            stream_synchronize(device, query_stream);
        } catch (const std::exception&) {
        }
    }
}

template <class G>
template <class Query>
auto KelvorBackend<G>::run_query(uint64_t q, const QueryOptions& options, uint64_t stream_handle, Query&& query) const {
    check_query_count(q);
    const std::shared_lock lock(hierarchy_mutex_);
    DeviceGuard guard(device);
    const Stream s = stream_of(device, stream_handle);
    // Orders the engine's releases after whatever the query has queued, on
    // every way out of this call.
    struct OrderedBeforeRelease {
        const KelvorBackend& backend;
        Stream query_stream;
        ~OrderedBeforeRelease() { backend.order_after_query(query_stream); }
    } ordered{*this, s};
    return query(*queries_, resolve<G>(options), s);
}

template <class G>
DeviceBuffer<float> KelvorBackend<G>::per_query(PerQuery member, const float* queries, uint64_t q,
                                                const QueryOptions& options, uint64_t stream_handle) const {
    return run_query(q, options, stream_handle, [&](const DeviceQueries<G>& d, const ResolvedOptions& o, Stream s) {
        return (d.*member)(queries, q, o, s);
    });
}

template <class G>
DeviceBuffer<float> KelvorBackend<G>::compute(const float* queries, uint64_t q, const QueryOptions& options,
                                              uint64_t stream_handle) const {
    return per_query(&DeviceQueries<G>::compute, queries, q, options, stream_handle);
}

namespace {

// The number of points of a grid, checked before anything is allocated: the
// product of three axis lengths can pass 64 bits and wrap to a small count.
uint64_t checked_grid_point_count(const GridAxes& grid) {
    const unsigned __int128 n = static_cast<unsigned __int128>(grid.counts[0]) * grid.counts[1] * grid.counts[2];
    if (n > UINT32_MAX) {
        throw std::length_error("Too many grid points: " + std::to_string(grid.counts[0]) + " x " +
                                std::to_string(grid.counts[1]) + " x " + std::to_string(grid.counts[2]) +
                                " given, at most " + std::to_string(UINT32_MAX) + " points are supported.");
    }
    return uint64_t(n);
}

}  // namespace

template <class G>
ClosestPoints KelvorBackend<G>::closest_points(const float* queries, uint64_t q, float max_distance,
                                               uint64_t stream_handle) const {
    if (!(max_distance >= 0.0f)) {
        throw std::invalid_argument("max_distance must be a non-negative number; got " + std::to_string(max_distance) +
                                    ".");
    }
    return run_query(q, QueryOptions{}, stream_handle,
                     [&](const DeviceQueries<G>& d, const ResolvedOptions&, Stream s) {
                         return d.closest_points(queries, q, max_distance, s);
                     });
}

template <class G>
DeviceBuffer<float> KelvorBackend<G>::side_winding(const float* queries, uint64_t q, const QueryOptions& options,
                                                   float cheap_beta, float margin, uint64_t stream_handle) const {
    if (!(cheap_beta > 0.0f) || !(margin >= 0.0f)) {
        throw std::invalid_argument("The side's walk needs a positive cheap beta and a non-negative margin; got " +
                                    std::to_string(cheap_beta) + " and " + std::to_string(margin) + ".");
    }
    return run_query(q, options, stream_handle, [&](const DeviceQueries<G>& d, const ResolvedOptions& o, Stream s) {
        return d.side_winding(queries, q, o, cheap_beta, margin, s);
    });
}

template <class G>
DeviceBuffer<float> KelvorBackend<G>::signed_distance(const float* queries, uint64_t q, const QueryOptions& options,
                                                      uint64_t stream_handle) const {
    return per_query(&DeviceQueries<G>::signed_distance, queries, q, options, stream_handle);
}

template <class G>
DeviceBuffer<float> KelvorBackend<G>::signed_distance_grid(const GridAxes& grid, const QueryOptions& options,
                                                           uint64_t stream_handle) const {
    return run_query(grid.point_count(), options, stream_handle,
                     [&](const DeviceQueries<G>& d, const ResolvedOptions& o, Stream s) {
                         return d.signed_distance_grid(grid, o, s);
                     });
}

template <class G>
DeviceBuffer<float> KelvorBackend<G>::compute_grid(const GridAxes& grid, const QueryOptions& options,
                                                   uint64_t stream_handle) const {
    return run_query(
        checked_grid_point_count(grid), options, stream_handle,
        [&](const DeviceQueries<G>& d, const ResolvedOptions& o, Stream s) { return d.compute_grid(grid, o, s); });
}

template <class G>
DeviceBuffer<float> KelvorBackend<G>::brute_force(const float* queries, uint64_t q, const QueryOptions& options,
                                                  uint64_t stream_handle) const {
    return per_query(&DeviceQueries<G>::brute_force, queries, q, options, stream_handle);
}

template <class G>
DeviceBuffer<float> KelvorBackend<G>::compute_gradient(const float* queries, uint64_t q, const QueryOptions& options,
                                                       uint64_t stream_handle) const {
    return per_query(&DeviceQueries<G>::compute_gradient, queries, q, options, stream_handle);
}

template <class G>
DeviceBuffer<float> KelvorBackend<G>::brute_force_gradient(const float* queries, uint64_t q,
                                                           const QueryOptions& options, uint64_t stream_handle) const {
    return per_query(&DeviceQueries<G>::brute_force_gradient, queries, q, options, stream_handle);
}

namespace {

// Whether a point cloud's vector-Jacobian product over n points and q queries
// is faster with the hierarchy over the queries than with the exact sum,
// which costs about 2.3 ns per pair on the host; the hierarchy costs a build
// over the queries and a walk per point (a few microseconds where the
// queries fill a volume around the points). Measured on spot clouds with
// queries at the points and in the box, 2 cores: with the rule lowered to
// 2^22 pairs, at 4096 x 4096 the hierarchy took 0.6 of the exact time at the
// points but 1.2 in the box; as it stands (`python bench/bench_operators.py
// --crossover`), 0.57 and 0.96 at 8192 x 8192, 0.30 and 0.76 at 16384 x
// 16384, 0.29 and 0.65 for 2048 points and 32768 queries, but 1.05 and 1.41
// for 32768 points and 2048 queries, hence the larger least query count.
bool hierarchical_vjp_pays(uint64_t n, uint64_t q) {
    constexpr uint64_t kLeastPairs = uint64_t(1) << 26;
    constexpr uint64_t kLeastPoints = 2048;
    constexpr uint64_t kLeastQueries = 4096;
    return n >= kLeastPoints && q >= kLeastQueries && n * q >= kLeastPairs;
}

}  // namespace

template <class G>
DeviceBuffer<float> KelvorBackend<G>::vjp(const float* queries, uint64_t q, const float* grad_output,
                                          const QueryOptions& options, uint64_t stream_handle) const {
    return run_query(q, options, stream_handle, [&](const DeviceQueries<G>& d, const ResolvedOptions& o, Stream s) {
        if constexpr (OrientedPoints<G>) {
            if (hierarchical_vjp_pays(point_count(), q)) {
                std::optional<DeviceBuffer<float>> rows =
                    target_.hierarchical_vjp(hierarchy_.view(), queries, grad_output, q, o, device, s);
                if (rows) return std::move(*rows);
            }
        }
        return d.vjp(queries, grad_output, q, o, s);
    });
}

// The exact product, whatever the sizes.
template <class G>
DeviceBuffer<float> KelvorBackend<G>::brute_force_vjp(const float* queries, uint64_t q, const float* grad_output,
                                                      const QueryOptions& options, uint64_t stream_handle) const {
    return run_query(q, options, stream_handle, [&](const DeviceQueries<G>& d, const ResolvedOptions& o, Stream s) {
        return d.vjp(queries, grad_output, q, o, s);
    });
}

template <class G>
DeviceBuffer<float> KelvorBackend<G>::transpose(const float* queries, uint64_t q, const float* weights,
                                                const QueryOptions& options, uint64_t stream_handle) const
    requires OrientedPoints<G>
{
    return run_query(q, options, stream_handle, [&](const DeviceQueries<G>&, const ResolvedOptions& o, Stream s) {
        return target_.transpose(hierarchy_.view(), queries, weights, q, o, device, s);
    });
}

template <class G>
const HierarchyRecord<G>& KelvorBackend<G>::with_bvh8() const {
    const std::lock_guard building(bvh8_mutex_);
    if (hierarchy_.bvh8_pending) {
        DeviceGuard guard(device);
        target_.build_bvh8(hierarchy_, device, stream);
        stream_synchronize(device, stream);
    }
    return hierarchy_;
}

template <class G>
const HierarchyRecord<G>& KelvorBackend<G>::hierarchy() const {
    const std::shared_lock lock(hierarchy_mutex_);
    return with_bvh8();
}

template <class G>
std::string KelvorBackend<G>::dump() const {
    const std::shared_lock lock(hierarchy_mutex_);
    return dump_hierarchy(with_bvh8(), device);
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
