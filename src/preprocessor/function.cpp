// The callable type of every exported function: argument rules, introspection attributes, and
// the traceback entry added when an exception leaves a body.
#include "function.hpp"

#include "compat.hpp"
#include "constants.hpp"
#include "entry.hpp"
#include "lookup.hpp"
#include "state.hpp"

#include <structmember.h>

#include <cstdint>

namespace proc_conf {
namespace {

// ---- Traceback entry --------------------------------------------------------------------------

// Off the readers' path: a failure costs more than the call it ends anyway.
[[gnu::cold, gnu::noinline]] void add_traceback_entry(const Function& self) noexcept {
    proc_conf::add_traceback_entry(self.entry_code, self.globals, builtins_namespace());
}

PyObject* run_body(const Function& self, PyObject* argument) noexcept {
    PyObject* result = self.definition->body(self, argument);
    if (!result) add_traceback_entry(self);
    return result;
}

// ---- Argument rules ---------------------------------------------------------------------------

bool has_keywords(PyObject* kwargs) { return kwargs && PyDict_GET_SIZE(kwargs) != 0; }

PyObject* call_without_parameters(const Function& self, PyObject* args, PyObject* kwargs) {
    const char* name = self.definition->name;
    if (has_keywords(kwargs)) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", name);
        return nullptr;
    }
    if (Py_ssize_t given = PyTuple_GET_SIZE(args)) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", name, given);
        return nullptr;
    }
    return run_body(self, nullptr);
}

bool is_parameter_name(PyObject* key, PyObject* parameter) {
    return key == parameter || PyUnicode_Compare(key, parameter) == 0;
}

// Applies the keyword rules in the mapping's order; the first offending key decides the error.
// `value` holds the positional argument, if any, and receives the keyword's value.
bool bind_keywords(const Function& self, PyObject* kwargs, bool positional_given, Ref& value) {
    const char* name = self.definition->name;
    PyObject* parameter = self.parameter;
    if (!positional_given) {
        PyObject* found = PyDict_GetItemWithError(kwargs, parameter);
        if (!found && PyErr_Occurred()) return false;
        value = Ref::borrow(found);
    }
    Py_ssize_t position = 0;
    PyObject *key, *item;
    while (PyDict_Next(kwargs, &position, &key, &item)) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", name);
            return false;
        }
        if (!is_parameter_name(key, parameter)) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name,
                         key);
            return false;
        }
        if (positional_given) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         name, key);
            return false;
        }
        // A `str` subclass equal to the name but hashed differently is missed by the probe above.
        if (!value) value = Ref::borrow(item);
    }
    return true;
}

bool bind_parameter(const Function& self, PyObject* args, PyObject* kwargs, Ref& value) {
    Py_ssize_t given = PyTuple_GET_SIZE(args);
    if (given > 1) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                     self.definition->name, "at most", Py_ssize_t{1}, "", given);
        return false;
    }
    if (given == 1) value = Ref::borrow(PyTuple_GET_ITEM(args, 0));
    if (has_keywords(kwargs) && !bind_keywords(self, kwargs, given == 1, value)) return false;
    if (!value) value = Ref::borrow(self.default_value);
    return true;
}

// Kept apart, so that a call without parameters saves no registers for it. A call without
// keywords binds a borrowed value: the caller's argument tuple and the function itself, which
// holds the default, outlive the call. A value found among the keywords is held, since the body
// may run code that empties a mapping the caller passed.
[[gnu::noinline]] PyObject* call_with_parameter(const Function& self, PyObject* args,
                                                PyObject* kwargs) {
    if (!has_keywords(kwargs)) {
        Py_ssize_t given = PyTuple_GET_SIZE(args);
        if (given == 1) return run_body(self, PyTuple_GET_ITEM(args, 0));
        if (given == 0) return run_body(self, self.default_value);
    }
    Ref value;
    if (!bind_parameter(self, args, kwargs, value)) {
        add_traceback_entry(self);
        return nullptr;
    }
    return run_body(self, value.get());
}

// ---- Type slots -------------------------------------------------------------------------------

Function& as_function(PyObject* object) { return *reinterpret_cast<Function*>(object); }

// The call slot receives the keyword mapping itself, so that the argument rules see its keys as
// given (a vectorcall adapter would reject non-`str` keys with a text of its own first).
PyObject* function_call(PyObject* callable, PyObject* args, PyObject* kwargs) noexcept {
    const Function& self = as_function(callable);
    return self.definition->parameter ? call_with_parameter(self, args, kwargs)
                                      : call_without_parameters(self, args, kwargs);
}

