// The state behind the marks: the marks of types, the dictionary watcher that stands for
// dictionary versions from 3.12 on, and the watchers that keep proofs from 3.12 on.
#include "state.hpp"

namespace proc_conf::fast {
namespace {

#if PY_VERSION_HEX >= 0x030C0000
// The kind is told by `add` alone: the module's callbacks are noexcept, the interpreter's types
// not.
template <typename Callback>
struct Deduced {
    using Type = Callback;
};

// Takes the highest free id of a kind for `callback`, by taking every free one (the interpreter
// gives the lowest first) and clearing all but the last; -1 where none is free.
template <typename Callback>
int take_highest(int (*add)(Callback), int (*clear)(int), typename Deduced<Callback>::Type callback,
                 int ids) {
    constexpr int kMost = 32;
    int taken[kMost];
    int count = 0;
    while (count < ids && count < kMost) {
        int id = add(callback);
        if (id < 0) {
            PyErr_Clear();
            break;
        }
        taken[count++] = id;
    }
    for (int i = 0; i + 1 < count; ++i) clear(taken[i]);
    return count ? taken[count - 1] : -1;
}

// `ours`: one bit per id of the kind that the module holds.
template <typename Callback>
void note_ids_above(IdsAbove<Callback>& above, Callback* slots, unsigned ours, int ids) {
    unsigned every = ids >= 32 ? ~0u : (1u << ids) - 1;
    unsigned lowest = ours & (~ours + 1);
    above = {slots, ours ? every & ~(lowest | (lowest - 1)) & ~ours : 0};
    WatcherSlots& slots_of_ours = state.watching.slots;
    slots_of_ours.others_above = slots_of_ours.dicts_above.ids || slots_of_ours.types_above.ids ||
                                 slots_of_ours.functions_above.ids;
}

void hold_dict_id(int id) {
    Watching& watching = state.watching;
    watching.dict_ids_held |= 1u << id;
    note_ids_above(watching.slots.dicts_above, interpreter::dict_watcher_slot(0),
                   watching.dict_ids_held, interpreter::dict_watcher_ids());
}

// The watcher is taken once; where the interpreter has none left, nothing is watched.
int dict_watcher() {
    int& watcher = state.watching.changes_watcher;
    if (watcher == -2) {
        watcher = take_highest(PyDict_AddWatcher, PyDict_ClearWatcher, count_change,
                               interpreter::dict_watcher_ids());
        if (watcher >= 0) {
            state.watching.slots.changes = interpreter::dict_watcher_slot(watcher);
            hold_dict_id(watcher);
        }
    }
    return watcher;
}

ProofWatchers take_proof_watchers() {
    WatcherSlots& watcher_slots = state.watching.slots;
    ProofWatchers taken;
    taken.dict = take_highest(PyDict_AddWatcher, PyDict_ClearWatcher, move_epoch_on_dict,
                              interpreter::dict_watcher_ids());
    if (taken.dict >= 0)
        taken.type = take_highest(PyType_AddWatcher, PyType_ClearWatcher, move_epoch_on_type,
                                  interpreter::type_watcher_ids());
    if (taken.type >= 0)
        taken.function = take_highest(PyFunction_AddWatcher, PyFunction_ClearWatcher,
                                      move_epoch_on_function, interpreter::function_watcher_ids());
    if (taken.dict >= 0) {
        watcher_slots.dict = interpreter::dict_watcher_slot(taken.dict);
        hold_dict_id(taken.dict);
    }
    if (taken.type >= 0) {
        watcher_slots.type = interpreter::type_watcher_slot(taken.type);
        note_ids_above(watcher_slots.types_above, interpreter::type_watcher_slot(0),
                       1u << taken.type, interpreter::type_watcher_ids());
    }
    if (taken.function >= 0) {
        watcher_slots.function = interpreter::function_watcher_slot(taken.function);
        note_ids_above(watcher_slots.functions_above, interpreter::function_watcher_slot(0),
                       1u << taken.function, interpreter::function_watcher_ids());
    }
    return taken;
}

const ProofWatchers& proof_watchers() {
    Watching& watching = state.watching;
    if (!watching.proof_watchers_taken) {
        watching.proof_watchers_taken = true;
        watching.proof_watchers = take_proof_watchers();
    }
    return watching.proof_watchers;
}
#endif

}  // namespace

#if PY_VERSION_HEX >= 0x030B0000
TypeMark mark_type(PyTypeObject* type) {
    unsigned int tag = interpreter::type_tag(type);
    return tag ? TypeMark{type, tag} : TypeMark{};
}
#else
namespace {
// Whether every type of the MRO has a valid tag, so that a change to any of them reaches the
// type's. On 3.9 the wrap-around can leave a base without one below a type that keeps its own.
bool mro_tagged(PyTypeObject* type) {
    PyObject* mro = type->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        if (!interpreter::type_tag(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))))
            return false;
    }
    return true;
}

