/* Where the interpreter's private structures keep what the fast paths read. Their headers
 * compile only as C, so the layout is taken here and read through internals.hpp. */
#define Py_BUILD_CORE 1
#include <Python.h>

#if defined(PROC_CONF_DEBUG_INTERPRETER) != defined(Py_DEBUG)
#error "the Python headers found do not match the interpreter: Py_DEBUG differs"
#endif

#include <stddef.h>

#if PY_VERSION_HEX < 0x030D0000
#include "internal/pycore_interp.h"

/* The flag that the interpreter's loop tests between bytecodes, per interpreter up to 3.12. */
__attribute__((visibility("hidden"))) const size_t proc_conf_eval_breaker_offset =
    offsetof(PyInterpreterState, ceval.eval_breaker);
#endif

/* The main interpreter's method cache, whose entries both restarts of the numbering of type tags
 * empty (3.10); internals.hpp reads each entry as its version, name and value. */
#if PY_VERSION_HEX >= 0x030A0000 && PY_VERSION_HEX < 0x030B0000
__attribute__((visibility("hidden"))) const size_t proc_conf_type_cache_offset =
    offsetof(PyInterpreterState, type_cache.hashtable);
__attribute__((visibility("hidden"))) const int proc_conf_type_cache_entries = 1 << MCACHE_SIZE_EXP;
_Static_assert(offsetof(struct type_cache_entry, version) == 0 &&
                   offsetof(struct type_cache_entry, name) == sizeof(void*) &&
                   offsetof(struct type_cache_entry, value) == 2 * sizeof(void*) &&
                   sizeof(struct type_cache_entry) == 3 * sizeof(void*),
               "the method cache's entries are laid out otherwise");
#endif

#if PY_VERSION_HEX >= 0x030D0000
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "internal/pycore_interp.h"
#pragma GCC diagnostic pop
#endif

/* The function installed to evaluate frames in place of the interpreter's loop (PEP 523). */
__attribute__((visibility("hidden"))) const size_t proc_conf_eval_frame_offset =
    offsetof(PyInterpreterState, eval_frame);

#if PY_VERSION_HEX >= 0x030B0000
/* The interpreter's own headers are not written for its extensions' warnings. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "internal/pycore_dict.h"
#include "internal/pycore_interp.h"
#include "internal/pycore_object.h"
#pragma GCC diagnostic pop

/* From 3.11 on an instance of a class keeps its attributes in values beside itself, named by the
 * shared keys of its class, until something makes it a dictionary of its own; each version lays
 * this out its own way. */

/* The values an object keeps beside itself in place of a dictionary, or NULL. */
static PyDictValues* inline_values(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    if (!(type->tp_flags & Py_TPFLAGS_MANAGED_DICT)) return NULL;
#if PY_VERSION_HEX < 0x030C0000
    if (*_PyObject_ManagedDictPointer(object)) return NULL;
    return *_PyObject_ValuesPointer(object);
#elif PY_VERSION_HEX < 0x030D0000
    PyDictOrValues dict_or_values = *_PyObject_DictOrValuesPointer(object);
    return _PyDictOrValues_IsValues(dict_or_values) ? _PyDictOrValues_GetValues(dict_or_values)
                                                    : NULL;
#else
    /* A dictionary made of them shares them while they stay valid. */
    if (!(type->tp_flags & Py_TPFLAGS_INLINE_VALUES)) return NULL;
    PyDictValues* values = _PyObject_InlineValues(object);
    return values->valid ? values : NULL;
#endif
}

/* The instance dictionary of `object` as it stands, never made on the way; `*has_slot` tells
 * whether the attributes are there to read: 0 where the object can have none, or keeps them in
 * values beside itself that no dictionary stands for. */
__attribute__((visibility("hidden"))) PyObject* proc_conf_instance_dict(PyObject* object,
                                                                        int* has_slot) {
    if (!(Py_TYPE(object)->tp_flags & Py_TPFLAGS_MANAGED_DICT)) {
        PyObject** slot = _PyObject_GetDictPtr(object);
        *has_slot = slot != NULL;
        return slot ? *slot : NULL;
    }
    if (inline_values(object)) {
#if PY_VERSION_HEX >= 0x030E0000
        /* From 3.14 on every store into values that a dictionary shares goes through it and tells
         * its watchers, as a store into the dictionary does: the dictionary stands for them. */
        PyObject* shared = (PyObject*)_PyObject_GetManagedDict(object);
        if (shared) {
            *has_slot = 1;
            return shared;
        }
#endif
        *has_slot = 0;
        return NULL;
    }
    *has_slot = 1;
#if PY_VERSION_HEX < 0x030C0000
    return *_PyObject_ManagedDictPointer(object);
#elif PY_VERSION_HEX < 0x030D0000
    return (PyObject*)_PyDictOrValues_GetDict(*_PyObject_DictOrValuesPointer(object));
#else
    return (PyObject*)_PyObject_GetManagedDict(object);
#endif
}

/* The shared keys that name the attributes an object keeps in values beside it, and how many
 * they are: a store of any other name adds it to them, or gives the object a dictionary of its
 * own. NULL where the object keeps no such values. */
