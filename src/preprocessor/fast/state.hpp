// The fast paths' process-wide state, in one structure: the epochs and the watchers taken, the
// made-once constants, the recognised codes, the proofs and disproofs, and the kept lookups. It
// belongs to the loaded file, not to an interpreter: the module is initialised once per process
// (module.cpp). Each part is written by the unit named beside it alone.
#pragma once

#include "fast.hpp"
#include "marks.hpp"
#include "stock_digests.hpp"

#include <array>
#include <type_traits>

namespace proc_conf::fast {

namespace stock {

// ---- Made once --------------------------------------------------------------------------------

// The names the proofs look up (stock.hpp reads them).
struct Names {
    Ref get = intern("get");
    Ref optionxform = intern("optionxform");
    Ref unify_values = intern("_unify_values");
    Ref sections = intern("_sections");
    Ref defaults = intern("_defaults");
    Ref interpolation = intern("_interpolation");
    Ref before_get = intern("before_get");
    Ref interpolate_some = intern("_interpolate_some");
    Ref max_depth = intern("MAX_INTERPOLATION_DEPTH");
    Ref chain_map = intern("_ChainMap");
    Ref init = intern("__init__");
    Ref getitem = intern("__getitem__");
    Ref maps = intern("maps");
    Ref list = intern("list");
    Ref key_error = intern("KeyError");
    Ref raw = intern("raw");
    Ref vars = intern("vars");
    Ref fallback = intern("fallback");
    Ref unset = intern("_UNSET");
    Ref file = intern("__file__");
    // ''.join([]): what before_get makes of an empty value.
    Ref empty = Ref::steal(PyErr_Occurred() ? nullptr : PyUnicode_New(0, 0));

    bool complete() const {
        return all_made({&get,       &optionxform,   &unify_values, &sections,
                         &defaults,  &interpolation, &before_get,   &interpolate_some,
                         &max_depth, &chain_map,     &init,         &getitem,
                         &maps,      &list,          &key_error,    &raw,
                         &vars,      &fallback,      &unset,        &file,
                         &empty});
    }
};

// The namespaces of the two modules, once found to be the interpreter's own.
struct StockNamespaces {
    explicit StockNamespaces(PyObject* configparser_, PyObject* collections_)
        : configparser(Ref::borrow(configparser_)), collections(Ref::borrow(collections_)) {}
    bool complete() const { return true; }

    Ref configparser;
    Ref collections;
};

void forget_stock(void* marked) noexcept;

// The codes seen under each role, none of them owned, so that each lives as long as it would
// without the module. The one found stock is named by its address while it lives: recognising it
// marks it with that address in its code-extra slot, and the interpreter hands the mark to
// `forget_stock` as it deallocates the code, before the address can name another. The last found
// not to be is only compared: a code made at a freed one's address is at worst taken for it and
// read the slow way. One met by the read in progress, which keeps it alive meanwhile, waits there
// to be recognised or forgotten before that read ends.
struct Codes {
    bool complete() const { return true; }

    Py_ssize_t extra_index = interpreter::request_code_extra_index(forget_stock);  // -1: no stock
    std::array<Address, kRoles> stock = {};
    std::array<Address, kRoles> other = {};
    std::array<Unowned<ByRead>, kRoles> put_aside = {};
};

// ---- Proofs -----------------------------------------------------------------------------------

// What a type resolved one name to, the code and positional defaults of that function then, and
// whether it was the stock function asked for. It lives while the type's mark holds.
struct Resolved : FunctionMark {
    bool stock = false;
    bool foreign = true;  // not the role's function at all, whatever its code
};

// A proof, or a disproof, of the modules that `get` runs in (stock_modules.cpp). It stands while
// what it examined is unchanged; a disproof only spares examining the same state again, so it may
// rest on less.
struct ModuleProof {
    bool proved = false;
    std::uint64_t recognition = 0;
    Validity validity;
    DictMark configparser;
    DictMark collections;
    TypeMark chain_map;  // once examined
    TypeMark meta;       // the metatype whose call constructs it
    Resolved init;
    Resolved getitem;
    DictMark builtins;

