#include "tree.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <bit>
#include <cmath>

#include "../../tailor_coefficients.hpp"
#include "../bvh8_m2m.hpp"
#include "../queries/moment_frame.hpp"
#include "team_limit.hpp"

namespace kelvor::host {

namespace {

// Subtrees over at least this many primitives are built as tasks of their own.
constexpr uint32_t kTaskSize = 8192;

uint32_t leaves_of(uint32_t count) { return (count + Tree::kLeafSize - 1) / Tree::kLeafSize; }

// Primitives below the first child of a node over `count` primitives: half
// its leaves, rounded up, each full. So every leaf of the tree but the last
// is full, and a node over `count` primitives has leaves_of(count) leaves.
uint32_t first_child_size(uint32_t count) { return (leaves_of(count) + 1) / 2 * Tree::kLeafSize; }

uint32_t subtree_nodes(uint32_t count) { return 2u * leaves_of(count) - 1u; }

// Corners of a box, kept as two points.
struct Bounds {
    Vec3 lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY};

    void add(const Vec3& p) {
        lo = {min_number(lo.x, p.x), min_number(lo.y, p.y), min_number(lo.z, p.z)};
        hi = {max_number(hi.x, p.x), max_number(hi.y, p.y), max_number(hi.z, p.z)};
    }
    void add(const Bounds& b) {
        add(b.lo);
        add(b.hi);
    }
    float farthest_corner(const Vec3& c) const {
        const float dx = std::max(c.x - lo.x, hi.x - c.x);
        const float dy = std::max(c.y - lo.y, hi.y - c.y);
        const float dz = std::max(c.z - lo.z, hi.z - c.z);
        return std::sqrt(dx * dx + dy * dy + dz * dz);
    }
};

// The radius is stored one rounding step up, so that the sphere holds what
// it bounds.
void set_radius(Tree::Node& node, float radius) {
    node.radius = std::nextafter(radius, INFINITY);
    node.radius2 = node.radius * node.radius;
}

// The build's temporaries (the Morton codes, the sort's buffers, the
// builder's items: some 40 bytes per primitive) are freed by the time the
// tree is built, but glibc keeps freed blocks below its mmap threshold,
// which grows with every large block freed, in the process: after a build
// of a million triangles, about 20 bytes per triangle stayed resident. A
// large build hands them back to the system.
void release_freed_memory(uint32_t n) {
#if defined(__GLIBC__)
    constexpr uint32_t kLeastPrimitives = 1u << 20;  // a trim takes about a millisecond
    if (n >= kLeastPrimitives) malloc_trim(0);
#else
    (void)n;
#endif
}

TailorCoefficients zero_moments() {
    const float zeros[moment_layout::kCount] = {};
    return TailorCoefficients::from_fields(zeros);
}

// Stores the compact form of node `index`'s moments.
void store_moments(Tree& tree, uint32_t index, const TailorCoefficients& sum) {
    double fields[moment_layout::kCount], compact[compact_moments::kCount];
    for (uint32_t f = 0; f < moment_layout::kCount; ++f) fields[f] = sum.field(f);
    compact_moments::from_moments(fields, compact);
    for (uint32_t k = 0; k < compact_moments::kCount; ++k) tree.moments[index].values[k] = float(compact[k]);
}

// The moments of leaf `index` about its centre, in the moment frame of s,
// from its primitives in the order of their places.
template <class G>
TailorCoefficients leaf_moments(const Tree& tree, const SoAView<G>& geometry, uint32_t n, float s, uint32_t index) {
    const Tree::Node& node = tree.nodes[index];
    float fields[moment_layout::kCount] = {};
    for (uint32_t k = 0; k < node.count; ++k) {
        // Formed in the moment frame: in world units the terms of a small
        // scene sink into the subnormals and those of a large one overflow.
        TailorCoefficients t;
        G::load(geometry, tree.order[node.first + k], n)
            .about(node.centre, s)
            .get_tailor_terms(Vec3{0.0f, 0.0f, 0.0f}, true, t.zero_order, t.first_order, t.second_order);
        for (uint32_t f = 0; f < moment_layout::kCount; ++f) fields[f] += t.field(f);
    }
    return TailorCoefficients::from_fields(fields);
}

// The moments of inner node `index` about its centre from its children's
// (a: the first, b: the second) about theirs.
TailorCoefficients inner_moments(const Tree& tree, uint32_t index, const TailorCoefficients& a,
                                 const TailorCoefficients& b, float s) {
    const Tree::Node& node = tree.nodes[index];
    TailorCoefficients sum = zero_moments();
    add_shifted_moments(sum, a, (tree.nodes[index + 1].centre - node.centre) * s);
    add_shifted_moments(sum, b, (tree.nodes[node.second].centre - node.centre) * s);
    return sum;
}

// Moments of the subtree of node `index` (over `count` primitives) about its
// centre, in the moment frame of s; every node's compact form is stored on
// the way up.
template <class G>
TailorCoefficients moments_below(Tree& tree, const SoAView<G>& geometry, uint32_t n, float s, uint32_t index,
                                 uint32_t count) {
    TailorCoefficients sum;
    if (tree.nodes[index].is_leaf()) {
        sum = leaf_moments(tree, geometry, n, s, index);
    } else {
        const uint32_t first_count = first_child_size(count);
        TailorCoefficients a;
#pragma omp task default(shared) if (count >= kTaskSize)
        a = moments_below(tree, geometry, n, s, index + 1, first_count);
        const TailorCoefficients b = moments_below(tree, geometry, n, s, tree.nodes[index].second, count - first_count);
#pragma omp taskwait
        sum = inner_moments(tree, index, a, b, s);
    }
    store_moments(tree, index, sum);
    return sum;
}

template <class G>
class TreeBuilder {
    // A primitive as the split reads it, kept together so that the
    // selections run over contiguous memory.
    struct Item {
        Vec3 centroid;
        uint32_t index;
    };

