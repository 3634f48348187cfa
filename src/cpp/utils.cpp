// File name and namespace kelvor_cuda fixed by the engine's published layout; keep them.
#include "utils.hpp"

#include "platform/runtime_cuda.hpp"

#include <exception>

namespace kelvor_cuda {

int32_t get_cuda_device_from_ndarray(const void* pointer) {
#if defined(KELVOR_WITH_CUDA)
    return kelvor::cuda_runtime::pointer_device(pointer);
#else
    (void)pointer;
    return -1;
#endif
}

float* cuda_allocate(Device device, uint64_t bytes) {
    auto* pointer = static_cast<float*>(kelvor::allocate_async(device, bytes, nullptr));
    kelvor::stream_synchronize(device, nullptr);
    return pointer;
}

void cuda_free(Device device, void* pointer) noexcept {
    if (pointer == nullptr) return;
    kelvor::free_async(device, pointer, nullptr);
    try {
        kelvor::stream_synchronize(device, nullptr);
    } catch (const std::exception&) {
        // The failed wait has printed its error line; a release raises nothing.
    }
}

void cuda_free_async(Device device, void* pointer, kelvor::Stream stream) {
    kelvor::free_async(device, pointer, stream);
}

void thrust_fill_float(Device device, float* pointer, uint64_t n, float value) {
    kelvor::fill_float(device, pointer, n, value, nullptr);
    kelvor::stream_synchronize(device, nullptr);
}

}  // namespace kelvor_cuda