// Arms the witness of restarts under a new number where it is not armed (no_restart_since_arming).
bool armed() {
    Watching& watching = state.watching;
    if (watching.arming && no_restart_since_arming()) return true;
    if (!interpreter::arm_witness(watching.witness)) return false;
    ++watching.arming;
    return true;
}
}  // namespace

// The tag is read after arming, whose lookup may wrap the counter around and take it.
TypeMark mark_type(PyTypeObject* type) {
    if (!armed()) return {};
    unsigned int tag = interpreter::type_tag(type);
    if (!tag || !mro_tagged(type)) return {};
    return {type, tag, state.watching.arming};
}
#endif

#if PY_VERSION_HEX >= 0x030C0000
// The callbacks run no code and cannot fail: each moves a counter on, or returns at once.
// Counts every modification of a watched dictionary, its end included.
int count_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
    ++state.watching.watched_changes;
    return 0;
}

int move_epoch_on_dict(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
    ++state.watching.proof_epoch;
    return 0;
}

int move_epoch_on_type(PyTypeObject*) noexcept {
    ++state.watching.proof_epoch;
    return 0;
}

// Called for every function of the interpreter. A proof rests only on the functions it resolved,
// by their code and defaults; making or freeing one concerns none, since those it resolved live in
// dictionaries of types whose changes it sees otherwise. A function freed and another made at its
// address costs at worst one proof more.
int move_epoch_on_function(PyFunction_WatchEvent event, PyFunctionObject* function,
                           PyObject*) noexcept {
    if (event == PyFunction_EVENT_CREATE || event == PyFunction_EVENT_DESTROY) return 0;
    const PyObject* changed = reinterpret_cast<PyObject*>(function);
    if (state.parser_proof.validity.rests_on_function(changed) ||
        state.module_proof.validity.rests_on_function(changed) ||
        state.kept_members.validity.rests_on_function(changed))
        ++state.watching.proof_epoch;
    return 0;
}

bool taken_above() {
    const WatcherSlots& slots = state.watching.slots;
    return slots.dicts_above.taken() || slots.types_above.taken() || slots.functions_above.taken();
}

bool watch(PyObject* dict) {
    int watcher = dict_watcher();
    if (watcher < 0 || !PyDict_Check(dict)) return false;
    if (PyDict_Watch(watcher, dict) == 0) return true;
    PyErr_Clear();
    return false;
}
#endif

#if PY_VERSION_HEX >= 0x030C0000

// Watched for the proof and then known by identity alone; a missing one is rested on as missing.
DictMark Validity::rest_on(PyObject* dict) {
    if (!dict) return {};
    int watcher = proof_watchers().function >= 0 ? proof_watchers().dict : -1;
    if (watcher < 0 || !PyDict_Check(dict)) {
        watched_ = false;
    } else if (PyDict_Watch(watcher, dict) < 0) {
        PyErr_Clear();
        watched_ = false;
    }
    return {dict, 0};
}

// A type whose version tag is not valid fires no event for the next change of itself or of a
// base, and a tag, once replaced, is given again only by a later lookup: only a type that has one
// is watched.
TypeMark Validity::rest_on(PyTypeObject* type) {
    int watcher = proof_watchers().function >= 0 ? proof_watchers().type : -1;
    if (watcher < 0 || !interpreter::type_tag(type)) {
        watched_ = false;
    } else if (PyType_Watch(watcher, reinterpret_cast<PyObject*>(type)) < 0) {
        PyErr_Clear();
        watched_ = false;
    }
    return mark_type(type);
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
