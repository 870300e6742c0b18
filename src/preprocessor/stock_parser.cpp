// Answers `get(section, key)` of the standard library's parser from its dictionaries.
//
// What `RawConfigParser.get(section, key)` does in the stock code of 3.9 to 3.11 (the same in
// each): `_unify_values` takes `_sections[section]` and chains it with `_defaults` behind an empty
// dictionary in a ChainMap; `optionxform` lowers the key (every key of the readers' table is lower
// case already); the ChainMap gives the section's value, or else the default. Then
// `_interpolation.before_get` hands the value back unchanged (`Interpolation`), or, for
// `BasicInterpolation`, asks `get` for the raw value again, holds the depth 1 against
// MAX_INTERPOLATION_DEPTH and gives a value without "%" back unchanged (the empty text as
// ''.join([]) gives it). This unit gives that value itself, and only once all of this is proved:
//  - no tracer or profiler observes calls on the thread, and the recursion limit leaves room for
//    every frame that the call would open;
//  - the parser's type resolves `get`, `optionxform` and `_unify_values` to the stock functions
//    (those whose globals are configparser's, whose qualified names are theirs and whose code is
//    the one first seen under that name, so that a patch made at any time is told apart) through
//    generic attribute lookup, and has no data descriptor for the attributes read from the
//    instance; `get` keeps its keyword defaults raw=False and vars=None;
//  - the instance's dictionary shadows none of those methods and holds `_sections` and `_defaults`
//    as exact dicts and `_interpolation`, whose type resolves `before_get` (and
//    `_interpolate_some`) to the stock functions of `BasicInterpolation` or of `Interpolation`,
//    again unshadowed by its instance;
//  - configparser binds MAX_INTERPOLATION_DEPTH to an int of at least 1 and `_ChainMap` to a class
//    whose construction and `__getitem__` are collections' own, with `list` and `KeyError`
//    resolving to the built-ins there;
//  - the section is an exact dict in `_sections`, the key is in it (or else in `_defaults`) with an
//    exact str for value, and the value holds no "%" where the interpolation expands;
//  - every dictionary probed holds only keys whose comparison with a str runs no code.
// A proof is kept with the version tags of the types and the versions of the dictionaries that it
// read, and the code of the functions it resolved, all unchanged while it holds; a call checks
// those instead of proving again, and a type that its dictionaries alone rule out is refused on
// its tag. Anything else steps aside to the call of `get`, which then raises or answers as it
// always did.
#include "stock_parser.hpp"

#include "compat.hpp"

#include <array>
#include <cstring>

namespace proc_conf::stock_parser {
namespace {

// ---- Constants --------------------------------------------------------------------------------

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
    Ref collections = intern("collections");
    // ''.join([]): what before_get makes of an empty value.
    Ref empty = Ref::steal(PyErr_Occurred() ? nullptr : PyUnicode_New(0, 0));

    bool complete() const {
        return all_made({&get, &optionxform, &unify_values, &sections, &defaults, &interpolation,
                         &before_get, &interpolate_some, &max_depth, &chain_map, &init, &getitem,
                         &maps, &list, &key_error, &raw, &vars, &collections, &empty});
    }
};
Names* names = nullptr;

// The standard library's functions that the proved way runs, and where each is defined.
enum Role {
    raw_get,
    raw_optionxform,
    raw_unify_values,
    basic_before_get,
    basic_interpolate_some,
    plain_before_get,
    chain_map_init,
    chain_map_getitem,
    kRoles
};

struct RoleDef {
    const char* qualname;
    bool in_collections;  // else in configparser
};

constexpr RoleDef kRoleDefs[kRoles] = {
    {"RawConfigParser.get", false},
    {"RawConfigParser.optionxform", false},
    {"RawConfigParser._unify_values", false},
    {"BasicInterpolation.before_get", false},
    {"BasicInterpolation._interpolate_some", false},
    {"Interpolation.before_get", false},
    {"ChainMap.__init__", true},
    {"ChainMap.__getitem__", true},
};

// The namespaces whose functions count as stock: configparser's as the first import bound it, and
// that of the collections module it took ChainMap from; and the code of each stock function as
// first seen.
struct StockModules {
    explicit StockModules(PyObject* configparser_module)
        : configparser(namespace_of(configparser_module)),
          collections(namespace_of(
              Ref::steal(PyImport_GetModule(names->collections.get())).get())) {}
    bool complete() const { return configparser && collections; }