    // Bounds of the centroids of a range of places: plain minima and
    // maxima, as the build has checked that every coordinate is finite.
    struct Spread {
        float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
        void add(const Vec3& c) {
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], c[a]);
                hi[a] = std::max(hi[a], c[a]);
            }
        }
        void add(const Item* first, const Item* last) {
            for (const Item* item = first; item != last; ++item) add(item->centroid);
        }
        void add(const Spread& other) {
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], other.lo[a]);
                hi[a] = std::max(hi[a], other.hi[a]);
            }
        }
    };

public:
    TreeBuilder(const SoAView<G>& geometry, uint32_t n, float moment_scale, Tree& tree)
        : geometry_(geometry), n_(n), moment_scale_(moment_scale), tree_(tree), items_(n) {
#pragma omp parallel
        {
            Spread mine;
#pragma omp for schedule(static) nowait
            for (int64_t i = 0; i < int64_t(n); ++i) {
                const G p = G::load(geometry, uint32_t(i), n);
                items_[i] = {p.centroid(), uint32_t(i)};
                mine.add(items_[i].centroid);
            }
#pragma omp critical
            all_.add(mine);
        }
    }

    // What a parent needs of a built subtree.
    struct Extent {
        double weight;  // of its primitives
        double sum[3];  // their centroids times their weights
        Vec3 centre;
        Bounds bounds;  // of the primitives themselves
        uint32_t depth;
        TailorCoefficients moments;  // about the centre, in the moment frame
    };

    // The whole tree; in a parallel region, on one of its threads.
    Extent build_all() { return build(0, 0, n_, all_); }

    // Builds the subtree of node `index` over places [begin, end) of the
    // order, with its moments, while its primitives are still in the cache.
    Extent build(uint32_t index, uint32_t begin, uint32_t end, const Spread& spread) {
        Tree::Node& node = tree_.nodes[index];
        const uint32_t count = end - begin;
        Extent out{};
        if (count <= Tree::kLeafSize) {
            node.first = begin;
            node.count = count;
            node.second = 0;
            out.depth = 1;
            // A leaf's places are final: its primitives in the sorted order,
            // whatever order the selections above left them in.
            std::sort(items_.begin() + begin, items_.begin() + end,
                      [](const Item& a, const Item& b) { return a.index < b.index; });
            for (uint32_t k = begin; k < end; ++k) {
                const Item& item = items_[k];
                tree_.order[k] = item.index;
                const G primitive = G::load(geometry_, item.index, n_);
                const float weight = primitive.get_weight();
                out.weight += weight;
                for (int a = 0; a < 3; ++a) out.sum[a] += double(weight) * item.centroid[a];
                const AABB box = primitive.get_aabb();
                out.bounds.add(box.min);
                out.bounds.add(box.max);
            }
            out.centre = centre_of(out, begin, end);
            float radius = 0.0f;
            for (uint32_t k = begin; k < end; ++k)
                radius = std::max(radius, G::load(geometry_, items_[k].index, n_).max_distance_to(out.centre));
            set_radius(node, radius);
            node.centre = out.centre;
            out.moments = leaf_moments(tree_, geometry_, n_, moment_scale_, index);
        } else {
            Spread first_spread, second_spread;
            split(begin, end, spread, first_spread, second_spread);
            const uint32_t middle = begin + first_child_size(count);
            node.count = 0;
            node.first = 0;
            node.second = index + 1 + subtree_nodes(middle - begin);
            Extent a{}, b{};
#pragma omp task default(shared) if (count >= kTaskSize)
            a = build(index + 1, begin, middle, first_spread);
            b = build(node.second, middle, end, second_spread);
#pragma omp taskwait
            out.weight = a.weight + b.weight;
            for (int k = 0; k < 3; ++k) out.sum[k] = a.sum[k] + b.sum[k];
            out.centre = centre_of(out, begin, end);
            out.bounds = a.bounds;
            out.bounds.add(b.bounds);
            out.depth = 1 + std::max(a.depth, b.depth);
            // The sphere about the centre holding both children's spheres, or
            // the one reaching the box's farthest corner, whichever is smaller.
            const float spheres = std::max((a.centre - out.centre).length() + tree_.nodes[index + 1].radius,
                                           (b.centre - out.centre).length() + tree_.nodes[node.second].radius);
            set_radius(node, std::min(spheres, out.bounds.farthest_corner(out.centre)));
            node.centre = out.centre;
            out.moments = inner_moments(tree_, index, a.moments, b.moments, moment_scale_);
        }
        store_moments(tree_, index, out.moments);
        return out;
    }

