// The fast paths of the lookups around `get`: the namespace lookup of `g_cfg` and `DataType`, the
// members of `DataType`, their comparison, and the lookup of `get` itself.
#include "../getter.hpp"
#include "fast.hpp"
#include "stock.hpp"

#include <array>
#include <utility>

namespace proc_conf::fast {

namespace {

PyTypeObject* as_type(PyObject* object) { return reinterpret_cast<PyTypeObject*>(object); }

// ---- Members of DataType ----------------------------------------------------------------------

// Reading a member goes through the hooks of the enumeration's metatype; up to 3.11 that is an
// `__getattr__` written in Python, which makes each read cost far more than the comparison. When
// a read runs no code, its result depends only on the dictionaries of the class, the metatype
// and their bases, so it is reused while the class, the metatype and the class's own dictionary,
// which holds the members, hold as they were rested on: a member is never read from a dictionary
// that may have let it go. The metatype's identity is checked at every call, since an assignment
// to the class's `__class__` changes it without an event on 3.13; the class is the one bound where
// it was found.
// Null, where nothing is bound, holds no marks. The metatype is checked before the class's own
// mark, which only a type has.
bool holds_marks_of(PyObject* enumeration) {
    const KeptMembers& kept = state.kept_members;
    return enumeration && enumeration == reinterpret_cast<PyObject*>(kept.enumeration.type) &&
           kept.validity.holds() && kept.meta.holds(Py_TYPE(enumeration)) &&
           kept.validity.holds(kept.enumeration) &&
           kept.validity.holds(kept.members_dict, as_type(enumeration)->tp_dict);
}

KeptMembers mark_members(PyTypeObject* type, PyTypeObject* meta) {
    KeptMembers kept;
    kept.validity.open();
    kept.enumeration = kept.validity.rest_on(type);
    kept.meta = kept.validity.rest_on(meta);
    kept.members_dict = kept.validity.rest_on(type->tp_dict);
    kept.validity.close();
    return kept;
}

// Whether the metatype resolves attributes with `type.__getattribute__` first, so that a hook of
// its own (an `__getattr__`) runs only when that fails.
bool resolves_as_type(PyTypeObject* meta) {
    if (meta->tp_getattro == PyType_Type.tp_getattro) return true;
    bool plain = false;
    PyObject* found = stock::plain_type_lookup(meta, state.constants->getattribute.get(), plain);
    return plain && found == state.constants->type_getattribute.get();
}

}  // namespace

bool prepare() { return state.constants.make() && state.names.make(); }

PyThreadState* current_thread() { return interpreter::current_thread(); }

void recognise(PyObject* configparser) { stock::recognise_modules(configparser); }

// ---- Namespace lookups ------------------------------------------------------------------------

namespace {

PyObject* kept_global(PyObject* globals, const KeptGlobal& kept) {
    if (kept.globals != globals) return nullptr;
    return version_is(globals, kept.version) ? kept.value.get() : nullptr;
}

// Whether a probe of `dict` for the interned `name` compares no key: every key is an exact str,
// since a probe of any other key may compare it in Python, and the key equal to `name` is that
// very object, since an equal one is compared with it, under a recursion check, once the
// dictionary has ever held a key of another type.
bool probe_compares_nothing(PyObject* dict, PyObject* name) {
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key) ||
            (key != name && PyUnicode_GET_LENGTH(key) == PyUnicode_GET_LENGTH(name) &&
             PyUnicode_Compare(key, name) == 0))
            return false;
    }
    return true;
}

// Kept only where the lookup would compare nothing at the next call either. The version is read
// after the probe that found `value`, which may have run code that changed the namespace.
void keep_global(PyObject* globals, PyObject* name, KeptGlobal& kept, PyObject* value) {
    kept = probe_compares_nothing(globals, name) && watch(globals)
               ? KeptGlobal{globals, dict_version(globals), Unowned<ByBinding>(value)}
               : KeptGlobal{};
}

}  // namespace

Ref global(PyObject* globals, PyObject* name, KeptGlobal& kept) {
    if (!watchers_hold()) return lookup_global(globals, name);
    if (PyObject* value = kept_global(globals, kept)) return Ref::borrow(value);
    PyObject* found = PyDict_GetItemWithError(globals, name);
    if (!found) return PyErr_Occurred() ? Ref() : lookup_builtin(name);
    keep_global(globals, name, kept, found);
    return Ref::borrow(found);
}

