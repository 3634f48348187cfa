#pragma once
// File name fixed by the engine's published layout; keep it.
// KelvorBackend<G>: the engine for one surface (G = Triangle or PointNormal) on
// one device. It owns its stream, its events, the hierarchy record its build
// returned and the queries its device made for that hierarchy; it is made
// only by its factories, which select the device, construct it and run the
// build. The code here is target-agnostic: device work is reached through
// the DeviceEntryPoints of the target serving `device` (entry_points.hpp),
// chosen once, at construction.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "engine/hierarchy.hpp"
#include "engine/queries.hpp"
#include "geometry.hpp"
#include "mesh_indices.hpp"
#include "platform/runtime.hpp"
#include "platform/writer_first_mutex.hpp"
#include "primitives.hpp"
#include "query_options.hpp"

namespace kelvor {

// Device code indexes flat arrays with 32-bit integers, so every flat element
// count of an input must stay below 2^32. These throw std::length_error
// (ValueError in Python) before any device work.
template <class G>
void check_primitive_count(uint64_t n);
void check_query_count(uint64_t q);

template <class G>
class DeviceEntryPoints;

template <class G>
class KelvorBackend {
    static_assert(Primitive<G>);

public:
    // The factories' `input_stream` (a raw CUDA stream handle, 0 = the legacy
    // default stream; ignored on the host) is the stream that wrote the
    // inputs: the build waits for the work queued on it so far. The build has
    // finished reading the inputs when a factory returns.
    static std::unique_ptr<KelvorBackend> CreateFromTriangles(const float* triangles, uint64_t n, Device device,
                                                              uint64_t input_stream = 0)
        requires MeshTriangles<G>;
    static std::unique_ptr<KelvorBackend> CreateFromMesh(const float* vertices, uint64_t vertex_count,
                                                         const uint32_t* indices, uint64_t n, Device device)
        requires MeshTriangles<G>;
    // The same with indices of any integer type and layout, checked as given.
    static std::unique_ptr<KelvorBackend> CreateFromMesh(const float* vertices, uint64_t vertex_count,
                                                         const MeshIndices& indices, uint64_t n, Device device,
                                                         uint64_t input_stream = 0)
        requires MeshTriangles<G>;
    static std::unique_ptr<KelvorBackend> CreateFromPoints(const float* points, const float* normals, uint64_t n,
                                                           Device device, uint64_t input_stream = 0)
        requires OrientedPoints<G>;
    // Builds a point hierarchy with zero normals, for the normal solver.
    static std::unique_ptr<KelvorBackend> CreateForSolver(const float* points, uint64_t n, Device device)
        requires OrientedPoints<G>;

    // Runs with `device` current (the factories see to it): creates the
    // stream and events, with an empty hierarchy until a build installs one.
    explicit KelvorBackend(Device device);
    // An engine over a hierarchy made elsewhere on `device` (hand-made
    // hierarchies in tests).
    KelvorBackend(Device device, HierarchyRecord<G> hierarchy);
    ~KelvorBackend();
    KelvorBackend(const KelvorBackend&) = delete;
    KelvorBackend& operator=(const KelvorBackend&) = delete;

    // The next build on the engine's stream waits for the work queued on
    // `stream_handle` so far (CUDA; nothing on the host).
    void order_build_after(uint64_t stream_handle);

    uint64_t point_count() const { return hierarchy_.count; }
    int32_t device_id() const { return device.ordinal; }