private:
    // The weighted mean of the centroids; their plain mean when the weights
    // vanish (degenerate triangles).
    Vec3 centre_of(const Extent& e, uint32_t begin, uint32_t end) const {
        if (e.weight > 0.0)
            return Vec3{float(e.sum[0] / e.weight), float(e.sum[1] / e.weight), float(e.sum[2] / e.weight)};
        double mean[3] = {};
        for (uint32_t k = begin; k < end; ++k)
            for (int a = 0; a < 3; ++a) mean[a] += items_[k].centroid[a];
        const double count = end - begin;
        return Vec3{float(mean[0] / count), float(mean[1] / count), float(mean[2] / count)};
    }

    // Orders places [begin, end), whose centroids `spread` bounds, so that
    // the first child's share holds the primitives with the smallest
    // centroids on the longest axis of their bounds (ties by index, so that
    // the tree does not depend on the library), and gives each child's
    // spread.
    //
    // The selection runs only among those in the middle one's bin: the
    // others go to their side in a count and a pass that moves them, where a
    // selection over all of them would take an unpredictable branch at
    // every comparison and, over a large node, wander through memory.
    void split(uint32_t begin, uint32_t end, const Spread& spread, Spread& first_spread, Spread& second_spread) {
        const Vec3 extent{spread.hi[0] - spread.lo[0], spread.hi[1] - spread.lo[1], spread.hi[2] - spread.lo[2]};
        const int axis = extent.x >= extent.y && extent.x >= extent.z ? 0 : extent.y >= extent.z ? 1 : 2;
        const auto before = [axis](const Item& a, const Item& b) {
            const float ka = a.centroid[axis], kb = b.centroid[axis];
            return ka < kb || (ka == kb && a.index < b.index);
        };
        const uint32_t count = end - begin;
        Item* first = items_.data() + begin;
        Item* middle = first + first_child_size(count);
        Item* last = items_.data() + end;
        if (count < kBinnedSelection || !(extent[axis] > 0.0f)) {
            std::nth_element(first, middle, last, before);
            first_spread.add(first, middle);
            second_spread.add(middle, last);
            return;
        }
        // About two per bin over a small node, at most kBins.
        const uint32_t bins = std::min(kBins, std::bit_ceil(count / 2));
        const float low = spread.lo[axis];
        const float scale = float(bins) / extent[axis];
        // Monotone in the key, so a lower bin never holds a larger key.
        const auto bin = [=](const Item& item) {
            return std::min(uint32_t((item.centroid[axis] - low) * scale), bins - 1);
        };
        uint32_t counts[kBins];
        std::fill_n(counts, bins, 0u);
        for (const Item* item = first; item != last; ++item) ++counts[bin(*item)];
        uint32_t middle_bin = 0, below = 0;
        const uint32_t rank = uint32_t(middle - first);
        while (below + counts[middle_bin] <= rank) below += counts[middle_bin++];
        Item* same = first + below;
        Item* above = same + counts[middle_bin];
        if (count < kInPlaceSelection) {
            scatter_by_bin(first, last, bin, middle_bin, below, counts[middle_bin]);
            std::nth_element(same, middle, above, before);
            first_spread.add(first, middle);
            second_spread.add(middle, last);
            return;
        }
        // A large node is partitioned in place, in streaming passes that
        // also gather the children's spreads.
        partition(first, last, [&](const Item& item) { return bin(item) < middle_bin; }, first_spread);
        Spread unused;
        partition(same, last, [&](const Item& item) { return bin(item) == middle_bin; }, unused);
        second_spread.add(above, last);
        std::nth_element(same, middle, above, before);
        first_spread.add(same, middle);
        second_spread.add(middle, above);
    }

    // Orders the items of a small node [first, last) by their bin against
    // the middle bin (below, in it, above; `below` and `in_middle` of them
    // in the first two), without a branch per item, through a copy on the
    // stack.
    template <class Bin>
    static void scatter_by_bin(Item* first, Item* last, const Bin& bin, uint32_t middle_bin, uint32_t below,
                               uint32_t in_middle) {
        Item copy[kInPlaceSelection];
        uint32_t cursor[3] = {0u, below, below + in_middle};
        for (const Item* item = first; item != last; ++item) {
            const uint32_t b = bin(*item);
            copy[cursor[uint32_t(b >= middle_bin) + uint32_t(b > middle_bin)]++] = *item;
        }
        std::copy(copy, copy + (last - first), first);
    }

    // Moves the items of [first, last) that satisfy `in_front` before the
    // others, adding their centroids to `front`; returns the first other.
    template <class Predicate>
    static Item* partition(Item* first, Item* last, const Predicate& in_front, Spread& front) {
        while (true) {
            while (first != last && in_front(*first)) front.add((first++)->centroid);
            do {
                if (first == last) return first;
            } while (!in_front(*--last));
            front.add(last->centroid);
            std::swap(*first++, *last);
        }
    }

    // Places from which a split first narrows its selection to one bin
    // along the axis (of at most kBins), and from which it moves the others
    // in place rather than through a copy.
    static constexpr uint32_t kBinnedSelection = 16;
    static constexpr uint32_t kInPlaceSelection = 4096;
    static constexpr uint32_t kBins = 1024;

    const SoAView<G>& geometry_;
    uint32_t n_;
    float moment_scale_;
    Tree& tree_;
    std::vector<Item> items_;  // in the order of the places
    Spread all_;               // of every centroid
};

}  // namespace

