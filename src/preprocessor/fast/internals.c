/* Where the interpreter's private structures keep what the fast paths read. Their headers
 * compile only as C, so the layout is taken here and read through compat.hpp. */
#define Py_BUILD_CORE 1
#include <Python.h>

#include <stddef.h>

#if PY_VERSION_HEX < 0x030D0000
#include "internal/pycore_interp.h"

/* The flag that the interpreter's loop tests between bytecodes, per interpreter up to 3.12. */
__attribute__((visibility("hidden"))) const size_t proc_conf_eval_breaker_offset =
    offsetof(PyInterpreterState, ceval.eval_breaker);
#endif

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030D0000
#include "internal/pycore_dict.h"
#include "internal/pycore_object.h"

/* The values an object keeps beside itself instead of a dictionary, or NULL. */
static void *
inline_values(PyObject *object)
{
#if PY_VERSION_HEX < 0x030C0000
    if (*_PyObject_ManagedDictPointer(object))
        return NULL;
    return *_PyObject_ValuesPointer(object);
#else
    PyDictOrValues dict_or_values = *_PyObject_DictOrValuesPointer(object);
    return _PyDictOrValues_IsValues(dict_or_values) ? _PyDictOrValues_GetValues(dict_or_values)
                                                    : NULL;
#endif
}

/* The shared keys that name the attributes an object keeps in values beside it (3.11, 3.12),
 * and how many they are: a store of any other name adds it to them, or gives the object a
 * dictionary. NULL where the object has a dictionary, or no such values. */
__attribute__((visibility("hidden"))) const void *
proc_conf_inline_keys(PyObject *object, Py_ssize_t *count)
{
    PyTypeObject *type = Py_TYPE(object);
    if (!(type->tp_flags & Py_TPFLAGS_MANAGED_DICT) || inline_values(object) == NULL)
        return NULL;
    PyDictKeysObject *keys = ((PyHeapTypeObject *)type)->ht_cached_keys;
    if (keys == NULL)
        return NULL;
    *count = keys->dk_nentries;
    return keys;
}

/* Whether the first `count` shared keys name `name`; keys of an unknown kind may. */
__attribute__((visibility("hidden"))) int
proc_conf_inline_keys_name(const void *keys, Py_ssize_t count, PyObject *name)
{
    PyDictKeysObject *shared = (PyDictKeysObject *)keys;
    if (shared->dk_kind == DICT_KEYS_GENERAL)
        return 1;
    PyDictUnicodeEntry *entries = DK_UNICODE_ENTRIES(shared);
    for (Py_ssize_t i = 0; i < count; i++) {
        PyObject *key = entries[i].me_key;
        if (key != NULL && (key == name || PyUnicode_Compare(key, name) == 0))
            return 1;
    }
    return 0;
}
#endif

#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
/* The tools that sys.monitoring notifies of each event in every code object (3.12). */
__attribute__((visibility("hidden"))) const size_t proc_conf_global_monitors_offset =
    offsetof(PyInterpreterState, monitors);
#endif
