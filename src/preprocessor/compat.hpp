// What differs between the supported CPython versions, kept in one place.
#pragma once

#include "pyref.hpp"

#include <cstdint>

namespace proc_conf::compat {

#if PY_VERSION_HEX >= 0x030A0000
constexpr unsigned long kDisallowInstantiation = Py_TPFLAGS_DISALLOW_INSTANTIATION;
inline void disallow_instantiation(PyObject*) {}
#else
// Before 3.10 a heap type inherits `object.__new__`; clearing the slot makes `type(f)()` fail
// instead of producing an uninitialised function.
constexpr unsigned long kDisallowInstantiation = 0;
inline void disallow_instantiation(PyObject* type) {
    reinterpret_cast<PyTypeObject*>(type)->tp_new = nullptr;
}
#endif

// Every modification of a dictionary gives it a new version; from 3.12 on the field that holds it
// is deprecated, and lookups are not reused.
#if PY_VERSION_HEX < 0x030C0000
constexpr bool kDictVersions = true;
inline std::uint64_t dict_version(PyObject* dict) {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}
#else
constexpr bool kDictVersions = false;
inline std::uint64_t dict_version(PyObject*) { return 0; }
#endif

// `object.name` as a method call looks it up: a function found on the type and not shadowed by
// the instance comes back unbound (`unbound` true), to be called with `object` first, which
// spares the bound method; anything else comes back as attribute lookup gives it.
#if PY_VERSION_HEX < 0x030D0000
inline Ref get_method(PyObject* object, PyObject* name, bool& unbound) {
    PyObject* found = nullptr;
    unbound = _PyObject_GetMethod(object, name, &found) != 0;
    return Ref::steal(found);
}
#else
// From 3.13 on the interpreter keeps its method lookup out of the headers: always bind.
inline Ref get_method(PyObject* object, PyObject* name, bool& unbound) {
    unbound = false;
    return Ref::steal(PyObject_GetAttr(object, name));
}
#endif

// NameError for a name that is not defined, as the interpreter raises it: from 3.10 on it carries
// the name.
inline void raise_name_error(PyObject* name) {
    Ref message = Ref::steal(PyUnicode_FromFormat("name '%U' is not defined", name));
    Ref error = message ? Ref::steal(PyObject_CallOneArg(PyExc_NameError, message.get())) : Ref();
    if (!error) return;
#if PY_VERSION_HEX >= 0x030A0000
    if (PyObject_SetAttrString(error.get(), "name", name) < 0) return;
#endif
    PyErr_SetObject(PyExc_NameError, error.get());
}

// ---- What the shortcut for the standard parser relies on (stock_parser.cpp) -------------------

// The shortcut runs up to 3.11. From 3.12 on profilers observe calls through sys.monitoring,
// whose state native code cannot read on 3.12; and 3.13 stores attributes in an instance's inline
// values without changing any dictionary version, which the shortcut's proofs rest on.
constexpr bool kStockParserShortcut = PY_VERSION_HEX < 0x030C0000;

// Whether a tracer or profiler (coverage, cProfile) observes calls on this thread, so that `get`
// must really run.
#if PY_VERSION_HEX < 0x030C0000
inline bool calls_observed(PyThreadState* thread) {
    return thread->c_tracefunc || thread->c_profilefunc;
}
#else
inline bool calls_observed(PyThreadState*) { return true; }
#endif

// Whether `depth` more nested calls fit under the recursion limit.
#if PY_VERSION_HEX < 0x030B0000
inline bool recursion_room(PyThreadState* thread, int depth) {
    return thread->recursion_depth + depth < Py_GetRecursionLimit();
}
#elif PY_VERSION_HEX < 0x030C0000
inline bool recursion_room(PyThreadState* thread, int depth) {
    return thread->recursion_remaining > depth;
}
#else
inline bool recursion_room(PyThreadState* thread, int depth) {
    return thread->py_recursion_remaining > depth && thread->c_recursion_remaining > depth;
}
#endif

// The dictionary of built-ins in which the code of `function` resolves names that its globals
// lack: from 3.10 on the function keeps it; before, each frame reads `__builtins__` of the
// globals (a module standing for its dictionary). Null when there is none to be sure of.
#if PY_VERSION_HEX < 0x030A0000
inline PyObject* function_builtins(PyObject* function) {
    PyObject* globals = PyFunction_GET_GLOBALS(function);
    PyObject* builtins = _PyDict_GetItemStringWithError(globals, "__builtins__");
    if (!builtins) {
        PyErr_Clear();
        return nullptr;
    }
    if (PyModule_Check(builtins)) return PyModule_GetDict(builtins);
    return PyDict_CheckExact(builtins) ? builtins : nullptr;
}
#else
inline PyObject* function_builtins(PyObject* function) {
    return reinterpret_cast<PyFunctionObject*>(function)->func_builtins;
}
#endif

// The instance dictionary of `object`, or null when it has none.
inline PyObject* instance_dict(PyObject* object) {
    PyObject** slot = _PyObject_GetDictPtr(object);
    return slot ? *slot : nullptr;
}

}  // namespace proc_conf::compat