    // Queries select the engine's device, resolve the caller's options once
    // and run on `stream_handle`.
    DeviceBuffer<float> compute(const float* queries, uint64_t q, const QueryOptions& options,
                                uint64_t stream_handle) const;
    DeviceBuffer<float> brute_force(const float* queries, uint64_t q, const QueryOptions& options,
                                    uint64_t stream_handle) const;
    // compute at every point of a grid (its axes on the engine's device).
    DeviceBuffer<float> compute_grid(const GridAxes& grid, const QueryOptions& options, uint64_t stream_handle) const;
    // d w / d q at each query, 3q floats: hierarchical, with the far field's
    // derivative (compute_gradient), or exact (brute_force_gradient).
    DeviceBuffer<float> compute_gradient(const float* queries, uint64_t q, const QueryOptions& options,
                                         uint64_t stream_handle) const;
    DeviceBuffer<float> brute_force_gradient(const float* queries, uint64_t q, const QueryOptions& options,
                                             uint64_t stream_handle) const;
    // Winding numbers good for the side of 0.5 or -0.5 of each query: at
    // cheap_beta, and with the options where that lies within `margin` of
    // either level. Throws std::invalid_argument (ValueError) for a
    // cheap_beta that is not positive or a negative margin.
    DeviceBuffer<float> side_winding(const float* queries, uint64_t q, const QueryOptions& options, float cheap_beta,
                                     float margin, uint64_t stream_handle) const;
    // The nearest primitive of each query within max_distance: the distance,
    // the nearest point and the primitive's index (ClosestPoints). Throws
    // std::invalid_argument (ValueError) for a negative or NaN max_distance.
    ClosestPoints closest_points(const float* queries, uint64_t q, float max_distance, uint64_t stream_handle) const;
    // The distance to the surface, negative inside (winding number at least
    // 0.5, decided by the exact sum wherever compute lies near 0.5), at each
    // query or at every point of a grid.
    DeviceBuffer<float> signed_distance(const float* queries, uint64_t q, const QueryOptions& options,
                                        uint64_t stream_handle) const;
    DeviceBuffer<float> signed_distance_grid(const GridAxes& grid, const QueryOptions& options,
                                             uint64_t stream_handle) const;
    // The derivative of sum_g grad_output[g] w(queries[g]) with respect to the
    // geometry, in the caller's order: num_components floats per primitive, or
    // 3 per vertex for an engine made from an indexed mesh. Exact, except for
    // a point cloud at sizes where the hierarchy over the weighted queries is
    // faster (transpose_impl.hpp), whose far field is accepted at `beta`.
    DeviceBuffer<float> vjp(const float* queries, uint64_t q, const float* grad_output, const QueryOptions& options,
                            uint64_t stream_handle) const;
    // The same, exact at every size.
    DeviceBuffer<float> brute_force_vjp(const float* queries, uint64_t q, const float* grad_output,
                                        const QueryOptions& options, uint64_t stream_handle) const;
    // The transpose of the point cloud's map from scaled normals to winding
    // numbers at q queries: for every point i, sum_g weights[g] d w(q_g) / d n_i
    // = sum_g weights[g] K(|p_i - q_g|) (p_i - q_g) / 4pi, 3 floats per point
    // in the caller's order, with a hierarchy over the weighted queries whose
    // far field is accepted at `beta` as in compute, O((N + Q) log). Throws
    // std::invalid_argument for a non-finite query or weight.
    DeviceBuffer<float> transpose(const float* queries, uint64_t q, const float* weights, const QueryOptions& options,
                                  uint64_t stream_handle) const
        requires OrientedPoints<G>;
    // The hierarchy as Graphviz DOT text (engine/dump.hpp).
    std::string dump() const;

    // Replaces the scaled normals of a point cloud: `rows` rows of 3 floats
    // in the order its points were given, read on `stream_handle` (CUDA) after
    // the work already queued there. The positions and the topology stay; the
    // moments become those of a fresh build with these normals, in time linear
    // in the points. Throws std::invalid_argument (ValueError) unless there is
    // one row per point or for a non-finite normal, leaving the engine as it
    // was. Waits for the engine's earlier queries; returns when done.
    void refit_normals(const float* normals, uint64_t rows, uint64_t stream_handle)
        requires OrientedPoints<G>;

