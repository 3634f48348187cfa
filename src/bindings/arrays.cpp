#include "arrays.hpp"

#include <memory>
#include <stdexcept>
#include <string>

namespace kelvor::bindings {
namespace {

struct OwnedBuffer {
    float* data;
    CudaDeleter deleter;
};

}  // namespace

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

nb::handle make_owner(DeviceBuffer<float>&& buffer, float*& data) {
    const CudaDeleter deleter = buffer.deleter();
    auto owned = std::make_unique<OwnedBuffer>(OwnedBuffer{buffer.get(), deleter});
    nb::capsule capsule(owned.get(), [](void* pointer) noexcept {
        std::unique_ptr<OwnedBuffer> done(static_cast<OwnedBuffer*>(pointer));
        done->deleter(done->data);
    });
    // From here on the capsule owns both the record and the memory.
    owned.release();
    data = buffer.release();
    return capsule.release();
}

}  // namespace kelvor::bindings
