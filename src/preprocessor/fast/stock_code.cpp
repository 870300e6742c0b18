// The standard library's own code as the shortcut recognises it: configparser and collections
// where they are the interpreter's own modules, and in them each function by the digest of its
// code, pinned per interpreter release (stock_digests.hpp, made by tools/stock_digests.py). An
// edited standard library, a copy found elsewhere or a release without a row is not stock.
#include "stock.hpp"

#include <array>
#include <cstring>
#include <utility>

namespace proc_conf::fast::stock {

namespace {

// ---- The stock modules ------------------------------------------------------------------------

constexpr std::uint32_t kRelease = PY_MAJOR_VERSION << 8 | PY_MINOR_VERSION;

// Where the interpreter's own standard library lies.
Ref library_directory() {
    if (PyObject* known = interpreter::stdlib_directory()) return Ref::borrow(known);
    PyObject* prefix = PySys_GetObject("base_prefix");
    PyObject* libraries = PySys_GetObject("platlibdir");
    if (!prefix || !libraries || !PyUnicode_CheckExact(prefix) || !PyUnicode_CheckExact(libraries))
        return {};
    return Ref::steal(PyUnicode_FromFormat("%U/%U/python%d.%d", prefix, libraries, PY_MAJOR_VERSION,
                                           PY_MINOR_VERSION));
}

// The namespace of `module` where it is the library's file `path` (under `directory`).
PyObject* library_namespace(PyObject* namespace_, PyObject* directory, const char* path) {
    if (!namespace_ || !PyDict_CheckExact(namespace_) || !keys_are_plain(namespace_))
        return nullptr;
    PyObject* file = probe(namespace_, names().file);
    Ref expected = Ref::steal(PyUnicode_FromFormat("%U/%s", directory, path));
    if (!file || !expected || !PyUnicode_CheckExact(file)) return nullptr;
    return PyUnicode_Compare(file, expected.get()) == 0 ? namespace_ : nullptr;
}

// The namespace that collections' ChainMap, as configparser took it, was defined in.
PyObject* chain_map_namespace(PyObject* configparser) {
    PyObject* chain_map = probe(configparser, names().chain_map);
    if (!chain_map || !PyType_Check(chain_map)) return nullptr;
    PyObject* type_dict = reinterpret_cast<PyTypeObject*>(chain_map)->tp_dict;
    if (!type_dict || !keys_are_plain(type_dict)) return nullptr;
    PyObject* init = probe(type_dict, names().init);
    return init && PyFunction_Check(init) ? PyFunction_GET_GLOBALS(init) : nullptr;
}

// ---- Recognised codes -------------------------------------------------------------------------

}  // namespace

// A stock code's end: its address names nothing now, and a proof that relied on it holds no more.
void forget_stock(void* marked) noexcept {
    if (!marked || !state.codes) return;
    for (Address& code : state.codes->stock) {
        if (!code.names(static_cast<PyObject*>(marked))) continue;
        code = Address();
        ++state.recognition;
    }
}

namespace {

// Marks `code`, which the caller owns, as the stock code of `role`.
bool keep_stock(PyObject* code, Role role) {
    if (state.codes->extra_index < 0 ||
        interpreter::set_code_extra(code, state.codes->extra_index, code) < 0) {
        PyErr_Clear();
        return false;
    }
    state.codes->stock[role] = Address(code);
    return true;
}

// FNV-1a over what a code does, fed as tools/stock_digests.py feeds it.
class Digest {
public:
    void bytes(const void* data, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            state_ = (state_ ^ static_cast<const unsigned char*>(data)[i]) * 0x100000001B3ULL;
        }
    }
    void tag(char kind) { bytes(&kind, 1); }
    void number(std::uint64_t value) {
        unsigned char little_endian[8];
        for (unsigned char& byte : little_endian) {
            byte = static_cast<unsigned char>(value);
            value >>= 8;
        }
        bytes(little_endian, sizeof little_endian);
    }
    std::uint64_t value() const { return state_; }

private:
    std::uint64_t state_ = 0xCBF29CE484222325ULL;
};

// The kinds of constant a digest covers; anything else leaves the code unrecognised.
bool feed(Digest& digest, PyObject* value) {
    if (value == Py_None) return digest.tag('n'), true;
    if (value == Py_Ellipsis) return digest.tag('e'), true;
    if (value == Py_True) return digest.tag('t'), true;
    if (value == Py_False) return digest.tag('f'), true;
    if (PyLong_CheckExact(value)) {
        int overflow = 0;
        long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow || (number == -1 && PyErr_Occurred())) return false;
        digest.tag('i');
        digest.number(static_cast<std::uint64_t>(number));
        return true;
    }
    if (PyUnicode_CheckExact(value) || PyBytes_CheckExact(value)) {
        Py_ssize_t size = 0;
        const char* data = PyBytes_CheckExact(value) ? PyBytes_AS_STRING(value)
                                                     : PyUnicode_AsUTF8AndSize(value, &size);
        if (!data) return false;
        if (PyBytes_CheckExact(value)) size = PyBytes_GET_SIZE(value);
        digest.tag(PyBytes_CheckExact(value) ? 'b' : 's');
        digest.number(static_cast<std::uint64_t>(size));
        digest.bytes(data, static_cast<std::size_t>(size));
        return true;
    }
    if (Py_IS_TYPE(value, &PySlice_Type)) {  // folded constants from 3.14 on
        for (const char* field : {"start", "stop", "step"}) {
            Ref item = Ref::steal(PyObject_GetAttrString(value, field));
            if (!item || !feed(digest, item.get())) return false;
        }
        digest.tag(':');
        return true;
    }
    if (PyTuple_CheckExact(value)) {
        digest.tag('(');
        digest.number(static_cast<std::uint64_t>(PyTuple_GET_SIZE(value)));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value); ++i) {
            if (!feed(digest, PyTuple_GET_ITEM(value, i))) return false;
        }
        return true;
    }
    return false;
}

