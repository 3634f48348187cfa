#pragma once
// TargetQueries<T, G>: the queries of one engine on execution target T, over
// the target's drivers (kernels/drivers.hpp) and the winding-number
// evaluator. Included by the target's entry points after the target's own
// drivers, which also provide T::policy for Thrust.

#include <cmath>

#include <thrust/copy.h>
#include <thrust/gather.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/reduce.h>
#include <thrust/scan.h>
#include <thrust/scatter.h>
#include <thrust/sequence.h>
#include <thrust/sort.h>
#include <thrust/transform.h>

#include <mutex>
#include <type_traits>

#include "../hierarchy_view.hpp"
#include "../kernels/bodies/vertex_corners.hpp"
#include "../kernels/common.hpp"
#include "../kernels/drivers.hpp"
#include "../kernels/queries/charge_field.hpp"
#include "../kernels/queries/evaluators.hpp"
#include "../kernels/queries/gradient_evaluator.hpp"
#include "../kernels/walks/single_leaf.hpp"
#include "../query_options.hpp"
#include "queries.hpp"

namespace kelvor {

// The side of a query (its winding number against 0.5) is decided in up to
// three passes, as the package's contains decides it: a cheap walk at
// kSideBeta, trusted where it lies kCheapMargin or more from 0.5 (2.5 times
// its largest error measured on the host, bench/bench_contains.py; the GPU's
// walk measured at most 0.06); the caller's walk for the rest, trusted
// kSideMargin or more from 0.5 (2.5 times the tolerance of 0.02 within which
// the side may differ from the exact sum's, itself four times the largest
// error measured at the default beta); the exact sum for the rest.
constexpr float kSideBeta = 1.25f;
constexpr float kCheapMargin = 0.19f;
constexpr float kSideMargin = 0.05f;

// Within `margin` of 0.5 or, with both_signs, of -0.5 too.
struct NearHalf {
    const float* winding;
    float margin;
    bool both_signs = false;
    KELVOR_HD bool operator()(uint32_t i) const {
        return fabsf((both_signs ? fabsf(winding[i]) : winding[i]) - 0.5f) < margin;
    }
};
// The distance, negative inside (winding number at least 0.5).
struct SignedBySide {
    KELVOR_HD float operator()(float distance, float winding) const { return winding >= 0.5f ? -distance : distance; }
};

// A query's sort key: its Morton code.
struct QuerySortKey {
    SceneParams scene;
    KELVOR_HD uint64_t operator()(const Vec3& q) const { return morton_code(q, scene); }
};

// Query indices ordered along the Morton curve of the hierarchy's own scene
// frame, so that the queries of a batch are neighbours: the target's own
// ordering where it has one, else Thrust's sort. The order changes only the
// speed, never a result.
template <class T>
DeviceBuffer<uint32_t> morton_query_order(const Vec3* queries, uint32_t n, const SceneParams& scene, Device device,
                                          Stream stream) {
    DeviceBuffer<uint32_t> order(device, n, stream);
    if constexpr (requires { QueryDrivers<T>::order_queries(queries, n, scene, order.get(), stream); }) {
        QueryDrivers<T>::order_queries(queries, n, scene, order.get(), stream);
    } else {
        DeviceBuffer<uint64_t> codes(device, n, stream);
        thrust::transform(T::policy(stream), queries, queries + n, codes.get(), QuerySortKey{scene});
        thrust::sequence(T::policy(stream), order.get(), order.get() + n);
        thrust::sort_by_key(T::sort_policy(stream), codes.get(), codes.get() + n, order.get());
    }
    return order;
}

template <class T, class G>
class TargetQueries final : public DeviceQueries<G> {
public:
    // `build_done` is recorded when the hierarchy is complete; walks wait for it.
    TargetQueries(const HierarchyView<G>& hierarchy, Device device, Event build_done)
        : hierarchy_(hierarchy), device_(device), build_done_(build_done), state_(hierarchy) {}

