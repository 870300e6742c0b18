// Every private interpreter function and structure field that the fast paths read, each as the
// interpreter itself reads it on the versions named beside it. This header and internals.c, with
// marks.* and the stock digests, are what a port of the fast paths to a new CPython touches; the
// build makes any interpreter outside
// the versions they were checked on plain (CMakeLists.txt sets PROC_CONF_FAST_BELOW, the first
// version they were not).
#pragma once

#include "../compat.hpp"

#include <cstdint>
#include <cstring>

#if !defined(PROC_CONF_FAST_BELOW) || PY_VERSION_HEX >= PROC_CONF_FAST_BELOW || \
    defined(Py_GIL_DISABLED)
#error "the fast paths are not written for this interpreter; build with PROC_CONF_PLAIN"
#endif

// Layout facts of the interpreter's internal structures, which compile only as C (internals.c).
extern "C" {
extern const std::size_t proc_conf_eval_frame_offset;
#if PY_VERSION_HEX < 0x030D0000
extern const std::size_t proc_conf_eval_breaker_offset;
#endif
#if PY_VERSION_HEX >= 0x030A0000 && PY_VERSION_HEX < 0x030B0000
extern const std::size_t proc_conf_type_cache_offset;
extern const int proc_conf_type_cache_entries;
#endif
#if PY_VERSION_HEX >= 0x030B0000
PyObject* proc_conf_instance_dict(PyObject* object, int* has_slot);
const void* proc_conf_inline_keys(PyObject* object, Py_ssize_t* count);
Py_ssize_t proc_conf_inline_index(const void* keys, Py_ssize_t count, PyObject* name);
#endif
#if PY_VERSION_HEX >= 0x030C0000
extern const std::size_t proc_conf_global_monitors_offset;
extern const std::size_t proc_conf_monitoring_version_offset;
extern const std::size_t proc_conf_tool_names_offset;
extern const std::size_t proc_conf_dict_watchers_offset;
extern const std::size_t proc_conf_type_watchers_offset;
extern const std::size_t proc_conf_function_watchers_offset;
extern const int proc_conf_dict_watcher_ids;
extern const int proc_conf_type_watcher_ids;
extern const int proc_conf_function_watcher_ids;
#endif
#if PY_VERSION_HEX >= 0x030E0000
extern const std::size_t proc_conf_stack_soft_limit_offset;
extern const std::size_t proc_conf_stack_hard_limit_offset;
#endif
}

