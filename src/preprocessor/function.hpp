// The callable type of every exported function: its definition, argument rules and
// introspection; it knows nothing of settings.
#pragma once

#include "pyref.hpp"

#include <array>

namespace proc_conf {

struct Function;

// A body receives its function and the value of its one parameter (nullptr when it has none).
// It returns a new reference, or nullptr with an error set.
using Body = PyObject* (*)(const Function& self, PyObject* argument);

struct FunctionDef {
    const char* name;
    Body body;
    const char* parameter;              // nullptr: takes no arguments
    std::array<const char*, 3> locals;  // code-object locals after the parameter
};

// Object layout. Bodies read `globals` and `definition`; the rest serves introspection and the
// traceback entry. A cleared function keeps every field that a call or its repr reads and that
// no cycle can run through (see function_clear).
struct Function {
    PyObject_HEAD
    const FunctionDef* definition;
    PyObject* entry_code;     // of the traceback entry added when an exception leaves a body
    PyObject* parameter;      // the interned name of the one parameter, else None
    PyObject* globals;        // the module's namespace dictionary
    PyObject* default_value;  // the default in force; never changed by `__defaults__`
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* defaults;  // what `__defaults__` reports
    PyObject* kwdefaults;
    PyObject* annotations;
    PyObject* code;
    PyObject* dict;
    PyObject* weakrefs;
};

// A new function object of `definition`, which outlives it, with its code objects.
Ref new_function(const FunctionDef& definition, PyObject* globals, PyObject* default_value);

}  // namespace proc_conf
