// Device runtime, backend sizing and the count limits, on the host device (and
// the CUDA paths that can be checked without a GPU).

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/build_impl.hpp"
#include "kelvor_cuda.hpp"
#include "platform/dlpack_stream.hpp"
#include "platform/exec_host.hpp"
#include "platform/runtime.hpp"
#include "utils.hpp"

namespace kelvor {
namespace {

TEST(Runtime, HostAllocationIsAlignedAndEmptySizesAllocateNothing) {
    // The sizes lie below, at and above the alignment, so that a size that is not a multiple of 64
    // is covered too.
    for (size_t bytes : {size_t(1), size_t(63), size_t(64), size_t(1000)}) {
        void* p = allocate_async(host_device, bytes, nullptr);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
        free_async(host_device, p, nullptr);
    }
    // Null means an empty buffer, not a failure; failures throw, so callers need no null check.
    EXPECT_EQ(allocate_async(host_device, 0, nullptr), nullptr);
    free_async(host_device, nullptr, nullptr);  // ignored
}

TEST(Runtime, FailedAllocationThrowsBadAlloc) {
    // Rounding this size up to a multiple of 64 would wrap to 0, so it must be refused rather than
    // turned into a tiny allocation.
    EXPECT_THROW(allocate_async(host_device, SIZE_MAX - 8, nullptr), std::bad_alloc);
    // This size does not wrap; here it is the allocator itself that cannot deliver.
    EXPECT_THROW(allocate_async(host_device, size_t(1) << 62, nullptr), std::bad_alloc);
    // count * sizeof(T) would wrap around.
    EXPECT_THROW(DeviceBuffer<double>(host_device, SIZE_MAX / 4, nullptr), std::bad_alloc);
}

TEST(Runtime, HostCopiesAndFills) {
    DeviceBuffer<float> buffer(host_device, 100, nullptr);
    // fill_float counts elements, while the copies and fill_bytes_async below count bytes.
    fill_float(host_device, buffer.get(), 100, 0.5f, nullptr);
    std::vector<float> back(100, 0.0f);
    copy_to_host(host_device, back.data(), buffer.get(), 100 * sizeof(float), nullptr);
    for (float v : back) ASSERT_EQ(v, 0.5f);

    const std::vector<float> source{1.0f, 2.0f, 3.0f};
    // Writes elements 10 to 12; the byte fill that follows clears elements 0 to 9. The checks at
    // 9, 11 and 13 show that neither runs past its end.
    copy_from_host(host_device, buffer.get() + 10, source.data(), 3 * sizeof(float), nullptr);
    fill_bytes_async(host_device, buffer.get(), 0, 10 * sizeof(float), nullptr);
    EXPECT_EQ(buffer.get()[0], 0.0f);
    EXPECT_EQ(buffer.get()[9], 0.0f);
    EXPECT_EQ(buffer.get()[11], 2.0f);
    EXPECT_EQ(buffer.get()[13], 0.5f);
}

TEST(Runtime, DeviceBufferMovesAndReleasesOwnership) {
    DeviceBuffer<uint32_t> a(host_device, 8, nullptr);
    uint32_t* data = a.get();
    DeviceBuffer<uint32_t> b(std::move(a));
    // The moved-from buffer must be null, or both destructors would free the same memory. Its size
    // drops to 0 too, so that it reads as empty.
    EXPECT_EQ(a.get(), nullptr);
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(b.get(), data);
    EXPECT_EQ(b.size(), 8u);
    uint32_t* released = b.release();
    EXPECT_EQ(released, data);
    EXPECT_EQ(b.get(), nullptr);
    // After release() the caller owns the memory. The buffer keeps its deleter, which knows the
    // device, so it can still be used to free the pointer.
    b.deleter()(released);
}

TEST(Runtime, ErrorLineFormat) {
    testing::internal::CaptureStderr();
    report_runtime_error("src/cpp/x.cu", 42, 2, "out of memory");
    // The fields are file, line and error code, joined by colons, and then the message.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "CUDA Runtime Error: src/cpp/x.cu:42:2 = out of memory\n");
}

TEST(Runtime, FailedCallsPrintTheirLineAndRaiseWithTheCall) {
    testing::internal::CaptureStderr();
    try {
        raise_runtime_error("cudaMallocAsync(&pointer, bytes, s)", "src/cpp/x.cu", 7, 2, "out of memory");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        // The exception names only the function, cut at the opening parenthesis, while stderr gets
        // the same line as report_runtime_error prints.
        EXPECT_STREQ(e.what(), "cudaMallocAsync failed: out of memory (CUDA error 2 at src/cpp/x.cu:7)");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "CUDA Runtime Error: src/cpp/x.cu:7:2 = out of memory\n");
}

TEST(Runtime, CudaRequestsFailClearlyWithoutUsableGpu) {
    if (cuda_device_count() > 0) GTEST_SKIP() << "a CUDA device is present";
    const Device gpu{DeviceKind::Cuda, 0};
    try {
        require_available(gpu);
        FAIL() << "a CUDA device was accepted";
    } catch (const std::runtime_error& e) {
        const std::string expected = cuda_compiled()
                                         ? "CUDA device 0 is not available"
                                         : "kelvor_module was built without CUDA support; CUDA arrays cannot be used.";
        EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }
    if (!cuda_compiled()) {
        EXPECT_THROW(DeviceGuard{gpu}, std::runtime_error);
        EXPECT_THROW(allocate_async(gpu, 16, nullptr), std::runtime_error);
        EXPECT_THROW(KelvorBackend<Triangle>{gpu}, std::runtime_error);
    }
}

// A kind of device this build does not list is refused by name everywhere,
// never taken for another device; releasing on it has nothing to release.
TEST(Runtime, UnlistedDeviceKindIsRefused) {
    const Device other{static_cast<DeviceKind>(7), 0};
    const auto expect_unknown = [](auto&& call) {
        try {
            call();
            ADD_FAILURE() << "an unlisted device was accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Unknown device kind.");
        }
    };
    expect_unknown([&] { require_available(other); });
    expect_unknown([&] { DeviceGuard guard(other); });
    expect_unknown([&] { (void)allocate_async(other, 16, nullptr); });
    expect_unknown([&] { (void)stream_create(other); });
    expect_unknown([&] { KelvorBackend<PointNormal> engine(other); });
    EXPECT_FALSE(completes_in_call(other));
    int not_device_memory = 0;
    free_async(other, &not_device_memory, nullptr);
    event_destroy(other, &not_device_memory);
}

TEST(Limits, FlatCountsMustStayBelowTwoToThe32) {
    // 9n < 2^32 for triangles, 6n < 2^32 for points.
    EXPECT_NO_THROW(check_primitive_count<Triangle>(477218588));
    // 9 * 477218588 = 4294967292 is still below 2^32 = 4294967296; one more triangle gives
    // 4294967301. For points, 6 * 715827882 gives the same 4294967292.
    EXPECT_THROW(check_primitive_count<Triangle>(477218589), std::length_error);
    EXPECT_NO_THROW(check_primitive_count<PointNormal>(715827882));
    EXPECT_THROW(check_primitive_count<PointNormal>(715827883), std::length_error);
    EXPECT_NO_THROW(check_query_count(UINT32_MAX));
    // The argument is 64 bits wide, so a count above the limit arrives whole instead of wrapping
    // to 0 and passing.
    EXPECT_THROW(check_query_count(uint64_t(UINT32_MAX) + 1), std::length_error);
    // The factory refuses before touching (here: bogus) input memory.
    const float* unreadable = reinterpret_cast<const float*>(uintptr_t(64));
    // Reading from this pointer would crash the test, so getting the exception shows that the
    // count is checked first.
    EXPECT_THROW(KelvorBackend<Triangle>::CreateFromTriangles(unreadable, 477218589, host_device), std::length_error);
    EXPECT_THROW(KelvorBackend<PointNormal>::CreateFromPoints(unreadable, unreadable, 715827883, host_device),
                 std::length_error);
}

struct Sizes {
    uint64_t n;
    // In the cases below a cluster holds up to 32 primitives. For c > 0 clusters there are c - 1
    // wide nodes at most and 2c - 1 binary nodes: 1000 primitives give 32, 31 and 63.
    uint64_t clusters, nodes, binary;
};

class HierarchySizes : public testing::TestWithParam<Sizes> {};

TEST_P(HierarchySizes, BuffersFollowTheClusterCount) {
    const Sizes s = GetParam();
    const auto record = HierarchyRecord<PointNormal>::allocate(s.n, host_device, nullptr);
    EXPECT_EQ(record.count, s.n);
    EXPECT_EQ(record.cluster_count(), s.clusters);
    EXPECT_EQ(record.node_capacity(), s.nodes);
    EXPECT_EQ(record.binary_node_count(), s.binary);
    // Empty sizes allocate nothing rather than a wrapped-around count.
    EXPECT_EQ(record.d_sorted_indices.get() == nullptr, s.n == 0);
    EXPECT_EQ(record.d_geometry.get() == nullptr, s.n == 0);
    EXPECT_EQ(record.d_leaf_coefficients.get() == nullptr, s.clusters == 0);
    EXPECT_EQ(record.d_binary_aabbs.get() == nullptr, s.binary == 0);
    // With a single cluster, as for n = 1 and n = 32, there is a binary box but no wide node, so
    // these two buffers are null although the record is not empty.
    EXPECT_EQ(record.d_bvh8_nodes.get() == nullptr, s.nodes == 0);
    EXPECT_EQ(record.d_leaf_pointers.get() == nullptr, s.nodes == 0);
    // The node counter exists even for n = 0, so it can be read without a special case.
    EXPECT_NE(record.d_node_count.get(), nullptr);
}

// 32 and 33 lie on either side of the cluster size, where a second cluster and the first wide node
// appear.
INSTANTIATE_TEST_SUITE_P(Runtime, HierarchySizes,
                         testing::Values(Sizes{0, 0, 0, 0}, Sizes{1, 1, 0, 1}, Sizes{32, 1, 0, 1}, Sizes{33, 2, 1, 3},
                                         Sizes{1000, 32, 31, 63}),
                         [](const testing::TestParamInfo<Sizes>& info) { return "n" + std::to_string(info.param.n); });

TEST(Backend, UnimplementedMembersThrowTheirMessages) {
    KelvorBackend<Triangle> triangles{host_device};
    KelvorBackend<PointNormal> points{host_device};
    // FAIL() returns from this lambda only, so one missing exception does not keep the remaining
    // members from being checked.
    const auto expect_message = [](auto&& call, const char* message) {
        try {
            call();
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), message);
        }
    };
    expect_message([&] { triangles.get_normals(); }, "get_normals is not implemented yet!");
    expect_message([&] { points.get_normals(); }, "get_normals is not implemented yet!");
    expect_message([&] { triangles.grad_normals(nullptr, 0); }, "grad_normals not implemented yet!");
    expect_message([&] { points.grad_points(nullptr, 0); }, "grad_points not implemented yet!");
    expect_message([&] { points.solve_for_normals(nullptr, 0, nullptr, nullptr, 0.2f); },
                   "solve_for_normals not implemented yet!");
}

