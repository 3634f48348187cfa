// The second half of the hierarchy build on the host target: collapse of a
// binary tree into the 8-wide hierarchy, node radii and upward moments. The
// binary trees, their bounds and the leaf moments are made by hand here, so
// these tests depend on nothing earlier in the build.

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kernels/binary2bvh8.hpp"
#include "kernels/bvh8_m2m.hpp"
#include "platform/exec_host.hpp"

namespace kelvor {
namespace {

constexpr uint32_t kGarbage = 0xA5A5A5A5u;

// ---------------------------------------------------------------------------
// Fixtures: binary trees with bounds

struct BinaryTree {
    uint32_t c = 0;
    std::vector<BinaryNode> nodes;  // c - 1 internal nodes
    std::vector<AABB> aabbs;        // 2c - 1 records, leaf cluster k at c - 1 + k
    std::vector<float> weights;     // per binary node, for merging centres

    uint32_t leaf(uint32_t cluster) const { return c - 1 + cluster; }
};

// Box with its centre of mass quantised against it.
AABB box_with_centre(const Vec3& min, const Vec3& max, const Vec3& centre) {
    AABB box{min, max, {0, 0, 0, 0}};
    box.center_of_mass.set(centre, min, 1.0f / box.diagonal());
    return box;
}

AABB cube(float x, float y, float z, float half) {
    return box_with_centre({x - half, y - half, z - half}, {x + half, y + half, z + half}, {x, y, z});
}

// Internal node boxes as weighted merges of their children, bottom-up.
void fill_internal_boxes(BinaryTree& tree) {
    std::function<void(uint32_t)> fill = [&](uint32_t b) {
        if (BinaryNode::is_leaf(b, tree.c - 1)) return;
        const BinaryNode node = tree.nodes[b];
        fill(node.left);
        fill(node.right);
        tree.weights[b] = tree.weights[node.left] + tree.weights[node.right];
        tree.aabbs[b] = AABB::merge_weighted(tree.aabbs[node.left], tree.aabbs[node.right], tree.weights[node.left],
                                             tree.weights[node.right]);
    };
    if (tree.c > 1) fill(0);
}

// A binary tree over the given leaf boxes that splits every cluster range at
// a random point; internal nodes are numbered in pre-order from the root 0.
BinaryTree random_binary_tree(const std::vector<AABB>& leaf_boxes, std::mt19937& rng) {
    BinaryTree tree;
    tree.c = static_cast<uint32_t>(leaf_boxes.size());
    tree.nodes.resize(tree.c - 1);
    tree.aabbs.resize(2 * tree.c - 1);
    tree.weights.assign(2 * tree.c - 1, 1.0f);
    std::copy(leaf_boxes.begin(), leaf_boxes.end(), tree.aabbs.begin() + (tree.c - 1));
    uint32_t next_internal = 0;
    std::function<uint32_t(uint32_t, uint32_t)> build = [&](uint32_t lo, uint32_t hi) -> uint32_t {
        if (lo == hi) return tree.leaf(lo);
        const uint32_t self = next_internal++;
        const uint32_t split = std::uniform_int_distribution<uint32_t>(lo, hi - 1)(rng);
        const uint32_t left = build(lo, split);
        const uint32_t right = build(split + 1, hi);
        tree.nodes[self] = {left, right};
        return self;
    };
    build(0, tree.c - 1);
    fill_internal_boxes(tree);
    return tree;
}

// ---------------------------------------------------------------------------
// Running the collapse

struct Hierarchy {
    uint32_t c = 0;
    uint32_t node_count = kGarbage;
    uint32_t levels = kGarbage;
    std::vector<BVH8Node> nodes;
    std::vector<LeafPointers> leaf_pointers;
    std::vector<uint32_t> node_parents;
    std::vector<uint32_t> leaf_parents;
};

Hierarchy collapse(const BinaryTree& tree) {
    const size_t slots = std::max<uint32_t>(tree.c, 2) - 1;
    Hierarchy h;
    h.c = tree.c;
    h.nodes.resize(slots);
    std::memset(h.nodes.data(), 0xA5, slots * sizeof(BVH8Node));
    h.leaf_pointers.resize(slots);
    std::memset(h.leaf_pointers.data(), 0xA5, slots * sizeof(LeafPointers));
    h.node_parents.assign(slots, kGarbage);
    h.leaf_parents.assign(tree.c, kGarbage);
    std::vector<uint32_t> queue_a(slots, kGarbage), queue_b(slots, kGarbage);
    ConvertBinary2BVH8Params params{
        queue_a.data(), queue_b.data(),         h.node_parents.data(), &h.levels,
        tree.c,         tree.aabbs.data(),      tree.nodes.data(),     h.leaf_parents.data(),
        h.nodes.data(), h.leaf_pointers.data(), &h.node_count};
    convert_binary_tree_to_bvh8<HostTarget>(params, host_device, nullptr);
    return h;
}

// The tree below node m as text: leaf clusters by index, internal children in
// brackets, in slot order. Independent of how nodes are numbered.
std::string shape(const Hierarchy& h, uint32_t m) {
    std::string out = "(";
    uint32_t k = 0;
    for (uint32_t s = 0; s < 8; ++s) {
        switch (h.nodes[m].getChildMeta(s)) {
            case ChildType::Leaf:
                out += std::to_string(h.leaf_pointers[m].leaf_index[s]) + " ";
                break;
            case ChildType::Internal:
                out += shape(h, h.nodes[m].child_base + k++) + " ";
                break;
            default:
                break;
        }
    }
    return out + ")";
}

std::vector<uint32_t> leaf_slots(const Hierarchy& h, uint32_t m) {
    return std::vector<uint32_t>(h.leaf_pointers[m].leaf_index, h.leaf_pointers[m].leaf_index + 8);
}

// Leaf clusters below node m.
std::vector<uint32_t> clusters_below(const Hierarchy& h, uint32_t m) {
    std::vector<uint32_t> out;
    uint32_t k = 0;
    for (uint32_t s = 0; s < 8; ++s) {
        const ChildType type = h.nodes[m].getChildMeta(s);
        if (type == ChildType::Leaf) out.push_back(h.leaf_pointers[m].leaf_index[s]);
        if (type == ChildType::Internal) {
            const std::vector<uint32_t> below = clusters_below(h, h.nodes[m].child_base + k++);
            out.insert(out.end(), below.begin(), below.end());
        }
    }
    return out;
}

// Checks every structural invariant of a collapsed hierarchy.
void expect_valid_hierarchy(const Hierarchy& h, const BinaryTree& tree) {
    ASSERT_GE(h.node_count, 1u);
    ASSERT_LE(h.node_count, h.c - 1);
    EXPECT_EQ(h.node_parents[0], kInvalidIndex);
    std::vector<uint32_t> depth(h.node_count, 0);
    std::vector<uint32_t> seen_as_child(h.node_count, 0);
    std::vector<uint32_t> seen_leaf(h.c, 0);
    // Cluster range of every binary node, to find the one a node is made from.
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> binary_node_of_range;
    std::function<std::pair<uint32_t, uint32_t>(uint32_t)> range_of = [&](uint32_t b) {
        if (BinaryNode::is_leaf(b, tree.c - 1)) return std::make_pair(b - (tree.c - 1), b - (tree.c - 1));
        const auto range = std::make_pair(range_of(tree.nodes[b].left).first, range_of(tree.nodes[b].right).second);
        binary_node_of_range[range] = b;
        return range;
    };
    range_of(0);
    std::set<uint32_t> sources;
    for (uint32_t m = 0; m < h.node_count; ++m) {
        const BVH8Node& node = h.nodes[m];
        const uint32_t count = node.tailor.packed[0];
        EXPECT_GE(count, 2u) << "node " << m;
        EXPECT_LE(count, 8u) << "node " << m;
        // The clusters below a node are the range of the binary node it is made from, whose box it has.
        const std::vector<uint32_t> below = clusters_below(h, m);
        const auto [lo, hi] = std::minmax_element(below.begin(), below.end());
        ASSERT_EQ(*hi - *lo + 1, below.size()) << "node " << m;
        const auto source = binary_node_of_range.find({*lo, *hi});
        ASSERT_NE(source, binary_node_of_range.end()) << "node " << m;
        sources.insert(source->second);
        EXPECT_EQ(std::memcmp(&node.aabb, &tree.aabbs[source->second], sizeof(AABB)), 0) << "node " << m;
        uint32_t k = 0;
        for (uint32_t s = 0; s < 8; ++s) {
            const ChildType type = node.getChildMeta(s);
            EXPECT_EQ(type == ChildType::Empty, s >= count) << "node " << m << " slot " << s;
            if (type == ChildType::Leaf) {
                const uint32_t j = h.leaf_pointers[m].leaf_index[s];
                ASSERT_LT(j, h.c);
                ++seen_leaf[j];
                EXPECT_EQ(h.leaf_parents[j], m);
            } else {
                EXPECT_EQ(h.leaf_pointers[m].leaf_index[s], kInvalidIndex);
            }
            if (type == ChildType::Internal) {
                const uint32_t child = node.child_base + k++;
                ASSERT_GT(child, m);
                ASSERT_LT(child, h.node_count);
                ++seen_as_child[child];
                EXPECT_EQ(h.node_parents[child], m);
                depth[child] = depth[m] + 1;  // parents precede children
            }
        }
    }
    EXPECT_EQ(sources.size(), h.node_count);
    for (uint32_t m = 1; m < h.node_count; ++m) EXPECT_EQ(seen_as_child[m], 1u) << "node " << m;
    for (uint32_t j = 0; j < h.c; ++j) EXPECT_EQ(seen_leaf[j], 1u) << "leaf cluster " << j;
    // Levels are contiguous index ranges in order of depth.
    EXPECT_TRUE(std::is_sorted(depth.begin(), depth.end()));
    EXPECT_EQ(h.levels, depth.back() + 1);
}

// ---------------------------------------------------------------------------
// Collapse tests

TEST(Collapse, SingleClusterHasNoNodes) {
    BinaryTree tree;
    tree.c = 1;
    tree.aabbs = {cube(0, 0, 0, 1)};
    const Hierarchy h = collapse(tree);
    EXPECT_EQ(h.leaf_parents[0], kInvalidIndex);
    EXPECT_EQ(h.node_count, 0u);
    EXPECT_EQ(h.levels, 0u);
    EXPECT_EQ(h.node_parents[0], kGarbage);  // no node written
}

TEST(Collapse, TwoClustersMakeOneNodeOfTwoLeaves) {
    BinaryTree tree;
    tree.c = 2;
    tree.nodes = {{1, 2}};
    tree.aabbs = {AABB{}, cube(0, 0, 0, 1), cube(3, 0, 0, 1)};
    tree.weights = {0, 1, 1};
    fill_internal_boxes(tree);
    const Hierarchy h = collapse(tree);
    ASSERT_EQ(h.node_count, 1u);
    EXPECT_EQ(h.levels, 1u);
    EXPECT_EQ(h.nodes[0].child_meta, 0x000A);
    EXPECT_EQ(h.nodes[0].tailor.packed[0], 2u);
    EXPECT_EQ(leaf_slots(h, 0), (std::vector<uint32_t>{0, 1, kInvalidIndex, kInvalidIndex, kInvalidIndex, kInvalidIndex,
                                                       kInvalidIndex, kInvalidIndex}));
    EXPECT_EQ(h.leaf_parents, (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(h.node_parents[0], kInvalidIndex);
    EXPECT_EQ(std::memcmp(&h.nodes[0].aabb, &tree.aabbs[0], sizeof(AABB)), 0);
    // Child boxes quantised in the node box: the two cubes fill the x range.
    const AABB left = AABB::from_approximation(h.nodes[0].aabb, h.nodes[0].child_aabbs[0]);
    const AABB right = AABB::from_approximation(h.nodes[0].aabb, h.nodes[0].child_aabbs[1]);
    EXPECT_FLOAT_EQ(left.min.x, -1.0f);
    EXPECT_NEAR(left.max.x, 1.0f, 5.0f / 510.0f);
    EXPECT_NEAR(right.min.x, 2.0f, 5.0f / 510.0f);
    EXPECT_FLOAT_EQ(right.max.x, 4.0f);
}

// Four clusters: root 0 = {1, 2}, node 1 = {cluster 0, cluster 1}, node 2 =
// {cluster 2, cluster 3}. Whichever internal entry is larger is opened first;
// on a tie the lower slot is.
struct OpeningCase {
    const char* name;
    float half_left;   // size of the boxes under node 1
    float half_right;  // ... under node 2
    std::vector<uint32_t> expected_slots;
};

class OpeningRule : public ::testing::TestWithParam<OpeningCase> {};

TEST_P(OpeningRule, SlotOrderFollowsLargestBoxFirst) {
    const OpeningCase& param = GetParam();
    BinaryTree tree;
    tree.c = 4;
    tree.nodes = {{1, 2}, {3, 4}, {5, 6}};
    tree.aabbs.resize(7);
    tree.weights.assign(7, 1.0f);
    tree.aabbs[3] = cube(0, 0, 0, param.half_left);
    tree.aabbs[4] = cube(0, 0, 0, param.half_left);
    tree.aabbs[5] = cube(10, 0, 0, param.half_right);
    tree.aabbs[6] = cube(10, 0, 0, param.half_right);
    fill_internal_boxes(tree);
    const Hierarchy h = collapse(tree);
    ASSERT_EQ(h.node_count, 1u);
    std::vector<uint32_t> expected = param.expected_slots;
    expected.resize(8, kInvalidIndex);
    EXPECT_EQ(leaf_slots(h, 0), expected);
    EXPECT_EQ(h.nodes[0].child_meta, 0x00AA);
}

INSTANTIATE_TEST_SUITE_P(Collapse, OpeningRule,
                         ::testing::Values(OpeningCase{"LeftLarger", 2.0f, 1.0f, {0, 2, 1, 3}},
                                           OpeningCase{"RightLarger", 1.0f, 2.0f, {0, 2, 3, 1}},
                                           OpeningCase{"TieOpensLowerSlot", 1.0f, 1.0f, {0, 2, 1, 3}}),
                         [](const ::testing::TestParamInfo<OpeningCase>& info) {
                             return std::string(info.param.name);
                         });

// Eight clusters in a chain: each internal node i = {cluster i, node i + 1},
// with the last internal node holding two clusters. One node holds them all.
TEST(Collapse, UpToEightClustersFitOneNode) {
    for (uint32_t c = 2; c <= 8; ++c) {
        BinaryTree tree;
        tree.c = c;
        tree.nodes.resize(c - 1);
        tree.aabbs.resize(2 * c - 1);
        tree.weights.assign(2 * c - 1, 1.0f);
        for (uint32_t i = 0; i + 1 < c - 1; ++i) tree.nodes[i] = {tree.leaf(i), i + 1};
        tree.nodes[c - 2] = {tree.leaf(c - 2), tree.leaf(c - 1)};
        for (uint32_t k = 0; k < c; ++k) tree.aabbs[tree.leaf(k)] = cube(float(k), 0, 0, 0.25f);
        fill_internal_boxes(tree);
        const Hierarchy h = collapse(tree);
        ASSERT_EQ(h.node_count, 1u) << "c = " << c;
        // Opening node i puts cluster i into the slot node i held and appends node i + 1.
        std::vector<uint32_t> expected(8, kInvalidIndex);
        for (uint32_t k = 0; k < c; ++k) expected[k] = k;
        EXPECT_EQ(leaf_slots(h, 0), expected) << "c = " << c;
        EXPECT_EQ(h.nodes[0].tailor.packed[0], c);
    }
}

// A level that spreads over several blocks and several rounds of a block:
// the structure is valid and does not depend on how many blocks share it.
TEST(Collapse, ManyClustersGiveTheSameValidTreeForAnyBlockCount) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> coordinate(-100.0f, 100.0f);
    std::uniform_real_distribution<float> size(0.01f, 3.0f);
    std::vector<AABB> leaves(5000);
    for (AABB& box : leaves) box = cube(coordinate(rng), coordinate(rng), coordinate(rng), size(rng));
    const BinaryTree tree = random_binary_tree(leaves, rng);

    const int saved_threads = omp_get_max_threads();
    std::string reference;
    for (int blocks : {1, 2, 5}) {
        omp_set_num_threads(blocks);
        const Hierarchy h = collapse(tree);
        SCOPED_TRACE("blocks = " + std::to_string(blocks));
        expect_valid_hierarchy(h, tree);
        const std::string tree_shape = shape(h, 0);
        if (reference.empty()) reference = tree_shape;
        EXPECT_EQ(tree_shape, reference);
    }
    omp_set_num_threads(saved_threads);
}

// Non-finite bounds make radius_sq NaN, which is never chosen for opening; the
// node's own binary node is still opened, so the collapse ends with every node
// made from a different binary node and stays within its buffers.
TEST(Collapse, NanBoundsStillGiveABoundedValidTree) {
    std::mt19937 rng(3);
    std::vector<AABB> leaves(300);
    for (uint32_t k = 0; k < leaves.size(); ++k) leaves[k] = cube(float(k), 0, 0, 0.5f);
    BinaryTree tree = random_binary_tree(leaves, rng);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (uint32_t b = 0; b < tree.c - 1; b += 3) tree.aabbs[b].min.y = nan;
    const Hierarchy h = collapse(tree);
    expect_valid_hierarchy(h, tree);
}

// ---------------------------------------------------------------------------
// Geometry fixtures for radii and moments

// Sorted structure-of-arrays buffer of n primitives with G's components.
template <class G>
struct Scene {
    uint32_t n = 0;
    std::vector<float> soa;
    std::vector<G> primitives;
    BinaryTree tree;
    Hierarchy hierarchy;

    SoAView<G> view() const { return {soa.data(), n}; }
};

Triangle random_primitive(std::mt19937& rng, const Vec3& around, Triangle*) {
    std::normal_distribution<float> offset(0.0f, 0.3f);
    auto point = [&] { return Vec3{around.x + offset(rng), around.y + offset(rng), around.z + offset(rng)}; };
    return {point(), point(), point()};
}

PointNormal random_primitive(std::mt19937& rng, const Vec3& around, PointNormal*) {
    std::normal_distribution<float> offset(0.0f, 0.3f);
    return {{around.x + offset(rng), around.y + offset(rng), around.z + offset(rng)},
            {offset(rng), offset(rng), offset(rng)}};
}

void append_components(std::vector<float>& out, const Triangle& t) {
    for (const Vec3& p : {t.p0, t.p1, t.p2}) out.insert(out.end(), {p.x, p.y, p.z});
}
void append_components(std::vector<float>& out, const PointNormal& p) {
    out.insert(out.end(), {p.position.x, p.position.y, p.position.z, p.normal.x, p.normal.y, p.normal.z});
}

// n primitives along a random walk, so that clusters are compact; a random
// binary tree over the clusters, collapsed.
template <class G>
Scene<G> make_scene(uint32_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> step(0.0f, 0.2f);
    Scene<G> scene;
    scene.n = n;
    Vec3 walker{0, 0, 0};
    for (uint32_t i = 0; i < n; ++i) {
        walker += Vec3{step(rng), step(rng), step(rng)};
        scene.primitives.push_back(random_primitive(rng, walker, static_cast<G*>(nullptr)));
    }
    const uint32_t components = G::num_components;
    std::vector<float> rows;
    for (const G& g : scene.primitives) append_components(rows, g);
    scene.soa.resize(size_t(components) * n);
    for (uint32_t i = 0; i < n; ++i)
        for (uint32_t k = 0; k < components; ++k) scene.soa[size_t(k) * n + i] = rows[size_t(i) * components + k];

    const uint32_t c = (n + 31) / 32;
    std::vector<AABB> leaves(c);
    for (uint32_t q = 0; q < c; ++q) {
        AABB box = AABB::empty();
        Vec3 sum{0, 0, 0};
        const uint32_t end = std::min(n, 32 * q + 32);
        for (uint32_t i = 32 * q; i < end; ++i) {
            const AABB b = scene.primitives[i].get_aabb();
            box.min = {std::min(box.min.x, b.min.x), std::min(box.min.y, b.min.y), std::min(box.min.z, b.min.z)};
            box.max = {std::max(box.max.x, b.max.x), std::max(box.max.y, b.max.y), std::max(box.max.z, b.max.z)};
            sum += scene.primitives[i].centroid();
        }
        leaves[q] = box_with_centre(box.min, box.max, sum / float(end - 32 * q));
    }
    scene.tree = random_binary_tree(leaves, rng);
    scene.hierarchy = collapse(scene.tree);
    return scene;
}

// ---------------------------------------------------------------------------
// Node radii

template <class G>
class NodeRadii : public ::testing::Test {};
using PrimitiveKinds = ::testing::Types<Triangle, PointNormal>;
TYPED_TEST_SUITE(NodeRadii, PrimitiveKinds);

// More than 128 nodes, a partial last cluster: every node's maximum is the
// exact maximum over the primitives below it, and its byte rounds it to the
// nearest step of the diagonal.
TYPED_TEST(NodeRadii, MaximaAreExactAndBytesRoundToNearestStep) {
    using G = TypeParam;
    Scene<G> scene = make_scene<G>(32 * 700 - 13, 11);
    Hierarchy& h = scene.hierarchy;
    ASSERT_GT(h.node_count, 128u);
    std::vector<float> max_dists(h.node_count, 0.0f);
    compute_max_distances<HostTarget, G>(h.nodes.data(), scene.soa.data(), h.leaf_parents.data(), h.node_parents.data(),
                                         max_dists.data(), scene.n, h.node_count, nullptr);
    for (uint32_t m = 0; m < h.node_count; ++m) {
        const AABB& box = h.nodes[m].aabb;
        const Vec3 centre = box.center();
        float direct = 0.0f;
        for (uint32_t q : clusters_below(h, m))
            for (uint32_t i = 32 * q; i < std::min(scene.n, 32 * q + 32); ++i)
                direct = std::max(direct, scene.primitives[i].max_distance_to(centre));
        // The library may contract multiply-adds that this file does not: allow a few ulps.
        ASSERT_NEAR(max_dists[m], direct, 4.0f * std::numeric_limits<float>::epsilon() * direct) << "node " << m;
        const float diagonal = box.diagonal().length();
        const float decoded = box.center_of_mass.getMaxDistance(diagonal);
        EXPECT_LE(std::fabs(decoded - direct), diagonal / 510.0f * 1.001f) << "node " << m;
    }
}

TEST(NodeRadii, PrimitivesAtOnePointGiveZeroBytes) {
    Scene<PointNormal> scene = make_scene<PointNormal>(32 * 40, 5);
    for (uint32_t i = 0; i < scene.n; ++i)
        for (uint32_t k = 0; k < 3; ++k) scene.soa[size_t(k) * scene.n + i] = 1.5f;
    Hierarchy& h = scene.hierarchy;
    for (uint32_t m = 0; m < h.node_count; ++m) {
        h.nodes[m].aabb = box_with_centre({1.5f, 1.5f, 1.5f}, {1.5f, 1.5f, 1.5f}, {1.5f, 1.5f, 1.5f});
        h.nodes[m].aabb.center_of_mass.max_distance = 77;
    }
    std::vector<float> max_dists(h.node_count, 0.0f);
    compute_max_distances<HostTarget, PointNormal>(h.nodes.data(), scene.soa.data(), h.leaf_parents.data(),
                                                   h.node_parents.data(), max_dists.data(), scene.n, h.node_count,
                                                   nullptr);
    for (uint32_t m = 0; m < h.node_count; ++m) EXPECT_EQ(h.nodes[m].aabb.center_of_mass.max_distance, 0);
}

// ---------------------------------------------------------------------------
// Upward moments

struct MomentsD {
    double zero[3] = {};
    double first[9] = {};
    double second[18] = {};
};

// Moments of weighted samples (position x, normal w) about a centre, in double.
MomentsD moments_of(const std::vector<std::array<double, 6>>& samples, const std::array<double, 3>& centre) {
    MomentsD out;
    for (const auto& s : samples) {
        const double r[3] = {s[0] - centre[0], s[1] - centre[1], s[2] - centre[2]};
        for (int k = 0; k < 3; ++k) {
            out.zero[k] += s[3 + k];
            for (int i = 0; i < 3; ++i) out.first[3 * i + k] += r[i] * s[3 + k];
            for (int p = 0; p < 6; ++p)
                out.second[3 * p + k] += 0.5 * r[moment_layout::pair_row(p)] * r[moment_layout::pair_col(p)] * s[3 + k];
        }
    }
    return out;
}

TailorCoefficients to_float(const MomentsD& m) {
    TailorCoefficients out;
    out.zero_order = {float(m.zero[0]), float(m.zero[1]), float(m.zero[2])};
    for (int k = 0; k < 9; ++k) out.first_order.m[k] = float(m.first[k]);
    for (int k = 0; k < 18; ++k) out.second_order.t[k] = float(m.second[k]);
    return out;
}

// The shift moves moments about C to moments about P exactly: compare with
// moments computed directly about P.
TEST(MomentShift, MatchesMomentsTakenAboutTheNewCentre) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<std::array<double, 6>> samples(20);
    for (auto& s : samples)
        for (double& v : s) v = u(rng);
    const std::array<double, 3> child_centre{0.3, -0.2, 0.1};
    const std::array<double, 3> parent_centre{-0.5, 0.7, 0.25};
    TailorCoefficients acc{};
    add_shifted_moments(acc, to_float(moments_of(samples, child_centre)),
                        Vec3{float(child_centre[0] - parent_centre[0]), float(child_centre[1] - parent_centre[1]),
                             float(child_centre[2] - parent_centre[2])});
    const MomentsD direct = moments_of(samples, parent_centre);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(acc.zero_order[k], direct.zero[k], 1e-5);
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(acc.first_order.m[k], direct.first[k], 1e-5) << k;
    for (int k = 0; k < 18; ++k) EXPECT_NEAR(acc.second_order.t[k], direct.second[k], 1e-5) << k;
}

// A child with only a zero order a, moved by d: first order d_i a_k, second
// order 1/2 d_i d_j a_k for every pair (1/2 d_i^2 a_k on the diagonal); a
// shift by 0 adds the moments unchanged.
TEST(MomentShift, PureZeroOrderChild) {
    TailorCoefficients child{};
    child.zero_order = {1.0f, -2.0f, 0.5f};
    const Vec3 d{2.0f, 3.0f, -1.0f};
    TailorCoefficients acc{};
    add_shifted_moments(acc, child, d);
    const float a[3] = {1.0f, -2.0f, 0.5f};
    const float dv[3] = {2.0f, 3.0f, -1.0f};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(acc.zero_order[k], a[k]);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(acc.first_order(i, k), dv[i] * a[k]);
        for (int p = 0; p < 6; ++p)
            EXPECT_EQ(acc.second_order.t[3 * p + k],
                      0.5f * dv[moment_layout::pair_row(p)] * dv[moment_layout::pair_col(p)] * a[k])
                << p;
    }