namespace proc_conf::fast::interpreter {

// Every modification of a dictionary gives it a new version, unique in the process, up to 3.11.
// From 3.12 on the field that holds it is deprecated, and dictionary watchers, public API, see the
// same modifications instead (marks.hpp).
#if PY_VERSION_HEX < 0x030C0000
inline std::uint64_t dict_version(PyObject* dict) {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}
#endif

// The version tag of a type, which every change to it or its bases replaces; 0 while it has none.
// From 3.11 on the tag alone says so: each place that takes the flag that marks it valid
// (PyType_Modified, an MRO found not cacheable) sets the tag to 0 with it, the tag is given only
// with the flag, and the interpreter's own method cache and specialised instructions compare the
// tag alone. From 3.13 on the flag is no longer kept.
#if PY_VERSION_HEX < 0x030B0000
inline unsigned int type_tag(PyTypeObject* type) {
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
}
#else
inline unsigned int type_tag(PyTypeObject* type) { return type->tp_version_tag; }
#endif

// Up to 3.10 `sys._clear_type_cache()` and the wrap-around of the counter of tags restart their
// numbering, so that a changed type can come back under the tag it had. A witness tells whether a
// restart has come since it was armed: something each restart undoes, which nothing else redoes
// but arming, and which no code of the process can reach.
#if PY_VERSION_HEX < 0x030A0000
// 3.9: a valid tag on the capsules' type. Both restarts call PyType_Modified(object), which takes
// the valid tag from every type below `object` that has one, and a lookup never gives one to a
// type without Py_TPFLAGS_HAVE_VERSION_TAG, which the capsules' type is made without. It is a
// direct subclass of `object` whose dictionary nothing changes, and a static type: Python can
// set none of its attributes, nor subclass it. Arming lends it the flag for one lookup, which
// gives it a fresh tag as the interpreter gives one, `object`'s first, and runs no code; so its
// tag holds only while `object` has one, and every lookup on it stays true to its dictionary.
struct RestartWitness {
    PyObject* name = nullptr;  // the name looked up to arm it, interned for good once made
};

inline PyTypeObject* witness_type() { return &PyCapsule_Type; }

inline bool witness_armed(const RestartWitness&) {
    return PyType_HasFeature(witness_type(), Py_TPFLAGS_VALID_VERSION_TAG);
}

// False where the capsules' type is not as described, or the counter wrapped around on the way.
// A lookup may not start with an error pending, which it could clear.
inline bool arm_witness(RestartWitness& witness) {
    if (PyErr_Occurred()) return false;
    if (!witness.name && !(witness.name = PyUnicode_InternFromString("__proc_conf_witness__"))) {
        PyErr_Clear();
        return false;
    }
    PyTypeObject* type = witness_type();
    if (PyType_HasFeature(type, Py_TPFLAGS_HAVE_VERSION_TAG | Py_TPFLAGS_HEAPTYPE) ||
        !PyType_HasFeature(type, Py_TPFLAGS_READY) || type->tp_base != &PyBaseObject_Type ||
        PyTuple_GET_SIZE(type->tp_bases) != 1)
        return false;
    type->tp_flags |= Py_TPFLAGS_HAVE_VERSION_TAG;
    (void)_PyType_Lookup(type, witness.name);
    type->tp_flags &= ~Py_TPFLAGS_HAVE_VERSION_TAG;
    return witness_armed(RestartWitness{});
}
#elif PY_VERSION_HEX < 0x030B0000
// 3.10: an entry of the main interpreter's method cache for a name no code can reach, a str of
// the module's own never interned, looked up in `object`. 3.10 gives a tag to any type on a
// lookup, so that no type can serve; but both restarts empty every entry of the cache (the
// counter is restarted by the main interpreter's alone), and only a lookup of that very name
// fills one with it. The wrap-around in another interpreter empties that one's cache only, but
// takes `object`'s tag too, which the entry holds. Any other lookup that falls on an entry
// takes it, which alone would cost an arming and every proof at each read of a program whose
// own lookups fall there in a loop: two names, in entries of their own, keep the witness armed
// while either holds, since a restart empties both.
struct CacheEntry {
    unsigned int version;
    PyObject* name;
    PyObject* value;
};

struct RestartWitness {
    static constexpr int kNames = 2;
    PyObject* names[kNames] = {};            // owned for good once made
    const CacheEntry* entries[kNames] = {};  // null where a name found no entry of its own
    unsigned int tag = 0;                    // `object`'s when armed
};

inline bool entry_holds(const CacheEntry* entry, PyObject* name, unsigned int tag) {
    return entry && entry->name == name && entry->version == tag;
}

inline bool witness_armed(const RestartWitness& witness) {
    return (entry_holds(witness.entries[0], witness.names[0], witness.tag) ||
            entry_holds(witness.entries[1], witness.names[1], witness.tag)) &&
           type_tag(&PyBaseObject_Type) == witness.tag;
}

// The entry of the main interpreter's cache that holds `name`, or null.
inline const CacheEntry* cache_entry(PyObject* name) {
    const CacheEntry* table = reinterpret_cast<const CacheEntry*>(
        reinterpret_cast<const char*>(PyInterpreterState_Main()) + proc_conf_type_cache_offset);
    for (int i = 0; i < proc_conf_type_cache_entries; ++i) {
        if (table[i].name == name) return &table[i];
    }
    return nullptr;
}

// False where the lookups left no entry, the counter having wrapped around on the way; the main
// interpreter's cache is the one filled, so that it is armed only there, and as on 3.9 no error
// may be pending. Two names that fall on one entry leave one of them there, which still arms it.
inline bool arm_witness(RestartWitness& witness) {
    if (PyErr_Occurred() || PyInterpreterState_Get() != PyInterpreterState_Main()) return false;
    for (PyObject*& name : witness.names) {
        if (name) continue;
        name = PyUnicode_FromString("__proc_conf_witness__");
        if (!name || PyObject_Hash(name) == -1) {
            Py_CLEAR(name);
            PyErr_Clear();
            return false;
        }
    }
    for (PyObject* name : witness.names) (void)_PyType_Lookup(&PyBaseObject_Type, name);
    unsigned int tag = type_tag(&PyBaseObject_Type);
    for (int i = 0; i < RestartWitness::kNames; ++i) {
        const CacheEntry* entry = cache_entry(witness.names[i]);
        witness.entries[i] = tag && entry_holds(entry, witness.names[i], tag) ? entry : nullptr;
    }
    witness.tag = tag;
    return witness.entries[0] || witness.entries[1];
}
#endif

// Whether a type keeps the instance dictionary at a fixed offset from the start of each instance.
inline bool dict_at_fixed_offset(PyTypeObject* type) { return type->tp_dictoffset > 0; }

// The instance dictionary of an object whose type keeps it at a fixed offset.
inline PyObject* dict_at_offset(PyObject* object) {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(object) +
                                         Py_TYPE(object)->tp_dictoffset);
}

