#pragma once
// A hierarchy over a mesh's open edges, for the gradient of meshes with too
// many of them to sum one by one (open_edges.hpp).
//
// An open edge from A to B with weight w adds, at q,
//     w/(4 pi) int_0^1 K(x(t) - q) dt  x  (B - A),   K(r) = r / |r|^3,
// the field of a current along it. About a group's centre c, with
// R = c - q, u = 1 / |R|, h = R u and s = x - c, K(R + s) is expanded to
// third order in s, so a group needs only the sums over its edges of
// d = w (B - A), e = B - A, and of d's products with s (m the midpoint's s):
//     J = sum d                                        (3)
//     M = sum m_j d_l                                  (9)
//     N = sum (m_j m_k + e_j e_k / 12) d_l             (6 x 3, symmetric in jk)
//     O = sum (m_j m_k m_n + (m_j e_k e_n + e_j m_k e_n
//              + e_j e_k m_n) / 12) d_l                (10 x 3, symmetric in jkn)
// and its field is
//     u^2 h x J
//   + u^3 (ax(M) - 3 h x (h.M))
//   + u^4 (7.5 h x C - 1.5 h x T - 3 ax(hN))
//   + u^5 (h x (7.5 E - 17.5 D) + 7.5 ax(hhO) - 1.5 ax(Q))
// with (h.M)_l = h_j M_jl, ax(X)_p = eps_pil X_il, C_l = h_j h_k N_jkl,
// T_l = N_jjl, (hN)_il = h_k N_ikl, (hhO)_il = h_k h_n O_ikn,l,
// D_l = h_i (hhO)_il, Q_nl = O_jjn,l and E_l = h_n Q_nl.
//
// The tree splits a closed chain of at most kLeafSize edges (a hole where a
// few triangles are missing) only as a whole: such a group carries no net
// current, its field starts at the dipole order, and its expansion's error
// falls with the distance as fast as a triangle group's.
//
// Queries walk it in blocks of kLanes Morton-neighbouring queries; a lane
// takes a group's expansion where its own query is far from it and goes on
// to its children otherwise, so the terms a query sums, and their order, are
// those of its own walk whatever shares its block. Leaves are summed exactly
// in double precision, as the flat sum is.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "../../geometry.hpp"
#include "../queries/contribution_gradients.hpp"
#include "../walks/additive_rules.hpp"
#include "batch.hpp"

namespace kelvor::host {

// An open edge: its corners and its net count of triangles running from
// `from` to `to`.
struct OpenEdge {
    Vec3d from, to;
    double weight;
};

class OpenEdgeTree {
public:
    // A group's expansion is taken where the query lies farther from its
    // centre than this many times its radius, times the caller's beta: the
    // median error stays near 0.5% on the bunny with 5% of its faces
    // removed, uniform queries (bench/bench_gradient.py: 0.9% at 1.75, 1.6%
    // at 1.5; 3.2% at 2.0 with the expansion one order shorter).
    static constexpr float kAcceptance = 2.0f;

    static OpenEdgeTree over(std::vector<OpenEdge> edges, float moment_scale) {
        OpenEdgeTree tree;
        tree.scale_ = moment_scale;
        if (edges.empty()) return tree;
        std::vector<Unit> units = units_of(edges);
        tree.build(units, 0u, uint32_t(units.size()));
        // The edges laid out unit after unit in the tree's order.
        std::vector<uint32_t> unit_start(units.size() + 1, 0u);
        for (size_t k = 0; k < units.size(); ++k) unit_start[k + 1] = unit_start[k] + units[k].count;
        tree.edges_.reserve(edges.size());
        for (const Unit& unit : units)
            for (uint32_t k = 0; k < unit.count; ++k) tree.edges_.push_back(edges[unit.edges + k]);
        tree.moments_.resize(tree.nodes_.size());
#pragma omp parallel for schedule(dynamic, 64)
        for (int64_t k = 0; k < int64_t(tree.nodes_.size()); ++k) tree.finish(uint32_t(k), unit_start);
        tree.unit_range_ = {};
        return tree;
    }

    size_t size() const { return edges_.size(); }