    TailorCoefficients unmoved{};
    add_shifted_moments(unmoved, acc, Vec3{0, 0, 0});
    EXPECT_EQ(std::memcmp(&unmoved, &acc, sizeof acc), 0);
}

// Inputs of the upward pass for a collapsed hierarchy, with leaf moments of
// random weighted samples about each leaf's decoded centre. Moments are in
// the frame whose lengths are world lengths times moment_scale.
struct UpwardPass {
    float moment_scale = 1.0f;
    std::vector<TailorCoefficientsF16> leaf_coefficients;
    std::vector<TailorCoefficients> scratch;
    std::vector<uint32_t> counters;

    void run(Hierarchy& h, const AABB* leaf_aabbs) {
        scratch.assign(std::max<uint32_t>(h.c, 2) - 1, TailorCoefficients{});
        counters.assign(std::max<uint32_t>(h.c, 2) - 1, 0u);
        compute_internal_tailor_coefficients_m2m<HostTarget>(
            h.nodes.data(), h.node_parents.data(), leaf_aabbs, leaf_coefficients.data(), h.leaf_parents.data(),
            h.leaf_pointers.data(), scratch.data(), h.c, counters.data(), moment_scale, nullptr);
    }
};

std::vector<TailorCoefficientsF16> random_leaf_coefficients(uint32_t c, const AABB* leaf_aabbs, uint32_t seed,
                                                            double moment_scale) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<TailorCoefficientsF16> out(c);
    for (uint32_t q = 0; q < c; ++q) {
        const Vec3 centre = leaf_aabbs[q].center();
        const Vec3 lo = leaf_aabbs[q].min;
        const Vec3 ext = leaf_aabbs[q].diagonal();
        std::vector<std::array<double, 6>> samples(8);
        for (auto& s : samples) {
            for (int a = 0; a < 3; ++a) s[a] = (lo[a] + ext[a] * 0.5 * (u(rng) + 1.0)) * moment_scale;
            for (int a = 3; a < 6; ++a) s[a] = u(rng);
        }
        out[q] =
            to_float(moments_of(samples, {centre.x * moment_scale, centre.y * moment_scale, centre.z * moment_scale}));
        out[q].center_of_mass = leaf_aabbs[q].center_of_mass;
    }
    return out;
}

