#include "arrays.hpp"

#include "platform/dlpack_stream.hpp"

#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvor::bindings {

Device device_of(int dlpack_device_type, int dlpack_device_id) {
    if (const DeviceDescription* listed = listed_device(dlpack_device_type))
        return Device{listed->kind, listed->numbered ? dlpack_device_id : 0};
    std::string accepted;
    const size_t count = std::size(kDeviceDescriptions);
    for (size_t i = 0; i < count; ++i)
        accepted += (i == 0 ? "" : i + 1 == count ? " and " : ", ") + std::string(kDeviceDescriptions[i].name);
    throw std::runtime_error("Arrays on DLPack device type " + std::to_string(dlpack_device_type) +
                             " are not supported; kelvor_module accepts " + accepted + " arrays.");
}

MeshIndices mesh_indices_of(const IndexArray& indices) {
    const nb::dlpack::dtype dtype = indices.dtype();
    const bool is_signed = dtype.code == static_cast<uint8_t>(nb::dlpack::dtype_code::Int);
    const bool is_unsigned = dtype.code == static_cast<uint8_t>(nb::dlpack::dtype_code::UInt);
    // Floating, boolean and other element kinds leave here, as do vector elements with several
    // lanes, so below this line only the width is left to decide.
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
    // Strides count elements, not bytes, and are passed on so that either memory order can be read
    // in place: a C-ordered (N, 3) array gives 3 and 1, a Fortran-ordered one 1 and N.
    return {indices.data(), type, indices.stride(0), indices.stride(1)};
}

void require_same_device(Device a, Device b, const char* message) {
    if (a != b) throw std::runtime_error(message);
}

void require_engine_device(Device engine, Device input, const char* what) {
    if (engine != input) {
        throw std::runtime_error(std::string(what) + " must reside on the engine's device (" + device_name(engine) +
                                 "), but are on " + device_name(input) + ".");
    }
}

namespace {

// The consumer stream named by a __dlpack__ `stream` argument (absent: None).
std::optional<Stream> consumer_stream(const nb::kwargs& kwargs) {
    // A missing `stream` and an explicit None both leave this empty, so dlpack_consumer_stream
    // treats them alike.
    std::optional<int64_t> value;
    if (kwargs.contains("stream")) {
        const nb::handle stream = kwargs["stream"];
        if (!stream.is_none()) {
            if (!PyLong_Check(stream.ptr())) throw nb::type_error("__dlpack__(): stream must be an integer or None.");
            value = nb::cast<int64_t>(stream);
        }
    }
    return dlpack_consumer_stream(value);
}

bool copy_requested(const nb::kwargs& kwargs) {
    // Only the True singleton asks for a copy. With copy=False or None the key stays in the
    // arguments and reaches the wrapped array's own __dlpack__.
    return kwargs.contains("copy") && nb::handle(kwargs["copy"]).is(Py_True);
}

// Whether elements follow each other in C order without gaps.
bool is_compact(const nb::ndarray<nb::ro>& view) {
    // Walks from the last dimension to the first, carrying the stride a gapless array would have:
    // shape (4, 3) must show strides 1, then 3. The stride of a dimension of extent 1 is never
    // stepped over, so its value is ignored.
    int64_t expected = 1;
    for (size_t k = view.ndim(); k-- > 0;) {
        if (view.shape(k) != 1 && view.stride(k) != expected) return false;
        expected *= static_cast<int64_t>(view.shape(k));
    }
    return true;
}

// Host results lend their memory to the buffer protocol (np.asarray,
// memoryview) through the array they wrap; CUDA results refuse it there.
int lend_buffer(PyObject* self, Py_buffer* view, int flags) {
    // The wrapped array fills in the view and becomes its exporter, so releasing the view goes to
    // that array and this type needs no release slot.
    return PyObject_GetBuffer(nb::inst_ptr<StreamOrderedArray>(self)->array.ptr(), view, flags);
}

// The zero entry ends the list.
PyType_Slot result_slots[] = {{Py_bf_getbuffer, reinterpret_cast<void*>(lend_buffer)}, {0, nullptr}};

}  // namespace

