#pragma once
// The host walk's leaf step: the lanes that need a leaf of the host tree
// (tree.hpp) sum its few primitives exactly. Each requesting lane adds
// the leaf's terms in the leaf's order, so its value does not depend on the
// other lanes of its batch.

#include <cstdint>

#include "batch.hpp"
#include "cheapest_exact.hpp"
#include "tree.hpp"

namespace kelvor::host {

// A leaf of the host tree that the lanes `lanes` of a batch need exactly.
struct LeafRequest {
    const Tree::Node& leaf;
    Lanes lanes;
};

template <class G, class E>
class ExactLeaf {
public:
    ExactLeaf(const SoAView<G>& geometry, uint32_t primitive_count, const Tree& tree, const E& evaluator)
        : geometry_(geometry), n_(primitive_count), order_(tree.order.data()), evaluator_(evaluator) {}

    void add(const LeafRequest& r, Batch<E>& batch) const {
        G primitive[Tree::kLeafSize];
        const uint32_t count = r.leaf.count;
        for (uint32_t k = 0; k < count; ++k) primitive[k] = G::load(geometry_, order_[r.leaf.first + k], n_);
        using Accumulator = typename E::Accumulator;
        add_to_lanes(batch, r.lanes, [&](const float* x, const float* y, const float* z, Accumulator* out) {
            const auto smoothed_at = [&](uint32_t k) {
                uint32_t any = 0;
                for (uint32_t l = 0; l < kChunk; ++l)
                    any |= uint32_t(evaluator_.may_be_smoothed(primitive[k], Vec3{x[l], y[l], z[l]}));
                return any;
            };
            with_cheapest_exact(evaluator_, count, smoothed_at, [&](auto exact) {
                for (uint32_t l = 0; l < kChunk; ++l) out[l] = Accumulator{};
                for (uint32_t k = 0; k < count; ++k)
                    for (uint32_t l = 0; l < kChunk; ++l)
                        out[l] = out[l] + exact(primitive[k], Vec3{x[l], y[l], z[l]});
            });
        });
    }

private:
    SoAView<G> geometry_;
    uint32_t n_;
    const uint32_t* order_;
    E evaluator_;
};

}  // namespace kelvor::host
