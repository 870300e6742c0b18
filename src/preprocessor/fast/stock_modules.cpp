// The proof of the modules that `get` runs in: configparser's depth limit and the ChainMap that
// `_unify_values` builds.
#include "stock.hpp"

namespace proc_conf::fast::stock {
namespace {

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
    proof.init = resolve(type, names().init, chain_map_init);
    proof.getitem = resolve(type, names().getitem, chain_map_getitem);
    proof.chain_map = proof.validity.rest_on(type);
    proof.meta = proof.validity.rest_on(Py_TYPE(type));
    proof.validity.rest_on(proof.init);
    proof.validity.rest_on(proof.getitem);
    if (!proof.init.stock || !proof.getitem.stock || !constructed_plainly(type) ||
        !left_to_instances(type, names().maps))
        return false;
    PyObject* builtins = interpreter::function_builtins(proof.init.found);
    proof.builtins = proof.validity.rest_on(builtins);
    if (!builtins || builtins != interpreter::function_builtins(proof.getitem.found) ||
        !keys_are_plain(builtins) ||
        !resolves_to_builtin(collections, builtins, names().list,
                             reinterpret_cast<PyObject*>(&PyList_Type)) ||
        !resolves_to_builtin(collections, builtins, names().key_error, PyExc_KeyError))
        return false;
    return proof.chain_map.type && proof.meta.type;
}

// Runs no code and allocates nothing, so that what it reads stays alive while it reads it.
bool prove_modules() {
    ModuleProof proof;
    proof.validity.open();
    PyObject* configparser = configparser_namespace();
    PyObject* collections = collections_namespace();
    proof.recognition = recognition();
    proof.configparser = proof.validity.rest_on(configparser);
    proof.collections = proof.validity.rest_on(collections);
    if (keys_are_plain(configparser) && keys_are_plain(collections) &&
        depth_allows_one(probe(configparser, names().max_depth))) {
        PyObject* chain_map = probe(configparser, names().chain_map);
        proof.proved =
            chain_map && PyType_Check(chain_map) &&
            prove_chain_map(proof, reinterpret_cast<PyTypeObject*>(chain_map), collections);
    }
    proof.validity.close();
    state.module_proof = proof;
    return proof.proved;
}

}  // namespace

// The namespaces, taken at the import, are those rested on for as long as the process lives;
// an assignment to ChainMap's `__class__` changes its metatype without an event.
bool ModuleProof::unchanged() const {
    if (!validity.holds() || recognition != stock::recognition() ||
        !validity.holds(configparser, configparser.dict) ||
        !validity.holds(collections, collections.dict))
        return false;
    return !chain_map.type || (validity.holds(chain_map) && meta.holds(Py_TYPE(chain_map.type)) &&
                               validity.holds(init) && validity.holds(getitem) &&
                               validity.holds(builtins, builtins.dict));
}

// A proof is only made, and so only holds, where the namespaces were taken.
bool modules_proved() {
    if (state.module_proof.unchanged()) return state.module_proof.proved;
    return configparser_namespace() && prove_modules();
}

bool chain_map_observed() { return state.module_proof.validity.codes_observed(); }

}  // namespace proc_conf::fast::stock
