// The stock functions of the standard library as the shortcut recognises them, and the proof of
// the modules that `get` runs in: configparser's depth limit and the ChainMap it builds.
#include "stock.hpp"

#include <marshal.h>

#include <array>
#include <utility>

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

// A library module's source and the compiled file beside it, as the import system named them.
struct LibraryFile {
    Ref source;
    Ref cached;

    explicit LibraryFile(PyObject* module)
        : source(attribute(module, "__file__")), cached(attribute(module, "__cached__")) {}

    static Ref attribute(PyObject* module, const char* name) {
        Ref value = module ? Ref::steal(PyObject_GetAttrString(module, name)) : Ref();
        PyErr_Clear();
        return value && PyUnicode_Check(value.get()) ? std::move(value) : Ref();
    }
};

std::uint32_t little_endian(const unsigned char* bytes) {
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | std::uint32_t{bytes[3]} << 24;
}

// The low 32 bits of an integral attribute of `object`, as a compiled file's header keeps them.
bool low_bits(PyObject* object, const char* name, std::uint32_t& bits) {
    Ref value = Ref::steal(PyObject_GetAttrString(object, name));
    Ref whole = value ? Ref::steal(PyNumber_Long(value.get())) : Ref();
    if (!whole) return false;
    bits = static_cast<std::uint32_t>(PyLong_AsUnsignedLongLongMask(whole.get()));
    return !PyErr_Occurred();
}

// Whether the header of a compiled file says it holds the code of `source` as it stands: the
// interpreter's magic number, and the source's time and size, or a hash that is not checked.
bool header_matches(const unsigned char* header, PyObject* source) {
    if (little_endian(header) != static_cast<std::uint32_t>(PyImport_GetMagicNumber()))
        return false;
    std::uint32_t flags = little_endian(header + 4);
    if (flags) return flags == 1;  // hash-based, unchecked: the import system takes it as it is
    Ref os = Ref::steal(PyImport_ImportModule("os"));
    Ref status = os ? Ref::steal(PyObject_CallMethod(os.get(), "stat", "O", source)) : Ref();
    std::uint32_t time = 0, size = 0;
    return status && low_bits(status.get(), "st_mtime", time) &&
           low_bits(status.get(), "st_size", size) && little_endian(header + 8) == time &&
           little_endian(header + 12) == size;
}

// The module's code as its compiled file holds it, which no patch of the module's functions
// reaches; none where the file is missing or stale. It is read from the file itself, at import:
// reading and unmarshalling it raise audit events, which a reader must not.
Ref compiled_code(const LibraryFile& file) {
    if (!file.source || !file.cached) return {};
    Ref opened = Ref::steal(PyFile_OpenCodeObject(file.cached.get()));
    Ref contents = opened ? Ref::steal(PyObject_CallMethod(opened.get(), "read", nullptr)) : Ref();
    if (opened) Ref::steal(PyObject_CallMethod(opened.get(), "close", nullptr));
    constexpr Py_ssize_t kHeader = 16;
    if (!contents || !PyBytes_Check(contents.get()) || PyBytes_GET_SIZE(contents.get()) <= kHeader)
        return {};
    const char* bytes = PyBytes_AS_STRING(contents.get());
    if (!header_matches(reinterpret_cast<const unsigned char*>(bytes), file.source.get()))
        return {};
    return Ref::steal(PyMarshal_ReadObjectFromString(bytes + kHeader,
                                                     PyBytes_GET_SIZE(contents.get()) - kHeader));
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
// that of the collections module it took ChainMap from; the code their compiled files hold for
// each stock function, and the code object found equal to it.
struct StockModules {
    explicit StockModules(PyObject* configparser_module, PyObject* collections_module)
        : configparser(namespace_of(configparser_module)),
          collections(namespace_of(collections_module)) {
        if (configparser && collections)
            read_references(LibraryFile(configparser_module), LibraryFile(collections_module));
    }
    bool complete() const { return configparser && collections; }

    static Ref namespace_of(PyObject* module) {
        return module && PyModule_Check(module) ? Ref::borrow(PyModule_GetDict(module)) : Ref();
    }

    // A library whose code cannot be read leaves its functions unrecognised.
    void read_references(const LibraryFile& configparser_file,
                         const LibraryFile& collections_file) {
        Ref configparser_code = compiled_code(configparser_file);
        Ref collections_code = compiled_code(collections_file);
        for (int role = 0; role < kRoles; ++role) {
            const RoleDef& definition = kRoleDefs[role];
            PyObject* module_code =
                definition.in_collections ? collections_code.get() : configparser_code.get();
            references[role] = constant_code(
                constant_code(module_code, definition.owner).get(), definition.function);
        }
        PyErr_Clear();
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

bool chain_map_observed() {
    return tags::code_observed(module_proof.init.code) ||
           tags::code_observed(module_proof.getitem.code);
}

}  // namespace stock

bool recognise(PyObject* configparser) {
    // Without the two modules there is nothing to count as stock, and every call steps aside.
    Ref collections = Ref::steal(PyImport_GetModule(stock::names->collections.get()));
    return make_once(stock::modules, configparser, collections.get()) || !PyErr_Occurred();
}

}  // namespace proc_conf::fast
