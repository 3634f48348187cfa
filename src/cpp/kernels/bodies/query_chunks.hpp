#pragma once
// Splitting the queries of a vector-Jacobian product across blocks. A GPU
// block sums the derivatives of its primitives over one chunk of the
// queries; with few primitives, the chunks give the device enough blocks.
// Each chunk's sums go to a partial row of their own, and the partial rows
// are added in chunk order, so a result's bits depend only on the counts,
// never on the device or on timing.

#include <algorithm>
#include <cstdint>

#include "../../platform/config.hpp"

namespace kelvor {

struct QueryChunks {
    uint32_t count = 1;      // chunks, at least one
    uint32_t per_chunk = 0;  // queries per chunk, whole tiles; the last chunk may have fewer

    KELVOR_HD uint64_t first(uint32_t chunk) const { return uint64_t(chunk) * per_chunk; }
};

// Enough blocks for the largest GPUs (over a thousand resident blocks of 256
// threads), each chunk at least a few tiles of queries so that its partial
// row is worth writing.
inline constexpr uint32_t kChunkTargetBlocks = 1024;
inline constexpr uint32_t kMinChunkQueries = 1024;

// The chunks for `primitives` primitives in blocks of `tile` threads, over
// `queries` queries taken `tile` at a time. Partial rows take at most about
// (kChunkTargetBlocks + blocks of primitives) x tile rows: a single chunk once
// the primitives fill the device.
inline QueryChunks plan_query_chunks(uint32_t primitives, uint32_t queries, uint32_t tile) {
    const uint64_t primitive_blocks = std::max<uint64_t>(1, (uint64_t(primitives) + tile - 1) / tile);
    const uint64_t wanted = (kChunkTargetBlocks + primitive_blocks - 1) / primitive_blocks;
    const uint64_t most = std::max<uint64_t>(1, queries / kMinChunkQueries);
    const uint64_t count = std::min(wanted, most);
    const uint64_t tiles = (uint64_t(queries) + tile - 1) / tile;
    const uint64_t per_chunk = (tiles + count - 1) / count * tile;
    if (per_chunk == 0) return {1, 0};
    return {uint32_t((queries + per_chunk - 1) / per_chunk), uint32_t(per_chunk)};
}

// Adds the partial rows of primitive i (C floats per chunk, chunk-major:
// partials[(chunk * primitives + i) * C + k]) in chunk order and writes the
// sum at the primitive's input position.
template <uint32_t C>
struct SumQueryChunksBody {
    const float* partials;
    const uint32_t* sorted_indices;  // input index of each sorted primitive
    uint32_t primitives;
    uint32_t chunks;
    float* output;  // C per primitive, input order

    KELVOR_HD void operator()(uint32_t i) const {
        float sum[C] = {};
        for (uint32_t chunk = 0; chunk < chunks; ++chunk) {
            const float* row = partials + (uint64_t(chunk) * primitives + i) * C;
            for (uint32_t k = 0; k < C; ++k) sum[k] += row[k];
        }
        float* out = output + uint64_t(C) * sorted_indices[i];
        for (uint32_t k = 0; k < C; ++k) out[k] = sum[k];
    }
};

}  // namespace kelvor
