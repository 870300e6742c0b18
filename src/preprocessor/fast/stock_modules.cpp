// The stock functions of the standard library as the shortcut recognises them, and the proof of
// the modules that `get` runs in: configparser's depth limit and the ChainMap it builds.
#include "stock.hpp"

#include <array>

namespace proc_conf::fast {
namespace stock {

Names* names = nullptr;

namespace {

// ---- Stock functions --------------------------------------------------------------------------

struct RoleDef {
    const char* qualname;
    const char* owner;     // the class, as the module's code defines it
    const char* function;
    bool in_collections;   // else in configparser
};

constexpr RoleDef kRoleDefs[kRoles] = {
    {"RawConfigParser.get", "RawConfigParser", "get", false},
    {"RawConfigParser.optionxform", "RawConfigParser", "optionxform", false},
    {"RawConfigParser._unify_values", "RawConfigParser", "_unify_values", false},
    {"BasicInterpolation.before_get", "BasicInterpolation", "before_get", false},
    {"BasicInterpolation._interpolate_some", "BasicInterpolation", "_interpolate_some", false},
    {"Interpolation.before_get", "Interpolation", "before_get", false},
    {"ChainMap.__init__", "ChainMap", "__init__", true},
    {"ChainMap.__getitem__", "ChainMap", "__getitem__", true},
};

// `module.__spec__.loader.get_code(module.__spec__.name)`: the module's code as its loader reads
// it from the library, which no patch of the module's functions reaches.
Ref loader_code(PyObject* module) {
    Ref spec = Ref::steal(PyObject_GetAttrString(module, "__spec__"));
    Ref loader = spec ? Ref::steal(PyObject_GetAttrString(spec.get(), "loader")) : Ref();
    Ref name = loader ? Ref::steal(PyObject_GetAttrString(spec.get(), "name")) : Ref();
    if (!name) return {};
    return Ref::steal(PyObject_CallMethod(loader.get(), "get_code", "O", name.get()));
}

// Among the constants of `code`, the code object named `name`.
Ref constant_code(PyObject* code, const char* name) {
    Ref constants = code ? Ref::steal(PyObject_GetAttrString(code, "co_consts")) : Ref();
    if (!constants || !PyTuple_Check(constants.get())) return {};
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(constants.get()); ++i) {
        PyObject* item = PyTuple_GET_ITEM(constants.get(), i);
        if (!PyCode_Check(item)) continue;
        Ref item_name = Ref::steal(PyObject_GetAttrString(item, "co_name"));
        if (item_name && PyUnicode_CompareWithASCIIString(item_name.get(), name) == 0)
            return Ref::borrow(item);
        PyErr_Clear();
    }
    return {};
}

// The namespaces whose functions count as stock: configparser's as the first import bound it, and
// that of the collections module it took ChainMap from; the code their loaders read for each
// stock function, and the code object found equal to it.
struct StockModules {
    explicit StockModules(PyObject* configparser_module)
        : configparser(namespace_of(configparser_module)),
          collections(namespace_of(
              Ref::steal(PyImport_GetModule(names->collections.get())).get())) {
        if (!configparser || !collections) return;
        Ref configparser_code = loader_code(configparser_module);
        Ref collections_code = loader_code(
            Ref::steal(PyImport_GetModule(names->collections.get())).get());
        for (int role = 0; role < kRoles; ++role) {
            const RoleDef& definition = kRoleDefs[role];
            PyObject* module_code =
                definition.in_collections ? collections_code.get() : configparser_code.get();
            references[role] = constant_code(
                constant_code(module_code, definition.owner).get(), definition.function);
        }
        // A library whose code cannot be read leaves its functions unrecognised.
        PyErr_Clear();
    }
    bool complete() const { return configparser && collections; }

    static Ref namespace_of(PyObject* module) {
        return module && PyModule_Check(module) ? Ref::borrow(PyModule_GetDict(module)) : Ref();
    }

    Ref configparser;
    Ref collections;
    std::array<Ref, kRoles> references;
    std::array<Ref, kRoles> stock_codes;
    std::array<PyObject*, kRoles> last_foreign = {};  // only compared, never read
};
StockModules* modules = nullptr;

std::uint64_t comparisons_made = 0;

// Constants whose comparison runs no code of anybody's: what a compiler puts there.
bool plain_constant(PyObject* constant) {
    if (constant == Py_None || constant == Py_Ellipsis || PyBool_Check(constant) ||
        PyLong_CheckExact(constant) || PyFloat_CheckExact(constant) ||
        PyComplex_CheckExact(constant) || PyUnicode_CheckExact(constant) ||
        PyBytes_CheckExact(constant))
        return true;
    Ref items;
    if (PyTuple_CheckExact(constant)) {
        items = Ref::borrow(constant);
    } else if (PyFrozenSet_CheckExact(constant)) {
        items = Ref::steal(PySequence_Tuple(constant));
    } else if (PyCode_Check(constant)) {
        items = Ref::steal(PyObject_GetAttrString(constant, "co_consts"));
    }
    if (!items || !PyTuple_CheckExact(items.get())) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
        if (!plain_constant(PyTuple_GET_ITEM(items.get(), i))) return false;
    }
    return true;
}

// Whether `code` equals what the loader read for `role`; the first sight of each code decides.
bool is_stock_code(PyObject* code, Role role) {
    Ref& stock = modules->stock_codes[role];
    if (code == stock.get()) return true;
    if (code == modules->last_foreign[role]) return false;
    ++comparisons_made;
    PyObject* reference = modules->references[role].get();
    int equal = reference && plain_constant(code)
                    ? PyObject_RichCompareBool(code, reference, Py_EQ)
                    : 0;
    PyErr_Clear();
    if (equal != 1) {
        modules->last_foreign[role] = code;
        return false;
    }
    stock = Ref::borrow(code);
    return true;
}

bool qualified_as(PyObject* function, const char* qualname) {
    Ref name = Ref::steal(PyObject_GetAttr(function, names->qualname.get()));
    bool same = name && PyUnicode_Check(name.get()) &&
                PyUnicode_CompareWithASCIIString(name.get(), qualname) == 0;
    PyErr_Clear();
    return same;
}

}  // namespace