// ---- Members ----------------------------------------------------------------------------------

// The recursion check of a call that is not made, with what it would raise; it is skipped where
// it would change nothing.
bool passes_recursion_check(const char* where) {
    if (interpreter::recursion_check_changes_nothing(interpreter::current_thread())) return true;
    if (Py_EnterRecursiveCall(where)) return false;
    Py_LeaveRecursiveCall();
    return true;
}

// A metatype with a hook of its own reads the member by calling `type.__getattribute__`, which
// passes the recursion check of a call; that check is made here too.
PyObject* kept_member(PyObject* enumeration, std::size_t index) {
    if (!watchers_hold() || !holds_marks_of(enumeration)) return nullptr;
    PyObject* member = state.kept_members.members[index].get();
    // The member's own type may gain `__get__` without touching the marks above.
    if (!member || Py_TYPE(member)->tp_descr_get) return nullptr;
    if (Py_TYPE(enumeration)->tp_getattro != PyType_Type.tp_getattro &&
        !passes_recursion_check(" while calling a Python object"))
        return nullptr;
    return member;
}

// Only a read that found `member` in the class's own dictionary and ran no code is kept: no
// attribute of the metatype intervened and no descriptor was called.
void keep_member(PyObject* enumeration, std::size_t index, PyObject* name, PyObject* member) {
    if (!PyType_Check(enumeration)) return;
    PyTypeObject* type = as_type(enumeration);
    PyTypeObject* meta = Py_TYPE(enumeration);
    // Every lookup below compares no key in Python, so that `member` stays what was found.
    bool meta_plain = false;
    bool type_plain = false;
    if (!resolves_as_type(meta) || stock::plain_type_lookup(meta, name, meta_plain) ||
        !meta_plain || stock::plain_type_lookup(type, name, type_plain) != member || !type_plain ||
        Py_TYPE(member)->tp_descr_get || !type->tp_dict ||
        PyDict_GetItemWithError(type->tp_dict, name) != member)
        return;
    if (!holds_marks_of(enumeration)) {
        state.kept_members = mark_members(type, meta);
        if (!state.kept_members.enumeration.type || !state.kept_members.meta.type) return;
    }
    state.kept_members.members[index] = Unowned<ByMarkedDict>(member);
}

bool compares_by_identity(PyObject* object) {
    return Py_TYPE(object)->tp_richcompare == PyBaseObject_Type.tp_richcompare;
}

int choose_member(PyObject* globals, const KeptGlobal& kept, PyObject* value, std::size_t count,
                  Thread thread) {
    if (!watchers_hold()) return -1;
    PyObject* enumeration = kept_global(globals, kept);
    if (!holds_marks_of(enumeration) || !compares_by_identity(value) ||
        !interpreter::recursion_check_changes_nothing(thread.state))
        return -1;
    // The value itself is of a type already found to compare by identity.
    for (std::size_t index = 0; index < count; ++index) {
        PyObject* member = state.kept_members.members[index].get();
        if (!member || Py_TYPE(member)->tp_descr_get) return -1;
        if (member == value) return static_cast<int>(index);
        if (!compares_by_identity(member)) return -1;
    }
    return static_cast<int>(count);
}

// Where both types keep `object`'s comparison, each side answers NotImplemented and the
// interpreter falls back on identity, after the recursion check of a comparison.
int equal_by_identity(PyObject* left, PyObject* right) {
    if (!compares_by_identity(left) || !compares_by_identity(right)) return -2;
    if (!passes_recursion_check(" in comparison")) return -1;
    return left == right;
}

// ---- Method lookup ----------------------------------------------------------------------------

namespace {}  // namespace

InstanceAttributes InstanceAttributes::of(PyObject* object) {
    InstanceAttributes found;
    found.dict = interpreter::existing_instance_dict(object, found.has_slot);
    if (!found.dict && !found.has_slot) {
        interpreter::InlineAttributes values = interpreter::inline_attributes(object);
        found.inline_keys = values.keys;
        found.inline_count = values.count;
    }
    return found;
}

