#pragma once
// The module's 18 functions, in registration order.

#include "python/types.hpp"

#include <span>

namespace corvane::python {

std::span<const MethodSpec> module_functions();

}  // namespace corvane::python
