// What differs between the supported CPython versions, kept in one place: public API first, then,
// in the fast build only, the interpreter's private functions and structure fields.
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

// The private half below is on its way into fast/, where it will be formatted with fast/.
// clang-format off
#ifndef PROC_CONF_PLAIN
// ---- Private: the interpreter's own functions and fields, for the fast paths only -------------
//
// Each is read as the interpreter itself reads it, on the versions named beside it; the build
// makes an interpreter outside them plain (CMakeLists.txt).
#if PY_VERSION_HEX >= 0x030E0000 || defined(Py_GIL_DISABLED)
#error "the fast paths are written for CPython 3.9 to 3.13 with the GIL; build with PROC_CONF_PLAIN"
#endif

// Layout facts of the interpreter's internal structures, which compile only as C (internals.c).
extern "C" {
extern const std::size_t proc_conf_eval_frame_offset;
#if PY_VERSION_HEX < 0x030D0000
extern const std::size_t proc_conf_eval_breaker_offset;
#endif
#if PY_VERSION_HEX >= 0x030B0000
PyObject* proc_conf_instance_dict(PyObject* object, int* has_slot);
const void* proc_conf_inline_keys(PyObject* object, Py_ssize_t* count);
Py_ssize_t proc_conf_inline_index(const void* keys, Py_ssize_t count, PyObject* name);
#endif
#if PY_VERSION_HEX >= 0x030C0000
extern const std::size_t proc_conf_global_monitors_offset;
#endif
}

namespace proc_conf::compat::internal {

// Every modification of a dictionary gives it a new version, unique in the process, up to 3.11.
// From 3.12 on the field that holds it is deprecated, and dictionary watchers, public API, see the
// same modifications instead (marks.hpp).
#if PY_VERSION_HEX < 0x030C0000
inline std::uint64_t dict_version(PyObject* dict) {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}
#endif

// The version tag of a type, which every change to it or its bases replaces; 0 while it has none.
// From 3.13 on the tag alone says so: the flag that marked it valid is no longer kept.
#if PY_VERSION_HEX < 0x030D0000
inline unsigned int type_tag(PyTypeObject* type) {
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
}
#else
inline unsigned int type_tag(PyTypeObject* type) { return type->tp_version_tag; }
#endif

// Up to 3.10 `sys._clear_type_cache()` (and a wrap of the counter) restarts the numbering of
// version tags, after invalidating every tag: a changed type can come back under its old tag. A
// type of the module's own that can only lose its valid mark, never regain it (it has no version
// tag to assign), tells whether that has happened since it was armed.
#if PY_VERSION_HEX < 0x030B0000
constexpr bool kTagsRestart = true;
// A tag the counter does not reach before it wraps, which invalidates every tag too.
constexpr unsigned int kWitnessTag = 0xFFFFFFFFu;
inline void arm_tag_witness(PyTypeObject* witness) {
    // A valid type's bases are valid: invalidation descends from `object` only through them.
    if (!PyType_HasFeature(&PyBaseObject_Type, Py_TPFLAGS_VALID_VERSION_TAG)) return;
    witness->tp_version_tag = kWitnessTag;
    witness->tp_flags |= Py_TPFLAGS_VALID_VERSION_TAG;
}
inline bool tag_witness_armed(PyTypeObject* witness) {
    return PyType_HasFeature(witness, Py_TPFLAGS_VALID_VERSION_TAG) &&
           witness->tp_version_tag == kWitnessTag;
}
#else
// From 3.11 on tags are never reused.
constexpr bool kTagsRestart = false;
inline void arm_tag_witness(PyTypeObject*) {}
inline bool tag_witness_armed(PyTypeObject*) { return true; }
#endif

// What the type's attribute lookup finds for `name` in the dictionaries of its MRO, without
// calling a descriptor; borrowed, or null.
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) {
    return _PyType_Lookup(type, name);
}

// `object.name` as the interpreter's method call looks it up: a function found on the type and
// not shadowed by the instance comes back unbound (`unbound` true), to be called with `object`
// first; anything else as attribute lookup gives it.
// From 3.13 on the headers declare it only for the interpreter itself; it is exported as before.
#if PY_VERSION_HEX >= 0x030D0000
extern "C" int _PyObject_GetMethod(PyObject* object, PyObject* name, PyObject** method);
#endif
inline Ref get_method(PyObject* object, PyObject* name, bool& unbound) {
    PyObject* found = nullptr;
    unbound = _PyObject_GetMethod(object, name, &found) != 0;
    return Ref::steal(found);
}

// Whether a tracer or profiler observes calls on this thread, or, from 3.12 on, any tool of
// sys.monitoring receives any event in every code object (cProfile, coverage and the functions
// of sys.settrace and sys.setprofile are such tools there).
#if PY_VERSION_HEX < 0x030C0000
inline bool calls_observed(PyThreadState* thread) {
    return thread->c_tracefunc || thread->c_profilefunc;
}
#else
inline bool calls_observed(PyThreadState* thread) {
    if (thread->c_tracefunc || thread->c_profilefunc) return true;
    const char* interpreter = reinterpret_cast<const char*>(thread->interp);
    const auto* tools = reinterpret_cast<const std::uint8_t*>(interpreter +
                                                               proc_conf_global_monitors_offset);
    std::uint8_t any = 0;
    for (std::size_t event = 0; event < sizeof(_Py_GlobalMonitors); ++event) any |= tools[event];
    return any != 0;
}
#endif

