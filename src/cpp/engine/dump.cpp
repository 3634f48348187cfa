// dump_hierarchy: a finished hierarchy as one Graphviz DOT document.
//
// Everything shown is first copied back from the engine's device into
// zero-filled host buffers, so the text shows the device data exactly as the
// queries read it (quantised bounds, packed moments) and a failed copy shows
// zeros instead of stale memory. The copies go to the default stream; the
// engine itself is not touched. Node moments are decoded on the host from the
// copied nodes. Moments are stored in the scene's normalised frame
// (moment_frame.hpp); the text shows them in world units.

#include <cstdarg>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "../bvh8.hpp"
#include "../geometry.hpp"
#include "../kernels/queries/moment_frame.hpp"
#include "../platform/runtime.hpp"
#include "dump.hpp"

namespace kelvor {
namespace {

// The one place that turns numbers into text. A float reaches the varargs
// promoted to double, which is exact, so "%.4f" prints the float's exact value
// rounded to four decimals: the same digits as the formatting library's
// {:.4f} of a float, including "-0.0000", "nan" and "inf". "%u" is {} of an
// unsigned integer.
[[gnu::format(printf, 2, 3)]] void appendf(std::string& out, const char* format, ...) {
    char small[512];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (length >= static_cast<int>(sizeof small)) {
        const size_t start = out.size();
        out.resize(start + static_cast<size_t>(length) + 1);
        std::vsnprintf(&out[start], static_cast<size_t>(length) + 1, format, again);
        out.resize(start + static_cast<size_t>(length));
    } else if (length > 0) {
        out.append(small, static_cast<size_t>(length));
    }
    va_end(again);
}

constexpr const char* kHeader =
    "digraph BVH8 {\n"
    "  node [fontname=\"Arial\", fontsize=10];\n"
    "  rankdir=TB;\n\n";
constexpr const char* kFooter = "}\n";
constexpr const char* kTableEnd = "    </TABLE>>];\n";
constexpr const char* kLeafTableStart =
    "    <TABLE BORDER=\"0\" CELLBORDER=\"1\" CELLSPACING=\"0\" CELLPADDING=\"4\" BGCOLOR=\"#eaffea\">\n";
constexpr const char* kPrimitiveRowFormat =
    "      <TR><TD>P%u</TD><TD COLSPAN=\"3\" ALIGN=\"LEFT\"><FONT POINT-SIZE=\"%s\">%s</FONT></TD></TR>\n";

constexpr uint32_t kClusterSize = 32;

// ---------------------------------------------------------------------------
// Host copies.

// `count` elements copied back from device memory; zeros where there is
// nothing to copy or the copy fails.
template <class X>
std::vector<X> copy_back(Device device, const X* source, uint64_t count) {
    std::vector<X> host(count);
    if (count != 0 && source != nullptr) {
        copy_to_host(device, host.data(), source, count * sizeof(X), nullptr);
    }
    return host;
}

struct HostHierarchy {
    uint32_t node_count = 0;
    std::vector<BVH8Node> nodes;
    std::vector<AABB> leaf_bounds;  // true bounds of leaf cluster j at j
    std::vector<float> geometry;    // the sorted structure-of-arrays buffer
    std::vector<LeafPointers> leaf_pointers;
    std::vector<TailorCoefficientsF16> leaf_coefficients;
    std::vector<TailorCoefficientsF16> node_coefficients;  // decoded node moments
};

// Every node's packed moments decoded as the far-field evaluation reads them.
std::vector<TailorCoefficientsF16> decode_node_coefficients(const std::vector<BVH8Node>& nodes) {
    std::vector<TailorCoefficientsF16> decoded(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) decoded[i] = decoded_moments(nodes[i].tailor);
    return decoded;
}

// ---------------------------------------------------------------------------
// Text of the parts.

void append_primitive(std::string& out, const Triangle& t) {
    appendf(out, "v0:(%.2f, %.2f, %.2f) | v1:(%.2f, %.2f, %.2f) | v2:(%.2f, %.2f, %.2f)", t.p0.x, t.p0.y, t.p0.z,
            t.p1.x, t.p1.y, t.p1.z, t.p2.x, t.p2.y, t.p2.z);
}

void append_primitive(std::string& out, const PointNormal& p) {
    appendf(out, "Pos:(%.2f, %.2f, %.2f) | Norm:(%.2f, %.2f, %.2f)", p.position.x, p.position.y, p.position.z,
            p.normal.x, p.normal.y, p.normal.z);
}

// Table row "P<row>" with the text of sorted primitive `index`.
template <class G>
void append_primitive_row(std::string& out, const std::vector<float>& geometry, uint64_t n, uint32_t row,
                          uint64_t index, const char* point_size) {
    std::string text;
    append_primitive(text,
                     G::load(SoAView<G>{geometry.data(), n}, static_cast<uint32_t>(index), static_cast<uint32_t>(n)));
    appendf(out, kPrimitiveRowFormat, row, point_size, text.c_str());
}

void append_centre_row(std::string& out, const char* colour, const Vec3& c) {
    appendf(out, "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"%s\"><I>CoM: (%.4f, %.4f, %.4f)</I></TD></TR>\n", colour, c.x,
            c.y, c.z);
}

void append_bounds_row(std::string& out, const AABB& box) {
    appendf(out,
            "      <TR><TD COLSPAN=\"4\"><FONT POINT-SIZE=\"9\">AABB Min: (%.3f, %.3f, %.3f)<BR/>"
            "AABB Max: (%.3f, %.3f, %.3f)</FONT></TD></TR>\n",
            box.min.x, box.min.y, box.min.z, box.max.x, box.max.y, box.max.z);
}

void append_zero_order_row(std::string& out, const char* colour, const Vec3& v) {
    appendf(out, "      <TR><TD BGCOLOR=\"%s\"><B>Zero Order</B></TD><TD>%.4f</TD><TD>%.4f</TD><TD>%.4f</TD></TR>\n",
            colour, v.x, v.y, v.z);
}

// Three rows of a row-major 3x3 block; the first row continues a row the
// caller has opened with a ROWSPAN=3 heading cell.
void append_matrix_rows(std::string& out, const float (&m)[9]) {
    for (int r = 0; r < 3; ++r) {
        if (r > 0) out += "      <TR>\n";
        appendf(out, "        <TD>%.4f</TD><TD>%.4f</TD><TD>%.4f</TD></TR>\n", m[3 * r], m[3 * r + 1], m[3 * r + 2]);
    }
}

void append_first_order(std::string& out, const char* colour, const Mat3x3& first_order) {
    appendf(out, "      <TR><TD ROWSPAN=\"3\" BGCOLOR=\"%s\"><B>1st Order</B></TD>\n", colour);
    append_matrix_rows(out, first_order.m);
}

// The compressed second order shown as a full 3x3x3 array: slice i, row j,
// column k is the entry of the unordered pair {i, j}, component k.
void append_second_order(std::string& out, const char* colour, const Tensor3_compressed& second_order) {
    constexpr int kPair[3][3] = {{0, 1, 2}, {1, 3, 4}, {2, 4, 5}};  // xx xy xz yy yz zz
    appendf(out, "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"%s\"><B>2nd Order</B></TD></TR>\n", colour);
    for (int i = 0; i < 3; ++i) {
        float slice[9];
        for (int j = 0; j < 3; ++j) {
            for (int k = 0; k < 3; ++k) slice[3 * j + k] = second_order.t[3 * kPair[i][j] + k];
        }
        appendf(out, "      <TR><TD ROWSPAN=\"3\">Slice %d</TD>\n", i);
        append_matrix_rows(out, slice);
    }
}

// ---------------------------------------------------------------------------
// The two forms of a non-empty engine.

template <class G>
void append_root_leaf(std::string& out, Device device, const AABB* d_binary_aabbs, const float* d_geometry,
                      uint64_t n) {
    const AABB bounds = copy_back(device, d_binary_aabbs, 1)[0];
    const std::vector<float> geometry = copy_back(device, d_geometry, n * G::num_components);

    out += "  L0 [shape=none, label=<\n";
    out += kLeafTableStart;
    out +=
        "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#4CAF50\"><B><FONT COLOR=\"white\">LEAF 0 (Root Leaf)"
        "</FONT></B></TD></TR>\n";
    append_centre_row(out, "#c8e6c9", bounds.center());
    append_bounds_row(out, bounds);
    for (uint64_t i = 0; i < n; ++i) {
        append_primitive_row<G>(out, geometry, n, static_cast<uint32_t>(i), i, "9");
    }
    out += kTableEnd;
}

struct DocumentWalk {
    const HostHierarchy& h;
    uint64_t n;
    float world_length;        // the scene's length unit, which turns stored moments into world units
    uint32_t empty_slots = 0;  // numbers the grey points across the whole document

