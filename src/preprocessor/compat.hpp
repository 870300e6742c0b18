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

}  // namespace proc_conf::compat
