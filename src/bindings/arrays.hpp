#pragma once
// Arrays crossing the Python boundary through DLPack. Inputs are read in place
// on whichever device they live (CPU or CUDA); results are handed over without
// a copy and own their memory through a capsule.

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <initializer_list>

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

// The device holding an input array; throws std::runtime_error for devices
// other than CPU and CUDA.
Device device_of(int dlpack_device_type, int dlpack_device_id);
template <class Array>
Device device_of(const Array& array) {
    return device_of(array.device_type(), array.device_id());
}

// "CPU" or "CUDA device k", for messages.
std::string describe(Device device);

// Throws std::runtime_error(message) when the devices differ.
void require_same_device(Device a, Device b, const char* message);

// Throws a clear std::runtime_error when `what` does not live on the engine's
// device.
void require_engine_device(Device engine, Device input, const char* what);

// Hands a buffer to Python: the result array owns it through a capsule that
// frees it on the buffer's device and stream.
nb::handle make_owner(DeviceBuffer<float>&& buffer, float*& data);

template <class Result>
Result to_python(DeviceBuffer<float>&& buffer, std::initializer_list<size_t> shape) {
    const Device device = buffer.device();
    float* data = nullptr;
    nb::handle owner = make_owner(std::move(buffer), data);
    return Result(data, shape, nb::steal(owner), {}, nb::dtype<float>(), static_cast<int>(device.kind), device.ordinal);
}

}  // namespace kelvor::bindings