int function_traverse(PyObject* object, visitproc visit, void* arg) noexcept {
    Function& self = as_function(object);
    Py_VISIT(Py_TYPE(object));
    Py_VISIT(self.entry_code);
    Py_VISIT(self.parameter);
    Py_VISIT(self.globals);
    Py_VISIT(self.default_value);
    Py_VISIT(self.name);
    Py_VISIT(self.qualname);
    Py_VISIT(self.module);
    Py_VISIT(self.doc);
    Py_VISIT(self.defaults);
    Py_VISIT(self.kwdefaults);
    Py_VISIT(self.annotations);
    Py_VISIT(self.code);
    Py_VISIT(self.dict);
    return 0;
}

// Drops what an assignment can make part of a cycle, and keeps the rest: the definition, the
// code objects, the parameter's name and the default (made at creation, never assigned), the
// globals and the names (a dictionary and texts, which clear themselves where they close a
// cycle). A function cleared while something can still reach it (a weakref callback or a
// finaliser during a collection) then prints and answers calls as before.
int function_clear(PyObject* object) noexcept {
    Function& self = as_function(object);
    Py_CLEAR(self.module);
    Py_CLEAR(self.doc);
    Py_CLEAR(self.defaults);
    Py_CLEAR(self.kwdefaults);
    Py_CLEAR(self.annotations);
    Py_CLEAR(self.dict);
    return 0;
}

void function_dealloc(PyObject* object) noexcept {
    PyTypeObject* type = Py_TYPE(object);
    PyObject_GC_UnTrack(object);
    Function& self = as_function(object);
    if (self.weakrefs) PyObject_ClearWeakRefs(object);
    function_clear(object);
    Py_CLEAR(self.entry_code);
    Py_CLEAR(self.parameter);
    Py_CLEAR(self.globals);
    Py_CLEAR(self.default_value);
    Py_CLEAR(self.name);
    Py_CLEAR(self.qualname);
    Py_CLEAR(self.code);
    type->tp_free(object);
    Py_DECREF(type);
}

PyObject* function_repr(PyObject* object) noexcept {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(object).qualname, object);
}

// Binds like a Python function, so that the objects are routines to `inspect`.
PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*) noexcept {
    if (!instance || instance == Py_None) return Ref::borrow(self).release();
    return PyMethod_New(self, instance);
}

// Pickled by reference: the unpickler finds the function under its module and name again.
PyObject* function_reduce(PyObject* self, PyObject*) noexcept {
    return Ref::borrow(as_function(self).qualname).release();
}

// ---- Attributes -------------------------------------------------------------------------------

PyObject* Function::* const kFieldOf[] = {
    &Function::name,     &Function::qualname,   &Function::module,      &Function::doc,
    &Function::defaults, &Function::kwdefaults, &Function::annotations,
};
enum Field { f_name, f_qualname, f_module, f_doc, f_defaults, f_kwdefaults, f_annotations };

void* field_closure(Field field) {
    return reinterpret_cast<void*>(static_cast<std::intptr_t>(field));
}
PyObject*& field(PyObject* self, void* closure) {
    return as_function(self).*kFieldOf[reinterpret_cast<std::intptr_t>(closure)];
}

PyObject* get_field(PyObject* self, void* closure) noexcept {
    PyObject* value = field(self, closure);
    return Ref::borrow(value ? value : Py_None).release();
}

int refuse_deletion(const char* attribute) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", attribute);
    return -1;
}

int set_text_field(PyObject* self, PyObject* value, void* closure) noexcept {
    const char* attribute =
        reinterpret_cast<std::intptr_t>(closure) == f_name ? "__name__" : "__qualname__";
    if (!value || !PyUnicode_Check(value)) return refuse_deletion(attribute);
    Py_INCREF(value);
    Py_XSETREF(field(self, closure), value);
    return 0;
}

int set_any_field(PyObject* self, PyObject* value, void* closure) noexcept {
    Py_XINCREF(value);
    Py_XSETREF(field(self, closure), value);
    return 0;
}

