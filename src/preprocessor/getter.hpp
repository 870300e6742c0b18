// The call of a parser's `get` that a reader makes.
#pragma once

#include "pyref.hpp"

namespace proc_conf {

// The arguments of one call of `get`: the parser, then the section and the key. An unbound `get`
// takes all three; a bound one the last two, and may borrow the first slot meanwhile.
struct GetArguments {
    PyObject* items[3];
    PyObject* setting;  // the section and the key as a tuple, for a callable without vectorcall
    bool unbound;
};

// Calls `getter` as the interpreter's generic call would, with the texts of this module: the
// recursion limit applies, and a callable that fails without an error is reported.
Ref call_getter(PyObject* getter, GetArguments& arguments);

// What the generic call makes of a result that a callable other than an unbound Python function
// returned: a null result without an error is reported.
Ref call_result(PyObject* result);

}  // namespace proc_conf
