// The fast paths of the lookups around `get`: the namespace lookup of `g_cfg` and `DataType`, the
// members of `DataType`, their comparison, and the lookup of `get` itself.
#include "fast.hpp"
#include "marks.hpp"
#include "stock.hpp"

#include <array>

namespace proc_conf::fast {
namespace {

// ---- Constants --------------------------------------------------------------------------------

// Armed by the module, disarmed by the interpreter when it restarts its tag numbering; no code
// can arm it again, since it has no version tag of its own to be given (marks.hpp).
PyType_Slot witness_slots[] = {{0, nullptr}};
PyType_Spec witness_spec = {"proc_conf._tag_witness", sizeof(PyObject), 0, 0, witness_slots};

Ref make_witness() {
    if (!tags::kTagsRestart || PyErr_Occurred()) return Ref::borrow(Py_None);
    return Ref::steal(PyType_FromSpec(&witness_spec));
}

struct Constants {
    Ref witness = make_witness();
    Ref getattribute = intern("__getattribute__");
    // `type`'s own `__getattribute__`, which a metatype that does not replace it inherits.
    Ref type_getattribute =
        getattribute ? Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(&PyType_Type),
                                                   getattribute.get()))
                     : Ref();

    bool complete() const { return all_made({&witness, &getattribute, &type_getattribute}); }
};
Constants* constants = nullptr;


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

PyTypeObject* as_type(PyObject* object) { return reinterpret_cast<PyTypeObject*>(object); }

// ---- Members of DataType ----------------------------------------------------------------------

// Reading a member goes through the hooks of the enumeration's metatype; up to 3.11 that is an
// `__getattr__` written in Python, which makes each read cost far more than the comparison. When
// a read runs no code, its result depends only on the dictionaries of the class, the metatype
// and their bases, so it is reused while the version tags of the class and of the metatype hold
// (within their epoch), and the class's own dictionary, which holds the members, keeps its
// version: a member is never read from a dictionary that may have let it go.
struct MemberCache {
    TypeMark enumeration;
    TypeMark meta;
    DictMark members_dict;
    std::array<PyObject*, 3> members = {};
};
MemberCache member_cache;

bool holds_marks_of(PyObject* enumeration) {
    return PyType_Check(enumeration) && member_cache.enumeration.holds(as_type(enumeration)) &&
           member_cache.meta.holds(Py_TYPE(enumeration)) &&
           member_cache.members_dict.holds(as_type(enumeration)->tp_dict);
}

// Whether the metatype resolves attributes with `type.__getattribute__` first, so that a hook of
// its own (an `__getattr__`) runs only when that fails.
bool resolves_as_type(PyTypeObject* meta) {
    return meta->tp_getattro == PyType_Type.tp_getattro ||
           tags::type_lookup(meta, constants->getattribute.get()) ==
               constants->type_getattribute.get();
}

}  // namespace

// ---- Tag epochs -------------------------------------------------------------------------------

std::uint64_t current_tag_epoch = 1;
PyTypeObject* tag_witness = nullptr;

void start_tag_epoch() {
    ++current_tag_epoch;
    tags::arm_tag_witness(tag_witness);
}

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

bool prepare() {
    if (!make_once(constants) || !make_once(stock::names)) return false;
    if (tags::kTagsRestart) tag_witness = as_type(constants->witness.get());
    return true;
}

// ---- Namespace lookups ------------------------------------------------------------------------

PyObject* kept_global(PyObject* globals, const KeptGlobal& kept) {
    if (kept.globals != globals) return nullptr;
    return kept.version && kept.version == dict_version(globals) ? kept.value : nullptr;
}

// Whether a probe of `dict` for the interned `name` compares no key: every key is an exact str,
// since a probe of any other key may compare it in Python, and the key equal to `name` is that
// very object, since an equal one is compared with it, under a recursion check, once the
// dictionary has ever held a key of another type.
bool probe_compares_nothing(PyObject* dict, PyObject* name) {
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key) ||
            (key != name && PyUnicode_GET_LENGTH(key) == PyUnicode_GET_LENGTH(name) &&
             PyUnicode_Compare(key, name) == 0))
            return false;
    }
    return true;
}

