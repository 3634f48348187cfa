#pragma once
// A built hierarchy as Graphviz DOT text, read back from its device `device`
// (dump.cpp).

#include <string>

#include "../platform/runtime.hpp"
#include "hierarchy.hpp"

namespace kelvor {

template <class G>
std::string dump_hierarchy(const HierarchyRecord<G>& record, Device device);

}  // namespace kelvor
