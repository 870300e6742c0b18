// The name rule of module code: globals first, then the interpreter's builtins module.
#include "lookup.hpp"

#include "compat.hpp"
#include "constants.hpp"

namespace proc_conf {
namespace {

// The interpreter's own builtins module, whose dictionary its name lookups fall back on, whatever
// sys.modules holds: the module that owns the functions found in that dictionary.
Ref builtins_module() {
    PyObject* namespace_ = PyEval_GetBuiltins();
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (namespace_ && PyDict_Next(namespace_, &position, &key, &value)) {
        PyObject* owner = PyCFunction_Check(value) ? PyCFunction_GET_SELF(value) : nullptr;
        if (owner && PyModule_Check(owner) && PyModule_GetDict(owner) == namespace_)
            return Ref::borrow(owner);
    }
    PyErr_SetString(PyExc_ImportError, "the interpreter's builtins module cannot be found");
    return {};
}

constexpr PartOf<&Constants::lookup> constants{};

}  // namespace

LookupConstants::LookupConstants() : builtins(builtins_module()) {}

PyObject* builtins_namespace() { return PyModule_GetDict(constants->builtins.get()); }

Ref lookup_global(PyObject* globals, PyObject* name) {
    if (PyObject* found = PyDict_GetItemWithError(globals, name)) return Ref::borrow(found);
    if (PyErr_Occurred()) return {};
    return lookup_builtin(name);
}

Ref lookup_builtin(PyObject* name) {
    Ref found = Ref::steal(PyObject_GetAttr(constants->builtins.get(), name));
    if (!found) {
        PyErr_Clear();
        compat::raise_name_error(name);
    }
    return found;
}

}  // namespace proc_conf
