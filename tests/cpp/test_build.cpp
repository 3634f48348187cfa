// The whole hierarchy build on the host device, checked against what the
// hierarchy must satisfy, computed independently from the input primitives:
// the Morton order, the sorted geometry, the leaf clusters' boxes, centres and
// moments, and the 8-wide nodes' structure, boxes, radii and moments.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvor_cuda.hpp"
#include "kernels/build_binary_tree.hpp"
#include "obj_mesh.hpp"
#include "platform/exec_host.hpp"

namespace kelvor {
namespace {

using testing::IndexedMesh;
using testing::load_obj_mesh;
using testing::test_mesh_path;

// ---------------------------------------------------------------------------
// Inputs

struct TriangleInput {
    std::vector<float> triangles;  // 9 per triangle

    uint64_t size() const { return triangles.size() / 9; }
    Triangle primitive(uint64_t j) const {
        const float* t = &triangles[9 * j];
        return {{t[0], t[1], t[2]}, {t[3], t[4], t[5]}, {t[6], t[7], t[8]}};
    }
    std::unique_ptr<KelvorBackend<Triangle>> build() const {
        return KelvorBackend<Triangle>::CreateFromTriangles(triangles.data(), size(), host_device);
    }
};

struct PointInput {
    std::vector<float> points;   // 3 per point
    std::vector<float> normals;  // 3 per point

    uint64_t size() const { return points.size() / 3; }
    PointNormal primitive(uint64_t j) const {
        return {{points[3 * j], points[3 * j + 1], points[3 * j + 2]},
                {normals[3 * j], normals[3 * j + 1], normals[3 * j + 2]}};
    }
    std::unique_ptr<KelvorBackend<PointNormal>> build() const {
        return KelvorBackend<PointNormal>::CreateFromPoints(points.data(), normals.data(), size(), host_device);
    }
};

std::vector<float> uniform_floats(size_t count, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(lo, hi);
    std::vector<float> v(count);
    for (float& x : v) x = u(rng);
    return v;
}

// Small triangles scattered through a cube.
TriangleInput random_soup(uint64_t n, uint32_t seed) {
    const std::vector<float> centres = uniform_floats(3 * n, seed);
    const std::vector<float> offsets = uniform_floats(9 * n, seed + 1, -0.05f, 0.05f);
    TriangleInput in{std::vector<float>(9 * n)};
    for (uint64_t j = 0; j < 9 * n; ++j) in.triangles[j] = centres[3 * (j / 9) + j % 3] + offsets[j];
    return in;
}

PointInput random_cloud(uint64_t n, uint32_t seed) {
    return {uniform_floats(3 * n, seed), uniform_floats(3 * n, seed + 1, -0.01f, 0.01f)};
}

TriangleInput flat_soup(uint64_t n) {
    TriangleInput in = random_soup(n, 7);
    for (uint64_t j = 0; j < 3 * n; ++j) in.triangles[3 * j + 2] = 0.25f;
    return in;
}

// Every third triangle collinear, another third with a repeated vertex.
TriangleInput soup_with_degenerates(uint64_t n) {
    TriangleInput in = random_soup(n, 11);
    for (uint64_t j = 0; j < n; ++j) {
        float* t = &in.triangles[9 * j];
        if (j % 3 == 0) {
            for (int a = 0; a < 3; ++a) t[6 + a] = 2.0f * t[3 + a] - t[a];
        } else if (j % 3 == 1) {
            for (int a = 0; a < 3; ++a) t[3 + a] = t[a];
        }
    }
    return in;
}

// The first 32 triangles in Morton order have no area (they sit near the
// scene's minimum corner), so they form a cluster of weight 0.
TriangleInput soup_with_degenerate_cluster() {
    TriangleInput in = random_soup(100, 13);
    for (float& x : in.triangles) x += 3.0f;
    const std::vector<float> spots = uniform_floats(3 * 32, 17, 0.0f, 0.01f);
    for (int j = 0; j < 32; ++j) {
        for (int k = 0; k < 3; ++k) {
            for (int a = 0; a < 3; ++a) in.triangles.push_back(spots[3 * j + a]);
        }
    }
    return in;
}

// The same non-degenerate triangle n times: one Morton code for all.
TriangleInput repeated_triangle(uint64_t n) {
    TriangleInput in;
    for (uint64_t j = 0; j < n; ++j) in.triangles.insert(in.triangles.end(), {0, 0, 0, 1, 0, 0, 0, 1, 0});
    return in;
}

TriangleInput triangles_at_one_point(uint64_t n) { return {std::vector<float>(9 * n, 0.5f)}; }

// Coordinates (and point normals, which stand for areas) of a scene scaled by
// `factor` in length.
TriangleInput scaled(TriangleInput in, float factor) {
    for (float& x : in.triangles) x *= factor;
    return in;
}

PointInput scaled(PointInput in, float factor) {
    for (float& x : in.points) x *= factor;
    for (float& x : in.normals) x *= factor * factor;
    return in;
}

PointInput points_at_one_point(uint64_t n) { return {std::vector<float>(3 * n, -2.0f), uniform_floats(3 * n, 5)}; }

// ---------------------------------------------------------------------------
// Reference values computed from the primitives

// Order of moment value f: 0, 1 or 2.
int order_of(uint32_t f) { return f < moment_layout::kFirstOrder ? 0 : (f < moment_layout::kSecondOrder ? 1 : 2); }

struct Moments {
    double v[moment_layout::kCount] = {};
    double magnitude = 0.0;  // sum of |scaled normal|, the scale of the rounding errors