    TailorCoefficients world_moments(const TailorCoefficientsF16& stored) const {
        return rescale_lengths(TailorCoefficients::from_f16(stored), world_length);
    }

    void append_node_table(std::string& out, uint32_t m) const {
        const BVH8Node& node = h.nodes[m];
        const TailorCoefficients moments = world_moments(h.node_coefficients[m]);
        appendf(out, "  N%u [shape=none, label=<\n", m);
        out +=
            "    <TABLE BORDER=\"0\" CELLBORDER=\"1\" CELLSPACING=\"0\" CELLPADDING=\"4\" "
            "BGCOLOR=\"#f0faff\">\n";
        appendf(out,
                "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#2196F3\"><B><FONT COLOR=\"white\">NODE %u"
                "</FONT></B></TD></TR>\n",
                m);
        append_centre_row(out, "#bbdefb", node.aabb.center());
        append_bounds_row(out, node.aabb);
        append_zero_order_row(out, "#bbdefb", moments.zero_order);
        append_first_order(out, "#bbdefb", moments.first_order);
        append_second_order(out, "#bbdefb", moments.second_order);
        out += kTableEnd;
    }

    // Leaf cluster j, held in slot s of node m. An index outside the leaf
    // arrays (only possible if the hierarchy is corrupt) shows zeros.
    template <class G>
    void append_leaf(std::string& out, uint32_t m, uint32_t s, uint32_t j) const {
        const bool known = j < h.leaf_bounds.size();
        const AABB true_bounds = known ? h.leaf_bounds[j] : AABB{};
        const TailorCoefficientsF16 record = known ? h.leaf_coefficients[j] : TailorCoefficientsF16{};
        const TailorCoefficients moments = world_moments(record);
        const BVH8Node& parent = h.nodes[m];
        const AABB approx = AABB::from_approximation(parent.aabb, parent.child_aabbs[s]);

        appendf(out, "  L%u [shape=none, label=<\n", j);
        out += kLeafTableStart;
        appendf(out,
                "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#4CAF50\"><B><FONT COLOR=\"white\">LEAF %u"
                "</FONT></B></TD></TR>\n",
                j);
        append_centre_row(out, "#c8e6c9", record.center_of_mass.get(true_bounds.min, true_bounds.diagonal()));
        appendf(out,
                "      <TR><TD COLSPAN=\"4\"><FONT POINT-SIZE=\"9\" COLOR=\"#333333\">"
                "Approx Min: (%.2f, %.2f, %.2f) Max: (%.2f, %.2f, %.2f)<BR/>"
                "True Min: (%.2f, %.2f, %.2f) Max: (%.2f, %.2f, %.2f)</FONT></TD></TR>\n",
                approx.min.x, approx.min.y, approx.min.z, approx.max.x, approx.max.y, approx.max.z, true_bounds.min.x,
                true_bounds.min.y, true_bounds.min.z, true_bounds.max.x, true_bounds.max.y, true_bounds.max.z);
        append_zero_order_row(out, "#c8e6c9", moments.zero_order);
        append_first_order(out, "#c8e6c9", moments.first_order);
        appendf(out, "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#c8e6c9\"><I>Geometry (Max %u Packets)</I></TD></TR>\n",
                kClusterSize);
        const uint64_t first = uint64_t{kClusterSize} * j;
        for (uint32_t p = 0; p < kClusterSize && first + p < n; ++p) {
            append_primitive_row<G>(out, h.geometry, n, p, first + p, "8");
        }
        out += kTableEnd;
        appendf(out, "  N%u -> L%u [label=\"%u\", color=\"#4CAF50\", penwidth=2];\n", m, j, s);
    }