TEST(DlpackStream, ConsumerStreamArguments) {
    // The optional separates two cases that a bare handle would merge: a null stream, which is a
    // real stream to order against, and no value, which asks for no ordering.
    const auto handle = [](uintptr_t v) { return std::optional<Stream>(reinterpret_cast<Stream>(v)); };
    EXPECT_EQ(dlpack_consumer_stream(std::nullopt), handle(0));  // None: the legacy default stream
    EXPECT_EQ(dlpack_consumer_stream(0), handle(0));
    EXPECT_EQ(dlpack_consumer_stream(1), handle(1));  // cudaStreamLegacy
    EXPECT_EQ(dlpack_consumer_stream(2), handle(2));  // cudaStreamPerThread
    EXPECT_EQ(dlpack_consumer_stream(0x7f12345600), handle(0x7f12345600));
    EXPECT_EQ(dlpack_consumer_stream(-1), std::nullopt);  // no ordering wanted
    // -1 is the only negative value with a meaning; others are refused rather than cast to a
    // handle.
    EXPECT_THROW(dlpack_consumer_stream(-2), std::invalid_argument);
}

TEST(ExportedBuffer, TakesOverTheBufferAndOrdersConsumersOnTheHost) {
    DeviceBuffer<float> buffer(host_device, 4, nullptr);
    float* data = buffer.get();
    fill_float(host_device, data, 4, 1.5f, nullptr);
    {
        // The inner scope ends the export before the moved-from buffer is destroyed, so a second
        // owner would show up as a double free.
        ExportedBuffer exported(std::move(buffer));
        EXPECT_EQ(buffer.get(), nullptr);  // the exported buffer alone frees it now
        EXPECT_EQ(exported.data(), data);
        EXPECT_EQ(exported.device(), host_device);
        EXPECT_EQ(exported.ready(), nullptr);  // host work is complete when a call returns
        // On the host there is no event to wait for, so a null stream must be accepted and the
        // data left as it was.
        exported.order_consumer(nullptr);
        EXPECT_EQ(static_cast<float*>(exported.data())[3], 1.5f);
    }
    // An empty result exports a null buffer, released without harm.
    const ExportedBuffer empty(DeviceBuffer<float>(host_device, 0, nullptr));
    EXPECT_EQ(empty.data(), nullptr);
}