__attribute__((visibility("hidden"))) const void* proc_conf_inline_keys(PyObject* object,
                                                                        Py_ssize_t* count) {
    if (!inline_values(object)) return NULL;
    PyDictKeysObject* keys = ((PyHeapTypeObject*)Py_TYPE(object))->ht_cached_keys;
    if (keys == NULL) return NULL;
    *count = keys->dk_nentries;
    return keys;
}

/* Where among the first `count` shared keys `name` stands, or -1; -2 for keys of an unknown kind,
 * which may name anything. */
__attribute__((visibility("hidden"))) Py_ssize_t proc_conf_inline_index(const void* keys,
                                                                        Py_ssize_t count,
                                                                        PyObject* name) {
    PyDictKeysObject* shared = (PyDictKeysObject*)keys;
    if (shared->dk_kind == DICT_KEYS_GENERAL) return -2;
    PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(shared);
    for (Py_ssize_t i = 0; i < count; i++) {
        PyObject* key = entries[i].me_key;
        if (key != NULL && (key == name || PyUnicode_Compare(key, name) == 0)) return i;
    }
    return -1;
}

/* The tools that sys.monitoring notifies of each event in every code object, and the names of
 * the tools in use (3.12 on). */
#if PY_VERSION_HEX >= 0x030C0000
__attribute__((visibility("hidden"))) const size_t proc_conf_global_monitors_offset =
    offsetof(PyInterpreterState, monitors);
__attribute__((visibility("hidden"))) const size_t proc_conf_tool_names_offset =
    offsetof(PyInterpreterState, monitoring_tool_names);
_Static_assert(PY_MONITORING_TOOL_IDS == 8, "sys.monitoring has another number of tools");

/* The callbacks registered at each id of the dictionary, type and function watchers (3.12 on),
 * which anyone may clear by its id. */
__attribute__((visibility("hidden"))) const size_t proc_conf_dict_watchers_offset =
    offsetof(PyInterpreterState, dict_state.watchers);
__attribute__((visibility("hidden"))) const size_t proc_conf_type_watchers_offset =
    offsetof(PyInterpreterState, type_watchers);
__attribute__((visibility("hidden"))) const size_t proc_conf_function_watchers_offset =
    offsetof(PyInterpreterState, func_watchers);
#define PROC_CONF_IDS(table) (sizeof(((PyInterpreterState*)0)->table) / sizeof(void*))
__attribute__((visibility("hidden"))) const int proc_conf_dict_watcher_ids =
    PROC_CONF_IDS(dict_state.watchers);
__attribute__((visibility("hidden"))) const int proc_conf_type_watcher_ids =
    PROC_CONF_IDS(type_watchers);
__attribute__((visibility("hidden"))) const int proc_conf_function_watcher_ids =
    PROC_CONF_IDS(func_watchers);
#undef PROC_CONF_IDS
#endif

#if PY_VERSION_HEX >= 0x030E0000
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "internal/pycore_instruments.h"
#include "internal/pycore_tstate.h"
#pragma GCC diagnostic pop

/* From 3.14 on the tables of tools per event are internal; internals.hpp reads them by the sizes
 * it states, one byte per event, the code's own table at the start of its monitoring data. */
#if PY_VERSION_HEX >= 0x030F0000
_Static_assert(sizeof(_Py_GlobalMonitors) == 16 && sizeof(_Py_LocalMonitors) == 16,
               "the tables of tools per event have changed size");
#else
_Static_assert(sizeof(_Py_GlobalMonitors) == 16 && sizeof(_Py_LocalMonitors) == 11,
               "the tables of tools per event have changed size");
#endif

/* The bounds of the machine stack that Py_EnterRecursiveCall holds native calls to (3.14 on). */
__attribute__((visibility("hidden"))) const size_t proc_conf_stack_soft_limit_offset =
    offsetof(_PyThreadStateImpl, c_stack_soft_limit);
__attribute__((visibility("hidden"))) const size_t proc_conf_stack_hard_limit_offset =
    offsetof(_PyThreadStateImpl, c_stack_hard_limit);
_Static_assert(_Py_STACK_GROWS_DOWN, "the fast paths read a stack that grows down");
#endif
#endif

/* The version that every change of those tools' events advances. */
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
__attribute__((visibility("hidden"))) const size_t proc_conf_monitoring_version_offset =
    offsetof(PyInterpreterState, monitoring_version);
#elif PY_VERSION_HEX >= 0x030D0000
__attribute__((visibility("hidden"))) const size_t proc_conf_monitoring_version_offset =
    offsetof(PyInterpreterState, ceval.instrumentation_version);
#endif

/* A code's monitoring data opens with the tools of its own events, then those of every event it
 * was last instrumented for; internals.hpp reads both as one table. */
#if PY_VERSION_HEX >= 0x030C0000
_Static_assert(offsetof(_PyCoMonitoringData, local_monitors) == 0 &&
                   offsetof(_PyCoMonitoringData, active_monitors) == sizeof(_Py_LocalMonitors),
               "a code's tables of tools no longer lead its monitoring data");
#endif