// `__defaults__` and `__kwdefaults__` accept None, deletion, or their container type only.
int set_optional_field(PyObject* self, PyObject* value, void* closure, bool (*valid)(PyObject*),
                       const char* message) {
    if (value == Py_None) value = nullptr;
    if (value && !valid(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    return set_any_field(self, value, closure);
}

int set_defaults(PyObject* self, PyObject* value, void* closure) noexcept {
    return set_optional_field(
        self, value, closure, [](PyObject* v) { return PyTuple_Check(v) != 0; },
        "__defaults__ must be set to a tuple object");
}

int set_kwdefaults(PyObject* self, PyObject* value, void* closure) noexcept {
    return set_optional_field(
        self, value, closure, [](PyObject* v) { return PyDict_Check(v) != 0; },
        "__kwdefaults__ must be set to a dict object");
}

PyObject* get_annotations(PyObject* self, void* closure) noexcept {
    PyObject*& annotations = field(self, closure);
    if (!annotations && !(annotations = PyDict_New())) return nullptr;
    return Ref::borrow(annotations).release();
}

int set_annotations(PyObject* self, PyObject* value, void* closure) noexcept {
    return set_optional_field(
        self, value, closure, [](PyObject* v) { return PyDict_Check(v) != 0; },
        "__annotations__ must be set to a dict object");
}

PyObject* get_globals(PyObject* self, void*) noexcept {
    return Ref::borrow(as_function(self).globals).release();
}

PyObject* get_code(PyObject* self, void*) noexcept {
    return Ref::borrow(as_function(self).code).release();
}

// Like a module-level function, none of them closes over variables.
PyObject* get_closure(PyObject*, void*) noexcept { Py_RETURN_NONE; }

PyGetSetDef function_getset[] = {
    {"__name__", get_field, set_text_field, nullptr, field_closure(f_name)},
    {"__qualname__", get_field, set_text_field, nullptr, field_closure(f_qualname)},
    {"__module__", get_field, set_any_field, nullptr, field_closure(f_module)},
    {"__doc__", get_field, set_any_field, nullptr, field_closure(f_doc)},
    {"__defaults__", get_field, set_defaults, nullptr, field_closure(f_defaults)},
    {"__kwdefaults__", get_field, set_kwdefaults, nullptr, field_closure(f_kwdefaults)},
    {"__annotations__", get_annotations, set_annotations, nullptr, field_closure(f_annotations)},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(Function, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(Function, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(function_call)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "proc_conf.function",
    sizeof(Function),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | compat::kBuiltinTypeFlags,
    function_slots,
};

// ---- Process-wide constants -------------------------------------------------------------------

constexpr PartOf<&Constants::function> constants{};

}  // namespace

FunctionConstants::FunctionConstants()
    : type(Ref::steal(compat::new_builtin_type(function_spec, state.function_type))) {}

Ref new_function(const FunctionDef& definition, PyObject* globals, PyObject* default_value) {
    // Each piece is checked before the next is made: none may be made with an error pending.
    Ref name = intern(definition.name);
    if (!name) return {};
    Ref parameter = definition.parameter ? intern(definition.parameter) : Ref::borrow(Py_None);
    if (!parameter) return {};
    Ref code = make_function_code(name.get(), definition.parameter, definition.locals);
    if (!code) return {};
    Ref entry_code = make_entry_code(name.get());
    if (!entry_code) return {};
    Ref defaults = Ref::steal(default_value ? PyTuple_Pack(1, default_value) : nullptr);
    if (default_value && !defaults) return {};
    auto* type = reinterpret_cast<PyTypeObject*>(constants->type.get());
    // The new object holds a reference to its type, which dealloc releases.
    Ref object = Ref::steal(reinterpret_cast<PyObject*>(PyObject_GC_New(Function, type)));
    if (!object) return {};
    compat::hold_type(constants->type.get());
    Function& self = as_function(object.get());
    self.definition = &definition;
    self.entry_code = entry_code.release();
    self.parameter = parameter.release();
    self.globals = Ref::borrow(globals).release();
    self.default_value = Ref::borrow(default_value).release();
    self.qualname = Ref::borrow(name.get()).release();
    self.name = name.release();
    self.module = Ref::borrow(names->module_name.get()).release();
    self.doc = nullptr;
    self.defaults = defaults.release();
    self.kwdefaults = nullptr;
    self.annotations = nullptr;
    self.code = code.release();
    self.dict = nullptr;
    self.weakrefs = nullptr;
    PyObject_GC_Track(object.get());
    return object;
}

}  // namespace proc_conf