    static Ref namespace_of(PyObject* module) {
        return module && PyModule_Check(module) ? Ref::borrow(PyModule_GetDict(module)) : Ref();
    }

    Ref configparser;
    Ref collections;
    std::array<Ref, kRoles> codes;
};
StockModules* modules = nullptr;

// Deepest nesting of calls below a reader that `get` reaches on the way proved here, with room
// to spare: the reader's own call, get, before_get, _interpolate_some, get again, _unify_values,
// the ChainMap's construction and __init__, and the native calls among them.
constexpr int kFramesOfGet = 16;

// ---- Marks of unchanged state -----------------------------------------------------------------

using detail::TypeMark;

TypeMark mark_type(PyTypeObject* type) {
    if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return {};
    return {type, type->tp_version_tag};
}

// A dictionary as it was when marked; a missing one (null) is marked as missing.
struct DictMark {
    PyObject* dict = nullptr;
    std::uint64_t version = 0;

    bool holds(PyObject* current) const {
        return current == dict && (!dict || (version && compat::dict_version(current) == version));
    }
};

DictMark mark_dict(PyObject* dict) {
    return {dict, dict ? compat::dict_version(dict) : 0};
}

// What a type resolved one name to, the code of that function then, and whether it was the stock
// function asked for. It lives while the type's version tag holds.
struct Resolved {
    PyObject* found = nullptr;
    PyObject* code = nullptr;  // null where what was found is no function
    bool stock = false;
    bool foreign = true;       // not the role's function at all, whatever its code

    bool unchanged() const { return !code || PyFunction_GET_CODE(found) == code; }
};

// ---- Probing without running code -------------------------------------------------------------

// Whether looking a str up in `dict` can run no code: every key is an exact str, or of a type that
// keeps object's comparison, which answers by identity.
bool keys_are_inert(PyObject* dict) {
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key) &&
            Py_TYPE(key)->tp_richcompare != PyBaseObject_Type.tp_richcompare)
            return false;
    }
    return true;
}

// A lookup in a dictionary whose keys are inert, by an interned str whose hash is known: it runs
// no code and cannot fail, with the recursion room proved first.
PyObject* probe(PyObject* dict, const Ref& name) {
    return PyDict_GetItemWithError(dict, name.get());
}

PyObject* probe_exact_dict(PyObject* dict, const Ref& name) {
    PyObject* found = probe(dict, name);
    return found && PyDict_CheckExact(found) && keys_are_inert(found) ? found : nullptr;
}

bool lacks(PyObject* dict, std::initializer_list<const Ref*> attributes) {
    for (const Ref* name : attributes) {
        if (probe(dict, *name)) return false;
    }
    return true;
}

// An attribute that an instance's own dictionary decides: the type has no data descriptor for it.
bool left_to_instances(PyTypeObject* type, const Ref& name) {
    PyObject* found = _PyType_Lookup(type, name.get());
    return !found || !Py_TYPE(found)->tp_descr_set;
}

bool named(PyObject* code, const char* qualname) {
    const char* name = std::strrchr(qualname, '.') + 1;
    return PyUnicode_CompareWithASCIIString(reinterpret_cast<PyCodeObject*>(code)->co_name,
                                            name) == 0;
}