    // d w / d q at every query of params, in caller order, on all cores.
    template <class E>
    void query_gradient(const ComputeWindingNumbersParams<Triangle, E>& params) const {
        const float acceptance = params.beta * kAcceptance;
        const float acceptance2 = acceptance * acceptance;
        const int64_t blocks = (int64_t(params.query_count) + kLanes - 1) / kLanes;
#pragma omp parallel for schedule(dynamic, 8)
        for (int64_t block = 0; block < blocks; ++block) walk_block(params, uint32_t(block) * kLanes, acceptance2);
    }

private:
    static constexpr uint32_t kLeafSize = 8;
    static constexpr uint32_t kLanes = 16;
    using LaneMask = uint32_t;

    struct Node {
        Vec3 centre;
        float radius2;
        uint32_t first, count;
        uint32_t second;  // the second child's index; 0 for a leaf (the first child follows its parent)
        bool is_leaf() const { return second == 0u; }
    };

    // A group's sums in the frame scaled by the moment scale, about its centre.
    struct Moments {
        float j[3];
        float m[9];        // m[3 j + l]
        float axial_m[3];  // ax(M)
        float n[18];       // n[3 pair + l], pairs xx yy zz xy xz yz
        float trace_n[3];  // T
        float o[54];       // O_ikml as o[(6 i + pair(k, m)) 3 + l], pairs xx yy zz xy xz yz
        float q[9];        // Q_ml = O_jjml, q[3 m + l]
        float axial_q[3];  // ax(Q)
    };

    // The index of the sorted triple (j, k, m) among xxx yyy zzz xxy xxz
    // xyy yyz xzz yzz xyz.
    static constexpr int triple(int j, int k, int m) {
        // Sorted: a <= b <= c.
        const int a = j < k ? (j < m ? j : m) : (k < m ? k : m);
        const int c = j > k ? (j > m ? j : m) : (k > m ? k : m);
        const int b = j + k + m - a - c;
        constexpr int table[3][3][3] = {
            {{0, 3, 4}, {3, 5, 9}, {4, 9, 7}}, {{3, 5, 9}, {5, 1, 6}, {9, 6, 8}}, {{4, 9, 7}, {9, 6, 8}, {7, 8, 2}}};
        return table[a][b][c];
    }

    // What the tree splits: a closed chain of at most kLeafSize edges whole
    // (a hole of a few triangles, a soup's triangle), whose expansion has no
    // net current and starts as the dipole it is, or else a single edge.
    struct Unit {
        uint32_t edges, count;  // a run of the chain-ordered edges
        Vec3d centre;           // the mean of the edges' midpoints
    };

