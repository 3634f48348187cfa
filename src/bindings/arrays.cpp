#include "arrays.hpp"

#include "platform/dlpack_stream.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace kelvor::bindings {

Device device_of(int dlpack_device_type, int dlpack_device_id) {
    switch (dlpack_device_type) {
        case nb::device::cpu::value:
            return host_device;
        case nb::device::cuda::value:
            return Device{DeviceKind::Cuda, dlpack_device_id};
        default:
            throw std::runtime_error("Arrays on DLPack device type " + std::to_string(dlpack_device_type) +
                                     " are not supported; kelvor_module accepts CPU and CUDA arrays.");
    }
}

MeshIndices mesh_indices_of(const IndexArray& indices) {
    const nb::dlpack::dtype dtype = indices.dtype();
    const bool is_signed = dtype.code == static_cast<uint8_t>(nb::dlpack::dtype_code::Int);
    const bool is_unsigned = dtype.code == static_cast<uint8_t>(nb::dlpack::dtype_code::UInt);
    if ((!is_signed && !is_unsigned) || dtype.lanes != 1) throw nb::next_overload();
    IndexType type;
    switch (dtype.bits) {
        case 8:
            type = is_signed ? IndexType::Int8 : IndexType::UInt8;
            break;
        case 16:
            type = is_signed ? IndexType::Int16 : IndexType::UInt16;
            break;
        case 32:
            type = is_signed ? IndexType::Int32 : IndexType::UInt32;
            break;
        case 64:
            type = is_signed ? IndexType::Int64 : IndexType::UInt64;
            break;
        default:
            throw nb::next_overload();
    }
    return {indices.data(), type, indices.stride(0), indices.stride(1)};
}

std::string describe(Device device) {
    return device.kind == DeviceKind::Host ? std::string("CPU") : "CUDA device " + std::to_string(device.ordinal);
}

void require_same_device(Device a, Device b, const char* message) {
    if (a != b) throw std::runtime_error(message);
}

void require_engine_device(Device engine, Device input, const char* what) {
    if (engine != input) {
        throw std::runtime_error(std::string(what) + " must reside on the engine's device (" + describe(engine) +
                                 "), but are on " + describe(input) + ".");
    }
}

nb::handle make_owner(DeviceBuffer<float>&& buffer, const ExportedBuffer*& exported) {
    auto owned = std::make_unique<ExportedBuffer>(std::move(buffer));
    nb::capsule capsule(owned.get(), [](void* pointer) noexcept { delete static_cast<ExportedBuffer*>(pointer); });
    // From here on the capsule owns the buffer.
    exported = owned.release();
    return capsule.release();
}

void StreamOrderedArray::order_consumer(nb::handle stream) const {
    std::optional<int64_t> value;
    if (!stream.is_none()) {
        if (!PyLong_Check(stream.ptr())) throw nb::type_error("__dlpack__(): stream must be an integer or None.");
        value = nb::cast<int64_t>(stream);
    }
    const std::optional<Stream> consumer = dlpack_consumer_stream(value);
    if (consumer && ready != nullptr) stream_wait_event(device, *consumer, ready);
}

void bind_stream_ordered_array(nb::module_& module) {
    nb::class_<StreamOrderedArray>(module, "StreamOrderedArray",
                                   "A result array on a CUDA device. Its __dlpack__ makes the consumer's stream wait\n"
                                   "until the call that produced the array has finished writing it.")
        .def(
            "__init__",
            [](StreamOrderedArray* self, nb::object array) {
                const nb::tuple where = nb::cast<nb::tuple>(array.attr("__dlpack_device__")());
                const Device device = device_of(nb::cast<int>(where[0]), nb::cast<int>(where[1]));
                new (self) StreamOrderedArray{std::move(array), device, nullptr};
            },
            nb::arg("array"), "Wraps a DLPack array that no pending work writes.")
        .def("__dlpack__",
             [](const StreamOrderedArray& self, nb::args args, nb::kwargs kwargs) {
                 if (args.size() != 0) throw nb::type_error("__dlpack__() takes keyword arguments only.");
                 self.order_consumer(kwargs.contains("stream") ? nb::handle(kwargs["stream"]) : nb::handle(Py_None));
                 return self.array.attr("__dlpack__")(**kwargs);
             })
        .def("__dlpack_device__",
             [](const StreamOrderedArray& self) { return self.array.attr("__dlpack_device__")(); });
}

std::pair<nb::object, nb::object> split_rows_to_python(DeviceBuffer<float>&& buffer, size_t n) {
    const Device device = buffer.device();
    const ExportedBuffer* exported = nullptr;
    const nb::object owner = nb::steal(make_owner(std::move(buffer), exported));
    const auto view = [&](float* first) {
        nb::object array = nb::cast(ResultRows(first, {n, 3}, owner, {6, 1}, nb::dtype<float>(),
                                               static_cast<int>(device.kind), device.ordinal));
        if (device.kind == DeviceKind::Host) return array;
        return nb::cast(StreamOrderedArray{std::move(array), device, exported->ready()});
    };
    float* data = static_cast<float*>(exported->data());
    return {view(data), view(data + 3)};
}

}  // namespace kelvor::bindings