bool InstanceAttributes::same_place(const InstanceAttributes& other) const {
    return dict == other.dict && has_slot == other.has_slot && inline_keys == other.inline_keys &&
           inline_count == other.inline_count;
}

bool InstanceAttributes::lookup_runs_no_code(PyObject* object, PyObject* name,
                                             PyObject*& value) const {
    value = nullptr;
    if (dict) {
        if (!probe_compares_nothing(dict, name)) return false;
        value = PyDict_GetItemWithError(dict, name);
        return true;
    }
    if (has_slot) return true;
    if (inline_keys)
        return interpreter::inline_index({object, inline_keys, inline_count}, name) == -1;
    // No dictionary and no values beside it: only a type that gives its instances none.
    return interpreter::instances_lack_dicts(Py_TYPE(object));
}

bool KeptMethod::holds(PyObject* object, PyObject* looked_up) const {
    PyTypeObject* current_type = Py_TYPE(object);
    if (looked_up != name || !type.holds(current_type) ||
        current_type->tp_getattro != PyObject_GenericGetAttr)
        return false;
    // A dictionary at a fixed offset, which a marked type keeps, is read in place.
    if (interpreter::dict_at_fixed_offset(current_type) && attributes.has_slot) {
        return dict.holds(interpreter::dict_at_offset(object));
    }
    InstanceAttributes current = InstanceAttributes::of(object);
    return current.same_place(attributes) && dict.holds(current.dict);
}

namespace {

// Kept from the state after the lookup, which may have run code: only where a lookup from that
// state runs none and finds what this one found.
void keep_method(PyObject* object, PyObject* name, PyObject* found, bool unbound) {
    state.kept_method = {};
    PyTypeObject* type = Py_TYPE(object);
    if (type->tp_getattro != PyObject_GenericGetAttr) return;
    bool plain = false;
    PyObject* on_type = stock::plain_type_lookup(type, name, plain);
    if (!plain) return;
    InstanceAttributes attributes = InstanceAttributes::of(object);
    PyObject* on_instance = nullptr;
    if (!attributes.lookup_runs_no_code(object, name, on_instance)) return;
    bool from_instance = !on_type && !unbound && on_instance == found;
    bool from_type = on_type == found && unbound && PyFunction_Check(found) && !on_instance;
    if (!from_instance && !from_type) return;
    TypeMark type_mark = mark_type(type);
    DictMark dict_mark = mark_dict(attributes.dict);
    if (!type_mark.type || (attributes.dict && !dict_mark.version)) return;
    state.kept_method = {name,   type_mark, attributes, dict_mark, Unowned<ByMarkedDict>(found),
                         unbound};
}

}  // namespace

// `object.name` for a call: a Python function found on the type and not shadowed comes back
// unbound (`unbound` true), since binding it cannot be seen; anything else as attribute lookup
// gives it. The interpreter's method lookup also leaves a method descriptor of a native type
// unbound, and calling that unbound words its errors differently from the bound method: those are
// bound here as attribute lookup binds them.
Ref method(PyObject* object, PyObject* name, bool& unbound) {
    if (state.kept_method.holds(object, name)) {
        unbound = state.kept_method.unbound;
        return state.kept_method.found.own();
    }
    Ref found = interpreter::get_method(object, name, unbound);
    if (!found) return found;
    if (!unbound || PyFunction_Check(found.get())) {
        keep_method(object, name, found.get(), unbound);
        return found;
    }
    unbound = false;
    descrgetfunc bind = Py_TYPE(found.get())->tp_descr_get;
    if (!bind) return found;
    return Ref::steal(bind(found.get(), object, reinterpret_cast<PyObject*>(Py_TYPE(object))));
}

// ---- The call of a native get ----------------------------------------------------------------