// Sum over the given leaves of their (half-precision) moments shifted to P, in
// double; the shift is measured in the moments' frame.
MomentsD shifted_leaf_sum(const std::vector<uint32_t>& clusters, const std::vector<TailorCoefficientsF16>& leaves,
                          const AABB* leaf_aabbs, const Vec3& p, double moment_scale) {
    MomentsD out;
    for (uint32_t q : clusters) {
        const TailorCoefficients t = TailorCoefficients::from_f16(leaves[q]);
        const Vec3 cq = leaf_aabbs[q].center();
        const double d[3] = {(double(cq.x) - p.x) * moment_scale, (double(cq.y) - p.y) * moment_scale,
                             (double(cq.z) - p.z) * moment_scale};
        for (int k = 0; k < 3; ++k) {
            const double a = t.zero_order[k];
            out.zero[k] += a;
            for (int i = 0; i < 3; ++i) out.first[3 * i + k] += t.first_order(i, k) + d[i] * a;
            for (int pr = 0; pr < 6; ++pr) {
                const int i = moment_layout::pair_row(pr), j = moment_layout::pair_col(pr);
                out.second[3 * pr + k] += t.second_order.t[3 * pr + k] +
                                          0.5 * (d[i] * t.first_order(j, k) + d[j] * t.first_order(i, k)) +
                                          0.5 * d[i] * d[j] * a;
            }
        }
    }
    return out;
}