// What `type` resolves `name` to; stock when that is the function of `role`: defined in the stock
// module's namespace under the role's qualified name, with the code it had when first seen.
Resolved resolve(PyTypeObject* type, const Ref& name, Role role) {
    const RoleDef& definition = kRoleDefs[role];
    const Ref& globals = definition.in_collections ? modules->collections : modules->configparser;
    PyObject* found = _PyType_Lookup(type, name.get());
    if (!found || !PyFunction_Check(found)) return {found, nullptr, false, true};
    PyObject* code = PyFunction_GET_CODE(found);
    if (PyFunction_GET_GLOBALS(found) != globals.get() ||
        PyUnicode_CompareWithASCIIString(
            reinterpret_cast<PyFunctionObject*>(found)->func_qualname, definition.qualname) != 0)
        return {found, code, false, true};
    Ref& stock = modules->codes[role];
    if (!stock && named(code, definition.qualname)) stock = Ref::borrow(code);
    return {found, code, code == stock.get(), false};
}

// ---- The modules: configparser's depth limit and ChainMap -------------------------------------

// A proof, or a disproof, stands while what it examined is unchanged; a disproof only spares
// examining the same state again, so it may rest on less.
struct ModuleProof {
    bool proved = false;
    DictMark configparser;
    DictMark collections;
    TypeMark chain_map;  // once examined
    Resolved init;
    Resolved getitem;
    DictMark builtins;

    bool unchanged() const {
        if (!configparser.holds(modules->configparser.get()) ||
            !collections.holds(modules->collections.get()))
            return false;
        return !chain_map.type ||
               (chain_map.holds(chain_map.type) && init.unchanged() && getitem.unchanged() &&
                builtins.holds(builtins.dict));
    }
};
ModuleProof module_proof;

bool depth_allows_one(PyObject* limit) {
    if (!limit || !PyLong_CheckExact(limit)) return false;
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(limit, &overflow);
    return overflow > 0 || (!overflow && value >= 1);
}

// A class called as type() calls classes, with attributes read and set the generic way.
bool constructed_plainly(PyTypeObject* type) {
    return Py_TYPE(type)->tp_call == PyType_Type.tp_call &&
           type->tp_new == PyBaseObject_Type.tp_new &&
           type->tp_getattro == PyObject_GenericGetAttr &&
           type->tp_setattro == PyObject_GenericSetAttr;
}

bool resolves_to_builtin(PyObject* globals, PyObject* builtins, const Ref& name,
                         PyObject* expected) {
    return !probe(globals, name) && probe(builtins, name) == expected;
}

bool prove_chain_map(ModuleProof& proof, PyTypeObject* type, PyObject* collections) {
    proof.init = resolve(type, names->init, chain_map_init);
    proof.getitem = resolve(type, names->getitem, chain_map_getitem);
    proof.chain_map = mark_type(type);
    if (!proof.init.stock || !proof.getitem.stock || !constructed_plainly(type) ||
        !left_to_instances(type, names->maps))
        return false;
    PyObject* builtins = compat::function_builtins(proof.init.found);
    if (!builtins || builtins != compat::function_builtins(proof.getitem.found) ||
        !keys_are_inert(builtins) ||
        !resolves_to_builtin(collections, builtins, names->list,
                             reinterpret_cast<PyObject*>(&PyList_Type)) ||
        !resolves_to_builtin(collections, builtins, names->key_error, PyExc_KeyError))
        return false;
    proof.builtins = mark_dict(builtins);
    return proof.chain_map.type != nullptr;
}

bool prove_modules() {
    ModuleProof proof;
    PyObject* configparser = modules->configparser.get();
    PyObject* collections = modules->collections.get();
    proof.configparser = mark_dict(configparser);
    proof.collections = mark_dict(collections);
    if (keys_are_inert(configparser) && keys_are_inert(collections) &&
        depth_allows_one(probe(configparser, names->max_depth))) {
        PyObject* chain_map = probe(configparser, names->chain_map);
        proof.proved = chain_map && PyType_Check(chain_map) &&
                       prove_chain_map(proof, reinterpret_cast<PyTypeObject*>(chain_map),
                                       collections);
    }
    module_proof = proof;
    return proof.proved;
}

bool modules_proved() {
    return module_proof.unchanged() ? module_proof.proved : prove_modules();
}

// ---- The parser -------------------------------------------------------------------------------

