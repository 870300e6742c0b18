// The proof of the modules that `get` runs in: configparser's depth limit and the ChainMap that
// `_unify_values` builds.
#include "stock.hpp"

namespace proc_conf::fast::stock {
namespace {

// A proof, or a disproof, stands while what it examined is unchanged; a disproof only spares
// examining the same state again, so it may rest on less.
struct ModuleProof {
    bool proved = false;
    std::uint64_t recognition = 0;
    DictMark configparser;
    DictMark collections;
    TypeMark chain_map;  // once examined
    TypeMark meta;       // the metatype whose call constructs it
    Resolved init;
    Resolved getitem;
    DictMark builtins;
#if PY_VERSION_HEX >= 0x030C0000
    std::uint64_t epoch = 0;  // 0: not every watch took
    ProofWatch watch;

    // The namespaces, ChainMap, its metatype and the functions are watched; an assignment to
    // ChainMap's `__class__` changes no type from 3.13 on.
    bool unchanged(const TypeMark*) const {
        return epoch == proof_epoch && recognition == stock::recognition() &&
               (!chain_map.type || meta.holds(Py_TYPE(chain_map.type)));
    }

    DictMark rest_on(PyObject* dict) {
        watch.dict(dict);
        return {dict, 0};
    }
    TypeMark rest_on(PyTypeObject* type) {
        watch.type(type);
        return mark_type(type);
    }
#else
    DictMark rest_on(PyObject* dict) { return mark_dict(dict); }
    TypeMark rest_on(PyTypeObject* type) { return mark_type(type); }

    bool unchanged(const TypeMark* checked) const {
        // The namespaces, taken at the import, are those marked for as long as the process lives.
        if (recognition != stock::recognition() || !configparser.dict ||
            !configparser.holds(configparser.dict) || !collections.holds(collections.dict))
            return false;
        return !chain_map.type ||
               (chain_map.holds(chain_map.type, checked) &&
                meta.holds(Py_TYPE(chain_map.type), checked) && init.unchanged() &&
                getitem.unchanged() && builtins.holds(builtins.dict));
    }
#endif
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
           !PyType_HasFeature(type, Py_TPFLAGS_IS_ABSTRACT) && !type->tp_finalize && !type->tp_del;
}

bool resolves_to_builtin(PyObject* globals, PyObject* builtins, const Ref& name,
                         PyObject* expected) {
    return !probe(globals, name) && probe(builtins, name) == expected;
}

bool prove_chain_map(ModuleProof& proof, PyTypeObject* type, PyObject* collections) {
    proof.init = resolve(type, names->init, chain_map_init);
    proof.getitem = resolve(type, names->getitem, chain_map_getitem);
    proof.chain_map = proof.rest_on(type);
    proof.meta = proof.rest_on(Py_TYPE(type));
    if (!proof.init.stock || !proof.getitem.stock || !constructed_plainly(type) ||
        !left_to_instances(type, names->maps))
        return false;
    PyObject* builtins = interpreter::function_builtins(proof.init.found);
    proof.builtins = proof.rest_on(builtins);
    if (!builtins || builtins != interpreter::function_builtins(proof.getitem.found) ||
        !keys_are_plain(builtins) ||
        !resolves_to_builtin(collections, builtins, names->list,
                             reinterpret_cast<PyObject*>(&PyList_Type)) ||
        !resolves_to_builtin(collections, builtins, names->key_error, PyExc_KeyError))
        return false;
    return proof.chain_map.type && proof.meta.type;
}

// Runs no code and allocates nothing, so that what it reads stays alive while it reads it.
bool prove_modules() {
#if PY_VERSION_HEX >= 0x030C0000
    std::uint64_t epoch = proof_epoch;
#endif
    ModuleProof proof;
    PyObject* configparser = configparser_namespace();
    PyObject* collections = collections_namespace();
    proof.recognition = recognition();
    proof.configparser = proof.rest_on(configparser);
    proof.collections = proof.rest_on(collections);
    if (keys_are_plain(configparser) && keys_are_plain(collections) &&
        depth_allows_one(probe(configparser, names->max_depth))) {
        PyObject* chain_map = probe(configparser, names->chain_map);
        proof.proved =
            chain_map && PyType_Check(chain_map) &&
            prove_chain_map(proof, reinterpret_cast<PyTypeObject*>(chain_map), collections);
    }
#if PY_VERSION_HEX >= 0x030C0000
    if (proof.watch.watched()) proof.epoch = epoch;
#endif
    module_proof = proof;
    return proof.proved;
}

}  // namespace

// A proof is only made, and so only holds, where the namespaces were taken.
bool modules_proved(const TypeMark* checked) {
    if (module_proof.unchanged(checked)) return module_proof.proved;
    return configparser_namespace() && prove_modules();
}

bool chain_map_observed() {
    return interpreter::code_observed(module_proof.init.code) ||
           interpreter::code_observed(module_proof.getitem.code);
}

}  // namespace proc_conf::fast::stock
