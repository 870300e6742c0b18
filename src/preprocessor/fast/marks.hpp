// Marks of unchanged state that the fast paths keep instead of looking again: a type by its
// version tag, a dictionary by its version; and a proof's validity, what it rests on and whether
// that still holds, the one interface every proof is checked through. A mark holds no reference:
// it only tells whether what it marked is as it was, and so whether what was read from it still
// stands. With internals.*, the one place that tells interpreter versions apart.
#pragma once

#include "internals.hpp"

namespace proc_conf::fast {

// A type whose attribute lookup finds what it found when it was marked: the dictionaries of its
// MRO, and that of each base, are as they were. Its version tag says so, since every change to it
// or its bases (PyType_Modified) takes its tag, and the next lookup gives it a new one; a type
// freed and another made at its address gets a tag of its own. From 3.11 on tags are never reused.
// Up to 3.10 `sys._clear_type_cache()` and the wrap-around of the counter restart their numbering,
// so that a changed type can come back under its marked tag: there a mark also holds the number of
// the arming of a witness of restarts (internals.hpp) it was made under, and holds while the
// witness stays armed under that number. A write into a type's dictionary behind its back, which
// the interpreter's own method cache misses too, is missed here as well.
struct TypeMark {
    PyTypeObject* type = nullptr;
    unsigned int tag = 0;
#if PY_VERSION_HEX < 0x030B0000
    std::uint64_t arming = 0;
#endif