TEST(ExportedBuffer, ReleaseWaitsForEachConsumerStreamOnce) {
    // The streams seen by __dlpack__(stream=...) are those the release waits
    // for: each once, in the order first seen; a per-thread default stream as
    // the legacy one, which waits for every thread's.
    ExportedBuffer exported(DeviceBuffer<float>(host_device, 4, nullptr));
    // Made-up handles, told apart by value only.
    const Stream a = reinterpret_cast<Stream>(uintptr_t(0x7f0010));
    const Stream b = reinterpret_cast<Stream>(uintptr_t(0x7f0020));
    for (Stream s : {a, b, a, kPerThreadDefaultStream, b, kLegacyDefaultStream, Stream{nullptr}}) {
        exported.order_consumer(s);
    }
    // Seven calls leave four entries: the repeats of a and b are dropped, the per-thread stream is
    // entered as the legacy one, and the later legacy call finds it there. The null handle keeps
    // an entry of its own.
    EXPECT_EQ(exported.consumers(), (std::vector<Stream>{a, b, kLegacyDefaultStream, nullptr}));
}

TEST(Runtime, PitchedRowCopies) {
    // Columns 3..5 of rows of 6 floats, packed into rows of 3.
    std::vector<float> rows(4 * 6), packed(4 * 3, -1.0f);
    for (size_t k = 0; k < rows.size(); ++k) rows[k] = float(k);
    // Pitches and width are in bytes. The last source row ends exactly at the end of the vector,
    // so copying a full pitch instead of the width would read past it.
    copy_rows_async(host_device, packed.data(), 3 * sizeof(float), rows.data() + 3, 6 * sizeof(float),
                    3 * sizeof(float), 4, nullptr);
    for (size_t r = 0; r < 4; ++r)
        for (size_t c = 0; c < 3; ++c) EXPECT_EQ(packed[3 * r + c], rows[6 * r + 3 + c]);
}