// Packed moments of a node against the double reference: each group within
// half a scale step (plus the final rounding to half precision).
void expect_packed_close(const BVH8Node& node, const MomentsD& ref, uint32_t m) {
    const float low_step = node.tailor.get_shared_scale_factor_low();
    const float second_step = node.tailor.get_shared_scale_factor_second();
    const Vec3 zero = Vec3::from_f16(node.tailor.get_tailor_zero_order());
    const Mat3x3 first = Mat3x3::from_f16(node.tailor.get_tailor_first_order());
    const Tensor3_compressed second = Tensor3_compressed::from_f16(node.tailor.get_tailor_second_order());
    auto bound = [](float step, double v) { return 0.5 * step * 1.01 + std::fabs(v) * 1e-3 + 1e-6; };
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(zero[k], ref.zero[k], bound(low_step, ref.zero[k])) << "node " << m;
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(first.m[k], ref.first[k], bound(low_step, ref.first[k])) << "node " << m;
    for (int k = 0; k < 18; ++k)
        EXPECT_NEAR(second.t[k], ref.second[k], bound(second_step, ref.second[k])) << "node " << m << " " << k;
}

void expect_scratch_close(const TailorCoefficients& s, const MomentsD& ref, uint32_t m) {
    auto bound = [](double v) { return 1e-4 * (1.0 + std::fabs(v)); };
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(s.zero_order[k], ref.zero[k], bound(ref.zero[k])) << "node " << m;
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(s.first_order.m[k], ref.first[k], bound(ref.first[k])) << "node " << m;
    for (int k = 0; k < 18; ++k) EXPECT_NEAR(s.second_order.t[k], ref.second[k], bound(ref.second[k])) << "node " << m;
}

