// The nearest-primitive walk: the exact point-triangle distance on the cases
// that decide it, and the GPU's body (one thread per query at a time), run on
// the host target, against the host's walk and against a plain scan.

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "kelvor_cuda.hpp"
#include "kernels/bodies/nearest_queries.hpp"
#include "kernels/host/drivers.hpp"
#include "kernels/queries/closest_point.hpp"
#include "platform/host_isa.hpp"

namespace kelvor {
namespace {

struct ClosestCase {
    const char* name;
    Vec3 q, p0, p1, p2;
    Vec3 point;  // expected nearest point
};

// Each region of a triangle, and triangles without area.
const ClosestCase kClosestCases[] = {
    {"face", {0.2f, 0.3f, 2.0f}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.2f, 0.3f, 0.0f}},
    {"face, below", {0.25f, 0.25f, -1.0f}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.25f, 0.25f, 0.0f}},
    {"vertex p0", {-1, -2, 0.5f}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0}},
    {"vertex p1", {3, -0.5f, 1}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 0, 0}},
    {"vertex p2", {-0.5f, 4, 0}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 1, 0}},
    {"edge p0p1", {0.5f, -1, 1}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.5f, 0, 0}},
    {"edge p0p2", {-1, 0.25f, -3}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0.25f, 0}},
    {"edge p1p2", {1, 1, 0.25f}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.5f, 0.5f, 0}},
    {"on the face", {0.1f, 0.1f, 0}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.1f, 0.1f, 0}},
    {"collinear corners", {0.5f, 1, 0}, {0, 0, 0}, {2, 0, 0}, {1, 0, 0}, {0.5f, 0, 0}},
    {"collinear, beyond the end", {3, 1, 0}, {0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {2, 0, 0}},
    {"two corners alike", {0.5f, 0.5f, 1}, {0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {0.5f, 0, 0}},
    {"a single point", {1, 2, 2}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}},
    {"sliver", {0.5f, 1, 0}, {0, 0, 0}, {1, 0, 0}, {0.5f, 1e-7f, 0}, {0.5f, 1e-7f, 0}},
};

TEST(ClosestPointOnTriangle, EveryRegionAndTrianglesWithoutArea) {
    for (const ClosestCase& c : kClosestCases) {
        const TriangleClosestPoint r = closest_point_on_triangle(c.q, c.p0, c.p1, c.p2);
        const float tol = 1e-6f;
        EXPECT_NEAR(r.point.x, c.point.x, tol) << c.name;
        EXPECT_NEAR(r.point.y, c.point.y, tol) << c.name;
        EXPECT_NEAR(r.point.z, c.point.z, tol) << c.name;
        EXPECT_NEAR(r.distance2, (c.q - c.point).length2(), 1e-5f) << c.name;
        // The barycentric weights name the same point.
        const Vec3 from_weights = c.p0 * (1.0f - r.b1 - r.b2) + c.p1 * r.b1 + c.p2 * r.b2;
        EXPECT_NEAR((from_weights - r.point).length(), 0.0f, tol) << c.name;
        EXPECT_GE(r.b1, 0.0f) << c.name;
        EXPECT_GE(r.b2, 0.0f) << c.name;
        EXPECT_LE(r.b1 + r.b2, 1.0f + 1e-6f) << c.name;
    }
}

std::vector<float> sphere_soup(int rings, int segments, float radius) {
    std::vector<float> out;
    const auto at = [&](int i, int j) {
        const float theta = float(M_PI) * float(i) / float(rings), phi = 2.0f * float(M_PI) * float(j) / float(segments);
        return Vec3{radius * std::sin(theta) * std::cos(phi), radius * std::sin(theta) * std::sin(phi),
                    radius * std::cos(theta)};
    };
    for (int i = 0; i < rings; ++i) {
        for (int j = 0; j < segments; ++j) {
            const Vec3 a = at(i, j), b = at(i, j + 1), c = at(i + 1, j), d = at(i + 1, j + 1);
            for (const Vec3& v : {a, c, b, b, c, d}) out.insert(out.end(), {v.x, v.y, v.z});
        }
    }
    return out;
}

std::vector<Vec3> queries_around(int count, float extent, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-extent, extent);
    std::vector<Vec3> q(count);
    for (Vec3& p : q) p = {u(rng), u(rng), u(rng)};
    q[count / 2] = {NAN, 0.0f, 0.0f};
    return q;
}

struct Answers {
    std::vector<float> distance;
    std::vector<Vec3> point;
    std::vector<int64_t> index;
    explicit Answers(size_t n) : distance(n, -1.0f), point(n), index(n, -7) {}
    NearestOutput output() { return {distance.data(), point.data(), index.data()}; }
};

// The GPU's body on the host target, `threads` stacks, queries in their own order.
template <class G>
Answers device_body(const HierarchyView<G>& h, const std::vector<Vec3>& queries, uint32_t threads) {
    Answers a(queries.size());
    std::vector<uint32_t> order(queries.size());
    std::iota(order.begin(), order.end(), 0u);
    const NearestParams<G> p{h, queries.data(), order.data(), uint32_t(queries.size()), INFINITY, INFINITY,
                             a.output()};
    const uint32_t entries = nearest::stack_bound(h.max_depth);
    std::vector<nearest::StackEntry> stacks(uint64_t(threads) * entries);
    HostTarget::for_each(threads, nullptr, NearestQueriesBody<HostTarget, G>{p, stacks.data(), entries, threads});
    return a;
}

