// The name rule that all module code shares: the namespace dictionary, then the interpreter's
// builtins module, else NameError naming the name.
#pragma once

#include "pyref.hpp"

namespace proc_conf {

// Finds, once per process, the interpreter's own builtins module. Returns false with an error set.
bool prepare_lookup();

// The namespace of that module, in which the interpreter's name lookups end.
PyObject* builtins_namespace();

Ref lookup_global(PyObject* globals, PyObject* name);

// The second half of the rule, for a caller that has found `name` missing from the globals.
Ref lookup_builtin(PyObject* name);

}  // namespace proc_conf