    // The units of `edges`, which it reorders chain by chain.
    static std::vector<Unit> units_of(std::vector<OpenEdge>& edges) {
        const uint32_t n = uint32_t(edges.size());
        // Corners matched by position (the edges' corners are floats widened).
        struct Corner {
            double x, y, z;
            uint32_t edge;
        };
        std::vector<Corner> corners(2 * size_t(n));
        for (uint32_t k = 0; k < n; ++k) {
            corners[2 * k] = {edges[k].from.x, edges[k].from.y, edges[k].from.z, k};
            corners[2 * k + 1] = {edges[k].to.x, edges[k].to.y, edges[k].to.z, k};
        }
        const auto before = [](const Corner& a, const Corner& b) {
            return a.x != b.x ? a.x < b.x : (a.y != b.y ? a.y < b.y : (a.z != b.z ? a.z < b.z : a.edge < b.edge));
        };
        std::sort(corners.begin(), corners.end(), before);
        std::vector<uint32_t> parent(n);
        for (uint32_t k = 0; k < n; ++k) parent[k] = k;
        const auto root = [&](uint32_t k) {
            while (parent[k] != k) k = parent[k] = parent[parent[k]];
            return k;
        };
        for (size_t k = 1; k < corners.size(); ++k) {
            const Corner &a = corners[k - 1], &b = corners[k];
            if (a.x == b.x && a.y == b.y && a.z == b.z) {
                const uint32_t ra = root(a.edge), rb = root(b.edge);
                if (ra != rb) parent[std::max(ra, rb)] = std::min(ra, rb);
            }
        }
        // Chains in the order of their lowest edge, each chain's edges in theirs.
        std::vector<uint32_t> order(n), chain_size(n, 0u);
        for (uint32_t k = 0; k < n; ++k) order[k] = k, ++chain_size[root(k)];
        std::vector<uint32_t> chain(n);
        for (uint32_t k = 0; k < n; ++k) chain[k] = root(k);
        std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return chain[a] < chain[b]; });
        std::vector<OpenEdge> sorted(n);
        for (uint32_t k = 0; k < n; ++k) sorted[k] = edges[order[k]];
        std::vector<Unit> units;
        for (uint32_t k = 0; k < n;) {
            const uint32_t size = chain_size[chain[order[k]]];
            const uint32_t run = size <= kLeafSize ? size : 1u;
            Vec3d centre{0.0, 0.0, 0.0};
            for (uint32_t e = k; e < k + run; ++e) centre = centre + (sorted[e].from + sorted[e].to) * 0.5;
            units.push_back({k, run, centre * (1.0 / run)});
            k += run;
        }
        edges = std::move(sorted);
        return units;
    }

    // Builds the node over units [first, first + count), then its subtrees
    // depth first (the first child right after it), and reorders the units
    // so that each node's are contiguous.
    void build(std::vector<Unit>& units, uint32_t first, uint32_t count) {
        const uint32_t at = uint32_t(nodes_.size());
        nodes_.push_back({});
        unit_range_.push_back({first, count});
        uint32_t edges = 0;
        for (uint32_t k = first; k < first + count; ++k) edges += units[k].count;
        if (count == 1u || edges <= kLeafSize) {
            nodes_[at].second = 0u;
            return;
        }
        Vec3d lo = units[first].centre, hi = lo;
        for (uint32_t k = first; k < first + count; ++k) {
            const Vec3d& p = units[k].centre;
            lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
            hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
        }
        // Split at the median unit along the widest axis of their centres.
        const Vec3d extent = hi - lo;
        const int axis = extent.x >= extent.y ? (extent.x >= extent.z ? 0 : 2) : (extent.y >= extent.z ? 1 : 2);
        const auto key = [axis](const Unit& u) {
            return axis == 0 ? u.centre.x : (axis == 1 ? u.centre.y : u.centre.z);
        };
        const uint32_t half = count / 2;
        std::nth_element(units.begin() + first, units.begin() + first + half, units.begin() + first + count,
                         [&](const Unit& a, const Unit& b) { return key(a) < key(b); });
        build(units, first, half);
        nodes_[at].second = uint32_t(nodes_.size());
        build(units, first + half, count - half);
    }

    // A node's edge range, sphere and moments, once the edges are laid out.
    void finish(uint32_t at, const std::vector<uint32_t>& unit_start) {
        Node& node = nodes_[at];
        const auto [first_unit, units] = unit_range_[at];
        const uint32_t first = unit_start[first_unit], count = unit_start[first_unit + units] - first;
        Vec3d lo = edges_[first].from, hi = lo;
        for (uint32_t k = first; k < first + count; ++k)
            for (const Vec3d& p : {edges_[k].from, edges_[k].to}) {
                lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
                hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
            }
        node.centre = ((lo + hi) * 0.5).to_float();
        const Vec3d centre{node.centre.x, node.centre.y, node.centre.z};
        double radius2 = 0.0;
        for (uint32_t k = first; k < first + count; ++k)
            for (const Vec3d& p : {edges_[k].from, edges_[k].to})
                radius2 = std::max(radius2, (p - centre).dot(p - centre));
        // Rounded up, so that the stored sphere still holds every edge.
        node.radius2 = float(radius2 * (1.0 + 1e-6));
        node.first = first;
        node.count = count;
        moments_[at] = moments_of(first, count, centre);
    }

    Moments moments_of(uint32_t first, uint32_t count, const Vec3d& centre) const {
        double j[3] = {}, m[9] = {}, n[18] = {}, o[30] = {};
        constexpr int triple_j[10] = {0, 1, 2, 0, 0, 0, 1, 0, 1, 0}, triple_k[10] = {0, 1, 2, 0, 0, 1, 1, 2, 2, 1},
                      triple_m[10] = {0, 1, 2, 1, 2, 1, 2, 2, 2, 2};
        constexpr int pair_j[6] = {0, 1, 2, 0, 0, 1}, pair_k[6] = {0, 1, 2, 1, 2, 2};
        const double s = scale_;
        for (uint32_t k = first; k < first + count; ++k) {
            const OpenEdge& edge = edges_[k];
            const Vec3d e = (edge.to - edge.from) * s;
            const Vec3d d = e * edge.weight;
            const Vec3d mid = ((edge.from + edge.to) * 0.5 - centre) * s;
            const double ev[3] = {e.x, e.y, e.z}, dv[3] = {d.x, d.y, d.z}, sv[3] = {mid.x, mid.y, mid.z};
            for (int l = 0; l < 3; ++l) {
                j[l] += dv[l];
                for (int a = 0; a < 3; ++a) m[3 * a + l] += sv[a] * dv[l];
                for (int p = 0; p < 6; ++p)
                    n[3 * p + l] += (sv[pair_j[p]] * sv[pair_k[p]] + ev[pair_j[p]] * ev[pair_k[p]] / 12.0) * dv[l];
                for (int t = 0; t < 10; ++t) {
                    const int a = triple_j[t], b = triple_k[t], c = triple_m[t];
                    const double along = sv[a] * sv[b] * sv[c] +
                                         (sv[a] * ev[b] * ev[c] + ev[a] * sv[b] * ev[c] + ev[a] * ev[b] * sv[c]) / 12.0;
                    o[3 * t + l] += along * dv[l];
                }
            }
        }
        Moments out;
        for (int l = 0; l < 3; ++l) out.j[l] = float(j[l]);
        for (int k = 0; k < 9; ++k) out.m[k] = float(m[k]);
        for (int k = 0; k < 18; ++k) out.n[k] = float(n[k]);
        out.axial_m[0] = float(m[3 * 1 + 2] - m[3 * 2 + 1]);
        out.axial_m[1] = float(m[3 * 2 + 0] - m[3 * 0 + 2]);
        out.axial_m[2] = float(m[3 * 0 + 1] - m[3 * 1 + 0]);
        for (int l = 0; l < 3; ++l) out.trace_n[l] = float(n[l] + n[3 + l] + n[6 + l]);
        for (int i = 0; i < 3; ++i)
            for (int p = 0; p < 6; ++p)
                for (int l = 0; l < 3; ++l)
                    out.o[(6 * i + p) * 3 + l] = float(o[3 * triple(i, pair_j[p], pair_k[p]) + l]);
        double q[9];
        for (int mm = 0; mm < 3; ++mm)
            for (int l = 0; l < 3; ++l) {
                q[3 * mm + l] = 0.0;
                for (int jj = 0; jj < 3; ++jj) q[3 * mm + l] += o[3 * triple(jj, jj, mm) + l];
                out.q[3 * mm + l] = float(q[3 * mm + l]);
            }
        out.axial_q[0] = float(q[3 * 1 + 2] - q[3 * 2 + 1]);
        out.axial_q[1] = float(q[3 * 2 + 0] - q[3 * 0 + 2]);
        out.axial_q[2] = float(q[3 * 0 + 1] - q[3 * 1 + 0]);
        return out;
    }

    struct Block {
        alignas(64) float qx[kLanes], qy[kLanes], qz[kLanes];
        alignas(64) double dx[kLanes], dy[kLanes], dz[kLanes];
        alignas(64) double gx[kLanes], gy[kLanes], gz[kLanes];
    };

    // The expansion of node `at` at every lane, added to the lanes of `lanes`.
    [[gnu::noinline]] void add_far_field(uint32_t at, Block& b, LaneMask lanes) const {
        const Node& node = nodes_[at];
        const Moments& k = moments_[at];
        alignas(64) float ox[kLanes], oy[kLanes], oz[kLanes], length2[kLanes], u[kLanes];
        const float s = scale_;
        for (uint32_t l = 0; l < kLanes; ++l) {
            ox[l] = (node.centre.x - b.qx[l]) * s;
            oy[l] = (node.centre.y - b.qy[l]) * s;
            oz[l] = (node.centre.z - b.qz[l]) * s;
            length2[l] = ox[l] * ox[l] + oy[l] * oy[l] + oz[l] * oz[l];
        }
        reciprocal_square_roots(length2, u);
        alignas(64) float fx[kLanes], fy[kLanes], fz[kLanes];
        for (uint32_t l = 0; l < kLanes; ++l) {
            const float hx = ox[l] * u[l], hy = oy[l] * u[l], hz = oz[l] * u[l];
            // h.M and the quadratic forms of N
            const float hmx = hx * k.m[0] + hy * k.m[3] + hz * k.m[6];
            const float hmy = hx * k.m[1] + hy * k.m[4] + hz * k.m[7];
            const float hmz = hx * k.m[2] + hy * k.m[5] + hz * k.m[8];
            const float xx = hx * hx, yy = hy * hy, zz = hz * hz;
            const float xy2 = 2.0f * hx * hy, xz2 = 2.0f * hx * hz, yz2 = 2.0f * hy * hz;
            float c[3];
            for (int d = 0; d < 3; ++d)
                c[d] = xx * k.n[d] + yy * k.n[3 + d] + zz * k.n[6 + d] + xy2 * k.n[9 + d] + xz2 * k.n[12 + d] +
                       yz2 * k.n[15 + d];
            // (hN)_il = h_k N_ikl, only its antisymmetric part: the pair
            // index of (i, k) is xx 0, yy 1, zz 2, xy 3, xz 4, yz 5.
            const auto N = [&](int pair, int l) { return k.n[3 * pair + l]; };
            const float p_yz = hx * N(3, 2) + hy * N(1, 2) + hz * N(5, 2);
            const float p_zy = hx * N(4, 1) + hy * N(5, 1) + hz * N(2, 1);
            const float p_zx = hx * N(4, 0) + hy * N(5, 0) + hz * N(2, 0);
            const float p_xz = hx * N(0, 2) + hy * N(3, 2) + hz * N(4, 2);
            const float p_xy = hx * N(0, 1) + hy * N(3, 1) + hz * N(4, 1);
            const float p_yx = hx * N(3, 0) + hy * N(1, 0) + hz * N(5, 0);
            // The bracket of each order, then h x (its vector part).
            const float w1 = u[l], w2 = u[l] * u[l];
            // Vectors crossed with h: J + u (-3 h.M) + u^2 (7.5 C - 1.5 T).
            const float ax = k.j[0] + w1 * (-3.0f * hmx) + w2 * (7.5f * c[0] - 1.5f * k.trace_n[0]);
            const float ay = k.j[1] + w1 * (-3.0f * hmy) + w2 * (7.5f * c[1] - 1.5f * k.trace_n[1]);
            const float az = k.j[2] + w1 * (-3.0f * hmz) + w2 * (7.5f * c[2] - 1.5f * k.trace_n[2]);
            // Vectors added as they are: u ax(M) - 3 u^2 ax(hN).
            const float bx = w1 * k.axial_m[0] - 3.0f * w2 * (p_yz - p_zy);
            const float by = w1 * k.axial_m[1] - 3.0f * w2 * (p_zx - p_xz);
            const float bz = w1 * k.axial_m[2] - 3.0f * w2 * (p_xy - p_yx);
            // Third order: u^3 (h x (7.5 E - 17.5 D) + 7.5 ax(hhO) - 1.5 ax(Q)),
            // with (hhO)_il = h_k h_m O_ikml, D_l = h_i (hhO)_il, E_l = h_m Q_ml.
            float hho[3][3];
            for (int i = 0; i < 3; ++i)
                for (int d = 0; d < 3; ++d) {
                    const float* o = k.o + 18 * i + d;
                    hho[i][d] = xx * o[0] + yy * o[3] + zz * o[6] + xy2 * o[9] + xz2 * o[12] + yz2 * o[15];
                }
            const float w3 = w2 * u[l];
            float v3[3];
            for (int d = 0; d < 3; ++d) {
                const float dd = hx * hho[0][d] + hy * hho[1][d] + hz * hho[2][d];
                const float ee = hx * k.q[d] + hy * k.q[3 + d] + hz * k.q[6 + d];
                v3[d] = w3 * (7.5f * ee - 17.5f * dd);
            }
            const float cx = ax + v3[0], cy = ay + v3[1], cz = az + v3[2];
            const float ex = bx + w3 * (7.5f * (hho[1][2] - hho[2][1]) - 1.5f * k.axial_q[0]);
            const float ey = by + w3 * (7.5f * (hho[2][0] - hho[0][2]) - 1.5f * k.axial_q[1]);
            const float ez = bz + w3 * (7.5f * (hho[0][1] - hho[1][0]) - 1.5f * k.axial_q[2]);
            const float f = w2 * s;
            fx[l] = f * ((hy * cz - hz * cy) + ex);
            fy[l] = f * ((hz * cx - hx * cz) + ey);
            fz[l] = f * ((hx * cy - hy * cx) + ez);
        }
        for (uint32_t l = 0; l < kLanes; ++l) {
            const bool take = (lanes >> l) & 1u;
            b.gx[l] += take ? double(fx[l]) : 0.0;
            b.gy[l] += take ? double(fy[l]) : 0.0;
            b.gz[l] += take ? double(fz[l]) : 0.0;
        }
    }

    // The leaf's edges summed exactly for the lanes of `lanes`.
    void add_leaf(const Node& node, Block& b, LaneMask lanes) const {
        for (uint32_t k = node.first; k < node.first + node.count; ++k) {
            const OpenEdge& e = edges_[k];
            const Vec3d along = e.to - e.from;
            const double weight = e.weight;
            for (uint32_t l = 0; l < kLanes; ++l) {
                const Vec3d q{b.dx[l], b.dy[l], b.dz[l]};
                const contribution_gradient_detail::PreciseEdgeTerms t =
                    contribution_gradient_detail::precise_edge_terms(e.from - q, e.to - q, along);
                const double w = (t.contains || !((lanes >> l) & 1u)) ? 0.0 : weight * t.integral;
                b.gx[l] += t.cross.x * w;
                b.gy[l] += t.cross.y * w;
                b.gz[l] += t.cross.z * w;
            }
        }
    }

    template <class E>
    void walk_block(const ComputeWindingNumbersParams<Triangle, E>& params, uint32_t first, float acceptance2) const {
        Block b;
        uint32_t index[kLanes];
        const uint32_t lanes = std::min<uint32_t>(kLanes, params.query_count - first);
        for (uint32_t l = 0; l < kLanes; ++l) {
            // Lanes past the last query repeat the first one and are dropped.
            index[l] = params.query_order[first + (l < lanes ? l : 0u)];
            const Vec3 q = walk::within_reach(params.queries[index[l]], params.hierarchy.scene);
            b.qx[l] = q.x, b.qy[l] = q.y, b.qz[l] = q.z;
            b.dx[l] = q.x, b.dy[l] = q.y, b.dz[l] = q.z;
            b.gx[l] = b.gy[l] = b.gz[l] = 0.0;
        }
        struct Entry {
            uint32_t node;
            LaneMask lanes;
        };
        Entry stack[64];
        uint32_t count = 0;
        stack[count++] = {0u, LaneMask((uint64_t(1) << lanes) - 1u)};
        while (count != 0u) {
            const Entry entry = stack[--count];
            const Node& node = nodes_[entry.node];
            const float bound = acceptance2 * node.radius2;
            LaneMask far = 0;
            for (uint32_t l = 0; l < kLanes; ++l) {
                const float x = b.qx[l] - node.centre.x, y = b.qy[l] - node.centre.y, z = b.qz[l] - node.centre.z;
                far |= LaneMask(x * x + y * y + z * z > bound) << l;
            }
            far &= entry.lanes;
            if (far != 0u) add_far_field(entry.node, b, far);
            const LaneMask near = entry.lanes & ~far;
            if (near == 0u) continue;
            if (node.is_leaf()) {
                add_leaf(node, b, near);
            } else {
                stack[count++] = {node.second, near};
                stack[count++] = {entry.node + 1u, near};
            }
        }
        for (uint32_t l = 0; l < lanes; ++l)
            params.output[index[l]] = (Vec3d{b.gx[l], b.gy[l], b.gz[l]} * 0.079577471545947668).to_float();
    }

    std::vector<OpenEdge> edges_;  // in the tree's order, each leaf's edges together
    std::vector<Node> nodes_;
    std::vector<Moments> moments_;
    std::vector<std::pair<uint32_t, uint32_t>> unit_range_;  // each node's units while it is built
    float scale_ = 1.0f;
};

}  // namespace kelvor::host