    DeviceBuffer<float> compute(const float* queries, uint64_t n, const ResolvedOptions& options,
                                Stream stream) const override {
        return walked<WindingNumber>(queries, n, options, stream);
    }

    DeviceBuffer<float> compute_grid(const GridAxes& grid, const ResolvedOptions& options,
                                     Stream stream) const override {
        const uint64_t n = grid.point_count();
        DeviceBuffer<float> output(device_, n, stream);
        if (n == 0) return output;
        const ComputeWindingNumbersParams<G, WindingNumber> params{
            hierarchy_, evaluator<WindingNumber>(options), nullptr, nullptr, 0u, output.get(), options.beta};
        // A target with a walk of its own for grids takes it, wherever there
        // is a tree to walk; otherwise the points are written out as queries.
        if constexpr (requires { QueryDrivers<T>::walk_grid(params, state_, grid, output.get(), stream); }) {
            if (hierarchy_.primitive_count > walk::kClusterSize) {
                stream_wait_event(device_, stream, build_done_);
                QueryDrivers<T>::walk_grid(params, state_, grid, output.get(), stream);
                return output;
            }
        }
        DeviceBuffer<Vec3> points(device_, n, stream);
        T::for_each(uint32_t(n), stream, GridPointsBody<T>{grid, points.get()}, 256);
        walk(reinterpret_cast<const float*>(points.get()), n, options.beta, params.evaluator, output.get(), stream);
        return output;
    }

    DeviceBuffer<float> brute_force(const float* queries, uint64_t n, const ResolvedOptions& options,
                                    Stream stream) const override {
        return summed_exactly<WindingNumber>(queries, n, options, stream);
    }

    DeviceBuffer<float> compute_gradient(const float* queries, uint64_t n, const ResolvedOptions& options,
                                         Stream stream) const override {
        return walked<QueryGradient>(queries, n, options, stream);
    }

    DeviceBuffer<float> brute_force_gradient(const float* queries, uint64_t n, const ResolvedOptions& options,
                                             Stream stream) const override {
        return summed_exactly<QueryGradient>(queries, n, options, stream);
    }

    DeviceBuffer<float> vjp(const float* queries, const float* weights, uint64_t n, const ResolvedOptions& options,
                            Stream stream) const override {
        const uint32_t rows = hierarchy_.primitive_count;
        DeviceBuffer<float> by_primitive(device_, uint64_t(G::num_components) * rows, stream);
        if (rows > 0) {  // reads only the sorted geometry, complete at construction
            const VectorJacobianParams<G> params{evaluator<GeometryDerivatives>(options),
                                                 reinterpret_cast<const Vec3*>(queries),
                                                 weights,
                                                 uint32_t(n),
                                                 hierarchy_.geometry,
                                                 hierarchy_.sorted_indices,
                                                 rows,
                                                 by_primitive.get()};
            QueryDrivers<T>::vector_jacobian(params, stream);
        }
        if constexpr (PrimitiveTraits<G>::kFromIndexedMesh) {
            const MeshIndexing& mesh = hierarchy_.mesh;
            if (mesh.indexed_mesh) {
                DeviceBuffer<float> by_vertex(device_, 3 * mesh.vertex_count, stream);
                gather_corner_rows<T>(vertex_table(), by_primitive.get(), mesh.vertex_count, by_vertex.get(), device_,
                                      stream);
                return by_vertex;
            }
        }
        return by_primitive;
    }

    ClosestPoints closest_points(const float* queries, uint64_t n, float max_distance, Stream stream) const override {
        ClosestPoints result{DeviceBuffer<float>(device_, n, stream), DeviceBuffer<float>(device_, 3 * n, stream),
                             DeviceBuffer<int64_t>(device_, n, stream)};
        nearest(queries, n, max_distance,
                {result.distance.get(), reinterpret_cast<Vec3*>(result.point.get()), result.index.get()}, stream);
        return result;
    }

