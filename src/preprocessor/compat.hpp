// What differs between the supported CPython versions, kept in one place.
#pragma once

#include "pyref.hpp"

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

}  // namespace proc_conf::compat
