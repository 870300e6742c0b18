// The exported functions in definition order, and the readers of settings behind them.
#pragma once

#include "function.hpp"

#include <array>

namespace proc_conf {

extern const FunctionTable kExportedFunctions;

// Makes, once per process, the texts and (section, key) tuples of the non-scalar readers.
bool prepare_accessors();

}  // namespace proc_conf