    DeviceBuffer<float> side_winding(const float* queries, uint64_t n, const ResolvedOptions& options, float cheap_beta,
                                     float margin, Stream stream) const override {
        DeviceBuffer<float> winding(device_, n, stream);
        if (n == 0) return winding;
        const ResolvedOptions cheap_options{cheap_beta, options.inverse_epsilon};
        // A target with a side walk of its own decides in one walk per
        // batch; otherwise the unsure queries are gathered and walked again.
        if constexpr (requires(const ComputeWindingNumbersParams<G, WindingNumber>& params) {
                          QueryDrivers<T>::walk_side(params, state_, 1.0f, 0.0f, stream);
                      }) {
            if (hierarchy_.primitive_count > walk::kClusterSize) {
                const Vec3* points = reinterpret_cast<const Vec3*>(queries);
                const uint32_t query_count = uint32_t(n);
                const DeviceBuffer<uint32_t> order = walk_order(points, query_count, stream);
                const ComputeWindingNumbersParams<G, WindingNumber> params{
                    hierarchy_, evaluator<WindingNumber>(options), points, order.get(), query_count, winding.get(),
                    cheap_beta};
                QueryDrivers<T>::walk_side(params, state_, options.beta, margin, stream);
                return winding;
            }
        }
        walk(queries, n, cheap_beta, evaluator<WindingNumber>(cheap_options), winding.get(), stream);
        again_near_half(
            queries, n, margin, winding.get(), stream,
            [&](const float* points, uint64_t m, float* out) {
                walk(points, m, options.beta, evaluator<WindingNumber>(options), out, stream);
            },
            true);
        return winding;
    }

    DeviceBuffer<float> signed_distance(const float* queries, uint64_t n, const ResolvedOptions& options,
                                        Stream stream) const override {
        DeviceBuffer<float> distance(device_, n, stream);
        nearest(queries, n, INFINITY, {distance.get(), nullptr, nullptr}, stream);
        const bool cheap_first = options.beta > kSideBeta;
        DeviceBuffer<float> winding = compute(queries, n, cheap_first ? cheap(options) : options, stream);
        apply_side(queries, n, options, cheap_first, winding.get(), distance.get(), stream);
        return distance;
    }

    DeviceBuffer<float> signed_distance_grid(const GridAxes& grid, const ResolvedOptions& options,
                                             Stream stream) const override {
        const uint64_t n = grid.point_count();
        DeviceBuffer<float> distance(device_, n, stream);
        if (n == 0) return distance;
        DeviceBuffer<Vec3> points(device_, n, stream);
        T::for_each(uint32_t(n), stream, GridPointsBody<T>{grid, points.get()}, 256);
        const float* rows = reinterpret_cast<const float*>(points.get());
        // The grid's own nearest walk where the target has one.
        const NearestParams<G> params{
            hierarchy_, points.get(), nullptr, uint32_t(n), INFINITY, INFINITY, {distance.get(), nullptr, nullptr}};
        if constexpr (requires { QueryDrivers<T>::nearest_grid(params, state_, grid, stream); }) {
            stream_wait_event(device_, stream, build_done_);
            QueryDrivers<T>::nearest_grid(params, state_, grid, stream);
        } else {
            nearest(rows, n, INFINITY, params.output, stream);
        }
        const bool cheap_first = options.beta > kSideBeta;
        // The grid walk where the target has one.
        DeviceBuffer<float> winding = compute_grid(grid, cheap_first ? cheap(options) : options, stream);
        apply_side(rows, n, options, cheap_first, winding.get(), distance.get(), stream);
        return distance;
    }

    void refit(const HierarchyView<G>& hierarchy) override {
        hierarchy_ = hierarchy;  // the moment scale follows the new normals
        state_.refit(hierarchy);
    }