// Whether a tool of sys.monitoring receives events of this code object alone (3.12 on).
#if PY_VERSION_HEX < 0x030C0000
inline bool code_observed(PyObject*) { return false; }
#else
inline bool code_observed(PyObject* code) {
    const _PyCoMonitoringData* monitoring =
        code ? reinterpret_cast<PyCodeObject*>(code)->_co_monitoring : nullptr;
    if (!monitoring) return false;
    std::uint8_t any = 0;
    for (std::uint8_t tool : monitoring->local_monitors.tools) any |= tool;
    return any != 0;
}
#endif

// Whether the interpreter has work to run at its next check between bytecodes: a signal handler,
// a pending call, a request to drop the GIL, an asynchronous exception. The first bytecode of a
// Python frame makes that check.
#if PY_VERSION_HEX < 0x030D0000
inline bool work_pending(PyThreadState* thread) {
    const char* interpreter = reinterpret_cast<const char*>(thread->interp);
    return __atomic_load_n(
               reinterpret_cast<const int*>(interpreter + proc_conf_eval_breaker_offset),
               __ATOMIC_RELAXED) != 0;
}
#else
// From 3.13 on each thread has the flags, beside the interpreter's version bits in the same word.
inline bool work_pending(PyThreadState* thread) {
    constexpr std::uintptr_t kPendingBits = 0xFF;
    return (__atomic_load_n(&thread->eval_breaker, __ATOMIC_RELAXED) & kPendingBits) != 0;
}
#endif

// Whether frames are evaluated by the interpreter's own loop, not a function installed in its
// place (PEP 523) that would see every frame; from 3.11 on none installed reads as null.
inline bool frames_evaluated_by_default(PyThreadState* thread) {
    const char* interpreter = reinterpret_cast<const char*>(thread->interp);
    _PyFrameEvalFunction installed =
        *reinterpret_cast<const _PyFrameEvalFunction*>(interpreter + proc_conf_eval_frame_offset);
    return !installed || installed == _PyEval_EvalFrameDefault;
}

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

// Whether a recursion check of one more call, with its leaving, would change nothing: it passes,
// and on 3.9 its leaving would not end a recovery from an overflow either.
#if PY_VERSION_HEX < 0x030A0000
inline bool recursion_check_changes_nothing(PyThreadState* thread) {
    return !thread->overflowed && recursion_room(thread, 1);
}
#else
inline bool recursion_check_changes_nothing(PyThreadState* thread) {
    return recursion_room(thread, 1);
}
#endif

// Py_EnterRecursiveCall's check made in place where it would pass with room to spare, from 3.11
// on: one is taken from the counter that Py_LeaveRecursiveCall gives it back to, and the thread
// (the current one, looked up or given) is returned for `leave_call_in_place`. Null where the
// caller must make the check itself (up to 3.10, leaving may do more than give one back).
#if PY_VERSION_HEX >= 0x030B0000
#if PY_VERSION_HEX < 0x030C0000
inline int& native_calls_remaining(PyThreadState* thread) { return thread->recursion_remaining; }
#else
inline int& native_calls_remaining(PyThreadState* thread) { return thread->c_recursion_remaining; }
#endif
inline PyThreadState* enter_call_in_place(PyThreadState* thread) {
    if (!recursion_check_changes_nothing(thread)) return nullptr;
    --native_calls_remaining(thread);
    return thread;
}
inline PyThreadState* enter_call_in_place() { return enter_call_in_place(PyThreadState_Get()); }
inline void leave_call_in_place(PyThreadState* thread) { ++native_calls_remaining(thread); }
#else
inline PyThreadState* enter_call_in_place(PyThreadState*) { return nullptr; }
inline PyThreadState* enter_call_in_place() { return nullptr; }
inline void leave_call_in_place(PyThreadState*) {}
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

// The instance dictionary of `object` as it stands, never made on the way; `has_slot` tells
// whether the object's attributes are there to read. From 3.11 on an instance keeps them in
// values beside it until something asks for its dictionary (and on 3.13 a dictionary made then
// shares those values): they are read by the names of `inline_attributes` instead.
#if PY_VERSION_HEX < 0x030B0000
inline PyObject* existing_instance_dict(PyObject* object, bool& has_slot) {
    PyObject** slot = _PyObject_GetDictPtr(object);
    has_slot = slot != nullptr;
    return slot ? *slot : nullptr;
}
#else
inline PyObject* existing_instance_dict(PyObject* object, bool& has_slot) {
    int slot = 0;
    PyObject* dict = proc_conf_instance_dict(object, &slot);
    has_slot = slot != 0;
    return dict;
}
#endif

// Attributes kept in values beside an object instead of a dictionary (3.11 on): named by the
// shared keys of its type, which only grow, and which a store of another name extends (or the
// object then gets a dictionary of its own).
struct InlineAttributes {
    PyObject* object = nullptr;
    const void* keys = nullptr;  // null: the object keeps no such values
    Py_ssize_t count = 0;

    bool operator==(const InlineAttributes& other) const {
        return object == other.object && keys == other.keys && count == other.count;
    }
};

#if PY_VERSION_HEX >= 0x030B0000
inline InlineAttributes inline_attributes(PyObject* object) {
    InlineAttributes found{object, nullptr, 0};
    found.keys = proc_conf_inline_keys(object, &found.count);
    return found;
}
// Where the attributes name `name`, or -1; -2 where that cannot be told.
inline Py_ssize_t inline_index(const InlineAttributes& attributes, PyObject* name) {
    return proc_conf_inline_index(attributes.keys, attributes.count, name);
}
#else
inline InlineAttributes inline_attributes(PyObject* object) { return {object, nullptr, 0}; }
inline Py_ssize_t inline_index(const InlineAttributes&, PyObject*) { return -2; }
#endif

}  // namespace proc_conf::compat::internal
#endif  // PROC_CONF_PLAIN
// clang-format on