    void add(const TailorCoefficients& t, double normal_length) {
        for (uint32_t f = 0; f < moment_layout::kCount; ++f) v[f] += t.field(f);
        magnitude += normal_length;
    }
};

// Moments about `centre` in the frame whose unit of length is 1 / s (world
// units for s = 1): order k scales with s^(k + 2).
template <class G>
Moments direct_moments(const std::vector<G>& primitives, const Vec3& centre, double s) {
    Moments m;
    for (const G& p : primitives) {
        TailorCoefficients t;
        p.get_tailor_terms(centre, true, t.zero_order, t.first_order, t.second_order);
        m.add(t, p.get_scaled_normal().length());
    }
    for (uint32_t f = 0; f < moment_layout::kCount; ++f) m.v[f] *= std::pow(s, order_of(f) + 2);
    m.magnitude *= s * s;
    return m;
}

AABB union_of_boxes(const std::vector<AABB>& boxes) {
    AABB u = AABB::empty();
    for (const AABB& b : boxes) {
        u.min = {std::min(u.min.x, b.min.x), std::min(u.min.y, b.min.y), std::min(u.min.z, b.min.z)};
        u.max = {std::max(u.max.x, b.max.x), std::max(u.max.y, b.max.y), std::max(u.max.z, b.max.z)};
    }
    return u;
}

void expect_same_corners(const AABB& a, const AABB& b, const std::string& what) {
    EXPECT_EQ(a.min.x, b.min.x) << what;
    EXPECT_EQ(a.min.y, b.min.y) << what;
    EXPECT_EQ(a.min.z, b.min.z) << what;
    EXPECT_EQ(a.max.x, b.max.x) << what;
    EXPECT_EQ(a.max.y, b.max.y) << what;
    EXPECT_EQ(a.max.z, b.max.z) << what;
}

// ---------------------------------------------------------------------------
// The checker

template <class G, class Input>
class BuildChecker {
public:
    BuildChecker(const KelvorBackend<G>& backend, const Input& input)
        : b_(backend.hierarchy()), n_(input.size()), c_((n_ + 31) / 32) {
        for (uint64_t j = 0; j < n_; ++j) input_.push_back(input.primitive(j));
        frame_ = moment_frame_of(input_);
    }

    void check_all() {
        if (n_ == 0) {
            EXPECT_EQ(b_.node_count, 0u);
            EXPECT_EQ(b_.max_depth, 0u);
            return;
        }
        check_morton_order();
        check_sorted_geometry();
        for (uint32_t k = 0; k < c_; ++k) check_leaf(k);
        check_hierarchy();
    }

    const G& sorted(uint64_t i) const { return sorted_[i]; }

private:
    using Input3 = std::conditional_t<std::is_same_v<G, Triangle>, Triangle, Vec3>;

    static Input3 ordering_input(const G& p) {
        if constexpr (std::is_same_v<G, Triangle>) {
            return p;
        } else {
            return p.position;
        }
    }

    // Moments are stored with lengths times sigma / L, L the input's largest
    // extent and sigma the largest power of two for which the moment bounds
    // area sigma^2, area sigma^3 and area sigma^4 / 2 (area in units of L^2)
    // stay within 4096; unscaled when the input has practically no extent.
    static double moment_frame_of(const std::vector<G>& primitives) {
        std::vector<AABB> boxes;
        for (const G& p : primitives) boxes.push_back(ordering_input(p).get_aabb());
        const AABB bounds = union_of_boxes(boxes);
        double largest = 0.0;
        for (int a = 0; a < 3; ++a) largest = std::max(largest, double(bounds.max[a]) - double(bounds.min[a]));
        if (largest <= 1e-9) return 1.0;
        double area = 0.0;
        for (const G& p : primitives) area += p.get_scaled_normal().length();
        area /= largest * largest;
        double sigma = 65536.0;
        while (sigma > 1.0 / 65536.0 &&
               area * std::max({sigma * sigma, sigma * sigma * sigma, 0.5 * std::pow(sigma, 4)}) > 4096.0)
            sigma *= 0.5;
        return sigma / largest;
    }

    void check_morton_order() {
        // The frame is the exact bounds of the input.
        std::vector<AABB> boxes;
        for (const G& p : input_) boxes.push_back(ordering_input(p).get_aabb());
        expect_same_corners(b_.scene.bounds, union_of_boxes(boxes), "scene bounds");

        std::vector<bool> seen(n_, false);
        const GeometryToMorton<Input3> code{b_.scene};
        for (uint64_t i = 0; i < n_; ++i) {
            const uint32_t j = b_.d_sorted_indices.get()[i];
            ASSERT_LT(j, n_);
            ASSERT_FALSE(seen[j]) << "input " << j << " appears twice";
            seen[j] = true;
            if (i == 0) continue;
            const uint32_t prev = b_.d_sorted_indices.get()[i - 1];
            const uint64_t a = code(ordering_input(input_[prev]));
            const uint64_t bcode = code(ordering_input(input_[j]));
            ASSERT_LE(a, bcode) << "codes out of order at " << i;
            if (a == bcode) ASSERT_LT(prev, j) << "equal codes must keep their input order";
        }
    }

    void check_sorted_geometry() {
        const SoAView<G> view{b_.d_geometry.get(), n_};
        for (uint64_t i = 0; i < n_; ++i) {
            sorted_.push_back(G::load(view, static_cast<uint32_t>(i), static_cast<uint32_t>(n_)));
            const G& expected = input_[b_.d_sorted_indices.get()[i]];
            ASSERT_EQ(std::memcmp(&sorted_.back(), &expected, sizeof(G)), 0) << "sorted primitive " << i;
        }
    }

