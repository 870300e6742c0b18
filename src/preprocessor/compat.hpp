// What differs between the supported CPython versions in the public C API, kept in one place. The
// interpreter's private functions and fields are read in fast/ only (fast/internals.hpp).
#pragma once

#include "pyref.hpp"

#include <frameobject.h>

#include <cstdint>
#include <cstring>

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

// The vectorcall of `callable`, or null, as PyVectorcall_Function gives it; from 3.12 on that is
// a call into the interpreter, and this reads the same public fields in place.
inline vectorcallfunc vectorcall_of(PyObject* callable) {
    PyTypeObject* type = Py_TYPE(callable);
    if (!PyType_HasFeature(type, Py_TPFLAGS_HAVE_VECTORCALL)) return nullptr;
    vectorcallfunc function;
    std::memcpy(&function, reinterpret_cast<char*>(callable) + type->tp_vectorcall_offset,
                sizeof function);
    return function;
}

// From 3.11 on a code object carries a qualified name beside its name.
constexpr bool kCodeQualnames = PY_VERSION_HEX >= 0x030B0000;

// How the interpreter's check of a call's result names a pending error: from 3.10 on, an
// exception.
constexpr const char* kResultCheckError = PY_VERSION_HEX >= 0x030A0000 ? "exception" : "error";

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

// A frame for a traceback entry that resolves names as the module's code would. On 3.9 a frame
// made without a calling frame of the same globals takes the globals' `__builtins__`, which a
// native module's namespace lacks, and gets a dictionary holding only None; it is given the
// interpreter's instead. From 3.10 on the frame finds them itself. Either way the frame looks
// `__builtins__` up in the globals first, which no public call avoids.
inline PyFrameObject* new_entry_frame(PyObject* code, PyObject* globals, PyObject* builtins) {
    PyFrameObject* frame =
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, nullptr);
#if PY_VERSION_HEX < 0x030A0000
    if (frame) {
        Py_INCREF(builtins);
        Py_SETREF(frame->f_builtins, builtins);
    }
#else
    (void)builtins;
#endif
    return frame;
}

}  // namespace proc_conf::compat
