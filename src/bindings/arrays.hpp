#pragma once
// Arrays crossing the Python boundary through DLPack. Inputs are read in place
// on whichever device they live (CPU or CUDA); results are handed over without
// a copy and own their memory through a capsule.

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

#include "mesh_indices.hpp"
#include "platform/runtime.hpp"

namespace kelvor::bindings {

namespace nb = nanobind;

// Accepted inputs: element type, shape and C order are constrained, the device
// is not (the engine serves CPU and CUDA memory alike). Arrays of another
// floating type or memory order are converted by the binding layer.
template <class Scalar, ssize_t... Extents>
using InputArray = nb::ndarray<const Scalar, nb::shape<Extents...>, nb::c_contig>;
using TriangleArray = InputArray<float, -1, 3, 3>;
using PointArray = InputArray<float, -1, 3>;
using ValueArray = InputArray<float, -1>;
// Mesh indices are taken as they are, of any element type and memory order,
// and read in place (mesh_indices_of): converting them first could wrap or
// truncate a value before it is checked.
using IndexArray = nb::ndarray<nb::ro, nb::shape<-1, 3>>;

// The layout of integer mesh indices. Any other element type makes the call
// try the next overload (nb::next_overload): floating data never becomes
// indices, and with no other overload left it is the binding layer's TypeError.
MeshIndices mesh_indices_of(const IndexArray& indices);

using ResultValues = nb::ndarray<nb::array_api, float, nb::shape<-1>>;
using ResultRows = nb::ndarray<nb::array_api, float, nb::shape<-1, 3>>;
using ResultTriangles = nb::ndarray<nb::array_api, float, nb::shape<-1, 3, 3>>;
using ResultGrid = nb::ndarray<nb::array_api, float, nb::shape<-1, -1, -1>>;
using ResultIndices = nb::ndarray<nb::array_api, int64_t, nb::shape<-1>>;

// The device holding an input array; throws std::runtime_error for a DLPack
// device type that platform/device_list.hpp does not list.
Device device_of(int dlpack_device_type, int dlpack_device_id);
template <class Array>
Device device_of(const Array& array) {
    return device_of(array.device_type(), array.device_id());
}

// Throws std::runtime_error(message) when the devices differ.
void require_same_device(Device a, Device b, const char* message);

// Throws a clear std::runtime_error when `what` does not live on the engine's
// device.
void require_engine_device(Device engine, Device input, const char* what);

// A result array of the engine, on either device: the binding layer's array
// (`array`) with the DLPack protocol made complete. CUDA calls return before
// their kernels finish, so __dlpack__(stream=...) makes the consumer's stream
// wait until the result is written, and the result's memory is released only
// after the consumer streams it was handed to (ExportedBuffer::order_consumer).
// On every device __dlpack__(copy=True) hands over a copy, as the array API
// asks; host results also offer the buffer protocol (np.asarray).
// `exported` belongs to the buffer's owner, which `array` keeps alive; it is
// null for an array wrapped from Python.
struct StreamOrderedArray {
    nb::object array;
    Device device;
    ExportedBuffer* exported = nullptr;

    // __dlpack__ with its keyword arguments.
    nb::object dlpack(nb::kwargs kwargs) const;

private:
    // A copy of the array on its device, as a result array of its own; the
    // consumer reads it on `consumer` (without one, it is complete on return).
    nb::object copied(std::optional<Stream> consumer) const;
};

// Adds StreamOrderedArray to the module.
void bind_stream_ordered_array(nb::module_& module);

// Hands a buffer to Python: the result array owns it through a capsule whose
// release frees it once the work that writes it, and its consumers' work,
// has finished (ExportedBuffer).
template <class T>
nb::handle make_owner(DeviceBuffer<T>&& buffer, ExportedBuffer*& exported) {
    auto owned = std::make_unique<ExportedBuffer>(std::move(buffer));
    nb::capsule capsule(owned.get(), [](void* pointer) noexcept { delete static_cast<ExportedBuffer*>(pointer); });
    // From here on the capsule owns the buffer.
    exported = owned.release();
    return capsule.release();
}

// A buffer as a result array of the given shape, C order.
template <class Result, class T>
nb::object to_python(DeviceBuffer<T>&& buffer, std::initializer_list<size_t> shape) {
    const Device device = buffer.device();
    ExportedBuffer* exported = nullptr;
    nb::handle owner = make_owner(std::move(buffer), exported);
    nb::object array = nb::cast(Result(exported->data(), shape, nb::steal(owner), {}, nb::dtype<T>(),
                                       static_cast<int>(device.kind), device.ordinal));
    return nb::cast(StreamOrderedArray{std::move(array), device, exported});
}

// Hands a buffer of n rows of 6 floats to Python as two compact (n, 3)
// arrays, of its first and its last three columns (array libraries such as
// JAX take only compact layouts).
std::pair<nb::object, nb::object> split_rows_to_python(DeviceBuffer<float>&& buffer, size_t n);

}  // namespace kelvor::bindings
