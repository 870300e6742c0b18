// Marks of unchanged state that the fast paths keep instead of looking again: a type by its
// version tag, a dictionary by its version.
#pragma once

#include "../compat.hpp"

namespace proc_conf::fast {

namespace tags = compat::internal;

// Counts the restarts of the interpreter's tag numbering that the module has seen; a mark made
// before one does not hold after it. Where numbering never restarts it stays 1.
std::uint64_t tag_epoch();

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

// A dictionary as it was when marked; a missing one (null) is marked as missing.
struct DictMark {
    PyObject* dict = nullptr;
    std::uint64_t version = 0;

    bool holds(PyObject* current) const {
        return current == dict && (!dict || (version && tags::dict_version(current) == version));
    }
};

inline DictMark mark_dict(PyObject* dict) {
    return {dict, dict ? tags::dict_version(dict) : 0};
}

// Whether looking a str up in `dict` can run no code: every key is an exact str.
bool keys_are_plain(PyObject* dict);

}  // namespace proc_conf::fast