    std::vector<G> cluster(uint32_t k) const {
        const uint64_t end = std::min<uint64_t>(32ull * k + 32, n_);
        return {sorted_.begin() + 32ull * k, sorted_.begin() + end};
    }

    std::vector<G> primitives_below(const std::vector<uint32_t>& clusters) const {
        std::vector<G> all;
        for (uint32_t k : clusters) {
            const std::vector<G> part = cluster(k);
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    }

    static AABB bounds_of(const std::vector<G>& primitives) {
        std::vector<AABB> boxes;
        for (const G& p : primitives) boxes.push_back(p.get_aabb());
        return union_of_boxes(boxes);
    }

    void check_leaf(uint32_t k) {
        const std::string where = "cluster " + std::to_string(k);
        const std::vector<G> prims = cluster(k);
        const AABB box = b_.d_binary_aabbs.get()[c_ - 1 + k];
        const TailorCoefficientsF16& record = b_.d_leaf_coefficients.get()[k];
        expect_same_corners(box, bounds_of(prims), where);
        EXPECT_EQ(std::memcmp(&box.center_of_mass, &record.center_of_mass, 4), 0) << where;

        double weight = 0.0, mx = 0.0, my = 0.0, mz = 0.0;
        for (const G& p : prims) {
            const double w = p.get_weight();
            const Vec3 g = p.centroid();
            weight += w;
            mx += w * g.x;
            my += w * g.y;
            mz += w * g.z;
        }
        const Vec3 diagonal = box.diagonal();
        const Vec3 centre = box.center();
        const float half_step = diagonal.length() / 510.0f + 1e-6f * (1.0f + diagonal.length());
        if (weight > 0.0) {
            const Vec3 mass_centre{float(mx / weight), float(my / weight), float(mz / weight)};
            for (int a = 0; a < 3; ++a) {
                EXPECT_NEAR(centre[a], mass_centre[a],
                            diagonal[a] / 510.0f + 1e-5f * (1.0f + std::fabs(mass_centre[a])))
                    << where << " axis " << a;
            }
            float radius = 0.0f;
            for (const G& p : prims) radius = std::max(radius, p.max_distance_to(mass_centre));
            EXPECT_NEAR(box.center_of_mass.getMaxDistance(diagonal.length()), radius, half_step) << where;
        } else {
            EXPECT_EQ(
                box.center_of_mass.x | box.center_of_mass.y | box.center_of_mass.z | box.center_of_mass.max_distance, 0)
                << where << ": a cluster without area keeps centre and radius bytes 0";
        }

        // Moments about the dequantized centre in the normalised frame,
        // rounded once to half.
        const Moments direct = direct_moments(prims, centre, frame_);
        const TailorCoefficients stored = TailorCoefficients::from_f16(record);
        const double size = diagonal.length() * frame_;
        for (uint32_t f = 0; f < moment_layout::kCount; ++f) {
            const double tolerance = std::fabs(direct.v[f]) * 0x1p-11 +
                                     1e-5 * direct.magnitude * std::pow(size + 1e-3, order_of(f)) + 0x1p-24;
            EXPECT_NEAR(stored.field(f), direct.v[f], tolerance) << where << " moment " << f;
        }
    }

    void check_hierarchy() {
        const uint32_t count = b_.node_count;
        EXPECT_EQ(count, *b_.d_node_count.get());
        if (c_ == 1) {
            EXPECT_EQ(count, 0u);
            EXPECT_EQ(b_.max_depth, 0u);
            check_root_zero_order(TailorCoefficients::from_f16(b_.d_leaf_coefficients.get()[0]).zero_order, 0.0f);
            return;
        }
        ASSERT_GE(count, 1u);
        ASSERT_LE(count, c_ - 1);

        // Structure: every leaf cluster in one Leaf slot, every node but the
        // root in one Internal slot, 2-8 children in the leading slots.
        std::vector<int> leaf_seen(c_, 0), node_seen(count, 0);
        std::vector<uint32_t> depth(count, 0);
        for (uint32_t m = 0; m < count; ++m) {
            const BVH8Node& node = b_.d_bvh8_nodes.get()[m];
            const LeafPointers& leaves = b_.d_leaf_pointers.get()[m];
            uint32_t children = 0, internal = 0;
            bool empty_seen = false;
            for (uint32_t s = 0; s < 8; ++s) {
                const ChildType type = node.getChildMeta(s);
                ASSERT_NE(static_cast<int>(type), 3);
                if (type == ChildType::Empty) {
                    empty_seen = true;
                    EXPECT_EQ(leaves.leaf_index[s], kInvalidIndex);
                    continue;
                }
                EXPECT_FALSE(empty_seen) << "node " << m << ": occupied slot after an empty one";
                ++children;
                if (type == ChildType::Leaf) {
                    ASSERT_LT(leaves.leaf_index[s], c_);
                    ++leaf_seen[leaves.leaf_index[s]];
                } else {
                    EXPECT_EQ(leaves.leaf_index[s], kInvalidIndex);
                    const uint32_t child = node.child_base + internal++;
                    ASSERT_GT(child, m);
                    ASSERT_LT(child, count);
                    ++node_seen[child];
                    depth[child] = depth[m] + 1;
                }
            }
            EXPECT_GE(children, 2u) << "node " << m;
            EXPECT_LE(children, 8u) << "node " << m;
        }
        for (uint32_t k = 0; k < c_; ++k) EXPECT_EQ(leaf_seen[k], 1) << "cluster " << k;
        EXPECT_EQ(node_seen[0], 0);
        for (uint32_t m = 1; m < count; ++m) EXPECT_EQ(node_seen[m], 1) << "node " << m;
        // Levels are stored one after another.
        EXPECT_TRUE(std::is_sorted(depth.begin(), depth.end()));
        EXPECT_EQ(b_.max_depth, depth.back() + 1);

        for (uint32_t m = 0; m < count; ++m) check_node(m);
        check_root_zero_order(Vec3::from_f16(b_.d_bvh8_nodes.get()[0].tailor.get_tailor_zero_order()),
                              b_.d_bvh8_nodes.get()[0].tailor.get_shared_scale_factor_low());
    }

    std::vector<uint32_t> clusters_below(uint32_t m) const {
        std::vector<uint32_t> clusters;
        const BVH8Node& node = b_.d_bvh8_nodes.get()[m];
        uint32_t internal = 0;
        for (uint32_t s = 0; s < 8; ++s) {
            if (node.getChildMeta(s) == ChildType::Leaf) clusters.push_back(b_.d_leaf_pointers.get()[m].leaf_index[s]);
            if (node.getChildMeta(s) == ChildType::Internal) {
                const std::vector<uint32_t> below = clusters_below(node.child_base + internal++);
                clusters.insert(clusters.end(), below.begin(), below.end());
            }
        }
        return clusters;
    }

    void check_node(uint32_t m) {
        const std::string where = "node " + std::to_string(m);
        const BVH8Node& node = b_.d_bvh8_nodes.get()[m];
        const std::vector<G> prims = primitives_below(clusters_below(m));
        expect_same_corners(node.aabb, bounds_of(prims), where);

        // The decoded radius covers every primitive to within half a step.
        const Vec3 centre = node.aabb.center();
        const float diagonal = node.aabb.diagonal().length();
        float radius = 0.0f;
        for (const G& p : prims) radius = std::max(radius, p.max_distance_to(centre));
        EXPECT_GE(node.aabb.center_of_mass.getMaxDistance(diagonal) + diagonal / 510.0f + 1e-6f * diagonal, radius)
            << where;

        // Packed moments against direct sums about the same centre, both in
        // the normalised frame: half a quantisation step, the half rounding
        // of leaf and decoded values (relative, or absolute below the
        // smallest normal half), and the leaf rounding carried by the shifts
        // (at most a diagonal).
        const uint64_t leaf_count = (prims.size() + 31) / 32;
        const Moments direct = direct_moments(prims, centre, frame_);
        const double size = diagonal * frame_;
        const TailorCoefficients stored = TailorCoefficients::from_f16(decoded_moments(node.tailor));
        for (uint32_t f = 0; f < moment_layout::kCount; ++f) {
            const double scale =
                f < 12 ? node.tailor.get_shared_scale_factor_low() : node.tailor.get_shared_scale_factor_second();
            const double tolerance = 0.5 * scale + std::fabs(direct.v[f]) * 0x1p-11 +
                                     0x1p-9 * direct.magnitude * std::pow(size, order_of(f)) +
                                     (leaf_count + 1) * 0x1p-25 * std::pow(1.0 + size, order_of(f));
            EXPECT_NEAR(stored.field(f), direct.v[f], tolerance) << where << " moment " << f;
        }
    }

    // The root's zero order is the sum of all scaled normals (times s^2 in
    // the normalised frame), up to the half rounding of the leaves and of the
    // decoded value and half a packing step.
    void check_root_zero_order(const Vec3& root, float packing_scale) {
        double sum[3] = {0, 0, 0}, magnitude = 0.0;
        for (const G& p : input_) {
            const Vec3 normal = p.get_scaled_normal();
            for (int a = 0; a < 3; ++a) sum[a] += normal[a] * frame_ * frame_;
            magnitude += normal.length() * frame_ * frame_;
        }
        for (int a = 0; a < 3; ++a) {
            const double tolerance =
                0.5 * packing_scale + std::fabs(sum[a]) * 0x1p-11 + magnitude * (0x1p-11 + 1e-6) + 0x1p-24;
            EXPECT_NEAR(root[a], sum[a], tolerance) << "root zero order, axis " << a;
        }
    }

    const HierarchyRecord<G>& b_;
    uint64_t n_;
    uint32_t c_;
    double frame_;  // length scale of the stored moments
    std::vector<G> input_;
    std::vector<G> sorted_;
};

template <class G, class Input>
void build_and_check(const Input& input) {
    const auto backend = input.build();
    BuildChecker<G, Input>(*backend, input).check_all();
}

// ---------------------------------------------------------------------------
// Whole builds

struct SoupCase {
    std::string name;
    std::function<TriangleInput()> make;
    friend void PrintTo(const SoupCase& c, std::ostream* os) { *os << c.name; }
};

class TriangleBuild : public ::testing::TestWithParam<SoupCase> {};

TEST_P(TriangleBuild, SatisfiesTheHierarchyInvariants) { build_and_check<Triangle>(GetParam().make()); }

INSTANTIATE_TEST_SUITE_P(
    Soups, TriangleBuild,
    ::testing::Values(SoupCase{"one", [] { return random_soup(1, 1); }},
                      SoupCase{"one_full_cluster", [] { return random_soup(32, 2); }},
                      SoupCase{"two_clusters", [] { return random_soup(33, 3); }},
                      SoupCase{"thousand", [] { return random_soup(1000, 4); }},
                      SoupCase{"many_levels", [] { return random_soup(20000, 5); }},
                      SoupCase{"flat", [] { return flat_soup(1000); }},
                      SoupCase{"degenerate_triangles", [] { return soup_with_degenerates(1000); }},
                      SoupCase{"degenerate_cluster", [] { return soup_with_degenerate_cluster(); }},
                      SoupCase{"equal_keys", [] { return repeated_triangle(300); }},
                      SoupCase{"thousand_units_wide", [] { return scaled(random_soup(1000, 4), 500.0f); }},
                      SoupCase{"thousandth_of_a_unit_wide", [] { return scaled(random_soup(1000, 4), 5e-4f); }},
                      SoupCase{"all_at_one_point", [] { return triangles_at_one_point(100); }}),
    [](const auto& info) { return info.param.name; });

struct CloudCase {
    std::string name;
    std::function<PointInput()> make;
    friend void PrintTo(const CloudCase& c, std::ostream* os) { *os << c.name; }
};

class PointBuild : public ::testing::TestWithParam<CloudCase> {};

TEST_P(PointBuild, SatisfiesTheHierarchyInvariants) { build_and_check<PointNormal>(GetParam().make()); }

INSTANTIATE_TEST_SUITE_P(
    Clouds, PointBuild,
    ::testing::Values(CloudCase{"one", [] { return random_cloud(1, 1); }},
                      CloudCase{"two_clusters", [] { return random_cloud(33, 2); }},
                      CloudCase{"thousand", [] { return random_cloud(1000, 3); }},
                      CloudCase{"many_levels", [] { return random_cloud(20000, 4); }},
                      CloudCase{"thousand_units_wide", [] { return scaled(random_cloud(1000, 3), 500.0f); }},
                      CloudCase{"thousandth_of_a_unit_wide", [] { return scaled(random_cloud(1000, 3), 5e-4f); }},
                      CloudCase{"all_at_one_point", [] { return points_at_one_point(200); }}),
    [](const auto& info) { return info.param.name; });

class RealMeshBuild : public ::testing::TestWithParam<std::string> {};

TEST_P(RealMeshBuild, SatisfiesTheHierarchyInvariants) {
    const std::string path = test_mesh_path(GetParam());
    if (path.empty()) GTEST_SKIP() << GetParam() << " is not available";
    const IndexedMesh mesh = load_obj_mesh(path);
    ASSERT_GT(mesh.triangle_count(), 0u);
    build_and_check<Triangle>(TriangleInput{mesh.soup()});
}

INSTANTIATE_TEST_SUITE_P(Meshes, RealMeshBuild,
                         ::testing::Values("stanford-bunny.obj", "fandisk.obj", "rocker-arm.obj", "spot.obj",
                                           "suzanne.obj", "teapot.obj"),
                         [](const auto& info) {
                             std::string name = info.param.substr(0, info.param.find('.'));
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST(EmptyBuild, GivesAnEngineWithoutNodes) {
    build_and_check<Triangle>(TriangleInput{});
    build_and_check<PointNormal>(PointInput{});
}

// ---------------------------------------------------------------------------
// Indexed meshes

// The nodes of a hierarchy in a numbering-independent order: depth first
// from the root, children in slot order.
template <class G>
std::vector<std::string> canonical_nodes(const KelvorBackend<G>& backend) {
    const HierarchyRecord<G>& b = backend.hierarchy();
    std::vector<std::string> out;
    if (b.node_count == 0) return out;
    std::function<void(uint32_t)> visit = [&](uint32_t m) {
        // Internal children are named by position, not by index; the
        // reserved word, the padding before the moments and the boxes of
        // empty slots carry no meaning.
        BVH8Node node;
        std::memset(&node, 0, sizeof node);
        node.aabb = b.d_bvh8_nodes.get()[m].aabb;
        node.child_base = b.d_bvh8_nodes.get()[m].child_base;
        node.child_meta = b.d_bvh8_nodes.get()[m].child_meta;
        std::copy(std::begin(b.d_bvh8_nodes.get()[m].child_aabbs), std::end(b.d_bvh8_nodes.get()[m].child_aabbs),
                  node.child_aabbs);
        node.tailor = b.d_bvh8_nodes.get()[m].tailor;
        const uint32_t base = node.child_base;
        node.child_base = 0;
        for (uint32_t s = 0; s < 8; ++s) {
            if (node.getChildMeta(s) == ChildType::Empty) node.child_aabbs[s] = {};
        }
        std::string bytes(reinterpret_cast<const char*>(&node), sizeof node);
        bytes.append(reinterpret_cast<const char*>(&b.d_leaf_pointers.get()[m]), sizeof(LeafPointers));
        out.push_back(bytes);
        uint32_t internal = 0;
        for (uint32_t s = 0; s < 8; ++s) {
            if (node.getChildMeta(s) == ChildType::Internal) visit(base + internal++);
        }
    };
    visit(0);
    return out;
}

template <class X>
std::vector<X> host_copy(const X* data, uint64_t count) {
    return {data, data + count};
}

std::vector<uint8_t> bytes_of(const void* data, uint64_t bytes) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    return {p, p + bytes};
}

// ---------------------------------------------------------------------------
// Refit of a point cloud's normals

// New normals, of another size than the build's (so that the moment scale
// changes too), with some zero and some much longer ones.
std::vector<float> other_normals(uint64_t n, uint32_t seed) {
    std::vector<float> normals = uniform_floats(3 * n, seed, -0.3f, 0.3f);
    for (uint64_t j = 0; j < n; j += 7) normals[3 * j] = normals[3 * j + 1] = normals[3 * j + 2] = 0.0f;
    for (uint64_t j = 3; j < n; j += 11) normals[3 * j + 1] *= 40.0f;
    return normals;
}

class PointRefit : public ::testing::TestWithParam<CloudCase> {};

// A refit gives the records of a fresh build from the same points and the new
// normals, bit for bit (nodes compared in a numbering-independent order, as
// the collapse may number them differently from one build to the next), and
// so the hierarchy satisfies the invariants of those normals: whether the
// 8-wide part was read (and so built) before the refit or only after it.
TEST_P(PointRefit, GivesTheRecordsOfAFreshBuild) {
    const PointInput built = GetParam().make();
    PointInput refitted = built;
    refitted.normals = other_normals(built.size(), 99);
    const auto fresh = refitted.build();
    for (const bool read_before : {false, true}) {
        SCOPED_TRACE(read_before ? "read before the refit" : "first read after the refit");
        const auto backend = built.build();
        if (read_before) (void)backend->hierarchy();
        backend->refit_normals(refitted.normals.data(), refitted.size(), 0);

        const HierarchyRecord<PointNormal>& a = backend->hierarchy();
        const HierarchyRecord<PointNormal>& b = fresh->hierarchy();
        EXPECT_EQ(a.moment_scale, b.moment_scale);
        EXPECT_EQ(bytes_of(a.d_geometry.get(), 6 * a.count * sizeof(float)),
                  bytes_of(b.d_geometry.get(), 6 * b.count * sizeof(float)));
        EXPECT_EQ(bytes_of(a.d_leaf_coefficients.get(), a.cluster_count() * sizeof(TailorCoefficientsF16)),
                  bytes_of(b.d_leaf_coefficients.get(), b.cluster_count() * sizeof(TailorCoefficientsF16)));
        EXPECT_EQ(canonical_nodes(*backend), canonical_nodes(*fresh));
        BuildChecker<PointNormal, PointInput>(*backend, refitted).check_all();
    }
}

INSTANTIATE_TEST_SUITE_P(Clouds, PointRefit,
                         ::testing::Values(CloudCase{"empty", [] { return PointInput{}; }},
                                           CloudCase{"one", [] { return random_cloud(1, 1); }},
                                           CloudCase{"two_clusters", [] { return random_cloud(33, 2); }},
                                           CloudCase{"many_levels", [] { return random_cloud(20000, 4); }},
                                           CloudCase{"all_at_one_point", [] { return points_at_one_point(200); }}),
                         [](const auto& info) { return info.param.name; });

TEST(PointRefit, RejectsNonFiniteNormalsAndLeavesTheEngineAsItWas) {
    const PointInput in = random_cloud(500, 7);
    const auto backend = in.build();
    std::vector<float> normals = other_normals(in.size(), 3);
    normals[3 * 250 + 1] = std::nanf("");
    EXPECT_THROW(backend->refit_normals(normals.data(), in.size(), 0), std::invalid_argument);
    EXPECT_THROW(backend->refit_normals(normals.data(), in.size() - 1, 0), std::invalid_argument);
    const auto fresh = in.build();
    EXPECT_EQ(bytes_of(backend->hierarchy().d_geometry.get(), 6 * in.size() * sizeof(float)),
              bytes_of(fresh->hierarchy().d_geometry.get(), 6 * in.size() * sizeof(float)));
    EXPECT_EQ(canonical_nodes(*backend), canonical_nodes(*fresh));
}

TEST(IndexedMesh, BuildsTheSameHierarchyAsItsExpandedSoup) {
    const IndexedMesh mesh = load_obj_mesh(test_mesh_path("spot.obj"));
    const auto from_mesh = KelvorBackend<Triangle>::CreateFromMesh(
        mesh.vertices.data(), mesh.vertex_count(), mesh.indices.data(), mesh.triangle_count(), host_device);
    const TriangleInput soup{mesh.soup()};
    const auto from_soup = soup.build();

    const uint64_t n = soup.size();
    const uint64_t c = (n + 31) / 32;
    ASSERT_EQ(from_mesh->point_count(), n);
    EXPECT_EQ(host_copy(from_mesh->hierarchy().d_sorted_indices.get(), n),
              host_copy(from_soup->hierarchy().d_sorted_indices.get(), n));
    EXPECT_EQ(host_copy(from_mesh->hierarchy().d_geometry.get(), 9 * n),
              host_copy(from_soup->hierarchy().d_geometry.get(), 9 * n));
    EXPECT_EQ(bytes_of(from_mesh->hierarchy().d_binary_aabbs.get(), (2 * c - 1) * sizeof(AABB)),
              bytes_of(from_soup->hierarchy().d_binary_aabbs.get(), (2 * c - 1) * sizeof(AABB)));
    EXPECT_EQ(bytes_of(from_mesh->hierarchy().d_leaf_coefficients.get(), c * sizeof(TailorCoefficientsF16)),
              bytes_of(from_soup->hierarchy().d_leaf_coefficients.get(), c * sizeof(TailorCoefficientsF16)));
    EXPECT_EQ(from_mesh->hierarchy().max_depth, from_soup->hierarchy().max_depth);
    const std::vector<std::string> mesh_nodes = canonical_nodes(*from_mesh);
    const std::vector<std::string> soup_nodes = canonical_nodes(*from_soup);
    ASSERT_EQ(mesh_nodes.size(), soup_nodes.size());
    for (size_t m = 0; m < mesh_nodes.size(); ++m) {
        const auto diff = std::mismatch(mesh_nodes[m].begin(), mesh_nodes[m].end(), soup_nodes[m].begin());
        EXPECT_EQ(diff.first, mesh_nodes[m].end())
            << "node " << m << " of the depth-first order differs at byte " << (diff.first - mesh_nodes[m].begin());
    }
    BuildChecker<Triangle, TriangleInput>(*from_mesh, soup).check_all();
}

// Four vertices, two triangles, one of them degenerate (a repeated index);
// vertex 3 is unused.
TEST(IndexedMesh, ExpandsRowsInIndexOrder) {
    const std::vector<float> vertices = {0, 0, 0, 1, 0, 0, 0, 1, 0, 5, 5, 5};
    const std::vector<uint32_t> indices = {2, 0, 1, 1, 1, 0};
    const auto backend = KelvorBackend<Triangle>::CreateFromMesh(vertices.data(), 4, indices.data(), 2, host_device);
    const TriangleInput expanded{{0, 1, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0}};
    BuildChecker<Triangle, TriangleInput>(*backend, expanded).check_all();
}

struct BadIndices {
    std::vector<float> vertices;
    std::vector<uint32_t> indices;
    std::string message;
    friend void PrintTo(const BadIndices& c, std::ostream* os) { *os << c.message; }
};

class IndexedMeshRejects : public ::testing::TestWithParam<BadIndices> {};

TEST_P(IndexedMeshRejects, IndicesNotBelowTheVertexCount) {
    const BadIndices& bad = GetParam();
    try {
        KelvorBackend<Triangle>::CreateFromMesh(bad.vertices.data(), bad.vertices.size() / 3, bad.indices.data(),
                                                bad.indices.size() / 3, host_device);
        FAIL() << "expected an error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), bad.message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IndexedMeshRejects,
    ::testing::Values(
        BadIndices{std::vector<float>(12, 0.0f),
                   {0, 1, 2, 3, 4, 1},
                   "The triangle indices are not allowed to exceed the number of vertices. Vertex count is 4, max "
                   "index is 4."},
        BadIndices{{},
                   {},
                   "The triangle indices are not allowed to exceed the number of vertices. Vertex count is 0, "
                   "max index is 0."}));

// ---------------------------------------------------------------------------
// Input validation

struct NonFiniteCase {
    enum Where { kTriangles, kPoints, kNormals };
    std::string name;
    Where where;
    uint64_t position;  // coordinate that is made non-finite
    float value;
    friend void PrintTo(const NonFiniteCase& c, std::ostream* os) { *os << c.name; }
};

class NonFiniteInput : public ::testing::TestWithParam<NonFiniteCase> {};

TEST_P(NonFiniteInput, IsRejectedBeforeTheBuild) {
    const NonFiniteCase& t = GetParam();
    const char* message = "Input coordinates must be finite (found NaN or infinity).";
    try {
        if (t.where != NonFiniteCase::kTriangles) {
            PointInput in = random_cloud(100, 3);
            (t.where == NonFiniteCase::kPoints ? in.points : in.normals)[t.position] = t.value;
            in.build();
        } else {
            TriangleInput in = random_soup(100, 3);
            in.triangles[t.position] = t.value;
            in.build();
        }
        FAIL() << "expected an error";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, NonFiniteInput,
                         ::testing::Values(NonFiniteCase{"nan_vertex", NonFiniteCase::kTriangles, 4, std::nanf("")},
                                           NonFiniteCase{"inf_last_vertex", NonFiniteCase::kTriangles, 899, INFINITY},
                                           NonFiniteCase{"minus_inf_point", NonFiniteCase::kPoints, 0, -INFINITY},
                                           NonFiniteCase{"nan_last_point", NonFiniteCase::kPoints, 299, std::nanf("")},
                                           NonFiniteCase{"inf_normal", NonFiniteCase::kNormals, 7, INFINITY},
                                           NonFiniteCase{"nan_last_normal", NonFiniteCase::kNormals, 299,
                                                         std::nanf("")}),
                         [](const auto& info) { return info.param.name; });

// Finite values whose differences overflow still build a valid hierarchy.
TEST(ExtremeInput, HugeButFiniteCoordinates) {
    TriangleInput in = random_soup(500, 21);
    for (float& x : in.triangles) x *= 1e37f;
    const auto backend = in.build();
    EXPECT_GE(backend->hierarchy().node_count, 1u);
    EXPECT_LE(backend->hierarchy().node_count, backend->node_capacity());
}

// ---------------------------------------------------------------------------
// Radix tree topology on its own: ranges must nest, so a tree over any keys,
// equal ones included, is complete.

struct Range {
    uint32_t lo, hi, split;
};

// Cluster range of every node, checking that siblings are adjacent and each
// node other than the root is the child of exactly one internal node.
std::vector<Range> check_topology(const std::vector<uint64_t>& keys) {
    const uint32_t c = static_cast<uint32_t>(keys.size());
    std::vector<BinaryNode> nodes(c - 1);
    std::vector<uint32_t> parents(2 * c - 1, 0xABCDu);
    build_binary_topology<HostTarget>(keys.data(), nodes.data(), parents.data(), c, host_device, nullptr);

    EXPECT_EQ(parents[0], kInvalidIndex);
    std::vector<int> child_of(2 * c - 1, 0);
    std::vector<Range> ranges(2 * c - 1);
    std::function<Range(uint32_t)> range = [&](uint32_t x) -> Range {
        if (BinaryNode::is_leaf(x, c - 1)) return ranges[x] = {x - (c - 1), x - (c - 1), 0};
        const BinaryNode node = nodes[x];
        ++child_of[node.left];
        ++child_of[node.right];
        EXPECT_EQ(parents[node.left], x);
        EXPECT_EQ(parents[node.right], x);
        const Range l = range(node.left), r = range(node.right);
        EXPECT_EQ(l.hi + 1, r.lo) << "children of " << x << " must cover adjacent ranges";
        const Range own{l.lo, r.hi, l.hi};
        EXPECT_TRUE(own.lo == x || own.hi == x) << "internal node " << x << " is an end of its range";
        return ranges[x] = own;
    };
    if (c == 1) return ranges;
    const Range root = range(0);
    EXPECT_EQ(root.lo, 0u);
    EXPECT_EQ(root.hi, c - 1);
    for (uint32_t x = 1; x < 2 * c - 1; ++x) EXPECT_EQ(child_of[x], 1) << "node " << x;
    return ranges;
}

TEST(Topology, TwoClusters) {
    const std::vector<uint64_t> keys = {5, 9};
    check_topology(keys);
    std::vector<BinaryNode> nodes(1);
    std::vector<uint32_t> parents(3);
    build_binary_topology<HostTarget>(keys.data(), nodes.data(), parents.data(), 2, host_device, nullptr);
    EXPECT_EQ(nodes[0].left, 1u);
    EXPECT_EQ(nodes[0].right, 2u);
    EXPECT_EQ(parents, (std::vector<uint32_t>{kInvalidIndex, 0, 0}));
}

TEST(Topology, EqualKeysSplitAtTheHighestDifferingIndexBit) {
    const std::vector<Range> ranges = check_topology(std::vector<uint64_t>(37, 42));
    for (uint32_t x = 0; x < 36; ++x) {
        const Range r = ranges[x];
        const uint32_t bit = 31 - __builtin_clz(r.lo ^ r.hi);
        EXPECT_EQ((r.split + 1) % (1u << bit), 0u) << "node " << x;
    }
}

TEST(Topology, SortedKeysWithRunsOfDuplicates) {
    std::vector<uint64_t> keys = {};
    std::mt19937_64 rng(3);
    for (int k = 0; k < 3000; ++k) keys.push_back(rng() % 500 * 0x9E3779B97F4A7Cull);
    std::sort(keys.begin(), keys.end());
    check_topology(keys);
}

// ---------------------------------------------------------------------------
// Bottom-up merge on its own, with cluster weights that are exact in float:
// cluster 0 has no area (it arrives with 1e-10), cluster 1 weighs 16 and the
// short cluster 2 weighs 2.5. Each internal box must be the weighted merge of
// its children with each weight on its own side.

TEST(BottomUpMerge, InternalBoxesMixChildCentresByTheirWeights) {
    constexpr uint32_t n = 69, c = 3;
    std::vector<Triangle> triangles;
    const std::vector<float> offsets = uniform_floats(3 * n, 31);
    for (uint32_t j = 0; j < n; ++j) {
        const Vec3 o{offsets[3 * j], offsets[3 * j + 1], offsets[3 * j + 2] + 4.0f * (j / 32)};
        if (j < 32) {
            triangles.push_back({o, o, o});
        } else {
            triangles.push_back({o, o + Vec3{1, 0, 0}, o + Vec3{0, 1, 0}});  // area 0.5
        }
    }
    std::vector<float> soa(9 * n);
    for (uint32_t j = 0; j < n; ++j) {
        const Triangle& t = triangles[j];
        const Vec3 v[3] = {t.p0, t.p1, t.p2};
        for (uint32_t k = 0; k < 9; ++k) soa[k * n + j] = v[k / 3][static_cast<int>(k % 3)];
    }
    const std::vector<uint64_t> keys = {0, 1, 2};
    std::vector<BinaryNode> nodes(c - 1);
    std::vector<uint32_t> parents(2 * c - 1);
    build_binary_topology<HostTarget>(keys.data(), nodes.data(), parents.data(), c, host_device, nullptr);
    std::vector<float> weights(c - 1, 0.0f);
    std::vector<AABB> boxes(2 * c - 1);
    std::vector<TailorCoefficientsF16> leaves(c);
    populate_binary_tree_aabb_and_leaf_coefficients<HostTarget, Triangle>(
        soa.data(), leaves.data(), c, nodes.data(), boxes.data(), parents.data(), weights.data(), n, 1.0f, nullptr);

    std::vector<float> weight_of(2 * c - 1);
    weight_of[c - 1] = 1e-10f;
    weight_of[c] = 16.0f;
    weight_of[c + 1] = 2.5f;
    std::function<void(uint32_t)> check = [&](uint32_t i) {
        const BinaryNode node = nodes[i];
        for (uint32_t child : {node.left, node.right}) {
            if (!BinaryNode::is_leaf(child, c - 1)) check(child);
        }
        weight_of[i] = weight_of[node.left] + weight_of[node.right];
        EXPECT_EQ(weights[i], weight_of[i]) << "internal node " << i;
        const AABB expected =
            AABB::merge_weighted(boxes[node.left], boxes[node.right], weight_of[node.left], weight_of[node.right]);
        EXPECT_EQ(std::memcmp(&boxes[i], &expected, sizeof(AABB)), 0) << "internal node " << i;
    };
    check(0);
}

}  // namespace
}  // namespace kelvor
