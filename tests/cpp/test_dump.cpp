// The hierarchy dump: node-moment decoding, and the DOT text of a small
// hierarchy written by hand into a host engine's buffers.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "bvh8.hpp"
#include "kelvor_cuda.hpp"

namespace kelvor {
namespace {

// Moments whose values all fit the packed format exactly: every value is a
// multiple of its group's scale step with at most 10 bits of magnitude.
TailorCoefficients exact_moments(float base) {
    // For base 4 the zero order is 4, -2, 0.25, which is 16, -8 and 1 in steps of 0.25. The first
    // order runs from -2 to 2 in steps of 0.5. The second order ignores the base and goes from
    // 1.0625 down to -1.0625, odd multiples of 1/16.
    TailorCoefficients c{};
    c.zero_order = {base, -0.5f * base, 0.25f};
    for (int k = 0; k < 9; ++k) c.first_order.m[k] = 0.125f * float(k - 4) * base;
    for (int k = 0; k < 18; ++k) c.second_order.t[k] = 0.0625f * float(17 - 2 * k);
    return c;
}

// Packs several nodes first and decodes them all before comparing, so a result taken from the
// wrong node shows up: bases 1 and 4 differ in their zero and first orders, and the third node has
// all-zero moments.
TEST(DumpDecoding, EveryNodeDecodesToItsOwnMoments) {
    const std::vector<float> bases = {1.0f, 4.0f, 0.0f};
    std::vector<BVH8Node> nodes(bases.size());
    for (size_t i = 0; i < bases.size(); ++i) {
        // Base 0 needs its own branch, because exact_moments(0) would still hold 0.25 in the zero
        // order and a full second order. The same choice is repeated for the expected values
        // below.
        const TailorCoefficients c = bases[i] != 0.0f ? exact_moments(bases[i]) : TailorCoefficients{};
        nodes[i].tailor.set_tailor_coefficients(c.zero_order, c.first_order, c.second_order);
    }
    std::vector<TailorCoefficientsF16> out(bases.size());
    for (size_t i = 0; i < nodes.size(); ++i) out[i] = decoded_moments(nodes[i].tailor);

    for (size_t i = 0; i < bases.size(); ++i) {
        SCOPED_TRACE(i);
        const TailorCoefficients want = bases[i] != 0.0f ? exact_moments(bases[i]) : TailorCoefficients{};
        const TailorCoefficients got = TailorCoefficients::from_f16(out[i]);
        // Exact equality is intended: the inputs were picked to survive packing without rounding,
        // so a tolerance would only hide an error in scale or index.
        for (int k = 0; k < 3; ++k) EXPECT_EQ(got.zero_order[k], want.zero_order[k]);
        for (int k = 0; k < 9; ++k) EXPECT_EQ(got.first_order.m[k], want.first_order.m[k]);
        for (int k = 0; k < 18; ++k) EXPECT_EQ(got.second_order.t[k], want.second_order.t[k]);
    }
}

// 97 points, so four leaf clusters (the last holds point 96 alone) and room
// for three nodes. Two nodes are written by hand:
//   node 0: slot 0 Leaf 3, slot 1 Empty, slot 2 Internal (node 1), 3..7 Empty
//   node 1: slot 0 Leaf 0, slot 1 Leaf 1, slot 2 Empty, slot 3 Leaf 2, 4..7 Empty
// Point i sits at (0.25 i, 1, -0.5 i) with normal (0, 0, 1).
class HandMadeHierarchy : public ::testing::Test {
protected:
    // 97 is 3 * 32 + 1: three full clusters of 32 points and a fourth with a single point.
    // Changing it means reworking the hand-written bounds, leaf indices and expected texts.
    static constexpr uint64_t kPoints = 97;
    static constexpr uint32_t kClusters = 4;
    KelvorBackend<PointNormal> engine{host_device,
                                      HierarchyRecord<PointNormal>::allocate(kPoints, host_device, nullptr)};
    // Must stay declared after engine, since members are initialised in declaration order and this
    // reference is bound to the engine's own hierarchy. It is const, yet the buffers behind its
    // pointers are still written through get().
    const HierarchyRecord<PointNormal>& h = engine.hierarchy();