    DeviceBuffer<float> get_normals() const;
    DeviceBuffer<float> grad_normals(const float* grad_output, uint64_t q) const;
    DeviceBuffer<float> grad_points(const float* grad_output, uint64_t q) const;
    void solve_for_normals(const float* extra_points, uint64_t k, const float* extra_wn, const float* pc_wn,
                           float alpha_extra);

    // Sizes of the hierarchy (see HierarchyRecord).
    uint64_t cluster_count() const { return hierarchy_.cluster_count(); }
    uint64_t node_capacity() const { return hierarchy_.node_capacity(); }
    uint64_t binary_node_count() const { return hierarchy_.binary_node_count(); }

    // The built hierarchy, read-only, with its 8-wide part (built here by
    // the first reader where the build left it pending).
    const HierarchyRecord<G>& hierarchy() const;
    // Whether the engine was made from an indexed mesh, and its vertex count.
    bool indexed_mesh() const { return hierarchy_.indexed_mesh; }
    uint64_t mesh_vertex_count() const { return hierarchy_.mesh_vertex_count; }

    const Device device;

private:
    // Build the hierarchy over n triangles (9n floats) or n points and scaled
    // normals (3n floats each), on the engine's stream.
    void initialize_triangle_data(const float* triangles, uint64_t n)
        requires MeshTriangles<G>;
    void initialize_point_data(const float* points, const float* normals, uint64_t n)
        requires OrientedPoints<G>;
    // Stores a finished hierarchy and makes its queries.
    void install(HierarchyRecord<G> hierarchy);
    // Makes the target's queries over the current hierarchy anew, with every
    // query-side structure they derive from it (the host's own tree). A
    // refit, which changes only the moments, updates them in place instead.
    void rebuild_query_state();
    // Runs build(target_) between the build events, and installs the
    // hierarchy it returns.
    template <class Build>
    void build_with(Build&& build);
    // Orders `stream` after the work just queued on a query's stream, so that
    // the releases of the destructor, queued on `stream`, wait for every query.
    // Never throws: should the ordering fail, it waits for the query's stream.
    void order_after_query(Stream query_stream) const noexcept;
    // Runs query(queries_, resolved options, stream) for q queries on the
    // caller's stream, with the engine's device current, ordered before the
    // engine's release however it ends (a query that raises may have queued
    // work already).
    template <class Query>
    auto run_query(uint64_t q, const QueryOptions& options, uint64_t stream_handle, Query&& query) const;
    // run_query of a DeviceQueries member that maps q query rows to a result
    // per query.
    using PerQuery = DeviceBuffer<float> (DeviceQueries<G>::*)(const float*, uint64_t, const ResolvedOptions&,
                                                               Stream) const;
    DeviceBuffer<float> per_query(PerQuery member, const float* queries, uint64_t q, const QueryOptions& options,
                                  uint64_t stream_handle) const;
    void release() noexcept;
    // The hierarchy with its 8-wide part, which the first caller builds on the
    // engine's stream where it is pending. Every reader of that part comes
    // through here; the caller holds the engine's lock, shared or alone, so
    // that no refit runs meanwhile.
    const HierarchyRecord<G>& with_bvh8() const;

    const DeviceEntryPoints<G>& target_;
    Stream stream = nullptr;
    Event build_start_event = nullptr;
    Event build_done_event = nullptr;
    // Mutable for its 8-wide part only, built by with_bvh8 (which
    // bvh8_mutex_ makes one at a time between queries sharing the lock).
    mutable HierarchyRecord<G> hierarchy_;
    mutable std::mutex bvh8_mutex_;
    std::unique_ptr<DeviceQueries<G>> queries_;
    // Queries share the hierarchy; a refit, which rewrites it and its
    // queries, has it alone (host calls run without the interpreter lock),
    // and gets its turn however many queries keep coming.
    mutable WriterFirstMutex hierarchy_mutex_;
};

}  // namespace kelvor
