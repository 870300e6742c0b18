// The code objects of the exported functions and the traceback entry that a failing call adds.
#pragma once

#include "pyref.hpp"

#include <array>

namespace proc_conf {

// The `__code__` of a function: its name, argument count and variable names, no bytecode.
Ref make_function_code(PyObject* name, const char* parameter,
                       const std::array<const char*, 3>& locals);

// The code of the function's traceback entry, named "src.preprocessor.proc_conf.<name>".
Ref make_entry_code(PyObject* name);

// Adds an entry with `code` to the pending exception, in a frame of `globals` that resolves names
// in `builtins`. If the entry cannot be built, the original exception is kept as it was.
void add_traceback_entry(PyObject* code, PyObject* globals, PyObject* builtins) noexcept;

}  // namespace proc_conf