    // Over a hierarchy of charges (points whose scaled normals are (g, 0, 0),
    // kernels/queries/charge_field.hpp): evaluator E (ChargeField or
    // ChargeFieldAndJacobian) at n points (rows of 3 floats), written as
    // E::kComponents floats per point in the points' order.
    template <class E>
    void charge_walk(const float* points, uint64_t n, const ResolvedOptions& options, float* output,
                     Stream stream) const
        requires OrientedPoints<G>
    {
        walk(points, n, options.beta, evaluator<E>(options), accumulators<E>(output), stream);
    }

private:
    // Evaluator E with the options of a query over this hierarchy.
    template <class E>
    E evaluator(const ResolvedOptions& options) const {
        return E{options.inverse_epsilon, hierarchy_.moment_scale};
    }

    // E::kComponents floats per query as E's accumulators.
    template <class E>
    static typename E::Accumulator* accumulators(float* output) {
        static_assert(sizeof(typename E::Accumulator) == E::kComponents * sizeof(float));
        return reinterpret_cast<typename E::Accumulator*>(output);
    }

    // The walk (walked) or the exact sums (summed_exactly) of evaluator E at n
    // query rows: E::kComponents floats per query in caller order.
    template <class E>
    DeviceBuffer<float> walked(const float* queries, uint64_t n, const ResolvedOptions& options, Stream stream) const {
        DeviceBuffer<float> output(device_, uint64_t(E::kComponents) * n, stream);
        walk(queries, n, options.beta, evaluator<E>(options), accumulators<E>(output.get()), stream);
        return output;
    }
    template <class E>
    DeviceBuffer<float> summed_exactly(const float* queries, uint64_t n, const ResolvedOptions& options,
                                       Stream stream) const {
        DeviceBuffer<float> output(device_, uint64_t(E::kComponents) * n, stream);
        exact_sums(queries, n, evaluator<E>(options), accumulators<E>(output.get()), stream);
        return output;
    }

    // The order in which a walk takes the queries (along the scene's Morton
    // curve), once the build is done: the sort may overlap the end of the
    // build, the walk may not.
    DeviceBuffer<uint32_t> walk_order(const Vec3* points, uint32_t query_count, Stream stream) const {
        DeviceBuffer<uint32_t> order = morton_query_order<T>(points, query_count, hierarchy_.scene, device_, stream);
        stream_wait_event(device_, stream, build_done_);
        return order;
    }

    // The hierarchical walk of evaluator E at n query rows; results in caller order.
    template <class E>
    void walk(const float* queries, uint64_t n, float beta, const E& evaluator, typename E::Accumulator* output,
              Stream stream) const {
        if (n == 0) return;
        const Vec3* points = reinterpret_cast<const Vec3*>(queries);
        const uint32_t query_count = uint32_t(n);
        const DeviceBuffer<uint32_t> order = walk_order(points, query_count, stream);
        const ComputeWindingNumbersParams<G, E> params{hierarchy_,  evaluator, points, order.get(),
                                                       query_count, output,    beta};
        if (hierarchy_.primitive_count <= walk::kClusterSize) {  // one leaf cluster, no nodes
            T::for_each(query_count, stream, SingleLeafBody<T, G, E>{params}, 256);
        } else {
            QueryDrivers<T>::walk(params, state_, device_, stream);
        }
    }

    // The nearest primitive of each of n query rows within max_distance.
    void nearest(const float* queries, uint64_t n, float max_distance, const NearestOutput& output,
                 Stream stream) const {
        if (n == 0) return;
        const Vec3* points = reinterpret_cast<const Vec3*>(queries);
        const uint32_t query_count = uint32_t(n);
        const DeviceBuffer<uint32_t> order = walk_order(points, query_count, stream);
        const NearestParams<G> params{hierarchy_,  points,       order.get(),
                                      query_count, max_distance, std::nextafter(max_distance * max_distance, INFINITY),
                                      output};
        QueryDrivers<T>::nearest(params, state_, device_, stream);
    }