// Whether the instances of a type can have no dictionary at all.
inline bool instances_lack_dicts(PyTypeObject* type) { return type->tp_dictoffset == 0; }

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

// The thread that holds the GIL, which every caller of the fast paths does: read without the
// check for none that PyThreadState_Get makes (public from 3.13 on).
#if PY_VERSION_HEX < 0x030D0000
inline PyThreadState* current_thread() { return _PyThreadState_UncheckedGet(); }
#else
inline PyThreadState* current_thread() { return PyThreadState_GetUnchecked(); }
#endif

// From 3.14 on the tables of tools per event are internal: their sizes are stated here and held
// to the headers in internals.c. Each is one byte per event, naming the tools that receive it.
#if PY_VERSION_HEX >= 0x030F0000
constexpr std::size_t kGlobalMonitoredEvents = 16;
constexpr std::size_t kLocalMonitoredEvents = 16;
#elif PY_VERSION_HEX >= 0x030E0000
constexpr std::size_t kGlobalMonitoredEvents = 16;
constexpr std::size_t kLocalMonitoredEvents = 11;
#elif PY_VERSION_HEX >= 0x030C0000
constexpr std::size_t kGlobalMonitoredEvents = sizeof(_Py_GlobalMonitors);
constexpr std::size_t kLocalMonitoredEvents = sizeof(_Py_LocalMonitors);
#endif

#if PY_VERSION_HEX >= 0x030C0000
constexpr std::size_t kTools = 8;  // held to PY_MONITORING_TOOL_IDS in internals.c

inline bool any_tool(const std::uint8_t* tools, std::size_t events) {
    std::uint8_t any = 0;
    for (std::size_t event = 0; event < events; ++event) any |= tools[event];
    return any != 0;
}
#endif

// Whether a tracer or profiler observes calls on this thread, or, from 3.12 on, any tool of
// sys.monitoring is in use (`use_tool_id`) or receives any event in every code object (cProfile,
// coverage and the functions of sys.settrace and sys.setprofile are such tools there). A tool in
// use that receives nothing still counts: what it disabled in a code is put back only where the
// code runs while the tool's events are off.
#if PY_VERSION_HEX < 0x030C0000
struct MonitoringSeen {};