    // Nodes breadth-first from the root, each node's table before the lines of
    // its children, children in slot order. A child index outside the valid
    // nodes, or one already queued, still gets its edge but is not walked, so
    // a corrupt hierarchy cannot make the walk read out of bounds or loop.
    template <class G>
    void append_all(std::string& out) {
        std::vector<bool> queued(h.node_count, false);
        std::deque<uint32_t> queue{0};
        queued[0] = true;
        while (!queue.empty()) {
            const uint32_t m = queue.front();
            queue.pop_front();
            append_node_table(out, m);
            const BVH8Node& node = h.nodes[m];
            uint32_t internal = 0;
            for (uint32_t s = 0; s < 8; ++s) {
                switch (node.getChildMeta(s)) {
                    case ChildType::Internal: {
                        const uint32_t child = node.child_base + internal++;
                        if (child < h.node_count && !queued[child]) {
                            queued[child] = true;
                            queue.push_back(child);
                        }
                        appendf(out, "  N%u -> N%u [label=\"%u\", weight=3];\n", m, child, s);
                        break;
                    }
                    case ChildType::Leaf:
                        append_leaf<G>(out, m, s, h.leaf_pointers[m].leaf_index[s]);
                        break;
                    case ChildType::Empty:
                        appendf(out, "  E%u [label=\"\", shape=point, color=gray];\n", empty_slots);
                        appendf(out, "  N%u -> E%u [style=dotted, color=gray, arrowhead=none];\n", m, empty_slots);
                        ++empty_slots;
                        break;
                    default:  // the unused fourth value marks no child
                        break;
                }
            }
        }
    }
};

}  // namespace

template <class G>
std::string dump_hierarchy(const HierarchyRecord<G>& r, Device device) {
    const uint64_t n = r.count;
    if (n == 0) return std::string("digraph BVH8 {\n") + kFooter;

    DeviceGuard guard(device);
    std::string out = kHeader;
    if (n <= kClusterSize) {
        append_root_leaf<G>(out, device, r.d_binary_aabbs.get(), r.d_geometry.get(), n);
        out += kFooter;
        return out;
    }

    // n > 32: c >= 2 leaf clusters and room for c - 1 nodes. The count read
    // back is clamped to that room so that corrupt data cannot make the copies
    // below read past the buffers.
    const uint64_t clusters = r.cluster_count();
    const uint64_t capacity = r.node_capacity();
    HostHierarchy h;
    const uint64_t stored_count = copy_back(device, r.d_node_count.get(), 1)[0];
    h.node_count = static_cast<uint32_t>(stored_count < capacity ? stored_count : capacity);
    h.nodes = copy_back(device, r.d_bvh8_nodes.get(), h.node_count);
    const AABB* binary_aabbs = r.d_binary_aabbs.get();
    h.leaf_bounds = copy_back(device, binary_aabbs != nullptr ? binary_aabbs + capacity : nullptr, clusters);
    h.geometry = copy_back(device, r.d_geometry.get(), n * G::num_components);
    h.leaf_pointers = copy_back(device, r.d_leaf_pointers.get(), h.node_count);
    h.leaf_coefficients = copy_back(device, r.d_leaf_coefficients.get(), clusters);
    h.node_coefficients = decode_node_coefficients(h.nodes);

    // A built hierarchy over more than one cluster has at least the root; with
    // no node to show (a failed count copy) the document stays empty.
    if (h.node_count != 0) DocumentWalk{h, n, 1.0f / r.moment_scale}.append_all<G>(out);
    out += kFooter;
    return out;
}

template std::string dump_hierarchy(const HierarchyRecord<Triangle>&, Device);
template std::string dump_hierarchy(const HierarchyRecord<PointNormal>&, Device);

}  // namespace kelvor