    bool holds(PyTypeObject* current) const;
};

// Empty (holding nothing) where the type cannot be marked.
TypeMark mark_type(PyTypeObject* type);

// What the marks and the proofs' validity keep for the process (state.hpp holds it): from 3.12 on
// the epochs and the watchers taken, up to 3.10 the witness of restarts of tags.
struct Watching;
inline Watching& watching();

#if PY_VERSION_HEX >= 0x030C0000
// The callbacks of the module's watchers: one counts the modifications of the dictionaries
// watched for versions, the others move the proofs' epoch on.
int count_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept;
int move_epoch_on_dict(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept;
int move_epoch_on_type(PyTypeObject*) noexcept;
int move_epoch_on_function(PyFunction_WatchEvent, PyFunctionObject*, PyObject*) noexcept;

// The ids of a kind of watcher above the lowest of the module's that are not the module's: a
// watcher there is told of an event after the module's, so that what its callback has a reader
// keep would rest on what is about to change, at the epoch already moved on. The module takes the
// highest free ids, so there are none unless another held one of them first.
template <typename Callback>
struct IdsAbove {
    Callback* slots = nullptr;  // the kind's entry of id 0
    unsigned ids = 0;           // one bit per id

    bool taken() const {
        for (unsigned rest = ids; rest; rest &= rest - 1)
            if (slots[__builtin_ctz(rest)]) return true;
        return false;
    }
};

// Where the interpreter keeps the callback of each of the module's watchers; a watcher not taken
// has a stand-in of the module's own that holds its callback.
struct WatcherSlots {
    const PyDict_WatchCallback* changes;
    const PyDict_WatchCallback* dict;
    const PyType_WatchCallback* type;
    const PyFunction_WatchCallback* function;
    bool others_above = false;  // whether any kind has ids above, read only then
    IdsAbove<PyDict_WatchCallback> dicts_above = {};
    IdsAbove<PyType_WatchCallback> types_above = {};
    IdsAbove<PyFunction_WatchCallback> functions_above = {};
};

// The ids of the watchers that keep proofs; -1 where not taken.
struct ProofWatchers {
    int dict = -1;
    int type = -1;
    int function = -1;
};

// `proof_epoch` moves on whenever something a proof rests on may have changed (`Validity`
// below): every modification or end of a dictionary watched for proofs, every change of a watched
// type or of one of its bases, and every change of the code or defaults of a function that a proof
// kept rests on (a function watcher sees every function of the interpreter, and picks those out).
// `watched_changes` counts the modifications of
// the dictionaries watched for versions. The watchers are taken once.
struct Watching {
    static constexpr PyDict_WatchCallback kChangesStandIn = count_change;
    static constexpr PyDict_WatchCallback kDictStandIn = move_epoch_on_dict;
    static constexpr PyType_WatchCallback kTypeStandIn = move_epoch_on_type;
    static constexpr PyFunction_WatchCallback kFunctionStandIn = move_epoch_on_function;

    std::uint64_t proof_epoch = 1;
    std::uint64_t watched_changes = 1;
    WatcherSlots slots = {&kChangesStandIn, &kDictStandIn, &kTypeStandIn, &kFunctionStandIn};
    int changes_watcher = -2;  // -2: not yet taken
    bool proof_watchers_taken = false;
    ProofWatchers proof_watchers;
    unsigned dict_ids_held = 0;  // one bit per id of a dictionary watcher the module holds
};
#elif PY_VERSION_HEX < 0x030B0000
// Up to 3.10 the witness of restarts of the numbering of tags and the number of its last arming;
// none before the first.
struct Watching {
    interpreter::RestartWitness witness;
    std::uint64_t arming = 0;
};
#else
struct Watching {};
#endif

#if PY_VERSION_HEX >= 0x030B0000
// `current` is a type; a mark that has a type has its tag, which is never 0 (mark_type).
inline bool TypeMark::holds(PyTypeObject* current) const {
    return current == type && interpreter::type_tag(current) == tag;
}
#else
// Whether no restart of the numbering of tags has come since the witness was last armed.
inline bool no_restart_since_arming() { return interpreter::witness_armed(watching().witness); }

inline bool TypeMark::holds(PyTypeObject* current) const {
    return current == type && tag && interpreter::type_tag(current) == tag &&
           arming == watching().arming && no_restart_since_arming();
}
#endif

// The version of a dictionary, changed by every modification and never reused; 0 where it has
// none to be sure of. Up to 3.11 each dictionary keeps its own. From 3.12 on a dictionary watcher
// counts the modifications of every dictionary it watches, and that count stands for the version
// of each of them: `watch` makes a dictionary one of them.
// `version_is`: whether `dict`'s version is still `version`, which 0 never is. Up to 3.11 every
// dictionary is given one at its making and at each modification from a process-wide 64-bit count
// moved on before each is given, so that none is 0 and the comparison alone tells.
#if PY_VERSION_HEX < 0x030C0000
inline std::uint64_t dict_version(PyObject* dict) { return interpreter::dict_version(dict); }
inline bool watch(PyObject*) { return true; }
inline bool version_is(PyObject* dict, std::uint64_t version) {
    return dict_version(dict) == version;
}
#else
inline std::uint64_t dict_version(PyObject*) { return watching().watched_changes; }
bool watch(PyObject* dict);
inline bool version_is(PyObject* dict, std::uint64_t version) {
    return version && dict_version(dict) == version;
}
#endif

// A dictionary as it was when marked; a missing one (null) is marked as missing.
struct DictMark {
    PyObject* dict = nullptr;
    std::uint64_t version = 0;

    bool holds(PyObject* current) const {
        return current == dict && (!dict || version_is(current, version));
    }
};

inline DictMark mark_dict(PyObject* dict) {
    return {dict, dict && watch(dict) ? dict_version(dict) : 0};
}

#if PY_VERSION_HEX >= 0x030C0000
// Whether another's watcher is registered at an id above the module's of its kind.
bool taken_above();

// Whether every watcher taken is still the module's at its id. Anyone may clear a watcher by its
// id (and another may then be given that id), after which no event reaches the module and every
// mark resting on events could stand for what has changed or been freed: where this fails, the
// fast paths step aside for good, before they use anything kept. They also step aside, keeping
// nothing, while another's watcher is registered above the module's; those below change nothing.
inline bool watchers_hold() {
    const WatcherSlots& slots = watching().slots;
    return *slots.changes == count_change && *slots.dict == move_epoch_on_dict &&
           *slots.type == move_epoch_on_type && *slots.function == move_epoch_on_function &&
           (!slots.others_above || !taken_above());
}
#else
inline bool watchers_hold() { return true; }
#endif

// A Python function as a proof found it: its code and positional defaults then; no code where
// what was found is no function.
struct FunctionMark {
    PyObject* found = nullptr;
    PyObject* code = nullptr;
    PyObject* defaults = nullptr;
};

// Whether `version`, read of `dict` for a kept lookup, still stands; `later_version_holds` for a
// dictionary read after that first one with no code run in between. From 3.12 on the one count of
// the watched dictionaries stands for each version, so that the first one's check tells for all.
#if PY_VERSION_HEX < 0x030C0000
inline bool version_holds(PyObject* dict, std::uint64_t version) {
    return version_is(dict, version);
}
inline bool later_version_holds(PyObject* dict, std::uint64_t version) {
    return version_holds(dict, version);
}
#else
inline bool version_holds(PyObject*, std::uint64_t version) {
    return version == watching().watched_changes;
}
inline bool later_version_holds(PyObject*, std::uint64_t) { return true; }
#endif

// What a proof rests on, and whether it still holds: "this proof rests on these dictionaries,
// types, functions and codes; is each as it was?". A proof opens its validity before it examines
// anything, rests on each object it reads, and closes it once it is made; a check asks `holds()`
// and then `holds(mark, ...)` of each mark the proof kept. Identities (the object now in a place
// the proof read) are the proof's own to compare; `holds` with a `current` compares them too.
//  - Up to 3.11 each mark is checked at every call: a dictionary by its version, a type by its
//    mark, a function by its code and defaults.
//  - From 3.12 on watchers move `proof_epoch` on whenever anything rested on changes (a watched
//    dictionary's contents or end, a watched type or a base of it, any function's code or
//    defaults), and a proof holds while the epoch stays where the proof was opened. Where any
//    watch fails the proof holds for no later call, and is made again at each, as before there
//    were watchers. A change of a function's code or defaults moves the epoch only where a proof
//    kept rests on that function. The codes of the functions rested on are the ones
//    `codes_observed` asks sys.monitoring about, which no event covers.
#if PY_VERSION_HEX < 0x030C0000
class Validity {
public:
    void open() {}
    DictMark rest_on(PyObject* dict) { return mark_dict(dict); }
    TypeMark rest_on(PyTypeObject* type) { return mark_type(type); }
    void rest_on(const FunctionMark&) {}
    void close() {}

    bool holds() const { return true; }
    bool holds(const DictMark& mark, PyObject* current) const { return mark.holds(current); }
    bool holds(const TypeMark& mark) const { return mark.type && mark.holds(mark.type); }
    bool holds(const FunctionMark& function) const {
        return !function.code || PyFunction_GET_CODE(function.found) == function.code;
    }
    bool holds_defaults(const FunctionMark& function) const {
        return !function.code || PyFunction_GET_DEFAULTS(function.found) == function.defaults;
    }
    // The keyword defaults of a function found, marked apart.
    bool holds_keyword_defaults(const FunctionMark& function, const DictMark& mark) const {
        return mark.holds(PyFunction_GET_KW_DEFAULTS(function.found));
    }
    bool codes_observed() const { return false; }
};
#else
class Validity {
public:
    static constexpr std::size_t kFunctions = 5;

    void open() {
        epoch_ = watching().proof_epoch;
        watched_ = true;
    }
    DictMark rest_on(PyObject* dict);
    TypeMark rest_on(PyTypeObject* type);
    // A Python function whose code and defaults the proof rests on; more than it can hold leave
    // the proof holding for no later call.
    void rest_on(const FunctionMark& function) {
        if (!function.code) return;
        if (function_count_ == kFunctions) {
            watched_ = false;
            return;
        }
        functions_[function_count_] = function.found;
        monitoring_[function_count_] = interpreter::monitoring_data(function.code);
        codes_[function_count_++] = function.code;
    }
    void close() {
        if (!watched_) epoch_ = 0;
    }

    bool holds() const { return epoch_ == watching().proof_epoch; }
    bool holds(const DictMark& mark, PyObject* current) const { return current == mark.dict; }
    bool holds(const TypeMark&) const { return true; }
    bool holds(const FunctionMark&) const { return true; }
    bool holds_defaults(const FunctionMark&) const { return true; }
    bool holds_keyword_defaults(const FunctionMark&, const DictMark&) const { return true; }
    // A code without monitoring data is observed by no tool: that of all of them is read first,
    // one load each and no branch.
    bool codes_observed() const {
        std::uintptr_t any = 0;
        for (const void* const* data : monitoring_) any |= reinterpret_cast<std::uintptr_t>(*data);
        if (!any) return false;
        for (std::size_t i = 0; i < function_count_; ++i) {
            if (interpreter::code_observed(codes_[i])) return true;
        }
        return false;
    }
    // Whether a change of `function`'s code or defaults concerns the proof.
    bool rests_on_function(const PyObject* function) const {
        for (std::size_t i = 0; i < function_count_; ++i) {
            if (functions_[i] == function) return true;
        }
        return false;
    }

private:
    std::uint64_t epoch_ = 0;  // 0: never holds
    bool watched_ = true;
    PyObject* functions_[kFunctions] = {};
    PyObject* codes_[kFunctions] = {};  // theirs when rested on
    // Where each keeps its monitoring data; those not rested on read as none.
    static constexpr const void* kNoData = nullptr;
    const void* const* monitoring_[kFunctions] = {&kNoData, &kNoData, &kNoData, &kNoData, &kNoData};
    std::size_t function_count_ = 0;
};
#endif

// Whether looking a str up in `dict` can run no code: every key is an exact str.
bool keys_are_plain(PyObject* dict);

}  // namespace proc_conf::fast