struct ParserProof {
    bool proved = false;
    std::uint64_t number = 0;  // a new one for every proof, so that readings know theirs
    TypeMark type;
    Resolved get;
    Resolved optionxform;
    Resolved unify_values;
    DictMark get_keyword_defaults;  // where get is stock
    bool instance_examined = false;
    DictMark dict;
    PyObject* sections = nullptr;
    PyObject* defaults = nullptr;
    PyObject* interpolation = nullptr;  // once examined
    TypeMark interpolation_type;
    DictMark interpolation_dict;
    Resolved before_get;
    Resolved interpolate_some;  // where the interpolation expands
    bool expands = false;

    bool unchanged(PyObject* parser) const {
        if (!type.holds(Py_TYPE(parser)) || !get.unchanged() || !optionxform.unchanged() ||
            !unify_values.unchanged() ||
            (get.stock && !get_keyword_defaults.holds(PyFunction_GET_KW_DEFAULTS(get.found))))
            return false;
        if (!instance_examined) return true;
        if (!dict.holds(compat::instance_dict(parser))) return false;
        return !interpolation ||
               (interpolation_type.holds(Py_TYPE(interpolation)) &&
                interpolation_dict.holds(compat::instance_dict(interpolation)) &&
                before_get.unchanged() && interpolate_some.unchanged());
    }
};
ParserProof parser_proof;
std::uint64_t proofs_made = 0;

// raw=False and vars=None, as a call with two arguments leaves them.
bool defaults_read_interpolated(PyObject* keyword_defaults) {
    return keyword_defaults && PyDict_CheckExact(keyword_defaults) &&
           keys_are_inert(keyword_defaults) && probe(keyword_defaults, names->raw) == Py_False &&
           probe(keyword_defaults, names->vars) == Py_None;
}

bool prove_parser_type(ParserProof& proof, PyTypeObject* type) {
    proof.get = resolve(type, names->get, raw_get);
    proof.optionxform = resolve(type, names->optionxform, raw_optionxform);
    proof.unify_values = resolve(type, names->unify_values, raw_unify_values);
    proof.type = mark_type(type);
    // What the type's dictionaries alone decide holds as long as its version tag.
    if (proof.get.foreign || proof.optionxform.foreign || proof.unify_values.foreign ||
        type->tp_getattro != PyObject_GenericGetAttr ||
        !left_to_instances(type, names->sections) || !left_to_instances(type, names->defaults) ||
        !left_to_instances(type, names->interpolation)) {
        detail::refusal = proof.type;
        return false;
    }
    if (!proof.get.stock) return false;
    PyObject* keyword_defaults = PyFunction_GET_KW_DEFAULTS(proof.get.found);
    proof.get_keyword_defaults = mark_dict(keyword_defaults);
    return proof.type.type && proof.optionxform.stock && proof.unify_values.stock &&
           defaults_read_interpolated(keyword_defaults);
}

bool prove_instance(ParserProof& proof, PyObject* dict) {
    proof.instance_examined = true;
    proof.dict = mark_dict(dict);
    if (!dict || !PyDict_CheckExact(dict) || !keys_are_inert(dict) ||
        !lacks(dict, {&names->get, &names->optionxform, &names->unify_values}))
        return false;
    proof.sections = probe_exact_dict(dict, names->sections);
    proof.defaults = probe_exact_dict(dict, names->defaults);
    proof.interpolation = probe(dict, names->interpolation);
    return proof.sections && proof.defaults && proof.interpolation;
}

bool prove_interpolation(ParserProof& proof) {
    PyTypeObject* type = Py_TYPE(proof.interpolation);
    proof.before_get = resolve(type, names->before_get, basic_before_get);
    proof.expands = proof.before_get.stock;
    if (proof.expands) {
        proof.interpolate_some = resolve(type, names->interpolate_some, basic_interpolate_some);
    } else {
        proof.before_get = resolve(type, names->before_get, plain_before_get);
    }
    // No slot for a dictionary, or one that cannot be made: nothing tells its attributes.
    PyObject** slot = _PyObject_GetDictPtr(proof.interpolation);
    PyObject* dict = slot ? *slot : nullptr;
    proof.interpolation_dict = mark_dict(dict);
    proof.interpolation_type = mark_type(type);
    return slot && proof.before_get.stock && (!proof.expands || proof.interpolate_some.stock) &&
           type->tp_getattro == PyObject_GenericGetAttr && proof.interpolation_type.type &&
           (!dict || (PyDict_CheckExact(dict) && keys_are_inert(dict) &&
                      lacks(dict, {&names->before_get, &names->interpolate_some})));
}

