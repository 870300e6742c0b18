// What differs between the supported CPython versions in the public C API, kept in one place. The
// interpreter's private functions and fields are read in fast/ only (fast/internals.hpp).
#pragma once

#include "pyref.hpp"

#include <frameobject.h>
#include <structmember.h>

#include <cstdint>
#include <cstring>

namespace proc_conf::compat {

#if PY_VERSION_HEX >= 0x030A0000
// As the interpreter's own function types: no instances from Python, no attributes set on the type.
constexpr unsigned long kBuiltinTypeFlags =
    Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE;
// A heap type needs no storage of the module's.
struct TypeStorage {};
inline PyObject* new_builtin_type(PyType_Spec& definition, TypeStorage&) {
    return PyType_FromSpec(&definition);
}
// An object of a heap type holds its type from creation on.
inline void hold_type(PyObject*) {}
#else
// 3.9 has no immutable heap types: its own types are static, and a static type refuses attribute
// changes; one based on object without a `tp_new` inherits none, so it makes no instances.
constexpr unsigned long kBuiltinTypeFlags = 0;

inline bool fill_slot(PyTypeObject& type, const PyType_Slot& slot) {
    void* function = slot.pfunc;
    switch (slot.slot) {
        case Py_tp_call:
            type.tp_call = reinterpret_cast<ternaryfunc>(function);
            return true;
        case Py_tp_dealloc:
            type.tp_dealloc = reinterpret_cast<destructor>(function);
            return true;
        case Py_tp_traverse:
            type.tp_traverse = reinterpret_cast<traverseproc>(function);
            return true;
        case Py_tp_clear:
            type.tp_clear = reinterpret_cast<inquiry>(function);
            return true;
        case Py_tp_repr:
            type.tp_repr = reinterpret_cast<reprfunc>(function);
            return true;
        case Py_tp_descr_get:
            type.tp_descr_get = reinterpret_cast<descrgetfunc>(function);
            return true;
        case Py_tp_getset:
            type.tp_getset = static_cast<PyGetSetDef*>(function);
            return true;
        case Py_tp_members:
            type.tp_members = static_cast<PyMemberDef*>(function);
            return true;
        case Py_tp_methods:
            type.tp_methods = static_cast<PyMethodDef*>(function);
            return true;
        default:
            return false;
    }
}

// The type a PyType_Spec describes, made static as PyType_FromSpec would make it on the heap, in
// the process's storage `type` (state.hpp); made once.
using TypeStorage = PyTypeObject;
inline PyObject* new_builtin_type(PyType_Spec& definition, TypeStorage& type) {
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&type), 1);
    type.tp_name = definition.name;
    type.tp_basicsize = definition.basicsize;
    type.tp_itemsize = definition.itemsize;
    type.tp_flags = definition.flags;
    for (const PyType_Slot* slot = definition.slots; slot->slot; ++slot) {
        if (!fill_slot(type, *slot)) {
            PyErr_Format(PyExc_SystemError, "%s: slot %d has no static form", definition.name,
                         slot->slot);
            return nullptr;
        }
    }
    for (const PyMemberDef* member = type.tp_members; member && member->name; ++member) {
        if (std::strcmp(member->name, "__dictoffset__") == 0) type.tp_dictoffset = member->offset;
        if (std::strcmp(member->name, "__weaklistoffset__") == 0)
            type.tp_weaklistoffset = member->offset;
    }
    if (PyType_Ready(&type) < 0) return nullptr;
    // The storage's one reference goes to the caller, as a heap type's would.
    return reinterpret_cast<PyObject*>(&type);
}

// PyObject_GC_New holds no static type; the dealloc that releases the type then stays one.
inline void hold_type(PyObject* type) { Py_INCREF(type); }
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
