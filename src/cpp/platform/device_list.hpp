#pragma once
// Every kind of device kelvor knows, one line each; everything that differs
// by device reads this list, so a new device is its own files plus its line.
//
//   X(kind, dlpack_type, name, numbered, built)
//
// kind         the DeviceKind enumerator
// dlpack_type  DLPack's device type of its arrays, also the enumerator's value
// name         how messages name it ("CPU", "CUDA")
// numbered     whether its devices are told apart by DLPack's device id
//              (false: every array of the kind is on the one device 0)
// built        whether this build serves it; a device that is built defines
//              its runtime (device_runtime.hpp) and, per primitive kind, its
//              engine's entry points (engine/device_targets.hpp) in its own
//              files. A kind that is listed but not built is refused with
//              "kelvor_module was built without <name> support; ..."
//
// The values of the first two are DLPack's, which the Python surface reports
// through __dlpack_device__: they never change.

#if defined(KELVOR_WITH_CUDA)
#define KELVOR_CUDA_BUILT true
#else
#define KELVOR_CUDA_BUILT false
#endif

#define KELVOR_DEVICES(X)          \
    X(Host, 1, "CPU", false, true) \
    X(Cuda, 2, "CUDA", true, KELVOR_CUDA_BUILT)