nb::object StreamOrderedArray::dlpack(nb::kwargs kwargs) const {
    const std::optional<Stream> consumer = consumer_stream(kwargs);
    if (copy_requested(kwargs)) {
        // Without this removal the call on the copy would ask for a copy again and never end.
        // `stream` stays in the arguments, so the second pass also orders the consumer against the
        // copy's own buffer.
        PyDict_DelItemString(kwargs.ptr(), "copy");
        return nb::cast<const StreamOrderedArray&>(copied(consumer)).dlpack(std::move(kwargs));
    }
    // This has to come before the capsule is handed out, since the consumer may queue its reads as
    // soon as it has it. An array wrapped from Python has no ExportedBuffer and no pending work to
    // wait for.
    if (consumer && exported != nullptr) exported->order_consumer(*consumer);
    return array.attr("__dlpack__")(**kwargs);
}

nb::object StreamOrderedArray::copied(std::optional<Stream> consumer) const {
    const auto view = nb::cast<nb::ndarray<nb::ro>>(array, false);
    if (!is_compact(view)) throw nb::buffer_error("__dlpack__(): copy=True needs a C-contiguous array.");
    const size_t bytes = view.nbytes();
    // The copy is made on the consumer's stream, which thereby reads this
    // array: it waits for the array, and the array's release waits for it.
    const Stream stream = consumer.value_or(nullptr);
    if (exported != nullptr) exported->order_consumer(stream);
    DeviceBuffer<uint8_t> copy(device, bytes, stream);
    copy_rows_async(device, copy.get(), bytes, view.data(), bytes, bytes, 1, stream);
    // A consumer that orders nothing reads the copy as soon as it has it.
    if (!consumer) stream_synchronize(device, stream);

    ExportedBuffer* copy_exported = nullptr;
    nb::handle owner = make_owner(std::move(copy), copy_exported);
    std::vector<size_t> shape(view.ndim());
    for (size_t k = 0; k < shape.size(); ++k) shape[k] = view.shape(k);
    nb::object copy_array =
        nb::cast(nb::ndarray<nb::array_api>(copy_exported->data(), shape.size(), shape.data(), nb::steal(owner),
                                            nullptr, view.dtype(), static_cast<int>(device.kind), device.ordinal));
    return nb::cast(StreamOrderedArray{std::move(copy_array), device, copy_exported});
}

void bind_stream_ordered_array(nb::module_& module) {
    nb::class_<StreamOrderedArray>(
        module, "StreamOrderedArray", nb::type_slots(result_slots),
        "A result array. Its __dlpack__ makes a CUDA consumer's stream wait until the call that produced\n"
        "the array has finished writing it, and holds the release of its memory until the consumer's\n"
        "stream has finished the work queued on it by then; copy=True hands over a copy.")
        .def(
            "__init__",
            [](StreamOrderedArray* self, nb::object array) {
                // The device is worked out before the object is constructed in place, so an
                // unsupported one raises without leaving a half-built instance. The null
                // `exported` makes later exports skip the ordering step.
                const nb::tuple where = nb::cast<nb::tuple>(array.attr("__dlpack_device__")());
                const Device device = device_of(nb::cast<int>(where[0]), nb::cast<int>(where[1]));
                new (self) StreamOrderedArray{std::move(array), device, nullptr};
            },
            nb::arg("array"), "Wraps a DLPack array that no pending work writes.")
        .def("__dlpack__",
             [](const StreamOrderedArray& self, nb::args args, nb::kwargs kwargs) {
                 if (args.size() != 0) throw nb::type_error("__dlpack__() takes keyword arguments only.");
                 return self.dlpack(std::move(kwargs));
             })
        .def("__dlpack_device__",
             [](const StreamOrderedArray& self) { return self.array.attr("__dlpack_device__")(); });
}

std::pair<nb::object, nb::object> split_rows_to_python(DeviceBuffer<float>&& buffer, size_t n) {
    const Device device = buffer.device();
    const Stream stream = buffer.stream();
    constexpr size_t kRow = 3 * sizeof(float);
    const auto columns = [&](size_t first) {
        DeviceBuffer<float> part(device, 3 * n, stream);
        // Source rows are 24 bytes apart and the packed ones 12. With first = 3, row 2 is read
        // from floats 15 to 17 and lands in floats 6 to 8. Running on the buffer's own stream puts
        // the copy after the work already queued there.
        copy_rows_async(device, part.get(), kRow, buffer.get() + first, 2 * kRow, kRow, n, stream);
        return to_python<ResultRows>(std::move(part), {n, 3});
    };
    nb::object first = columns(0);
    return {std::move(first), columns(3)};
}

}  // namespace kelvor::bindings
