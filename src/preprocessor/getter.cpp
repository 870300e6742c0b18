// The call of a parser's `get`: the callable's own vectorcall (or call slot) under the recursion
// check of a call, with the result check that an unbound Python get's call owes its caller.
#include "getter.hpp"

#include "compat.hpp"

namespace proc_conf {
namespace {

PyObject* invoke(PyObject* getter, vectorcallfunc vectorcall, GetArguments& arguments) {
    if (!vectorcall) {
        Ref tuple = arguments.unbound
                        ? Ref::steal(PyTuple_Pack(3, arguments.items[0], arguments.items[1],
                                                  arguments.items[2]))
                        : Ref::borrow(arguments.setting);
        return tuple ? Py_TYPE(getter)->tp_call(getter, tuple.get(), nullptr) : nullptr;
    }
    if (arguments.unbound) return vectorcall(getter, arguments.items, 3, nullptr);
    return vectorcall(getter, arguments.items + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// The pending error as the cause and context of a new SystemError about `callable`, as the
// interpreter chains one it raises from another.
void raise_from_pending(const char* format, PyObject* callable) {
    PendingError pending;
    Ref cause = pending.exception();
    PyErr_Format(PyExc_SystemError, format, callable, compat::kResultCheckError);
    PendingError raised;
    Ref error = raised.exception();
    PyException_SetCause(error.get(), Ref::borrow(cause.get()).release());
    PyException_SetContext(error.get(), cause.release());
    raised.restore();
}

// What the bound method's call would have checked: it calls the function through the generic
// call, which judges the result with the function as the callable.
PyObject* checked_function_result(PyObject* function, PyObject* result) {
    if (!result) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_SystemError, "%R returned NULL without setting an %s", function,
                         compat::kResultCheckError);
        }
        return nullptr;
    }
    if (!PyErr_Occurred()) return result;
    Py_DECREF(result);
    raise_from_pending("%R returned a result with an %s set", function);
    return nullptr;
}

}  // namespace

Ref call_getter(PyObject* getter, GetArguments& arguments) {
    vectorcallfunc vectorcall = compat::vectorcall_of(getter);
    if (!vectorcall && !Py_TYPE(getter)->tp_call) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not callable", Py_TYPE(getter)->tp_name);
        return {};
    }
    if (Py_EnterRecursiveCall(" while calling a Python object")) return {};
    PyObject* result = invoke(getter, vectorcall, arguments);
    Py_LeaveRecursiveCall();
    if (arguments.unbound && PyFunction_Check(getter)) {
        return Ref::steal(checked_function_result(getter, result));
    }
    return call_result(result);
}

Ref call_result(PyObject* result) {
    if (!result && !PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
    }
    return Ref::steal(result);
}

}  // namespace proc_conf
