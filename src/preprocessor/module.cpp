// Entry point and import sequence of src.preprocessor.proc_conf: creation and execution slots,
// DataType, and the binding order of the namespace.
#include "constants.hpp"
#include "lookup.hpp"
#include "readers.hpp"
#include "state.hpp"

namespace proc_conf {
namespace {

// The kind of build, for the tests to read from the file whatever its path; no Python name
// holds it.
#ifdef PROC_CONF_PLAIN
[[gnu::used]] const char kBuildKind[] = "proc_conf build: plain";
#else
// Nothing in the code refers to this array, so the attribute is what keeps it in the built file.
[[gnu::used]] const char kBuildKind[] = "proc_conf build: fast";
#endif

// ---- Process-wide state -----------------------------------------------------------------------

// Belongs to the loaded file, not to a module object: a process initialises the module once, in
// the first interpreter that imports it, and hands every later import the same module object.
ProcessState& process() {
    // The first call constructs the state in place; later calls find it made and return at once,
    // so any function here may call this first.
    state.process.make();
    return *state.process;
}

// ---- Constants --------------------------------------------------------------------------------

constexpr PartOf<&Constants::frame> constants{};

}  // namespace

FrameConstants::FrameConstants()
    : value_0(Ref::steal(PyLong_FromLong(0))),
      value_1(Ref::steal(PyLong_FromLong(1))),
      value_2(Ref::steal(PyLong_FromLong(2))) {}

namespace {

// ---- Creation ---------------------------------------------------------------------------------

bool same_interpreter() {
    int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    // An ID of -1 means the lookup failed with its error already set, so no message is added.
    if (current == -1) return false;
    int64_t& recorded = process().interpreter_id;
    // The first interpreter to get here claims the process. If it has ID 0, a later import from
    // the interpreter with ID 1 finds 0 recorded and fails.
    if (recorded == -1) recorded = current;
    if (recorded == current) return true;
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return false;
}

// Copies one attribute of the module spec into the namespace; a missing one is skipped.
bool copy_spec_attribute(PyObject* spec, PyObject* namespace_, const char* from, const char* to,
                         bool allow_none) {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, from));
    if (!value) {
        // Only a missing attribute is forgiven; an error of another kind, such as one raised by a
        // property, stays set and ends the creation.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    // A spec that is not for a package has None for its search locations. Binding that as
    // `__path__` would make the import system take this module for a package.
    if (!allow_none && value.get() == Py_None) return true;
    return PyDict_SetItemString(namespace_, to, value.get()) == 0;
}

PyObject* create_module(PyObject* spec, PyModuleDef*) noexcept {
    if (!same_interpreter()) return nullptr;
    // A repeated import gets a new reference to the recorded module, which exec_module then
    // recognises and leaves as it is.
    if (process().module) return Ref::borrow(process().module.get()).release();
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject* namespace_ = PyModule_GetDict(module.get());
    if (!copy_spec_attribute(spec, namespace_, "loader", "__loader__", true) ||
        !copy_spec_attribute(spec, namespace_, "origin", "__file__", true) ||
        !copy_spec_attribute(spec, namespace_, "parent", "__package__", true) ||
        !copy_spec_attribute(spec, namespace_, "submodule_search_locations", "__path__", false))
        return nullptr;
    return module.release();
}

// ---- Execution --------------------------------------------------------------------------------

bool bind(PyObject* globals, const Ref& name, const Ref& value) {
    // An empty value means an error is already set, so callers can pass the result of a fallible
    // call directly; the dictionary takes its own reference.
    return value && PyDict_SetItem(globals, name.get(), value.get()) == 0;
}

Ref import(PyObject* globals, const Ref& name, PyObject* fromlist) {
    // Level 0 makes the import absolute. An empty fromlist yields the top-level module, a filled
    // one the named module itself.
    return Ref::steal(PyImport_ImportModuleLevelObject(name.get(), globals, nullptr, fromlist, 0));
}

bool import_modules(PyObject* globals) {
    Ref empty = Ref::steal(PyList_New(0));
    if (!empty || !bind(globals, names->os, import(globals, names->os, empty.get()))) return false;
    Ref configparser = import(globals, names->configparser, empty.get());
    // prepare_readers also makes the rest of the constants' table, which later steps of the import
    // read.
    return bind(globals, names->configparser, configparser) && prepare_readers(configparser.get());
}

// from enum import Enum
bool import_enum(PyObject* globals) {
    Ref fromlist = Ref::steal(PyList_New(1));
    if (!fromlist) return false;
    // PyList_SET_ITEM takes over a reference, so the list is given one of its own and the shared
    // name keeps its count.
    PyList_SET_ITEM(fromlist.get(), 0, Ref::borrow(names->enum_class.get()).release());
    Ref module = import(globals, names->enum_module, fromlist.get());
    if (!module) return false;
    Ref enum_class = Ref::steal(PyObject_GetAttr(module.get(), names->enum_class.get()));
    if (!enum_class && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        // Replaces the AttributeError with the ImportError that a from-import raises; bind then
        // sees the empty value and reports failure.
        PyErr_Format(PyExc_ImportError, "cannot import name %S", names->enum_class.get());
    }
    return bind(globals, names->enum_class, std::move(enum_class));
}

// class DataType(Enum): Q = 0; MV = 1; Q_MV = 2 -- through the metaclass, as a class
// statement would run it.
Ref make_data_type(PyObject* globals) {
    Ref base = lookup_global(globals, names->enum_class.get());
    if (!base) return {};
    Ref bases = Ref::steal(PyTuple_Pack(1, base.get()));
    if (!bases) return {};
    auto metaclass = reinterpret_cast<PyObject*>(Py_TYPE(base.get()));
    Ref prepare = Ref::steal(PyObject_GetAttr(metaclass, names->prepare.get()));
    if (!prepare) return {};
    PyObject* prepare_arguments[] = {names->data_type.get(), bases.get()};
    Ref body = Ref::steal(PyObject_Vectorcall(prepare.get(), prepare_arguments, 2, nullptr));
    if (!body) return {};
    const std::pair<const Ref*, const Ref*> entries[] = {
        {&names->module_key, &names->module_name},  {&names->qualname_key, &names->data_type},
        {&names->member_q, &constants->value_0},    {&names->member_mv, &constants->value_1},
        {&names->member_q_mv, &constants->value_2},
    };
    for (const auto& [key, value] : entries) {
        // The body is whatever `__prepare__` returned. Enum's is a dict subclass that records
        // members as they are set, which PyDict_SetItem would bypass.
        if (PyObject_SetItem(body.get(), key->get(), value->get()) < 0) return {};
    }
    PyObject* class_arguments[] = {names->data_type.get(), bases.get(), body.get()};
    return Ref::steal(PyObject_Vectorcall(metaclass, class_arguments, 3, nullptr));
}

bool load_configuration(PyObject* globals) {
    Ref init_config = lookup_global(globals, names->init_config.get());
    if (!init_config) return false;
    // Calls the function that bind_readers has just bound, looked up by name; the readers later
    // find the resulting parser under `g_cfg`.
    return bind(globals, names->g_cfg, Ref::steal(PyObject_CallNoArgs(init_config.get())));
}

bool populate(PyObject* module) {
    if (!constants_table.make_first()) return false;
    PyObject* globals = PyModule_GetDict(module);
    // The order matters: DataType needs Enum, a reader whose default is `DataType.Q` takes it when
    // its function is made, and the configuration is loaded through a bound reader. The first
    // failure stops the chain with its error set.
    return import_modules(globals) && import_enum(globals) &&
           bind(globals, names->data_type, make_data_type(globals)) && bind_readers(globals) &&
           load_configuration(globals);
}

int exec_module(PyObject* module) noexcept {
    Ref& recorded = process().module;
    if (recorded) {
        if (recorded.get() == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'proc_conf' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    // Recorded before populating, so an import of this module made while it runs gets this same
    // object, not a second one.
    recorded = Ref::borrow(module);
    if (populate(module)) return 0;
    // The next import starts again from a new module object.
    recorded = Ref();
    return -1;
}

// ---- Definition -------------------------------------------------------------------------------

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "proc_conf", nullptr, 0,       nullptr,
    module_slots,          nullptr,     nullptr, nullptr,
};

}  // namespace
}  // namespace proc_conf

// Returns the definition, not a module: the import system then runs the creation slot and the
// execution slot in turn.
PyMODINIT_FUNC PyInit_proc_conf() { return PyModuleDef_Init(&proc_conf::module_def); }