bool digest_of(PyObject* code, std::uint64_t& value) {
    Digest digest;
    for (const char* field : interpreter::kCodeFields) {
        Ref item = Ref::steal(PyObject_GetAttrString(code, field));
        if (!item || !feed(digest, item.get())) return false;
    }
    value = digest.value();
    return true;
}

bool pinned(Role role, std::uint64_t digest) {
    for (const StockDigest& row : kStockDigests) {
        if (row.version == kRelease && row.role == role && row.digest == digest) return true;
    }
    return false;
}

bool is_stock_code(PyObject* code, Role role) {
    std::uint64_t digest = 0;
    bool known = PyCode_Check(code) && digest_of(code, digest) && pinned(role, digest);
    PyErr_Clear();
    return known;
}

enum class Verdict { stock, other, unknown };

// By identity alone, so that it allocates nothing: an unknown code is put aside, unowned, to be
// recognised once the proof that met it is over.
Verdict verdict(PyObject* code, Role role) {
    if (state.codes->stock[role].names(code)) return Verdict::stock;
    if (state.codes->other[role].names(code)) return Verdict::other;
    if (!state.codes->put_aside[role]) {
        state.codes->put_aside[role] = Unowned<ByRead>(code);
        state.codes_waiting = true;
    }
    return Verdict::unknown;
}

}  // namespace

void recognise_modules(PyObject* configparser_module) {
    if (!state.codes.make()) return;
    Ref directory = library_directory();
    PyObject* configparser = directory && PyModule_Check(configparser_module)
                                 ? library_namespace(PyModule_GetDict(configparser_module),
                                                     directory.get(), "configparser.py")
                                 : nullptr;
    PyObject* collections = configparser
                                ? library_namespace(chain_map_namespace(configparser),
                                                    directory.get(), "collections/__init__.py")
                                : nullptr;
    if (collections) state.namespaces.make(configparser, collections);
    // Modules that are not the library's own leave the shortcut off, never the import.
    PyErr_Clear();
}

Resolved resolve(PyTypeObject* type, const Ref& name, Role role) {
    bool plain = false;
    PyObject* found = plain_type_lookup(type, name.get(), plain);
    if (!found || !PyFunction_Check(found)) return {{found, nullptr, nullptr}, false, true};
    PyObject* code = PyFunction_GET_CODE(found);
    // Stock functions have no closure, and the stock get no positional defaults.
    PyObject* defaults = PyFunction_GET_DEFAULTS(found);
    const RoleDef& definition = kRoleDefs[role];
    const StockNamespaces* namespaces = state.namespaces ? &*state.namespaces : nullptr;
    PyObject* globals = !namespaces                 ? nullptr
                        : definition.in_collections ? namespaces->collections.get()
                                                    : namespaces->configparser.get();
    if (!globals || PyFunction_GET_GLOBALS(found) != globals ||
        !interpreter::is_ascii_text(interpreter::function_qualname(found), definition.qualname))
        return {{found, code, defaults}, false, true};
    bool stock = (role != raw_get || !defaults) && !PyFunction_GET_CLOSURE(found) &&
                 verdict(code, role) == Verdict::stock;
    return {{found, code, defaults}, stock, false};
}

// The last type found plain, by its mark: a change of its dictionaries or its bases' is one of
// the type's, and a mark of the type by its tag or its MRO's versions holds no longer.
bool type_keys_are_plain(PyTypeObject* type) {
    if (state.last_plain.holds(type)) return true;
    PyObject* mro = type->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        // A static type's dictionary takes no key from Python (from 3.12 on it is not in
        // tp_dict).
        if (!PyType_HasFeature(base, Py_TPFLAGS_HEAPTYPE)) continue;
        if (!base->tp_dict || !keys_are_plain(base->tp_dict)) return false;
    }
    state.last_plain = mark_type(type);
    return true;
}

// Owned while they are recognised: digests allocate, and a collection may then let a code go,
// which is freed only as the recognition ends.
bool recognise_put_aside(bool may_run_code) {
    if (!state.codes_waiting) return false;
    state.codes_waiting = false;
    ++state.recognition;
    std::array<Ref, kRoles> met;
    for (int role = 0; role < kRoles; ++role) {
        if (may_run_code && state.codes->put_aside[role])
            met[role] = state.codes->put_aside[role].own();
        state.codes->put_aside[role] = {};
    }
    if (!may_run_code) return false;
    for (int role = 0; role < kRoles; ++role) {
        PyObject* code = met[role].get();
        auto as = static_cast<Role>(role);
        if (code && (!is_stock_code(code, as) || !keep_stock(code, as)))
            state.codes->other[role] = Address(code);
    }
    return true;
}

PyObject* configparser_namespace() {
    return state.namespaces ? state.namespaces->configparser.get() : nullptr;
}
PyObject* collections_namespace() {
    return state.namespaces ? state.namespaces->collections.get() : nullptr;
}

}  // namespace proc_conf::fast::stock
