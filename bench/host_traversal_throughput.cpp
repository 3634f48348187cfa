// Throughput of hierarchical queries on the host device, without Python: a
// UV sphere of about 100k triangles (or oriented points on the unit sphere),
// 1M queries uniform in [-1.1, 1.1]^3 or within 1e-3 of the surface, default
// beta. The side-by-side comparison with libigl and Warp is
// bench/bench_queries.py.
//
//   cmake -S . -B build -DKELVOR_BUILD_PYTHON=OFF -DKELVOR_CUDA=OFF && cmake --build build --target kelvor_core
//   g++ -std=c++20 -O2 -fopenmp -Isrc/cpp bench/host_traversal_throughput.cpp build/libkelvor_core.a -o /tmp/bench
//   /tmp/bench [triangles|points] [box|near] [queries] [repeats]

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "kelvor_cuda.hpp"

using namespace kelvor;

namespace {

// The one number divides both the polar angle and the full turn, giving 224 bands of 224 columns.
// A band gives two triangles per column, but the two polar bands give one, hence 2 * 224 * 224 - 2
// * 224 = 99904.
constexpr int kRings = 224;  // 2 * 224 * 223 = 99904 triangles

// Nine floats per triangle, three corners of xyz, which is why main divides the size by 9. Corners
// run counter-clockwise seen from outside, so the surface faces outward.
std::vector<float> sphere_soup() {
    std::vector<float> soup;
    const auto vertex = [&](int i, int j) {
        const double theta = M_PI * i / kRings, phi = 2 * M_PI * j / kRings;
        soup.insert(soup.end(), {float(std::sin(theta) * std::cos(phi)), float(std::sin(theta) * std::sin(phi)),
                                 float(std::cos(theta))});
    };
    for (int i = 0; i < kRings; ++i) {
        for (int j = 0; j < kRings; ++j) {
            // In the first band vertex(i, j) and vertex(i, j + 1) are both the pole, so this
            // triangle would have no area; the next line leaves out its counterpart at the other
            // pole. The comma operator keeps the corners in the written order.
            if (i > 0) vertex(i, j), vertex(i + 1, j), vertex(i, j + 1);
            if (i + 1 < kRings) vertex(i, j + 1), vertex(i + 1, j), vertex(i + 1, j + 1);
        }
    }
    return soup;
}

// The density of three independent normal variates depends only on their length, so dividing by
// that length leaves directions uniform over the sphere, with no crowding at the poles.
std::vector<float> unit_directions(uint64_t count, std::mt19937& rng) {
    std::normal_distribution<float> g;
    std::vector<float> out;
    for (uint64_t i = 0; i < count; ++i) {
        float v[3] = {g(rng), g(rng), g(rng)};
        const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        out.insert(out.end(), {v[0] / len, v[1] / len, v[2] / len});
    }
    return out;
}

std::vector<float> make_queries(bool near, uint64_t count, std::mt19937& rng) {
    if (!near) {
        std::uniform_real_distribution<float> u(-1.1f, 1.1f);
        std::vector<float> q(3 * count);
        for (float& x : q) x = u(rng);
        return q;
    }
    std::uniform_real_distribution<float> offset(-1e-3f, 1e-3f);
    std::vector<float> q = unit_directions(count, rng);
    for (uint64_t i = 0; i < count; ++i) {
        // One factor scales all three coordinates, so the query moves along its own direction: an
        // offset of 0.0005 puts it at distance 1.0005 from the centre.
        const float radius = 1.0f + offset(rng);
        for (int k = 0; k < 3; ++k) q[3 * i + k] *= radius;
    }
    return q;
}

template <class G>
void run(const KelvorBackend<G>& backend, const char* scene, const std::vector<float>& queries, int repeats) {
    const uint64_t count = queries.size() / 3;
    double best = 1e30;
    DeviceBuffer<float> out;
    for (int r = 0; r < repeats; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        out = backend.compute(queries.data(), count, QueryOptions{}, 0);
        best = std::fmin(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    const uint64_t checked = 200;
    const DeviceBuffer<float> exact = backend.brute_force(queries.data(), checked, QueryOptions{}, 0);
    double worst = 0.0;
    for (uint64_t i = 0; i < checked; ++i) worst = std::fmax(worst, std::fabs(out.get()[i] - exact.get()[i]));
    std::printf("%s: %llu queries, best of %d %.3f s = %.0f queries/s, max |error| %.2e (first %llu)\n", scene,
                (unsigned long long)count, repeats, best, count / best, worst, (unsigned long long)checked);
}

}  // namespace

int main(int argc, char** argv) {
    const bool points = argc > 1 && std::strcmp(argv[1], "points") == 0;
    const bool near = argc > 2 && std::strcmp(argv[2], "near") == 0;
    const uint64_t query_count = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1000000;
    const int repeats = argc > 4 ? std::atoi(argv[4]) : 3;
    // The fixed seed repeats the same data on each run. Queries are drawn before any points, so
    // both scenes get identical queries for the same mode and count.
    std::mt19937 rng(1);
    const std::vector<float> queries = make_queries(near, query_count, rng);
    if (points) {
        const uint64_t n = 1000000;
        std::vector<float> positions = unit_directions(n, rng), normals = positions;
        // On the unit sphere the outward normal equals the position, so the copy only needs its
        // area: each point carries an equal share of 4 pi, about 1.26e-5 for 1M points.
        for (float& x : normals) x *= float(4.0 * M_PI / double(n));
        const auto backend =
            KelvorBackend<PointNormal>::CreateFromPoints(positions.data(), normals.data(), n, host_device);
        run(*backend, near ? "1M points, near" : "1M points, box", queries, repeats);
    } else {
        const std::vector<float> soup = sphere_soup();
        const auto backend = KelvorBackend<Triangle>::CreateFromTriangles(soup.data(), soup.size() / 9, host_device);
        run(*backend, near ? "sphere triangles, near" : "sphere triangles, box", queries, repeats);
    }
}