template <class G>
Tree Tree::build(const SoAView<G>& geometry, uint32_t n, float moment_scale) {
    Tree tree;
    if (n == 0) return tree;
    const TeamLimit team(n, kBuildShare);
    tree.nodes.resize(subtree_nodes(n));
    tree.moments.resize(tree.nodes.size());
    tree.order.resize(n);  // written by the builder, place by place
    {
        TreeBuilder<G> builder(geometry, n, moment_scale, tree);
#pragma omp parallel
#pragma omp single
        tree.depth = builder.build_all().depth;
    }
    release_freed_memory(n);
    return tree;
}

template <class G>
void Tree::refit_moments(const SoAView<G>& geometry, uint32_t n, float moment_scale) {
    if (n == 0) return;
    const TeamLimit team(n, kBuildShare);
#pragma omp parallel
#pragma omp single
    moments_below(*this, geometry, n, moment_scale, 0, n);
}

template Tree Tree::build<Triangle>(const SoAView<Triangle>&, uint32_t, float);
template Tree Tree::build<PointNormal>(const SoAView<PointNormal>&, uint32_t, float);
template void Tree::refit_moments<Triangle>(const SoAView<Triangle>&, uint32_t, float);
template void Tree::refit_moments<PointNormal>(const SoAView<PointNormal>&, uint32_t, float);

}  // namespace kelvor::host