namespace {

// The recursion check of a call, as Py_EnterRecursiveCall(where) makes it and
// Py_LeaveRecursiveCall ends it; where it would pass with room to spare, it is made in place.
class CallDepth {
public:
    bool enter(const char* where) {
        thread_ = interpreter::enter_call_in_place();
        return thread_ || Py_EnterRecursiveCall(where) == 0;
    }
    // Inside a call that `outer` entered, on the thread it looked up where it did.
    bool enter_within(const CallDepth& outer, const char* where) {
        if (!outer.thread_) return enter(where);
        thread_ = interpreter::enter_call_in_place(outer.thread_);
        return thread_ || Py_EnterRecursiveCall(where) == 0;
    }
    void leave() {
        if (thread_)
            interpreter::leave_call_in_place(thread_);
        else
            Py_LeaveRecursiveCall();
    }

private:
    PyThreadState* thread_ = nullptr;
};

// A built-in function that takes its positional arguments as an array (METH_FASTCALL).
bool is_fastcall_builtin(PyObject* callable) {
    constexpr int kCallingConventions =
        METH_VARARGS | METH_FASTCALL | METH_NOARGS | METH_O | METH_KEYWORDS | METH_METHOD;
    return PyCFunction_CheckExact(callable) &&
           (PyCFunction_GET_FLAGS(callable) & kCallingConventions) == METH_FASTCALL;
}

// As the generic call and then the function's own vectorcall call it: under the recursion check
// of each, its bound object first.
PyObject* call_fastcall_builtin(PyObject* callable, PyObject* const* args, Py_ssize_t nargs) {
    constexpr const char* kWhere = " while calling a Python object";
    CallDepth call;
    if (!call.enter(kWhere)) return nullptr;
    CallDepth vectorcall;
    if (!vectorcall.enter_within(call, kWhere)) {
        call.leave();
        return nullptr;
    }
    using Fastcall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t);
    auto function = reinterpret_cast<Fastcall>(
        reinterpret_cast<void (*)()>(PyCFunction_GET_FUNCTION(callable)));
    PyObject* result = function(PyCFunction_GET_SELF(callable), args, nargs);
    vectorcall.leave();
    call.leave();
    return result;
}

}  // namespace

// ---- One read ---------------------------------------------------------------------------------

namespace {

// `repeatable` where looking the name up again would compare no key, and so show nowhere.
Ref bound_parser(PyObject* globals, PyObject* name, KeptGlobal& kept, bool& repeatable) {
    if (PyObject* value = kept_global(globals, kept)) {
        repeatable = true;
        return Ref::borrow(value);
    }
    Ref found = global(globals, name, kept);
    repeatable = found && kept_global(globals, kept) == found.get();
    return found;
}

// Recognising a code met for the first time may run code (a collection, a weakref callback of a
// code let go), as the plain build runs it before the read: the read then lets its parser go and
// starts again, and its second round recognises nothing. Where the lookup of the parser cannot be
// repeated unseen, the codes wait for a read whose lookup can.
constexpr int kRounds = 2;

}  // namespace

// The read owns the parser from its lookup on; what the proofs read is kept alive by it while no
// code runs. A bound get holds the parser itself, which is let go before the call, as the
// ordinary path lets it go.
Ref read(PyObject* globals, PyObject* name, KeptGlobal& kept_parser, PyObject* setting,
         KeptAnswer& kept, Handover& handover, Thread thread) {
    if (!watchers_hold()) {
        handover.continues = true;
        return {};
    }
    Ref parser;
    for (int round = 1;; ++round) {
        bool repeatable = false;
        parser = bound_parser(globals, name, kept_parser, repeatable);
        if (!parser) return {};
        bool ran_code = false;
        Unowned<ByParser> answer = stock_answer(parser.get(), setting, kept, thread.state,
                                                repeatable && round < kRounds, ran_code);
        if (answer) return answer.own();
        if (!ran_code) break;
        parser = Ref();  // before g_cfg is looked up again, since letting it go may run code
    }
    bool unbound = false;
    Ref getter = method(parser.get(), stock::names().get.get(), unbound);
    if (!getter) return {};
    if (!unbound && is_fastcall_builtin(getter.get())) {
        parser = Ref();
        PyObject* arguments[] = {PyTuple_GET_ITEM(setting, 0), PyTuple_GET_ITEM(setting, 1)};
        return call_result(call_fastcall_builtin(getter.get(), arguments, 2));
    }
    handover = {true, std::move(parser), std::move(getter), unbound};
    return {};
}

}  // namespace proc_conf::fast