template <class G>
void expect_same_answers(const KelvorBackend<G>& backend, const std::vector<Vec3>& queries) {
    const uint64_t n = queries.size();
    const ClosestPoints host = backend.closest_points(reinterpret_cast<const float*>(queries.data()), n, INFINITY, 0);
    const HierarchyView<G> h = backend.hierarchy().view();
    const Answers gpu = device_body(h, queries, 7);
    // This test's copy of the device body is compiled for the lowest host
    // level; the host walk runs at the level the CPU was given, which from
    // AVX2 up fuses multiply-adds.
    const bool same_arithmetic = host_isa() == HostIsa::Baseline;
    // The nearest distance by scanning every primitive.
    for (uint64_t i = 0; i < n; ++i) {
        const Vec3 q = queries[i];
        if (std::isnan(q.x)) {
            EXPECT_TRUE(std::isnan(host.distance.get()[i]) && std::isnan(gpu.distance[i])) << i;
            EXPECT_EQ(gpu.index[i], -1);
            EXPECT_EQ(host.index.get()[i], -1);
            continue;
        }
        float scanned = INFINITY;
        for (uint32_t k = 0; k < h.primitive_count; ++k) {
            scanned = std::fmin(scanned, primitive_distance2(G::load(h.geometry, k, h.primitive_count), q));
        }
        EXPECT_NEAR(gpu.distance[i], std::sqrt(scanned), 1e-6f) << i;
        ASSERT_GE(gpu.index[i], 0) << i;
        if (same_arithmetic) {
            // The answer is the first nearest primitive whatever the walk's
            // order and start: the same primitive and point on both.
            EXPECT_FLOAT_EQ(gpu.distance[i], host.distance.get()[i]) << i;
            EXPECT_EQ(gpu.index[i], host.index.get()[i]) << i;
            EXPECT_EQ(gpu.point[i].x, host.point.get()[3 * i]) << i;
            EXPECT_EQ(gpu.point[i].y, host.point.get()[3 * i + 1]) << i;
            EXPECT_EQ(gpu.point[i].z, host.point.get()[3 * i + 2]) << i;
        } else {
            // Rounded differently, two primitives within a rounding step of
            // each other may swap places as the nearest: each side's point
            // lies at its distance from the query.
            EXPECT_NEAR(gpu.distance[i], host.distance.get()[i], 1e-6f) << i;
            const float* hp = host.point.get() + 3 * i;
            const Vec3 host_point{hp[0], hp[1], hp[2]};
            EXPECT_NEAR((host_point - q).length(), host.distance.get()[i], 1e-6f) << i;
            EXPECT_NEAR((gpu.point[i] - q).length(), gpu.distance[i], 1e-6f) << i;
        }
    }
}

TEST(NearestWalk, DeviceBodyAgreesWithTheHostWalkAndTheScan) {
    std::mt19937 rng{5};
    const std::vector<float> soup = sphere_soup(30, 50, 0.8f);
    const auto triangles = KelvorBackend<Triangle>::CreateFromTriangles(soup.data(), soup.size() / 9, host_device);
    ASSERT_GT(triangles->hierarchy().node_count, 1u);
    expect_same_answers(*triangles, queries_around(300, 1.2f, rng));

    std::normal_distribution<float> g;
    std::vector<float> points, normals;
    for (int i = 0; i < 5000; ++i) {
        points.insert(points.end(), {g(rng), g(rng), g(rng)});
        normals.insert(normals.end(), {0.0f, 0.0f, 1e-3f});
    }
    const auto cloud = KelvorBackend<PointNormal>::CreateFromPoints(points.data(), normals.data(), 5000, host_device);
    expect_same_answers(*cloud, queries_around(300, 3.0f, rng));
}

// Small scenes: one leaf cluster without nodes, and two clusters.
TEST(NearestWalk, ScenesOfOneAndTwoClusters) {
    std::mt19937 rng{9};
    for (const int rings : {2, 4}) {
        const std::vector<float> soup = sphere_soup(rings, 4, 1.0f);
        const auto backend = KelvorBackend<Triangle>::CreateFromTriangles(soup.data(), soup.size() / 9, host_device);
        expect_same_answers(*backend, queries_around(50, 2.0f, rng));
    }
}

// A hierarchy deeper than any fixed stack: clusters nested at 20 scales.
TEST(NearestWalk, DeepHierarchy) {
    std::mt19937 rng{4};
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> points, normals;
    for (int level = 0; level < 20; ++level) {
        const float scale = std::ldexp(1.0f, -level);
        for (int i = 0; i < 300; ++i) {
            points.insert(points.end(), {scale * u(rng), scale * u(rng), scale * u(rng)});
            normals.insert(normals.end(), {0.0f, 1e-4f, 0.0f});
        }
    }
    const auto backend =
        KelvorBackend<PointNormal>::CreateFromPoints(points.data(), normals.data(), points.size() / 3, host_device);
    ASSERT_GT(nearest::stack_bound(backend->hierarchy().max_depth), 64u);
    std::vector<Vec3> queries;
    for (int i = 0; i < 60; ++i) {
        const float scale = std::ldexp(1.0f, -(i % 20));
        queries.push_back({scale * u(rng), scale * u(rng), 1.5f * scale * u(rng)});
    }
    expect_same_answers(*backend, queries);
}

}  // namespace
}  // namespace kelvor
