// The Python module kelvor_module and its class KelvorEngine.

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>

#include "arrays.hpp"
#include "distance_docstrings.hpp"
#include "docstrings.hpp"
#include "gradient_docstrings.hpp"
#include "grid_docstrings.hpp"
#include "kelvor_cuda.hpp"
#include "platform/host_isa.hpp"
#include "utils.hpp"

namespace nb = nanobind;

namespace kelvor::bindings {
namespace {

// The engine over the surface it was built from, triangles or points.
struct KelvorEngine {
    std::variant<std::unique_ptr<KelvorBackend<Triangle>>, std::unique_ptr<KelvorBackend<PointNormal>>> backend;

    // Calls f(backend) on the backend of the engine's surface.
    template <class F>
    decltype(auto) visit(F&& f) const {
        return std::visit([&](const auto& held) -> decltype(auto) { return f(*held); }, backend);
    }

    Device device() const {
        return visit([](const auto& held) { return held.device; });
    }

    // The point cloud's backend; throws `message` for an engine over triangles.
    KelvorBackend<PointNormal>& points(const char* message) const {
        const auto* held = std::get_if<std::unique_ptr<KelvorBackend<PointNormal>>>(&backend);
        if (held == nullptr) throw std::runtime_error(message);
        return **held;
    }
};

// Runs f (a backend call) with the interpreter lock released when the engine's
// device completes its work in the call (the host), so that other Python
// threads run meanwhile; the caller's arguments stay referenced for the whole
// call. On CUDA the calls only queue work and return, so they keep the lock.
template <class F>
decltype(auto) without_gil_on_host(Device device, F&& f) {
    if (!completes_in_call(device)) return f();
    nb::gil_scoped_release release;
    return f();
}

// A query of the engine at the rows of `queries`, as Python arrays: checks
// the queries' device, runs call(backend, points, q) with the interpreter
// lock released on the host, and shapes its Width floats per query as q
// values (Width 1) or q rows of Width.
template <size_t Width, class Call>
nb::object per_query(const KelvorEngine& self, const PointArray& queries, Call&& call) {
    require_engine_device(self.device(), device_of(queries), "queries");
    const uint64_t q = queries.shape(0);
    auto result = without_gil_on_host(self.device(), [&] {
        return self.visit([&](const auto& backend) { return call(backend, queries.data(), q); });
    });
    if constexpr (Width == 1)
        return to_python<ResultValues>(std::move(result), {q});
    else
        return to_python<ResultRows>(std::move(result), {q, Width});
}

// Frees the default target values of solve_normals on their device; it runs
// in a destructor, so it must not throw.
struct FreeOnDevice {
    // unique_ptr passes its deleter nothing but the address, so the device has to be stored beside
    // it.
    Device device;
    // unique_ptr skips its deleter for a null pointer, so nothing is freed here when the caller
    // supplied `pc_wn`. An exception escaping this operator would end the process through
    // std::terminate.
    void operator()(float* pointer) const noexcept { kelvor_cuda::cuda_free(device, pointer); }
};
// The operand of noexcept is not evaluated, so nothing is freed here; the build fails if the
// operator loses its noexcept.
static_assert(noexcept(FreeOnDevice{}(nullptr)));

// Thrown before `point_backend` is dereferenced, which is null in a triangle engine.
constexpr const char* kRefitNeedsPoints =
    "refit_normals needs an engine built from a point cloud; this one was built from triangles.";

constexpr const char* kTransposeNeedsPoints =
    "transpose needs an engine built from a point cloud; this one was built from triangles.";

// Throws std::invalid_argument (ValueError) unless the array `what` holds one
// weight per query.
void require_one_weight_per_query(uint64_t weights, uint64_t queries, const char* what = "grad_output") {
    if (weights != queries) {
        throw std::invalid_argument(std::string(what) + " must hold one value per query: " + std::to_string(weights) +
                                    " values for " + std::to_string(queries) + " queries.");
    }
}

// A vector-Jacobian product of the engine as Python arrays in the shape of
// its geometry; `product(backend, q)` runs it on the engine's backend.
template <class Product>
nb::object vjp_to_python(const KelvorEngine& self, PointArray queries, ValueArray grad_output, Product&& product) {
    require_engine_device(self.device(), device_of(queries), "queries");
    require_engine_device(self.device(), device_of(grad_output), "grad_output");
    const uint64_t q = queries.shape(0);
    require_one_weight_per_query(grad_output.shape(0), q);
    return self.visit([&]<class G>(const KelvorBackend<G>& backend) -> nb::object {
        DeviceBuffer<float> rows = without_gil_on_host(self.device(), [&] { return product(backend, q); });
        if constexpr (OrientedPoints<G>) {
            auto [points, normals] = split_rows_to_python(std::move(rows), backend.point_count());
            return nb::make_tuple(std::move(points), std::move(normals));
        } else {
            if (backend.indexed_mesh())
                return nb::cast(to_python<ResultRows>(std::move(rows), {backend.mesh_vertex_count(), 3}));
            return nb::cast(to_python<ResultTriangles>(std::move(rows), {backend.point_count(), 3, 3}));
        }
    });
}

// The grid of three coordinate arrays on the engine's device.
GridAxes grid_axes_of(const KelvorEngine& self, const ValueArray& x, const ValueArray& y, const ValueArray& z) {
    GridAxes grid{};
    const ValueArray* axes[3] = {&x, &y, &z};
    const char* names[3] = {"x coordinates", "y coordinates", "z coordinates"};
    for (int a = 0; a < 3; ++a) {
        require_engine_device(self.device(), device_of(*axes[a]), names[a]);
        if (axes[a]->shape(0) > UINT32_MAX) {
            throw std::length_error("Too many grid coordinates: " + std::to_string(axes[a]->shape(0)) +
                                    " along one axis, at most " + std::to_string(UINT32_MAX) + ".");
        }
        grid.coordinates[a] = axes[a]->data();
        grid.counts[a] = uint32_t(axes[a]->shape(0));
    }
    return grid;
}

KelvorEngine solve_normals(PointArray pc, PointArray extra_points, ValueArray extra_wn, std::optional<ValueArray> pc_wn,
                           float alpha_extra) {
    const Device device = device_of(pc);
    if (device != device_of(extra_points) || device != device_of(extra_wn)) {
        throw std::runtime_error("All input arrays must reside on the same CUDA device.");
    }
    const uint64_t n = pc.shape(0);
    if (pc_wn) {
        require_same_device(device_of(*pc_wn), device, "pc_wn must reside on the same CUDA device as pc.");
        if (pc_wn->shape(0) != n) throw std::runtime_error("pc_wn must have one value per point.");
    }

    // Without targets for the points, every point aims at 0.5.
    std::unique_ptr<float, FreeOnDevice> default_wn(nullptr, FreeOnDevice{device});
    if (!pc_wn) {
        check_primitive_count<PointNormal>(n);
        require_available(device);
        DeviceGuard guard(device);
        default_wn.reset(kelvor_cuda::cuda_allocate(device, n * sizeof(float)));
        kelvor_cuda::thrust_fill_float(device, default_wn.get(), n, 0.5f);
    }
    const float* targets = pc_wn ? pc_wn->data() : default_wn.get();

    auto backend = KelvorBackend<PointNormal>::CreateForSolver(pc.data(), n, device);
    backend->solve_for_normals(extra_points.data(), extra_points.shape(0), extra_wn.data(), targets, alpha_extra);
    return KelvorEngine{std::move(backend)};
}

}  // namespace
}  // namespace kelvor::bindings

