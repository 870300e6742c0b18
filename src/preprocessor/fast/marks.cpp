// The state behind the marks: the marks of types, and the dictionary watcher that stands for
// dictionary versions from 3.12 on.
#include "marks.hpp"

namespace proc_conf::fast {
namespace {

#if PY_VERSION_HEX >= 0x030C0000
// Counts every modification of a watched dictionary, its end included.
int count_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
    ++watched_changes;
    return 0;
}

// The watcher is taken once; where the interpreter has none left, nothing is watched.
int dict_watcher() {
    static int watcher = -2;
    if (watcher == -2) {
        watcher = PyDict_AddWatcher(count_change);
        if (watcher < 0) PyErr_Clear();
    }
    return watcher;
}
#endif

#if PY_VERSION_HEX < 0x030B0000
PyTypeObject* base_at(PyObject* mro, Py_ssize_t index) {
    return reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, index));
}
#endif

}  // namespace

#if PY_VERSION_HEX >= 0x030B0000
TypeMark mark_type(PyTypeObject* type) {
    unsigned int tag = interpreter::type_tag(type);
    return tag ? TypeMark{type, tag} : TypeMark{};
}
#else
// A type freed and another made at its address has dictionaries of other versions.
// Every type of an MRO is ready, and so has its dictionary.
bool TypeMark::holds(PyTypeObject* current) const {
    PyObject* mro = current->tp_mro;
    if (current != type || !bases || !mro || PyTuple_GET_SIZE(mro) != bases) return false;
    std::uint64_t changed = 0;
    for (Py_ssize_t i = 0; i < bases; ++i) {
        changed |= interpreter::dict_version(base_at(mro, i)->tp_dict) ^ versions[i];
    }
    return changed == 0;
}

TypeMark mark_type(PyTypeObject* type) {
    PyObject* mro = type->tp_mro;
    if (!mro || !PyTuple_Check(mro) || PyTuple_GET_SIZE(mro) > TypeMark::kBases) return {};
    TypeMark mark;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* dict = base_at(mro, i)->tp_dict;
        if (!dict) return {};
        mark.versions[i] = interpreter::dict_version(dict);
    }
    mark.type = type;
    mark.bases = PyTuple_GET_SIZE(mro);
    return mark;
}
#endif

#if PY_VERSION_HEX >= 0x030C0000
std::uint64_t watched_changes = 1;

bool watch(PyObject* dict) {
    int watcher = dict_watcher();
    if (watcher < 0 || !PyDict_Check(dict)) return false;
    if (PyDict_Watch(watcher, dict) == 0) return true;
    PyErr_Clear();
    return false;
}
#endif

bool keys_are_plain(PyObject* dict) {
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
    }
    return true;
}

}  // namespace proc_conf::fast
