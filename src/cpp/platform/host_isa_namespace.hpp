#pragma once
// The host's code is compiled once per instruction-set level (CMakeLists.txt
// names the levels and passes KELVOR_HOST_ISA_NAMESPACE). Each level's
// HostTarget and its namespaces host and host_detail live in an inline
// namespace of that level, so every template over HostTarget and every host
// kernel function has a name of its own per level, and the linker cannot
// merge one level's copy into another's. The build includes this header
// first in every host unit: a namespace kelvor::host opened before it would
// be a namespace of no level.

#ifndef KELVOR_HOST_ISA_NAMESPACE
#define KELVOR_HOST_ISA_NAMESPACE isa_default
#endif

namespace kelvor {
inline namespace KELVOR_HOST_ISA_NAMESPACE {
struct HostTarget;
namespace host {}
namespace host_detail {}
}  // namespace KELVOR_HOST_ISA_NAMESPACE
}  // namespace kelvor
