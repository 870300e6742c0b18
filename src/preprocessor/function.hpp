// The callable type of every exported function: its definition rows, argument rules and
// introspection.
#pragma once

#include "pyref.hpp"

#include <array>
#include <cstddef>

namespace proc_conf {

struct Function;

// A body receives its function and the value of its one parameter (nullptr when it has none).
// It returns a new reference, or nullptr with an error set.
using Body = PyObject* (*)(const Function& self, PyObject* argument);

// Where the default of the one parameter comes from; fixed when the function is made.
enum class Default { none, data_type_q, true_constant };

struct FunctionDef {
    const char* name;
    Body body;
    const char* parameter;                  // nullptr: takes no arguments
    Default default_value;
    std::array<const char*, 3> locals;      // code-object locals after the parameter
    const char* section;                    // the setting a scalar reader reads, else nullptr
    const char* key;
};

// Object layout. Bodies read `globals`, `setting` and `definition`; the rest serves introspection.
struct Function {
    PyObject_HEAD
    const FunctionDef* definition;
    PyObject* setting;          // the (section, key) argument tuple of a scalar reader, else NULL
    PyObject* parameter;        // the interned name of the one parameter, else None
    PyObject* globals;          // the module's namespace dictionary
    PyObject* default_value;    // the default in force; never changed by `__defaults__`
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* defaults;         // what `__defaults__` reports
    PyObject* kwdefaults;
    PyObject* annotations;
    PyObject* code;
    PyObject* dict;
    PyObject* weakrefs;
};

// The definitions in their order, as many as the table that holds them has rows.
struct FunctionTable {
    const FunctionDef* rows;
    std::size_t size;

    const FunctionDef& operator[](std::size_t index) const { return rows[index]; }
    std::size_t index_of(const FunctionDef& row) const { return &row - rows; }
};

// Makes, once per process, the function type and the constants of every definition: interned
// names, code objects and argument tuples. Returns false with an error set.
bool prepare_functions(const FunctionTable& definitions);

// A new function object for definitions[index] of the prepared table.
Ref new_function(std::size_t index, PyObject* globals, PyObject* default_value);

}  // namespace proc_conf
