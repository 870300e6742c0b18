// What the proofs of the stock-parser shortcut share: the names they look up, the standard
// library's functions they recognise (stock_code.cpp), and the proof of the modules that `get`
// runs in (stock_modules.cpp) beside the proof of the parser (stock_parser.cpp).
#pragma once

#include "fast.hpp"
#include "state.hpp"

#include <initializer_list>

namespace proc_conf::fast::stock {

inline const Names& names() { return *state.names; }

// Takes `configparser`, and the `collections` its ChainMap comes from, as the modules whose
// functions may count as stock, where each is the interpreter's own standard-library module;
// anything else leaves every function unrecognised. Runs no code and reads no file.
void recognise_modules(PyObject* configparser);

// Their namespaces where they were taken, else null.
PyObject* configparser_namespace();
PyObject* collections_namespace();

// Whether a lookup in the dictionaries of the type's MRO compares no key in Python: each holds
// only exact str keys.
bool type_keys_are_plain(PyTypeObject* type);

// What the type's attribute lookup finds for `name`, borrowed, or null; `plain` false (and null
// found) where that lookup could compare a key in Python and so run code.
inline PyObject* plain_type_lookup(PyTypeObject* type, PyObject* name, bool& plain) {
    plain = type_keys_are_plain(type);
    return plain ? interpreter::type_lookup(type, name) : nullptr;
}

// What `type` resolves `name` to; stock when that is the function of `role`: defined in the stock
// module's namespace under the role's qualified name, with code whose digest the release's row of
// the role holds. Allocates nothing and runs no code: a code not yet seen is only put aside for
// `recognise_put_aside`, unowned, and is not stock meanwhile.
Resolved resolve(PyTypeObject* type, const Ref& name, Role role);

// Whether codes wait to be recognised: put aside by the read in progress, which keeps them alive
// only until it ends.
inline bool codes_put_aside() { return state.codes_waiting; }

// Ends the wait of the codes put aside, once no borrowed object is used any more: computes their
// digests where `may_run_code`, which allocates, and is then true; else forgets them, for a later
// read to meet again. Either way every proof made before is then void.
bool recognise_put_aside(bool may_run_code);

// Changes whenever a code has been recognised; a proof holds only under the one it was made in.
inline std::uint64_t recognition() { return state.recognition; }

// Whether configparser's depth limit and ChainMap are as `get` needs them, proved again only
// after what the last proof examined has changed.
bool modules_proved();

// Whether a tool of sys.monitoring receives the events of ChainMap's functions themselves (3.12).
bool chain_map_observed();

// A lookup in a dictionary whose keys are plain, by an interned str whose hash is known: it runs
// no code and cannot fail.
inline PyObject* probe(PyObject* dict, const Ref& name) {
    return PyDict_GetItemWithError(dict, name.get());
}

inline bool lacks(PyObject* dict, std::initializer_list<const Ref*> attributes) {
    for (const Ref* name : attributes) {
        if (probe(dict, *name)) return false;
    }
    return true;
}

// An attribute that an instance's own dictionary decides: the type has nothing for it, or only a
// non-data descriptor of a built-in type, whose slots cannot change.
inline bool left_to_instances(PyTypeObject* type, const Ref& name) {
    bool plain = false;
    PyObject* found = plain_type_lookup(type, name.get(), plain);
    if (!plain) return false;
    if (!found) return true;
    PyTypeObject* kind = Py_TYPE(found);
    return !PyType_HasFeature(kind, Py_TPFLAGS_HEAPTYPE) && !kind->tp_descr_set;
}

}  // namespace proc_conf::fast::stock

namespace proc_conf::fast {

// What `parser.get(section, key)` would return for the (section, key) tuple `setting`, kept
// alive by the parser; null where only running it tells (stock_parser.cpp). Where the answer is
// null and `may_run_code`, codes met for the first time are recognised, which may run code:
// `ran_code` is then set, and nothing read before may be used without looking again.
Unowned<ByParser> stock_answer(PyObject* parser, PyObject* setting, KeptAnswer& kept,
                               PyThreadState* thread, bool may_run_code, bool& ran_code);

}  // namespace proc_conf::fast