bool prove_parser(PyObject* parser) {
    ParserProof proof;
    proof.number = ++proofs_made;
    proof.proved = prove_parser_type(proof, Py_TYPE(parser)) &&
                   prove_instance(proof, compat::instance_dict(parser)) &&
                   prove_interpolation(proof);
    parser_proof = proof;
    // Making an instance's dictionary (3.11) may have let a collection run code meanwhile.
    return proof.proved && parser_proof.unchanged(parser);
}

// ---- Readings ---------------------------------------------------------------------------------

// Whether `reading` was made under the proof in force from dictionaries that are unchanged; it
// then answers, or steps aside, as it did.
bool reading_holds(const Reading& reading) {
    return reading.proof == parser_proof.number &&
           compat::dict_version(parser_proof.sections) == reading.sections_version &&
           (!reading.section || compat::dict_version(reading.section) == reading.section_version) &&
           (!reading.defaults_version ||
            compat::dict_version(parser_proof.defaults) == reading.defaults_version);
}

// What before_get hands back for `value`, or null where that takes running it.
PyObject* interpolated(PyObject* value) {
    if (!PyUnicode_CheckExact(value)) return nullptr;
    if (!parser_proof.expands) return value;
    Py_ssize_t length = PyUnicode_GET_LENGTH(value);
    if (length == 0) return names->empty.get();
    return PyUnicode_FindChar(value, '%', 0, length, 1) == -1 ? value : nullptr;
}

// Reads the setting afresh; a reading without answer (a missing section or key, a value that
// takes the interpolation's code) makes later calls step aside at once while it holds.
void read(PyObject* setting, Reading& reading) {
    PyObject* sections = parser_proof.sections;
    PyObject* defaults = parser_proof.defaults;
    reading = {parser_proof.number, compat::dict_version(sections), nullptr, 0, 0, nullptr};
    if (!keys_are_inert(sections)) return;
    PyObject* section = PyDict_GetItemWithError(sections, PyTuple_GET_ITEM(setting, 0));
    if (!section || !PyDict_CheckExact(section)) return;
    reading.section = section;
    reading.section_version = compat::dict_version(section);
    if (!keys_are_inert(section)) return;
    PyObject* key = PyTuple_GET_ITEM(setting, 1);
    PyObject* value = PyDict_GetItemWithError(section, key);
    if (!value) {
        reading.defaults_version = compat::dict_version(defaults);
        if (!keys_are_inert(defaults) || !(value = PyDict_GetItemWithError(defaults, key))) return;
    }
    reading.answer = interpolated(value);
}

}  // namespace

bool prepare() {
    return make_once(names);
}

bool recognise(PyObject* configparser) {
    // Without the two modules there is nothing to count as stock, and every call steps aside.
    return make_once(modules, configparser) || !PyErr_Occurred();
}

namespace detail {

TypeMark refusal;

PyObject* proved_answer(PyObject* parser, PyObject* setting, Reading& reading) {
    if (!compat::kStockParserShortcut || !modules) return nullptr;
    bool unchanged = parser_proof.unchanged(parser);
    if (unchanged && !parser_proof.proved) return nullptr;
    PyThreadState* thread = PyThreadState_Get();
    if (compat::calls_observed(thread) || !compat::recursion_room(thread, kFramesOfGet) ||
        !modules_proved() || !(unchanged || prove_parser(parser)))
        return nullptr;
    if (!reading_holds(reading)) read(setting, reading);
    return reading.answer;
}

}  // namespace detail

}  // namespace proc_conf::stock_parser