    // GoogleTest builds a new fixture for each test, so a test may overwrite nodes or counts
    // without affecting the others.
    void SetUp() override {
        for (uint64_t i = 0; i < kPoints; ++i) {
            const float planes[6] = {0.25f * float(i), 1.0f, -0.5f * float(i), 0.0f, 0.0f, 1.0f};
            // Geometry is stored plane by plane, not point by point: value k of point i lies at k
            // * 97 + i, with the three position planes before the three normal planes.
            for (int k = 0; k < 6; ++k) h.d_geometry.get()[k * kPoints + i] = planes[k];
        }
        // The leaf boxes follow the kClusters - 1 = 3 internal boxes of the binary tree, so leaf j
        // is entry 3 + j.
        AABB* leaf_bounds = h.d_binary_aabbs.get() + (kClusters - 1);
        for (uint32_t j = 0; j < 3; ++j) {
            // Cluster j covers points 32j to 32j + 31. Because z falls as the index grows, its
            // minimum comes from the last point: for j = 1, x spans 8 to 15.75 and z spans -31.5
            // to -16.
            leaf_bounds[j] = {{8.0f * j, 1.0f, -0.5f * (32 * j + 31)}, {8.0f * j + 7.75f, 1.0f, -16.0f * j}, {}};
            h.d_leaf_coefficients.get()[j] = TailorCoefficientsF16{};
        }
        leaf_bounds[3] = {{24.0f, 1.0f, -48.0f}, {24.0f, 1.0f, -48.0f}, {}};
        TailorCoefficients leaf3{};
        leaf3.zero_order = {0.0f, 0.0f, 1.0f};
        leaf3.first_order.m[2] = 0.5f;
        leaf3.first_order.m[4] = -0.25f;
        leaf3.second_order.t[0] = 3.0f;  // leaves do not show their second order
        h.d_leaf_coefficients.get()[3] = TailorCoefficientsF16{};
        h.d_leaf_coefficients.get()[3] = leaf3;

        BVH8Node& root = h.d_bvh8_nodes.get()[0];
        root = BVH8Node{};
        // The last group places the centre within the box in steps of 1/255 per axis. Bytes 0,
        // 255, 0 select minimum x, maximum y and minimum z, giving the (0, 4, -48) that the node
        // table test expects.
        root.aabb = {{0.0f, 0.0f, -48.0f}, {24.0f, 4.0f, 0.0f}, {0, 255, 0, 0}};
        // The first internal child takes this index itself, whatever its slot: the child in slot 2
        // is node 1, not node 3.
        root.child_base = 1;
        root.setChildMeta(0, ChildType::Leaf);
        root.setChildMeta(2, ChildType::Internal);
        // Child boxes are quantised against the parent's box. Byte 255 gives x = 24, byte 0 gives
        // z = -48, and 64 / 255 * 4 is about 1.004, which prints as 1.00. The leaf's approximate
        // bounds therefore read the same as its true ones.
        root.child_aabbs[0] = {{255, 64, 0}, {255, 64, 0}};
        TailorCoefficients moments{};
        moments.zero_order = {1.0f, -2.0f, 0.5f};
        for (int k = 0; k < 9; ++k) moments.first_order.m[k] = 0.25f * float(k) - 1.0f;
        for (int k = 0; k < 18; ++k) moments.second_order.t[k] = 0.125f * float(k) - 1.0f;
        root.tailor.set_tailor_coefficients(moments.zero_order, moments.first_order, moments.second_order);
        // Leaf indices are stored by slot, so this entry must agree with the child types set
        // above: slot 0 points to leaf 3 and the slots without a leaf hold kInvalidIndex.
        h.d_leaf_pointers.get()[0] = {{3, kInvalidIndex, kInvalidIndex, kInvalidIndex, kInvalidIndex, kInvalidIndex,
                                       kInvalidIndex, kInvalidIndex}};

        BVH8Node& inner = h.d_bvh8_nodes.get()[1];
        inner = BVH8Node{};
        // Encloses points 0 to 95, the three full clusters: 0.25 * 95 = 23.75 and -0.5 * 95 =
        // -47.5. All points share y = 1, so the box has no height.
        inner.aabb = {{0.0f, 1.0f, -47.5f}, {23.75f, 1.0f, 0.0f}, {0, 0, 0, 0}};
        inner.setChildMeta(0, ChildType::Leaf);
        inner.setChildMeta(1, ChildType::Leaf);
        inner.setChildMeta(3, ChildType::Leaf);
        inner.tailor.set_tailor_coefficients({}, {}, {});
        h.d_leaf_pointers.get()[1] = {
            {0, 1, kInvalidIndex, 2, kInvalidIndex, kInvalidIndex, kInvalidIndex, kInvalidIndex}};
        *h.d_node_count.get() = 2;
    }
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The lines that open tables, draw edges or place empty-slot points, in order.
std::vector<std::string> skeleton(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& line : lines_of(text)) {
        // rfind with position 0 tests for a prefix. Table bodies are indented deeper and the "
        // node" defaults line starts with a small n, so neither passes the filter.
        if (line.rfind("  N", 0) == 0 || line.rfind("  L", 0) == 0 || line.rfind("  E", 0) == 0) {
            out.push_back(line);
        }
    }
    return out;
}

// The text of the table that starts with `opening`, up to its closing line.
std::string table_of(const std::string& text, const std::string& opening) {
    const size_t start = text.find(opening);
    // A missing table yields an empty string, which makes the caller's comparison fail instead of
    // letting substr throw.
    if (start == std::string::npos) return "";
    const std::string end = "    </TABLE>>];\n";
    return text.substr(start, text.find(end, start) + end.size() - start);
}

TEST_F(HandMadeHierarchy, WalksBreadthFirstWithSlotLabelsAndDocumentWideEmptyNumbers) {
    const std::string text = engine.dump();
    // Being an ASSERT, this also guarantees that the text has at least two characters before
    // size() - 2 is used below.
    ASSERT_EQ(text.rfind("digraph BVH8 {\n  node [fontname=\"Arial\", fontsize=10];\n  rankdir=TB;\n\n", 0), 0u);
    ASSERT_EQ(text.substr(text.size() - 2), "}\n");

    // e is the running number of the empty slot across the document and m is the node that owns
    // it.
    auto empty = [](int e, int m) {
        return std::vector<std::string>{
            "  E" + std::to_string(e) + " [label=\"\", shape=point, color=gray];",
            "  N" + std::to_string(m) + " -> E" + std::to_string(e) + " [style=dotted, color=gray, arrowhead=none];"};
    };
    // A leaf's table is expected right before the edge from its parent m, and the edge carries the
    // slot s as its label.
    auto leaf = [](int j, int m, int s) {
        return std::vector<std::string>{"  L" + std::to_string(j) + " [shape=none, label=<",
                                        "  N" + std::to_string(m) + " -> L" + std::to_string(j) + " [label=\"" +
                                            std::to_string(s) + "\", color=\"#4CAF50\", penwidth=2];"};
    };
    std::vector<std::string> want = {"  N0 [shape=none, label=<"};
    auto add = [&](const std::vector<std::string>& part) { want.insert(want.end(), part.begin(), part.end()); };
    add(leaf(3, 0, 0));
    add(empty(0, 0));
    want.push_back("  N0 -> N1 [label=\"2\", weight=3];");
    // Slots 3 to 7 of the root follow the edge to N1, whose table opens only after them. That
    // order is what tells a breadth-first walk from a depth-first one.
    for (int e = 1; e <= 5; ++e) add(empty(e, 0));
    want.push_back("  N1 [shape=none, label=<");
    add(leaf(0, 1, 0));
    add(leaf(1, 1, 1));
    // Numbering continues from the root's six empty slots, E0 to E5, rather than restarting at
    // each node.
    add(empty(6, 1));
    add(leaf(2, 1, 3));
    for (int e = 7; e <= 10; ++e) add(empty(e, 1));
    EXPECT_EQ(skeleton(text), want);
}

// The second order stores 18 values for 27 printed ones, as it is symmetric in slice and row.
// Stored value k is 0.125k - 1, so row 1 of slice 0 and row 0 of slice 1 both show values 3 to 5:
// -0.625, -0.5, -0.375.
TEST_F(HandMadeHierarchy, NodeTableShowsDecodedCentreBoundsAndAllThreeOrders) {
    const std::string want =
        "  N0 [shape=none, label=<\n"
        "    <TABLE BORDER=\"0\" CELLBORDER=\"1\" CELLSPACING=\"0\" CELLPADDING=\"4\" BGCOLOR=\"#f0faff\">\n"
        "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#2196F3\"><B><FONT COLOR=\"white\">NODE 0</FONT></B></TD></TR>\n"
        "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#bbdefb\"><I>CoM: (0.0000, 4.0000, -48.0000)</I></TD></TR>\n"
        "      <TR><TD COLSPAN=\"4\"><FONT POINT-SIZE=\"9\">AABB Min: (0.000, 0.000, -48.000)<BR/>"
        "AABB Max: (24.000, 4.000, 0.000)</FONT></TD></TR>\n"
        "      <TR><TD BGCOLOR=\"#bbdefb\"><B>Zero Order</B></TD><TD>1.0000</TD><TD>-2.0000</TD><TD>0.5000</TD></TR>\n"
        "      <TR><TD ROWSPAN=\"3\" BGCOLOR=\"#bbdefb\"><B>1st Order</B></TD>\n"
        "        <TD>-1.0000</TD><TD>-0.7500</TD><TD>-0.5000</TD></TR>\n"
        "      <TR>\n"
        "        <TD>-0.2500</TD><TD>0.0000</TD><TD>0.2500</TD></TR>\n"
        "      <TR>\n"
        "        <TD>0.5000</TD><TD>0.7500</TD><TD>1.0000</TD></TR>\n"
        "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#bbdefb\"><B>2nd Order</B></TD></TR>\n"
        "      <TR><TD ROWSPAN=\"3\">Slice 0</TD>\n"
        "        <TD>-1.0000</TD><TD>-0.8750</TD><TD>-0.7500</TD></TR>\n"
        "      <TR>\n"
        "        <TD>-0.6250</TD><TD>-0.5000</TD><TD>-0.3750</TD></TR>\n"
        "      <TR>\n"
        "        <TD>-0.2500</TD><TD>-0.1250</TD><TD>0.0000</TD></TR>\n"
        "      <TR><TD ROWSPAN=\"3\">Slice 1</TD>\n"
        "        <TD>-0.6250</TD><TD>-0.5000</TD><TD>-0.3750</TD></TR>\n"
        "      <TR>\n"
        "        <TD>0.1250</TD><TD>0.2500</TD><TD>0.3750</TD></TR>\n"
        "      <TR>\n"
        "        <TD>0.5000</TD><TD>0.6250</TD><TD>0.7500</TD></TR>\n"
        "      <TR><TD ROWSPAN=\"3\">Slice 2</TD>\n"
        "        <TD>-0.2500</TD><TD>-0.1250</TD><TD>0.0000</TD></TR>\n"
        "      <TR>\n"
        "        <TD>0.5000</TD><TD>0.6250</TD><TD>0.7500</TD></TR>\n"
        "      <TR>\n"
        "        <TD>0.8750</TD><TD>1.0000</TD><TD>1.1250</TD></TR>\n"
        "    </TABLE>>];\n";
    EXPECT_EQ(table_of(engine.dump(), "  N0 [shape=none"), want);
}

// Leaf 3 holds only point 96, so one row must appear although a cluster has room for 32. Its
// stored second order of 3.0 must not appear in the table.
TEST_F(HandMadeHierarchy, LeafTablesShowBothBoundsFirstTwoOrdersAndOnlyTheirOwnPrimitives) {
    const std::string text = engine.dump();
    const std::string want =
        "  L3 [shape=none, label=<\n"
        "    <TABLE BORDER=\"0\" CELLBORDER=\"1\" CELLSPACING=\"0\" CELLPADDING=\"4\" BGCOLOR=\"#eaffea\">\n"
        "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#4CAF50\"><B><FONT COLOR=\"white\">LEAF 3</FONT></B></TD></TR>\n"
        "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#c8e6c9\"><I>CoM: (24.0000, 1.0000, -48.0000)</I></TD></TR>\n"
        "      <TR><TD COLSPAN=\"4\"><FONT POINT-SIZE=\"9\" COLOR=\"#333333\">"
        "Approx Min: (24.00, 1.00, -48.00) Max: (24.00, 1.00, -48.00)<BR/>"
        "True Min: (24.00, 1.00, -48.00) Max: (24.00, 1.00, -48.00)</FONT></TD></TR>\n"
        "      <TR><TD BGCOLOR=\"#c8e6c9\"><B>Zero Order</B></TD><TD>0.0000</TD><TD>0.0000</TD><TD>1.0000</TD></TR>\n"
        "      <TR><TD ROWSPAN=\"3\" BGCOLOR=\"#c8e6c9\"><B>1st Order</B></TD>\n"
        "        <TD>0.0000</TD><TD>0.0000</TD><TD>0.5000</TD></TR>\n"
        "      <TR>\n"
        "        <TD>0.0000</TD><TD>-0.2500</TD><TD>0.0000</TD></TR>\n"
        "      <TR>\n"
        "        <TD>0.0000</TD><TD>0.0000</TD><TD>0.0000</TD></TR>\n"
        "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#c8e6c9\"><I>Geometry (Max 32 Packets)</I></TD></TR>\n"
        "      <TR><TD>P0</TD><TD COLSPAN=\"3\" ALIGN=\"LEFT\"><FONT POINT-SIZE=\"8\">"
        "Pos:(24.00, 1.00, -48.00) | Norm:(0.00, 0.00, 1.00)</FONT></TD></TR>\n"
        "    </TABLE>>];\n";
    EXPECT_EQ(table_of(text, "  L3 [shape=none"), want);

    // A full cluster lists its 32 primitives, numbered within the cluster.
    const std::string second = table_of(text, "  L1 [shape=none");
    size_t rows = 0;
    for (size_t at = second.find("<TR><TD>P"); at != std::string::npos; at = second.find("<TR><TD>P", at + 1)) ++rows;
    EXPECT_EQ(rows, 32u);
    // Row P0 of leaf 1 is point 32, at (8, 1, -16), and row P31 below is point 63, at (15.75, 1,
    // -31.5).
    EXPECT_NE(second.find("<TD>P0</TD><TD COLSPAN=\"3\" ALIGN=\"LEFT\"><FONT POINT-SIZE=\"8\">"
                          "Pos:(8.00, 1.00, -16.00) | Norm:(0.00, 0.00, 1.00)</FONT>"),
              std::string::npos);
    EXPECT_NE(second.find("<TD>P31</TD><TD COLSPAN=\"3\" ALIGN=\"LEFT\"><FONT POINT-SIZE=\"8\">"
                          "Pos:(15.75, 1.00, -31.50) | Norm:(0.00, 0.00, 1.00)</FONT>"),
              std::string::npos);
}

// A corrupt node count and a child index past the valid nodes must neither
// be read past nor walked: the edge is drawn, no table is made up for it.
TEST_F(HandMadeHierarchy, CorruptCountAndChildIndexAreNotFollowed) {
    *h.d_node_count.get() = 0xFFFFFFFFu;
    h.d_bvh8_nodes.get()[0].child_base = 9;
    // SetUp leaves this third node unwritten. The huge count no longer excludes it, so it gets
    // defined, empty contents here.
    h.d_bvh8_nodes.get()[2] = BVH8Node{};
    const std::string text = engine.dump();
    EXPECT_NE(text.find("  N0 -> N9 [label=\"2\", weight=3];\n"), std::string::npos);
    EXPECT_EQ(text.find("  N9 [shape=none"), std::string::npos);
    // Node 1 is still intact in the buffer, but no child index leads to it now. Its absence shows
    // that tables come from walking the links, not from scanning the node array.
    EXPECT_EQ(text.find("  N1 [shape=none"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 2), "}\n");
}

}  // namespace
}  // namespace kelvor
