// The name rule that all module code shares: the namespace dictionary, then the interpreter's
// builtins module, else NameError naming the name.
#pragma once

#include "pyref.hpp"

namespace proc_conf {

// The namespace of the interpreter's own builtins module, in which its name lookups end.
PyObject* builtins_namespace();

Ref lookup_global(PyObject* globals, PyObject* name);

// The second half of the rule, for a caller that has found `name` missing from the globals.
Ref lookup_builtin(PyObject* name);

}  // namespace proc_conf