Resolved resolve(PyTypeObject* type, const Ref& name, Role role) {
    const RoleDef& definition = kRoleDefs[role];
    const Ref& globals = definition.in_collections ? modules->collections : modules->configparser;
    PyObject* found = tags::type_lookup(type, name.get());
    if (!found || !PyFunction_Check(found)) return {found, nullptr, false, true};
    PyObject* code = PyFunction_GET_CODE(found);
    if (PyFunction_GET_GLOBALS(found) != globals.get() || !qualified_as(found, definition.qualname))
        return {found, code, false, true};
    return {found, code, is_stock_code(code, role), false};
}

std::uint64_t comparisons() { return comparisons_made; }

// ---- The modules: configparser's depth limit and ChainMap -------------------------------------

namespace {

// A proof, or a disproof, stands while what it examined is unchanged; a disproof only spares
// examining the same state again, so it may rest on less.
struct ModuleProof {
    bool proved = false;
    DictMark configparser;
    DictMark collections;
    TypeMark chain_map;  // once examined
    TypeMark meta;       // the metatype whose call constructs it
    Resolved init;
    Resolved getitem;
    DictMark builtins;

    bool unchanged() const {
        if (!configparser.holds(modules->configparser.get()) ||
            !collections.holds(modules->collections.get()))
            return false;
        return !chain_map.type ||
               (chain_map.holds(chain_map.type) && meta.holds(Py_TYPE(chain_map.type)) &&
                init.unchanged() && getitem.unchanged() && builtins.holds(builtins.dict));
    }
};
ModuleProof module_proof;

bool depth_allows_one(PyObject* limit) {
    if (!limit || !PyLong_CheckExact(limit)) return false;
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(limit, &overflow);
    return overflow > 0 || (!overflow && value >= 1);
}

// A class called as type() calls classes, with attributes read and set the generic way, whose
// instances can be made (no abstract methods) and go without running a finaliser.
bool constructed_plainly(PyTypeObject* type) {
    return Py_TYPE(type)->tp_call == PyType_Type.tp_call &&
           type->tp_new == PyBaseObject_Type.tp_new &&
           type->tp_getattro == PyObject_GenericGetAttr &&
           type->tp_setattro == PyObject_GenericSetAttr &&
           !PyType_HasFeature(type, Py_TPFLAGS_IS_ABSTRACT) && !type->tp_finalize &&
           !type->tp_del;
}

bool resolves_to_builtin(PyObject* globals, PyObject* builtins, const Ref& name,
                         PyObject* expected) {
    return !probe(globals, name) && probe(builtins, name) == expected;
}

bool prove_chain_map(ModuleProof& proof, PyTypeObject* type, PyObject* collections) {
    proof.init = resolve(type, names->init, chain_map_init);
    proof.getitem = resolve(type, names->getitem, chain_map_getitem);
    proof.chain_map = mark_type(type);
    proof.meta = mark_type(Py_TYPE(type));
    if (!proof.init.stock || !proof.getitem.stock || !constructed_plainly(type) ||
        !left_to_instances(type, names->maps))
        return false;
    PyObject* builtins = tags::function_builtins(proof.init.found);
    if (!builtins || builtins != tags::function_builtins(proof.getitem.found) ||
        !keys_are_plain(builtins) ||
        !resolves_to_builtin(collections, builtins, names->list,
                             reinterpret_cast<PyObject*>(&PyList_Type)) ||
        !resolves_to_builtin(collections, builtins, names->key_error, PyExc_KeyError))
        return false;
    proof.builtins = mark_dict(builtins);
    return proof.chain_map.type && proof.meta.type;
}

bool prove_modules() {
    ModuleProof proof;
    PyObject* configparser = modules->configparser.get();
    PyObject* collections = modules->collections.get();
    std::uint64_t compared = comparisons_made;
    proof.configparser = mark_dict(configparser);
    proof.collections = mark_dict(collections);
    if (keys_are_plain(configparser) && keys_are_plain(collections) &&
        depth_allows_one(probe(configparser, names->max_depth))) {
        PyObject* chain_map = probe(configparser, names->chain_map);
        proof.proved = chain_map && PyType_Check(chain_map) &&
                       prove_chain_map(proof, reinterpret_cast<PyTypeObject*>(chain_map),
                                       collections);
    }
    // A comparison of codes may have let a collection run code meanwhile: examine again.
    if (compared != comparisons_made) return false;
    module_proof = proof;
    return proof.proved;
}

}  // namespace

bool modules_proved() {
    if (!modules) return false;
    return module_proof.unchanged() ? module_proof.proved : prove_modules();
}

}  // namespace stock

bool recognise(PyObject* configparser) {
    // Without the two modules there is nothing to count as stock, and every call steps aside.
    return make_once(stock::modules, configparser) || !PyErr_Occurred();
}

}  // namespace proc_conf::fast