NB_MODULE(kelvor_module, m) {
    using namespace kelvor;
    using namespace kelvor::bindings;

    m.doc() = text::kModuleDoc;
    bind_stream_ordered_array(m);
    m.def("_set_cuda_memory_pools", &set_cuda_memory_pools, nb::arg("enabled"),
          "Whether CUDA memory comes from the devices' memory pools where they have them (the default). False\n"
          "forces the plain allocations of devices without pools, for tests of that path; the choice must be\n"
          "made before the process's first CUDA allocation (RuntimeError afterwards).");
    m.def(
        "_host_isa", [] { return std::string(host_isa_name()); },
        "The instruction-set level the host device's code runs at: \"baseline\", \"avx2\" or \"avx512\" (the\n"
        "highest this CPU has, unless the environment variable KELVOR_HOST_ISA names one), or the single level\n"
        "of a build for one machine (\"native\"). RuntimeError when KELVOR_HOST_ISA names a level this build or\n"
        "this CPU lacks; host computations then raise the same error.");

    nb::class_<KelvorEngine>(m, "KelvorEngine")
        .def(
            "__init__",
            [](KelvorEngine* self, TriangleArray triangles, uint64_t stream) {
                const Device device = device_of(triangles);
                auto backend = without_gil_on_host(device, [&] {
                    return KelvorBackend<Triangle>::CreateFromTriangles(triangles.data(), triangles.shape(0), device,
                                                                        stream);
                });
                new (self) KelvorEngine{std::move(backend)};
            },
            nb::arg("triangles"), nb::kw_only(), nb::arg("stream") = 0, nb::sig(text::k_init_triangles_sig),
            text::k_init_triangles_doc)
        .def(
            "__init__",
            [](KelvorEngine* self, PointArray vertices, IndexArray triangle_indices, uint64_t stream) {
                const MeshIndices indices = mesh_indices_of(triangle_indices);  // first: may pass to the next overload
                const Device device = device_of(vertices);
                require_same_device(device, device_of(triangle_indices),
                                    "Vertices and triangle_indices must be on the same CUDA device.");
                auto backend = without_gil_on_host(device, [&] {
                    return KelvorBackend<Triangle>::CreateFromMesh(vertices.data(), vertices.shape(0), indices,
                                                                   triangle_indices.shape(0), device, stream);
                });
                new (self) KelvorEngine{std::move(backend)};
            },
            nb::arg("vertices"), nb::arg("triangle_indices"), nb::kw_only(), nb::arg("stream") = 0,
            nb::sig(text::k_init_mesh_sig), text::k_init_mesh_doc)
        .def(
            "__init__",
            [](KelvorEngine* self, PointArray points, PointArray normals, uint64_t stream) {
                const Device device = device_of(points);
                require_same_device(device, device_of(normals), "Points and Normals must be on the same CUDA device.");
                if (points.shape(0) != normals.shape(0)) {
                    throw std::runtime_error("Shape of points must be equal to shape of normals.");
                }
                auto backend = without_gil_on_host(device, [&] {
                    return KelvorBackend<PointNormal>::CreateFromPoints(points.data(), normals.data(), points.shape(0),
                                                                        device, stream);
                });
                new (self) KelvorEngine{std::move(backend)};
            },
            nb::arg("points"), nb::arg("normals"), nb::kw_only(), nb::arg("stream") = 0,
            nb::sig(text::k_init_points_sig), text::k_init_points_doc)
        .def_static("solve_normals", &solve_normals, nb::arg("pc"), nb::arg("extra_points"), nb::arg("extra_wn"),
                    nb::arg("pc_wn") = nb::none(), nb::arg("alpha_extra") = 0.2f, nb::sig(text::k_solve_normals_sig),
                    text::k_solve_normals_doc)
        .def_prop_ro(
            "scaled_normals",
            [](const KelvorEngine& self) {
                const auto& backend = self.points("Normals are not explicitly stored for triangle based geometry.");
                return to_python<ResultRows>(backend.get_normals(), {backend.point_count(), 3});
            },
            nb::sig(text::k_scaled_normals_sig), text::k_scaled_normals_doc)
        .def(
            "compute",
            [](const KelvorEngine& self, PointArray queries, float beta, float epsilon, uint64_t stream) {
                return per_query<1>(self, queries, [&](const auto& backend, const float* points, uint64_t q) {
                    return backend.compute(points, q, QueryOptions{beta, epsilon}, stream);
                });
            },
            nb::arg("queries"), nb::arg("beta") = -1.0f, nb::arg("epsilon") = -1.0f, nb::arg("stream") = 0,
            nb::sig(text::k_compute_sig), text::k_compute_doc)
        .def(
            "compute_grid",
            [](const KelvorEngine& self, ValueArray x, ValueArray y, ValueArray z, float beta, float epsilon,
               uint64_t stream) {
                const QueryOptions options{beta, epsilon};
                const GridAxes grid = grid_axes_of(self, x, y, z);
                auto result = without_gil_on_host(self.device(), [&] {
                    return self.visit([&](auto& backend) { return backend.compute_grid(grid, options, stream); });
                });
                return to_python<ResultGrid>(std::move(result), {grid.counts[0], grid.counts[1], grid.counts[2]});
            },
            nb::arg("x"), nb::arg("y"), nb::arg("z"), nb::arg("beta") = -1.0f, nb::arg("epsilon") = -1.0f,
            nb::arg("stream") = 0, text::k_compute_grid_doc)
        .def(
            "closest_points",
            [](const KelvorEngine& self, PointArray queries, float max_distance, uint64_t stream) {
                require_engine_device(self.device(), device_of(queries), "queries");
                const uint64_t q = queries.shape(0);
                ClosestPoints result = without_gil_on_host(self.device(), [&] {
                    return self.visit(
                        [&](auto& backend) { return backend.closest_points(queries.data(), q, max_distance, stream); });
                });
                return nb::make_tuple(to_python<ResultValues>(std::move(result.distance), {q}),
                                      to_python<ResultRows>(std::move(result.point), {q, 3}),
                                      to_python<ResultIndices>(std::move(result.index), {q}));
            },
            nb::arg("queries"), nb::arg("max_distance") = INFINITY, nb::arg("stream") = 0, text::k_closest_points_doc)
        .def(
            "side_winding",
            [](const KelvorEngine& self, PointArray queries, float cheap_beta, float margin, float beta, float epsilon,
               uint64_t stream) {
                return per_query<1>(self, queries, [&](const auto& backend, const float* points, uint64_t q) {
                    return backend.side_winding(points, q, QueryOptions{beta, epsilon}, cheap_beta, margin, stream);
                });
            },
            nb::arg("queries"), nb::arg("cheap_beta"), nb::arg("margin"), nb::arg("beta") = -1.0f,
            nb::arg("epsilon") = -1.0f, nb::arg("stream") = 0,
            "Winding numbers good enough for each query's side of 0.5 or -0.5: compute's at cheap_beta where that "
            "lies margin or more from both levels, compute's at beta (and epsilon) elsewhere, in one walk.")
        .def(
            "signed_distance",
            [](const KelvorEngine& self, PointArray queries, float beta, float epsilon, uint64_t stream) {
                return per_query<1>(self, queries, [&](const auto& backend, const float* points, uint64_t q) {
                    return backend.signed_distance(points, q, QueryOptions{beta, epsilon}, stream);
                });
            },
            nb::arg("queries"), nb::arg("beta") = -1.0f, nb::arg("epsilon") = -1.0f, nb::arg("stream") = 0,
            text::k_signed_distance_doc)
        .def(
            "signed_distance_grid",
            [](const KelvorEngine& self, ValueArray x, ValueArray y, ValueArray z, float beta, float epsilon,
               uint64_t stream) {
                const QueryOptions options{beta, epsilon};
                const GridAxes grid = grid_axes_of(self, x, y, z);
                auto result = without_gil_on_host(self.device(), [&] {
                    return self.visit(
                        [&](auto& backend) { return backend.signed_distance_grid(grid, options, stream); });
                });
                return to_python<ResultGrid>(std::move(result), {grid.counts[0], grid.counts[1], grid.counts[2]});
            },
            nb::arg("x"), nb::arg("y"), nb::arg("z"), nb::arg("beta") = -1.0f, nb::arg("epsilon") = -1.0f,
            nb::arg("stream") = 0, text::k_signed_distance_grid_doc)
        .def(
            "brute_force",
            [](const KelvorEngine& self, PointArray queries, float epsilon, uint64_t stream) {
                return per_query<1>(self, queries, [&](const auto& backend, const float* points, uint64_t q) {
                    return backend.brute_force(points, q, QueryOptions{-1.0f, epsilon}, stream);
                });
            },
            nb::arg("queries"), nb::arg("epsilon") = -1.0f, nb::arg("stream") = 0, nb::sig(text::k_brute_force_sig),
            text::k_brute_force_doc)
        .def(
            "compute_gradient",
            [](const KelvorEngine& self, PointArray queries, float beta, float epsilon, uint64_t stream) {
                return per_query<3>(self, queries, [&](const auto& backend, const float* points, uint64_t q) {
                    return backend.compute_gradient(points, q, QueryOptions{beta, epsilon}, stream);
                });
            },
            nb::arg("queries"), nb::arg("beta") = -1.0f, nb::arg("epsilon") = -1.0f, nb::arg("stream") = 0,
            text::k_compute_gradient_doc)
        .def(
            "brute_force_gradient",
            [](const KelvorEngine& self, PointArray queries, float epsilon, uint64_t stream) {
                return per_query<3>(self, queries, [&](const auto& backend, const float* points, uint64_t q) {
                    return backend.brute_force_gradient(points, q, QueryOptions{-1.0f, epsilon}, stream);
                });
            },
            nb::arg("queries"), nb::arg("epsilon") = -1.0f, nb::arg("stream") = 0, text::k_brute_force_gradient_doc)
        .def(
            "vjp",
            [](const KelvorEngine& self, PointArray queries, ValueArray grad_output, float beta, float epsilon,
               uint64_t stream) {
                return vjp_to_python(self, queries, grad_output, [&](const auto& backend, uint64_t q) {
                    return backend.vjp(queries.data(), q, grad_output.data(), QueryOptions{beta, epsilon}, stream);
                });
            },
            nb::arg("queries"), nb::arg("grad_output"), nb::arg("beta") = -1.0f, nb::arg("epsilon") = -1.0f,
            nb::arg("stream") = 0, text::k_vjp_doc)
        .def(
            "brute_force_vjp",
            [](const KelvorEngine& self, PointArray queries, ValueArray grad_output, float epsilon, uint64_t stream) {
                return vjp_to_python(self, queries, grad_output, [&](const auto& backend, uint64_t q) {
                    return backend.brute_force_vjp(queries.data(), q, grad_output.data(), QueryOptions{-1.0f, epsilon},
                                                   stream);
                });
            },
            nb::arg("queries"), nb::arg("grad_output"), nb::arg("epsilon") = -1.0f, nb::arg("stream") = 0,
            text::k_brute_force_vjp_doc)
        .def(
            "refit_normals",
            [](KelvorEngine& self, PointArray normals, uint64_t stream) {
                KelvorBackend<PointNormal>& backend = self.points(kRefitNeedsPoints);
                require_engine_device(self.device(), device_of(normals), "normals");
                without_gil_on_host(self.device(),
                                    [&] { backend.refit_normals(normals.data(), normals.shape(0), stream); });
            },
            nb::arg("normals"), nb::arg("stream") = 0, text::k_refit_normals_doc)
        .def(
            "transpose",
            [](const KelvorEngine& self, PointArray queries, ValueArray weights, float beta, float epsilon,
               uint64_t stream) {
                const KelvorBackend<PointNormal>& backend = self.points(kTransposeNeedsPoints);
                require_engine_device(self.device(), device_of(queries), "queries");
                require_engine_device(self.device(), device_of(weights), "weights");
                const uint64_t q = queries.shape(0);
                require_one_weight_per_query(weights.shape(0), q, "weights");
                auto rows = without_gil_on_host(self.device(), [&] {
                    return backend.transpose(queries.data(), q, weights.data(), QueryOptions{beta, epsilon}, stream);
                });
                return to_python<ResultRows>(std::move(rows), {backend.point_count(), 3});
            },
            nb::arg("queries"), nb::arg("weights"), nb::arg("beta") = -1.0f, nb::arg("epsilon") = -1.0f,
            nb::arg("stream") = 0, text::k_transpose_doc)
        .def(
            "grad_scaled_normals",
            [](const KelvorEngine& self, ValueArray grad_output) {
                require_engine_device(self.device(), device_of(grad_output), "grad_output");
                return self.visit([&](auto& backend) {
                    const uint64_t n = backend.point_count();
                    return to_python<ResultRows>(backend.grad_normals(grad_output.data(), grad_output.shape(0)),
                                                 {n, 3});
                });
            },
            nb::arg("grad_output"), nb::sig(text::k_grad_scaled_normals_sig), text::k_grad_scaled_normals_doc)
        .def(
            "grad_points",
            [](const KelvorEngine& self, ValueArray grad_output) {
                require_engine_device(self.device(), device_of(grad_output), "grad_output");
                return self.visit([&](auto& backend) {
                    const uint64_t n = backend.point_count();
                    return to_python<ResultRows>(backend.grad_points(grad_output.data(), grad_output.shape(0)), {n, 3});
                });
            },
            nb::arg("grad_output"), nb::sig(text::k_grad_points_sig), text::k_grad_points_doc)
        .def(
            "dump", [](const KelvorEngine& self) { return self.visit([](auto& backend) { return backend.dump(); }); },
            nb::sig(text::k_dump_sig), text::k_dump_doc);
}
