// Throughput of hierarchical queries on the host device: a UV sphere of about
// 100k triangles, 1M queries uniform in a box around it, default beta.
//
//   cmake -S . -B build -DKELVOR_BUILD_PYTHON=OFF -DKELVOR_CUDA=OFF && cmake --build build --target kelvor_core
//   g++ -std=c++20 -O2 -fopenmp -Isrc/cpp bench/host_traversal_throughput.cpp build/libkelvor_core.a -o /tmp/bench
//   /tmp/bench [rings] [queries]

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "kelvor_cuda.hpp"

using namespace kelvor;

int main(int argc, char** argv) {
    const int rings = argc > 1 ? std::atoi(argv[1]) : 224;
    const uint64_t query_count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
    const int segments = rings;

    std::vector<float> soup;
    const auto vertex = [&](int i, int j) {
        const double theta = M_PI * i / rings, phi = 2 * M_PI * j / segments;
        soup.insert(soup.end(), {float(std::sin(theta) * std::cos(phi)), float(std::sin(theta) * std::sin(phi)),
                                 float(std::cos(theta))});
    };
    for (int i = 0; i < rings; ++i) {
        for (int j = 0; j < segments; ++j) {
            if (i > 0) vertex(i, j), vertex(i + 1, j), vertex(i, j + 1);
            if (i + 1 < rings) vertex(i, j + 1), vertex(i + 1, j), vertex(i + 1, j + 1);
        }
    }
    const uint64_t n = soup.size() / 9;

    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1.5f, 1.5f);
    std::vector<float> queries(3 * query_count);
    for (float& x : queries) x = u(rng);

    auto t0 = std::chrono::steady_clock::now();
    auto backend = KelvorBackend<Triangle>::CreateFromTriangles(soup.data(), n, host_device);
    auto t1 = std::chrono::steady_clock::now();
    DeviceBuffer<float> out = backend->compute(queries.data(), query_count, -1.0f, -1.0f, 0);
    auto t2 = std::chrono::steady_clock::now();

    const uint64_t checked = 200;
    DeviceBuffer<float> exact = backend->brute_force(queries.data(), checked, -1.0f, 0);
    double worst = 0.0;
    for (uint64_t i = 0; i < checked; ++i) worst = std::fmax(worst, std::fabs(out.get()[i] - exact.get()[i]));

    const double build_s = std::chrono::duration<double>(t1 - t0).count();
    const double query_s = std::chrono::duration<double>(t2 - t1).count();
    std::printf("triangles %llu, depth %u, build %.3f s, %llu queries %.3f s = %.0f queries/s, max |error| %.2e\n",
                (unsigned long long)n, backend->max_depth, build_s, (unsigned long long)query_count, query_s,
                query_count / query_s, worst);
}