    // Signs the distances of n queries by their side of the surface, given
    // their winding numbers from the cheap walk (cheap_first) or from the
    // caller's: those near 0.5 are evaluated again (kSideBeta's comment).
    void apply_side(const float* queries, uint64_t n, const ResolvedOptions& options, bool cheap_first, float* winding,
                    float* distance, Stream stream) const {
        if (cheap_first) {
            again_near_half(queries, n, kCheapMargin, winding, stream,
                            [&](const float* points, uint64_t m, float* out) {
                                walk(points, m, options.beta, evaluator<WindingNumber>(options), out, stream);
                            });
        }
        again_near_half(queries, n, kSideMargin, winding, stream, [&](const float* points, uint64_t m, float* out) {
            exact_sums(points, m, evaluator<WindingNumber>(options), out, stream);
        });
        thrust::transform(T::policy(stream), distance, distance + n, winding, distance, SignedBySide{});
    }

    // evaluate(points, m, values) again at the m queries whose winding number
    // lies within `margin` of 0.5 (or of -0.5 too, both_signs), written over
    // theirs.
    template <class Evaluate>
    void again_near_half(const float* queries, uint64_t n, float margin, float* winding, Stream stream,
                         Evaluate&& evaluate, bool both_signs = false) const {
        // Flags, their exclusive scan and a scatter rather than copy_if, whose
        // selection kernel takes a stack frame on some GPU architectures.
        const auto counting = thrust::counting_iterator<uint32_t>(0);
        DeviceBuffer<uint32_t> near(device_, n, stream);
        thrust::transform(T::policy(stream), counting, counting + n, near.get(), NearHalf{winding, margin, both_signs});
        const uint64_t m = thrust::reduce(T::policy(stream), near.get(), near.get() + n, uint64_t(0));
        if (m == 0) return;
        DeviceBuffer<uint32_t> slot(device_, n, stream);
        thrust::exclusive_scan(T::policy(stream), near.get(), near.get() + n, slot.get());
        DeviceBuffer<uint32_t> unsure(device_, m, stream);
        thrust::scatter_if(T::policy(stream), counting, counting + n, slot.get(), near.get(), unsure.get());
        DeviceBuffer<Vec3> points(device_, m, stream);
        thrust::gather(T::policy(stream), unsure.get(), unsure.get() + m, reinterpret_cast<const Vec3*>(queries),
                       points.get());
        DeviceBuffer<float> values(device_, m, stream);
        evaluate(reinterpret_cast<const float*>(points.get()), m, values.get());
        thrust::scatter(T::policy(stream), values.get(), values.get() + m, unsure.get(), winding);
    }

    static ResolvedOptions cheap(const ResolvedOptions& options) { return {kSideBeta, options.inverse_epsilon}; }

    // The exact sums of evaluator E at n query rows.
    template <class E>
    void exact_sums(const float* queries, uint64_t n, const E& evaluator, typename E::Accumulator* output,
                    Stream stream) const {
        if (n == 0) return;
        // Only the sorted geometry is read, and the build completes it before
        // the engine is handed out, so no wait on the build is needed.
        const BruteForceParams<G, E> params{evaluator,
                                            reinterpret_cast<const Vec3*>(queries),
                                            hierarchy_.geometry,
                                            uint32_t(n),
                                            hierarchy_.primitive_count,
                                            output};
        QueryDrivers<T>::brute_force(params, stream);
    }

    // The vertex-to-corner table of an indexed mesh, made by the first vjp
    // that needs it and kept. It is made on the default stream and complete
    // before any call uses it, so callers on any stream may read it, and
    // releasing it needs no caller's stream.
    const VertexCorners& vertex_table() const {
        std::call_once(vertex_table_made_, [this] {
            const MeshIndexing& mesh = hierarchy_.mesh;
            vertex_table_ =
                vertex_corners<T>(mesh.indices, 3 * hierarchy_.primitive_count, mesh.vertex_count, device_, nullptr);
            stream_synchronize(device_, nullptr);
        });
        return vertex_table_;
    }

    HierarchyView<G> hierarchy_;
    Device device_;
    Event build_done_;
    typename QueryDrivers<T>::template State<G> state_;
    mutable std::once_flag vertex_table_made_;
    mutable VertexCorners vertex_table_;
};

}  // namespace kelvor