inline bool calls_observed(PyThreadState* thread, MonitoringSeen&) {
    return thread->c_tracefunc || thread->c_profilefunc;
}
#else
// The interpreter's monitoring version, which every change of the events sent to all code
// advances (3.12: `monitoring_version`, from 3.13 on `ceval.instrumentation_version`).
#if PY_VERSION_HEX < 0x030D0000
using MonitoringVersion = std::uint64_t;
#else
using MonitoringVersion = std::uintptr_t;
#endif
inline MonitoringVersion monitoring_version(PyThreadState* thread) {
    const char* interpreter = reinterpret_cast<const char*>(thread->interp);
    return __atomic_load_n(reinterpret_cast<const MonitoringVersion*>(
                               interpreter + proc_conf_monitoring_version_offset),
                           __ATOMIC_RELAXED);
}

// No event tells of `use_tool_id`, so its names are read at every check.
inline bool tool_in_use(PyThreadState* thread) {
    const char* interpreter = reinterpret_cast<const char*>(thread->interp);
    PyObject* const* names =
        reinterpret_cast<PyObject* const*>(interpreter + proc_conf_tool_names_offset);
    std::uintptr_t any = 0;
    for (std::size_t tool = 0; tool < kTools; ++tool)
        any |= reinterpret_cast<std::uintptr_t>(names[tool]);
    return any != 0;
}

inline bool global_monitors_set(PyThreadState* thread) {
    const char* interpreter = reinterpret_cast<const char*>(thread->interp);
    return any_tool(
        reinterpret_cast<const std::uint8_t*>(interpreter + proc_conf_global_monitors_offset),
        kGlobalMonitoredEvents);
}

// The global events are read again only after the version has moved since they were last found
// unset.
struct MonitoringSeen {
    MonitoringVersion quiet_version = ~MonitoringVersion{0};
};

inline bool calls_observed(PyThreadState* thread, MonitoringSeen& seen) {
    if (thread->c_tracefunc || thread->c_profilefunc || tool_in_use(thread)) return true;
    MonitoringVersion version = monitoring_version(thread);
    if (version == seen.quiet_version) return false;
    if (global_monitors_set(thread)) return true;
    seen.quiet_version = version;
    return false;
}
#endif

// Whether a tool of sys.monitoring receives events of this code object alone, or the code is
// still instrumented for events of any tool (3.12 on). The interpreter instruments a code again
// only when it runs: until then a tool's events may stay disabled (DISABLE) at its locations,
// and they come back when the tool's events are set again only where the code ran while they
// were off. The tools of its own events, then those of every event it was last instrumented for,
// lead the code's monitoring data.
#if PY_VERSION_HEX < 0x030C0000
inline bool code_observed(PyObject*) { return false; }
#else
inline bool code_observed(PyObject* code) {
    const void* monitoring = code ? reinterpret_cast<PyCodeObject*>(code)->_co_monitoring : nullptr;
    return monitoring &&
           any_tool(static_cast<const std::uint8_t*>(monitoring), 2 * kLocalMonitoredEvents);
}

// Where a code keeps its monitoring data, null until a tool first asks for its events.
inline const void* const* monitoring_data(PyObject* code) {
    return reinterpret_cast<const void* const*>(
        &reinterpret_cast<PyCodeObject*>(code)->_co_monitoring);
}
#endif

// The callback registered at `id` of a kind of watcher (3.12 on), where a caller can tell whether
// its own is still the one there: any extension may clear an id, and take it again for another.
#if PY_VERSION_HEX >= 0x030C0000
template <typename Callback>
Callback* watcher_slot(std::size_t offset, int id) {
    char* interpreter = reinterpret_cast<char*>(PyInterpreterState_Get());
    return reinterpret_cast<Callback*>(interpreter + offset) + id;
}
inline PyDict_WatchCallback* dict_watcher_slot(int id) {
    return watcher_slot<PyDict_WatchCallback>(proc_conf_dict_watchers_offset, id);
}
inline PyType_WatchCallback* type_watcher_slot(int id) {
    return watcher_slot<PyType_WatchCallback>(proc_conf_type_watchers_offset, id);
}
inline PyFunction_WatchCallback* function_watcher_slot(int id) {
    return watcher_slot<PyFunction_WatchCallback>(proc_conf_function_watchers_offset, id);
}

