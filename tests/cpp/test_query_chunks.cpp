// How vector-Jacobian products split their queries across GPU blocks and add
// the partial rows back, and the vertex-to-corner table of indexed meshes:
// run here through the host target, with the bodies the GPU runs.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kernels/bodies/query_chunks.hpp"
#include "kernels/bodies/vertex_corners.hpp"
#include "platform/exec_host.hpp"

namespace kelvor {
namespace {

TEST(QueryChunks, CoverEveryQueryInWholeTilesAndFillTheDevice) {
    constexpr uint32_t tile = 256;
    for (uint32_t primitives : {1u, 200u, 10000u, 300000u, 5000000u}) {
        for (uint32_t queries : {0u, 1u, 255u, 1023u, 5000u, 1000000u, 4000000000u}) {
            const QueryChunks chunks = plan_query_chunks(primitives, queries, tile);
            SCOPED_TRACE(testing::Message() << primitives << " primitives, " << queries << " queries");
            ASSERT_GE(chunks.count, 1u);
            EXPECT_EQ(chunks.per_chunk % tile, 0u);
            // Every query in exactly one chunk, and no chunk empty.
            EXPECT_GE(uint64_t(chunks.count) * chunks.per_chunk, queries);
            if (queries > 0) EXPECT_LT(chunks.first(chunks.count - 1), queries);
            const uint64_t primitive_blocks = (primitives + tile - 1) / tile;
            if (chunks.count > 1) {
                // Chunks only where the primitives leave the device short of
                // blocks, each of at least the minimum number of queries.
                EXPECT_LT(primitive_blocks, kChunkTargetBlocks);
                EXPECT_GE(chunks.per_chunk, kMinChunkQueries);
                EXPECT_LE(primitive_blocks * (chunks.count - 1), kChunkTargetBlocks);
            } else if (queries >= 2 * kMinChunkQueries) {
                EXPECT_GE(primitive_blocks, kChunkTargetBlocks);
            }
        }
    }
    // 10k triangles on the GPU: 40 blocks of primitives become about a thousand.
    const QueryChunks mesh = plan_query_chunks(10000, 1000000, 256);
    EXPECT_GE(uint64_t(mesh.count) * 40, 1000u);
}

TEST(QueryChunks, PartialRowsAreAddedInChunkOrderAtTheInputPosition) {
    // Three chunks of two primitives with two components. Float addition does
    // not associate: 1e8 + 1 - 1e8 is 0 in this order, 1 in others.
    const std::vector<float> partials = {1e8f,  2.0f, 5.0f, 6.0f,    // chunk 0: primitive 0, primitive 1
                                         1.0f,  3.0f, 7.0f, 8.0f,    // chunk 1
                                         -1e8f, 4.0f, 9.0f, 10.0f};  // chunk 2
    const std::vector<uint32_t> sorted_indices = {1, 0};
    std::vector<float> output(4, -1.0f);
    HostTarget::for_each(2, nullptr,
                         SumQueryChunksBody<2>{partials.data(), sorted_indices.data(), 2, 3, output.data()});
    EXPECT_EQ(output, (std::vector<float>{21.0f, 24.0f, 0.0f, 9.0f}));
}

TEST(VertexCorners, VerticesAddTheirCornersInAscendingOrder) {
    // Four triangles over five vertices; vertex 4 is named by none.
    const std::vector<uint32_t> indices = {0, 1, 2, 2, 1, 3, 3, 1, 0, 0, 2, 3};
    const uint32_t corners = uint32_t(indices.size());
    const VertexCorners table = vertex_corners<HostTarget>(indices.data(), corners, 5, host_device, nullptr);
    const std::vector<uint32_t> offsets(table.offsets.get(), table.offsets.get() + 6);
    EXPECT_EQ(offsets, (std::vector<uint32_t>{0, 3, 6, 9, 12, 12}));
    const std::vector<uint32_t> grouped(table.corners.get(), table.corners.get() + corners);
    EXPECT_EQ(grouped, (std::vector<uint32_t>{0, 8, 9, 1, 4, 7, 2, 3, 10, 5, 6, 11}));

    // Rows whose sum depends on the order: vertex 0 gets 1e8 + 1 - 1e8 = 0.
    std::vector<float> corner_rows(3 * corners, 0.0f);
    corner_rows[3 * 0] = 1e8f, corner_rows[3 * 8] = 1.0f, corner_rows[3 * 9] = -1e8f;
    for (uint32_t c = 0; c < corners; ++c) corner_rows[3 * c + 1] = float(c);
    std::vector<float> vertex_rows(15, -1.0f);
    gather_corner_rows<HostTarget>(table, corner_rows.data(), 5, vertex_rows.data(), host_device, nullptr);
    EXPECT_EQ(vertex_rows[0], 0.0f);
    EXPECT_EQ(vertex_rows[1], 0.0f + 8 + 9);
    EXPECT_EQ(vertex_rows[3 * 1 + 1], 1.0f + 4 + 7);
    EXPECT_EQ(vertex_rows[3 * 3 + 1], 5.0f + 6 + 11);
    EXPECT_EQ(std::vector<float>(vertex_rows.begin() + 12, vertex_rows.end()), std::vector<float>(3, 0.0f));
}

}  // namespace
}  // namespace kelvor