    bool unchanged() const;
};
}  // namespace stock

// What the kept lookups compare with (lookups.cpp).
struct LookupConstants {
    Ref getattribute = intern("__getattribute__");
    // `type`'s own `__getattribute__`, which a metatype that does not replace it inherits.
    Ref type_getattribute =
        getattribute ? Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(&PyType_Type),
                                                   getattribute.get()))
                     : Ref();

    bool complete() const { return all_made({&getattribute, &type_getattribute}); }
};

// The proof of the parser (stock_parser.cpp).
struct ParserProof {
    bool proved = false;
    std::uint64_t number = 0;  // a new one for every proof, so that readings know theirs
    std::uint64_t recognition = 0;
    Validity validity;
    TypeMark type;
    stock::Resolved get;
    stock::Resolved optionxform;
    stock::Resolved unify_values;
    DictMark get_keyword_defaults;  // where get is stock
    DictMark dict;
    PyObject* sections = nullptr;
    PyObject* defaults = nullptr;
    PyObject* interpolation = nullptr;  // once examined
    TypeMark interpolation_type;
    DictMark interpolation_dict;
    interpreter::InlineAttributes
        interpolation_inline;  // where it keeps its attributes beside itself
    stock::Resolved before_get;
    stock::Resolved interpolate_some;  // where the interpolation expands
    bool expands = false;

    bool unchanged(PyObject* parser) const;
    bool interpolation_attributes_unchanged() const;
};

// The members of DataType as last read (lookups.cpp), while what they were read from holds.
struct KeptMembers {
    Validity validity;
    TypeMark enumeration;
    TypeMark meta;
    DictMark members_dict;
    std::array<Unowned<ByMarkedDict>, 3> members = {};
};

// Where an object keeps the attributes that its instance dictionary would hold (lookups.cpp).
struct InstanceAttributes {
    PyObject* dict = nullptr;           // the dictionary, where it has one
    bool has_slot = false;              // whether it can have one
    const void* inline_keys = nullptr;  // names of the values kept beside it (3.11 on), if any
    Py_ssize_t inline_count = 0;

    static InstanceAttributes of(PyObject* object);
    bool same_place(const InstanceAttributes& other) const;
    // Whether a lookup of `name` among them runs no code; `value` receives what it finds, null
    // where `name` is absent.
    bool lookup_runs_no_code(PyObject* object, PyObject* name, PyObject*& value) const;
};

// What the method lookup of one name last found on an object of one type whose attributes stood
// in one place, where that lookup ran no code: a value of the instance dictionary that no
// attribute of the type overrides, or a Python function of the type that no instance attribute
// shadows. It holds while the type and that dictionary keep their marks, which keep it alive.
struct KeptMethod {
    PyObject* name = nullptr;
    TypeMark type;
    InstanceAttributes attributes;
    DictMark dict;
    Unowned<ByMarkedDict> found;
    bool unbound = false;

    bool holds(PyObject* object, PyObject* looked_up) const;
};

struct State {
    Watching watching;                       // marks.cpp
    interpreter::MonitoringSeen monitoring;  // the checks of what observes calls

    // Made once, at the module's execution, in their storage here, and kept for the life of the
    // process.
    MadeOnce<stock::Names> names;                 // lookups.cpp
    MadeOnce<LookupConstants> constants;          // lookups.cpp
    MadeOnce<stock::StockNamespaces> namespaces;  // stock_code.cpp
    MadeOnce<stock::Codes> codes;                 // stock_code.cpp

    // Recognition of stock code (stock_code.cpp): a new one whenever a code has been recognised,
    // so that a proof holds only under the one it was made in.
    std::uint64_t recognition = 1;
    bool codes_waiting = false;  // codes put aside by the read in progress
    TypeMark last_plain;         // the last type whose dictionaries were found to have plain keys

    // Proofs (stock_parser.cpp, stock_modules.cpp).
    ParserProof parser_proof;
    std::uint64_t proofs_made = 0;
    TypeMark disproved_type;  // the parser type last ruled out by what its dictionaries hold
    stock::ModuleProof module_proof;

    // Kept lookups (lookups.cpp).
    KeptMembers kept_members;
    KeptMethod kept_method;
};
// Nothing in it is released at exit, when the interpreter is gone.
static_assert(std::is_trivially_destructible_v<State>);
inline State state;

inline Watching& watching() { return state.watching; }

}  // namespace proc_conf::fast