TEST(BuildReadBack, CountsOutsideTheirRangeAreRefused) {
    DeviceBuffer<uint32_t> count(host_device, 1, nullptr);
    for (uint32_t value : {0u, 3u, 4u, 5u, 0xFFFFFFFFu}) {
        *count.get() = value;
        // Reads the counter anew on each call, so one lambda serves every value of the loop.
        const auto read = [&] {
            // The bounds 1 and 3 are inclusive. A count read from a buffer sizes later work, so a
            // value outside them must stop the build.
            return build_detail::read_device_count(host_device, count.get(), nullptr, 1, 3, "node count");
        };
        if (value >= 1 && value <= 3) {
            EXPECT_EQ(read(), value);
        } else {
            EXPECT_THROW(read(), std::runtime_error) << value;
        }
    }
}

// Releases run in destructors and unwinding: they never throw.
static_assert(noexcept(kelvor_cuda::cuda_free(host_device, nullptr)));
static_assert(noexcept(free_async(host_device, nullptr, nullptr)));
static_assert(noexcept(std::declval<DeviceDeleter>()(nullptr)));

TEST(Utils, HelpersWorkOnHostMemory) {
    // The size is given in bytes although the result is a float pointer; the fill below takes a
    // number of elements.
    float* p = kelvor_cuda::cuda_allocate(host_device, 10 * sizeof(float));
    kelvor_cuda::thrust_fill_float(host_device, p, 10, 0.5f);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(p[i], 0.5f);
    // -1 stands for host memory, which keeps it apart from CUDA device 0.
    EXPECT_EQ(kelvor_cuda::get_cuda_device_from_ndarray(p), -1);
    kelvor_cuda::cuda_free(host_device, p);
    EXPECT_EQ(kelvor_cuda::cuda_allocate(host_device, 0), nullptr);
    // Frees what an empty allocation returns, so callers can pair the two calls without a null
    // check.
    kelvor_cuda::cuda_free(host_device, nullptr);
}

}  // namespace
}  // namespace kelvor