// How many ids each kind of watcher has. The interpreter gives the lowest free id, and tells the
// watchers of an event in ascending order of id: a dictionary's and a function's before the change
// lands (the documented order), a type's before it from 3.13 on, and on 3.12 after the type's
// dictionary changed but while its version tag, and so its cached lookups, still stand for what it
// was. On every version the watcher at the highest id is the last told before the change is
// complete.
inline int dict_watcher_ids() { return proc_conf_dict_watcher_ids; }
inline int type_watcher_ids() { return proc_conf_type_watcher_ids; }
inline int function_watcher_ids() { return proc_conf_function_watcher_ids; }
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
// From 3.14 on a remote debugger (PEP 768) also marks a script to run at that check.
inline bool work_pending(PyThreadState* thread) {
    constexpr std::uintptr_t kPendingBits = 0xFF;
    bool flagged = (__atomic_load_n(&thread->eval_breaker, __ATOMIC_RELAXED) & kPendingBits) != 0;
#if PY_VERSION_HEX >= 0x030E0000
    flagged = flagged || __atomic_load_n(&thread->remote_debugger_support.debugger_pending_call,
                                         __ATOMIC_RELAXED) != 0;
#endif
    return flagged;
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
#elif PY_VERSION_HEX < 0x030E0000
inline bool recursion_room(PyThreadState* thread, int depth) {
    return thread->py_recursion_remaining > depth && thread->c_recursion_remaining > depth;
}
#else
// From 3.14 on native calls are bounded by the machine stack: Py_EnterRecursiveCall refuses only
// below the thread's soft limit (none is known while the hard limit reads 0), and Python frames
// still count against the recursion limit.
inline std::uintptr_t stack_limit(PyThreadState* thread, std::size_t offset) {
    return *reinterpret_cast<const std::uintptr_t*>(reinterpret_cast<const char*>(thread) + offset);
}
// Whether `bytes` more of the machine stack lie above the soft limit where the caller stands.
__attribute__((always_inline)) inline bool stack_room(PyThreadState* thread, std::uintptr_t bytes) {
    std::uintptr_t here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    std::uintptr_t soft = stack_limit(thread, proc_conf_stack_soft_limit_offset);
    return stack_limit(thread, proc_conf_stack_hard_limit_offset) != 0 && here > soft &&
           here - soft > bytes;
}
// More than the frames of the callers of Py_EnterRecursiveCall take between where the check is
// made in place and where the interpreter would make it.
constexpr std::uintptr_t kStackSlack = 4096;
// More than a native call below a reader takes, `get`'s evaluation loops included.
constexpr std::uintptr_t kStackPerCall = 4096;
__attribute__((always_inline)) inline bool recursion_room(PyThreadState* thread, int depth) {
    return thread->py_recursion_remaining > depth &&
           stack_room(thread, static_cast<std::uintptr_t>(depth) * kStackPerCall);
}
#endif

// Whether a recursion check of one more call, with its leaving, would change nothing: it passes,
// and on 3.9 its leaving would not end a recovery from an overflow either.
#if PY_VERSION_HEX < 0x030A0000
inline bool recursion_check_changes_nothing(PyThreadState* thread) {
    return !thread->overflowed && recursion_room(thread, 1);
}
#elif PY_VERSION_HEX < 0x030E0000
inline bool recursion_check_changes_nothing(PyThreadState* thread) {
    return recursion_room(thread, 1);
}
#else
__attribute__((always_inline)) inline bool recursion_check_changes_nothing(PyThreadState* thread) {
    return stack_room(thread, kStackSlack);
}
#endif

// Py_EnterRecursiveCall's check made in place where it would pass with room to spare, from 3.11
// on: one is taken from the counter that Py_LeaveRecursiveCall gives it back to (from 3.14 on
// there is none: both only read the stack), and the thread (the current one, looked up or given)
// is returned for `leave_call_in_place`. Null where the caller must make the check itself (up to
// 3.10, leaving may do more than give one back).
#if PY_VERSION_HEX >= 0x030E0000
__attribute__((always_inline)) inline PyThreadState* enter_call_in_place(PyThreadState* thread) {
    return recursion_check_changes_nothing(thread) ? thread : nullptr;
}
__attribute__((always_inline)) inline PyThreadState* enter_call_in_place() {
    return enter_call_in_place(PyThreadState_Get());
}
inline void leave_call_in_place(PyThreadState*) {}
#elif PY_VERSION_HEX >= 0x030B0000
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
inline PyThreadState* enter_call_in_place() { return enter_call_in_place(current_thread()); }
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
// values beside it until something asks for its dictionary (and from 3.13 on a dictionary made
// then shares those values): they are read by the names of `inline_attributes` instead, except
// from 3.14 on, where a dictionary made of them is told of every store and so stands for them.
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

// A pointer of the module's own in each code object, at an index taken once per interpreter, and
// the function the interpreter calls with it as the code is deallocated (or the pointer set
// again). Setting one may allocate the code's table of them; no Python code runs. From 3.12 on
// the same functions carry unstable names.
#if PY_VERSION_HEX < 0x030C0000
inline Py_ssize_t request_code_extra_index(freefunc on_free) {
    return _PyEval_RequestCodeExtraIndex(on_free);
}
inline int set_code_extra(PyObject* code, Py_ssize_t index, void* extra) {
    return _PyCode_SetExtra(code, index, extra);
}
#else
inline Py_ssize_t request_code_extra_index(freefunc on_free) {
    return PyUnstable_Eval_RequestCodeExtraIndex(on_free);
}
inline int set_code_extra(PyObject* code, Py_ssize_t index, void* extra) {
    return PyUnstable_Code_SetExtra(code, index, extra);
}
#endif

// The qualified name a Python function carries, borrowed: read in place, since the attribute
// lookup of `__qualname__` would make a reference the caller then has to drop.
inline PyObject* function_qualname(PyObject* function) {
    return reinterpret_cast<PyFunctionObject*>(function)->func_qualname;
}

// Whether a str's characters can be read in place: up to 3.11 one made by the legacy API may
// first have to be made ready, which allocates.
#if PY_VERSION_HEX < 0x030C0000
inline bool text_ready(PyObject* text) { return PyUnicode_IS_READY(text); }
#else
inline bool text_ready(PyObject*) { return true; }
#endif

// Whether `text` is an exact str of just the ASCII characters of `ascii`, read in place: no
// comparison call, which may first make the str ready and so allocate.
inline bool is_ascii_text(PyObject* text, const char* ascii) {
    if (!PyUnicode_CheckExact(text) || !text_ready(text)) return false;
    std::size_t length = std::strlen(ascii);
    return PyUnicode_IS_ASCII(text) &&
           static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)) == length &&
           std::memcmp(PyUnicode_DATA(text), ascii, length) == 0;
}

// Where the interpreter's own standard library lies, where it says so itself (3.11 on); else
// null, and it lies where the install scheme puts it. Borrowed.
inline PyObject* stdlib_directory() {
#if PY_VERSION_HEX >= 0x030B0000
    PyObject* known = PySys_GetObject("_stdlib_dir");
    return known && PyUnicode_CheckExact(known) ? known : nullptr;
#else
    return nullptr;
#endif
}

// The fields of a code object that say what it does, not where it stands (file and lines): what
// a stock code's digest covers, as tools/stock_digests.py reads them.
constexpr const char* kCodeFields[] = {
    "co_argcount", "co_posonlyargcount", "co_kwonlyargcount", "co_flags",    "co_code", "co_consts",
    "co_names",    "co_varnames",        "co_freevars",       "co_cellvars", "co_name",
#if PY_VERSION_HEX >= 0x030B0000
    "co_qualname", "co_exceptiontable",
#endif
};

}  // namespace proc_conf::fast::interpreter