// Every node of a large collapsed hierarchy gets the moments of all leaves
// below it, shifted to its own centre, in full precision (scratch) and packed.
// The moments live in a frame of about the scene's size.
TEST(UpwardMoments, NodeMomentsMatchDirectSumsOfTheirLeaves) {
    Scene<PointNormal> scene = make_scene<PointNormal>(32 * 3000, 21);
    Hierarchy& h = scene.hierarchy;
    const AABB* leaf_aabbs = scene.tree.aabbs.data() + (h.c - 1);
    UpwardPass pass;
    pass.moment_scale = 1.0f / h.nodes[0].aabb.diagonal().length();
    pass.leaf_coefficients = random_leaf_coefficients(h.c, leaf_aabbs, 4, pass.moment_scale);
    const std::vector<BVH8Node> before = h.nodes;
    pass.run(h, leaf_aabbs);

    for (uint32_t m = 0; m < h.node_count; ++m) {
        const MomentsD ref = shifted_leaf_sum(clusters_below(h, m), pass.leaf_coefficients, leaf_aabbs,
                                              h.nodes[m].aabb.center(), pass.moment_scale);
        expect_scratch_close(pass.scratch[m], ref, m);
        expect_packed_close(h.nodes[m], ref, m);
        EXPECT_EQ(pass.counters[m], before[m].tailor.packed[0]) << "node " << m;
        // Everything but the moment block stays as it was.
        EXPECT_EQ(std::memcmp(&h.nodes[m], &before[m], offsetof(BVH8Node, tailor)), 0) << "node " << m;
        EXPECT_EQ(h.nodes[m].reserved, before[m].reserved);
    }
    // The root's zero order is the sum of every leaf's.
    double total[3] = {};
    for (const TailorCoefficientsF16& leaf : pass.leaf_coefficients)
        for (int k = 0; k < 3; ++k)
            total[k] += half_to_float(k == 0 ? leaf.zero_order.x : k == 1 ? leaf.zero_order.y : leaf.zero_order.z);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(pass.scratch[0].zero_order[k], total[k], 1e-3);
}

