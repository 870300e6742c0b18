// Marks of unchanged state that the fast paths keep instead of looking again: a type by its
// version tag, a dictionary by its version.
#pragma once

#include "../compat.hpp"

namespace proc_conf::fast {

namespace tags = compat::internal;

// Counts the restarts of the interpreter's tag numbering that the module has seen; a mark made
// before one does not hold after it. Where numbering never restarts it stays 1.
extern std::uint64_t current_tag_epoch;
inline std::uint64_t tag_epoch() { return current_tag_epoch; }

// Ends the epoch where the interpreter has restarted its numbering since it began. A fast path
// calls it as it begins, before it reads or makes any mark: nothing in between can restart it.
extern PyTypeObject* tag_witness;
void start_tag_epoch();
inline void refresh_tag_epoch() {
    if constexpr (tags::kTagsRestart) {
        if (!tags::tag_witness_armed(tag_witness)) start_tag_epoch();
    }
}

// A type whose dictionaries, and those of its bases, are as they were when it was marked. A tag
// vouches for that only within its epoch, so the pair does.
struct TypeMark {
    PyTypeObject* type = nullptr;
    unsigned int tag = 0;
    std::uint64_t epoch = 0;

    bool holds(PyTypeObject* current) const {
        return current == type && tag && tags::type_tag(current) == tag && epoch == tag_epoch();
    }
};

// Empty (holding nothing) where the type has no version tag to mark it by.
inline TypeMark mark_type(PyTypeObject* type) {
    std::uint64_t epoch = tag_epoch();
    unsigned int tag = tags::type_tag(type);
    return tag ? TypeMark{type, tag, epoch} : TypeMark{};
}

// The version of a dictionary, changed by every modification and never reused; 0 where it has
// none to be sure of. Up to 3.11 each dictionary keeps its own. From 3.12 on a dictionary watcher
// counts the modifications of every dictionary it watches, and that count stands for the version
// of each of them: `watch` makes a dictionary one of them.
#if PY_VERSION_HEX < 0x030C0000
inline std::uint64_t dict_version(PyObject* dict) { return tags::dict_version(dict); }
inline bool watch(PyObject*) { return true; }
#else
extern std::uint64_t watched_changes;
inline std::uint64_t dict_version(PyObject*) { return watched_changes; }
bool watch(PyObject* dict);
#endif

// A dictionary as it was when marked; a missing one (null) is marked as missing.
struct DictMark {
    PyObject* dict = nullptr;
    std::uint64_t version = 0;

    bool holds(PyObject* current) const {
        return current == dict && (!dict || (version && dict_version(current) == version));
    }
};

inline DictMark mark_dict(PyObject* dict) {
    return {dict, dict && watch(dict) ? dict_version(dict) : 0};
}

// Whether looking a str up in `dict` can run no code: every key is an exact str.
bool keys_are_plain(PyObject* dict);

}  // namespace proc_conf::fast
