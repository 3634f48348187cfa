/*
 * Allocates each result on the backend's device and has the exact kernels fill it from the sorted
 * geometry, with work queued on the caller's stream. The vector-Jacobian product is formed per
 * primitive first and, for an indexed triangle mesh, then gathered per vertex. Both functions
 * narrow n and the primitive count to 32 bits, so these must already be within that range.
 */
#pragma once
// Definitions of the derivative queries, templated on the execution target.
// Included by gradient_queries_host.cpp and gradient_queries_cuda.cu after the
// target's own header.

#include <type_traits>

#include "gradient_queries.hpp"
#include "kernels/exact_gradient.hpp"
#include "queries_impl.hpp"

namespace kelvor {

template <class T, class G>
DeviceBuffer<float> exact_gradient_queries(const KelvorBackend<G>& backend, const float* queries, uint64_t n,
                                           float epsilon, Stream stream) {
    DeviceBuffer<float> output(backend.device, 3 * n, stream);
    // Reads only the sorted geometry, complete when the backend is handed out.
    exact_query_gradients<T, G>(reinterpret_cast<const Vec3*>(queries), backend.d_geometry, uint32_t(n),
                                uint32_t(backend.count), reinterpret_cast<Vec3*>(output.get()),
                                value_or_default(epsilon, query_defaults::epsilon), stream);
    return output;
}

template <class T, class G>
DeviceBuffer<float> exact_vjp_queries(const KelvorBackend<G>& backend, const float* queries,
                                      const float* grad_output, uint64_t n, float epsilon, Stream stream) {
    const Device device = backend.device;
    const uint64_t rows = backend.count;
    // Passing the sorted indices lets the kernel put rows back in the caller's order. Two
    // triangles give 2 * 9 = 18 floats here; if they share an edge in an indexed mesh, the result
    // is 4 * 3 = 12 instead.
    DeviceBuffer<float> by_primitive(device, G::num_components * rows, stream);
    exact_vector_jacobian<T, G>(reinterpret_cast<const Vec3*>(queries), grad_output, uint32_t(n),
                                backend.d_geometry, backend.d_sorted_indices, uint32_t(rows), by_primitive.get(),
                                value_or_default(epsilon, query_defaults::epsilon), stream);
    if constexpr (std::is_same_v<G, Triangle>) {
        if (backend.indexed_mesh) {
            DeviceBuffer<float> by_vertex(device, 3 * backend.mesh_vertex_count, stream);
            // Must be queued before the scatter: a vertex that no triangle refers to receives no
            // corner, and its row has to read 0.
            fill_float(device, by_vertex.get(), 3 * backend.mesh_vertex_count, 0.0f, stream);
            scatter_corner_gradients<T>(by_primitive.get(), backend.d_mesh_indices, uint32_t(rows), by_vertex.get(),
                                        stream);
            return by_vertex;
        }
    }
    return by_primitive;
}

}  // namespace kelvor