// A hand-made root with slots Leaf, Internal, Leaf, Internal: the internal
// slots take nodes child_base and child_base + 1 in that order.
TEST(UpwardMoments, InterleavedSlotsTakeConsecutiveInternalChildren) {
    Hierarchy h;
    h.c = 6;
    h.node_count = 3;
    h.nodes.assign(5, BVH8Node{});
    h.leaf_pointers.assign(5, LeafPointers{});
    for (LeafPointers& lp : h.leaf_pointers)
        std::fill(std::begin(lp.leaf_index), std::end(lp.leaf_index), kInvalidIndex);
    std::vector<AABB> leaf_aabbs = {cube(0, 0, 0, 0.5f), cube(5, 0, 0, 0.5f), cube(0, 4, 0, 0.5f),
                                    cube(0, 5, 0, 0.5f), cube(0, 0, 7, 0.5f), cube(0, 0, 8, 0.5f)};
    auto make_node = [&](uint32_t m, const AABB& box, std::vector<std::pair<ChildType, uint32_t>> slots,
                         uint32_t child_base) {
        BVH8Node& node = h.nodes[m];
        node.aabb = box;
        node.child_base = child_base;
        for (uint32_t s = 0; s < slots.size(); ++s) {
            node.setChildMeta(s, slots[s].first);
            if (slots[s].first == ChildType::Leaf) h.leaf_pointers[m].leaf_index[s] = slots[s].second;
        }
        node.tailor.packed[0] = uint32_t(slots.size());
    };
    const auto L = ChildType::Leaf, I = ChildType::Internal;
    make_node(0, box_with_centre({-1, -1, -1}, {6, 6, 9}, {1, 1, 2}), {{L, 0}, {I, 0}, {L, 1}, {I, 0}}, 1);
    make_node(1, box_with_centre({-1, 3, -1}, {1, 6, 1}, {0, 4.5f, 0}), {{L, 2}, {L, 3}}, 0);
    make_node(2, box_with_centre({-1, -1, 6}, {1, 1, 9}, {0, 0, 7.5f}), {{L, 4}, {L, 5}}, 0);
    h.node_parents = {kInvalidIndex, 0, 0, kGarbage, kGarbage};
    h.leaf_parents = {0, 0, 1, 1, 2, 2};

    UpwardPass pass;
    pass.leaf_coefficients = random_leaf_coefficients(h.c, leaf_aabbs.data(), 9, 1.0);
    pass.run(h, leaf_aabbs.data());
    const std::vector<std::vector<uint32_t>> below = {{0, 1, 2, 3, 4, 5}, {2, 3}, {4, 5}};
    for (uint32_t m = 0; m < 3; ++m) {
        const MomentsD ref =
            shifted_leaf_sum(below[m], pass.leaf_coefficients, leaf_aabbs.data(), h.nodes[m].aabb.center(), 1.0);
        expect_scratch_close(pass.scratch[m], ref, m);
        expect_packed_close(h.nodes[m], ref, m);
    }
}

TEST(UpwardMoments, SingleClusterWritesNothing) {
    Hierarchy h;
    h.c = 1;
    h.nodes.assign(1, BVH8Node{});
    std::memset(h.nodes.data(), 0x5A, sizeof(BVH8Node));
    const BVH8Node before = h.nodes[0];
    h.leaf_pointers.assign(1, LeafPointers{});
    h.node_parents = {kGarbage};
    h.leaf_parents = {kInvalidIndex};
    std::vector<AABB> leaf_aabbs = {cube(0, 0, 0, 1)};
    UpwardPass pass;
    pass.leaf_coefficients = random_leaf_coefficients(1, leaf_aabbs.data(), 2, 1.0);
    pass.run(h, leaf_aabbs.data());
    EXPECT_EQ(std::memcmp(&h.nodes[0], &before, sizeof before), 0);
    EXPECT_EQ(pass.counters[0], 0u);
}

}  // namespace
}  // namespace kelvor