// Kept only where the lookup would compare nothing at the next call either. The version is read
// after the probe that found `value`, which may have run code that changed the namespace.
void keep_global(PyObject* globals, PyObject* name, KeptGlobal& kept, PyObject* value) {
    kept = probe_compares_nothing(globals, name) && watch(globals)
               ? KeptGlobal{globals, dict_version(globals), value}
               : KeptGlobal{};
}

// ---- Members ----------------------------------------------------------------------------------

// The recursion check of a call that is not made, with what it would raise; it is skipped where
// it would change nothing.
bool passes_recursion_check(const char* where) {
    if (tags::recursion_check_changes_nothing(PyThreadState_Get())) return true;
    if (Py_EnterRecursiveCall(where)) return false;
    Py_LeaveRecursiveCall();
    return true;
}

// A metatype with a hook of its own reads the member by calling `type.__getattribute__`, which
// passes the recursion check of a call; that check is made here too.
PyObject* kept_member(PyObject* enumeration, std::size_t index) {
    refresh_tag_epoch();
    if (!holds_marks_of(enumeration)) return nullptr;
    PyObject* member = member_cache.members[index];
    // The member's own type may gain `__get__` without touching the marks above.
    if (!member || Py_TYPE(member)->tp_descr_get) return nullptr;
    if (Py_TYPE(enumeration)->tp_getattro != PyType_Type.tp_getattro &&
        !passes_recursion_check(" while calling a Python object"))
        return nullptr;
    return member;
}

// Only a read that found `member` in the class's own dictionary and ran no code is kept: no
// attribute of the metatype intervened and no descriptor was called.
void keep_member(PyObject* enumeration, std::size_t index, PyObject* name, PyObject* member) {
    refresh_tag_epoch();
    if (!PyType_Check(enumeration)) return;
    PyTypeObject* type = as_type(enumeration);
    PyTypeObject* meta = Py_TYPE(enumeration);
    if (!resolves_as_type(meta) || tags::type_lookup(meta, name) ||
        tags::type_lookup(type, name) != member || Py_TYPE(member)->tp_descr_get ||
        !type->tp_dict || PyDict_GetItemWithError(type->tp_dict, name) != member)
        return;
    if (!holds_marks_of(enumeration)) {
        member_cache = {mark_type(type), mark_type(meta), mark_dict(type->tp_dict), {}};
        if (!member_cache.enumeration.type || !member_cache.meta.type) return;
    }
    member_cache.members[index] = member;
}

// Where both types keep `object`'s comparison, each side answers NotImplemented and the
// interpreter falls back on identity, after the recursion check of a comparison.
int equal_by_identity(PyObject* left, PyObject* right) {
    if (Py_TYPE(left)->tp_richcompare != PyBaseObject_Type.tp_richcompare ||
        Py_TYPE(right)->tp_richcompare != PyBaseObject_Type.tp_richcompare)
        return -2;
    if (!passes_recursion_check(" in comparison")) return -1;
    return left == right;
}

// ---- Method lookup ----------------------------------------------------------------------------

// The interpreter's method lookup also leaves a method descriptor of a native type unbound, and
// calling that unbound words its errors differently from the bound method: those are bound here
// as attribute lookup binds them.
Ref method(PyObject* object, PyObject* name, bool& unbound) {
    Ref found = tags::get_method(object, name, unbound);
    if (!found || !unbound || PyFunction_Check(found.get())) return found;
    unbound = false;
    descrgetfunc bind = Py_TYPE(found.get())->tp_descr_get;
    if (!bind) return found;
    return Ref::steal(bind(found.get(), object, reinterpret_cast<PyObject*>(Py_TYPE(object))));
}

}  // namespace proc_conf::fast
