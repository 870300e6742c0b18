// Every fast path of the readers behind one interface. A hook either gives exactly what the
// ordinary path would give, or steps aside (an empty result with no error set) and the caller
// takes the ordinary path. The plain build (PROC_CONF_PLAIN) has no fast path: there every hook
// steps aside and compiles to nothing, and the module uses the public C API only.
//
// The words of fast/, one per idea:
//  - a mark records that a type or a dictionary is as it was (marks.hpp); it holds no reference;
//  - a proof is what the shortcut established about the parser, or about the modules `get` runs
//    in, resting on marks; one that failed (a disproof) spares examining the same state again;
//  - stock code is the interpreter's own standard library, unedited, recognised by the digests
//    pinned per release (stock_code.cpp);
//  - a kept answer or a kept lookup is what a call found, reused while the marks it rests on hold:
//    the answer for one setting, a name in a namespace, a member of DataType, the method `get`;
//  - the interpreter's private functions and fields are read in internals.hpp and internals.c
//    alone, the one place a port to a new CPython touches.
#pragma once

#include "../pyref.hpp"

#ifndef PROC_CONF_PLAIN
#include "internals.hpp"
#endif

#include <cstddef>
#include <cstdint>

namespace proc_conf::fast {

#ifndef PROC_CONF_PLAIN

// What one call site last found for one name in a namespace. While the namespace keeps its
// version it keeps that binding, and so the object, alive: the pointers hold no references.
struct KeptGlobal {
    PyObject* globals = nullptr;
    std::uint64_t version = 0;
    PyObject* value = nullptr;
};

// The kept answer for one setting: the object `get` answers for it,
// valid while the parser's proof and every dictionary it was read from keep their versions. The
// pointers hold no references; those dictionaries keep the objects alive while their versions
// hold, and versions are never reused.
struct KeptAnswer {
    std::uint64_t proof = 0;             // the parser proof it was read under
    std::uint64_t sections_version = 0;  // the parser's `_sections`
    PyObject* section = nullptr;         // the section's dictionary in it
    std::uint64_t section_version = 0;
    std::uint64_t defaults_version = 0;  // `_defaults`, when the section lacks the key; else 0
    PyObject* answer = nullptr;
};

// Makes, once per process, what the fast paths look up and compare with.
bool prepare();

// Takes the standard-library modules whose functions may count as stock: `configparser` as the
// module frame imported it, and the `collections` module its ChainMap comes from, where each is
// the interpreter's own. Runs no code, reads no file and imports nothing.
bool recognise(PyObject* configparser);

// The value bound to the name of `kept` in `globals` while nothing has changed since it was kept,
// else null; `keep_global` records a lookup of the interned `name` that found `value` there.
PyObject* kept_global(PyObject* globals, const KeptGlobal& kept);
void keep_global(PyObject* globals, PyObject* name, KeptGlobal& kept, PyObject* value);

// `enumeration.<name>` for member `index` (of Q, MV, Q_MV) while a read of it would run no code
// and find what it found last, borrowed; null with an error set where the read would have failed
// its recursion check. `keep_member` records a read that gave `member`.
PyObject* kept_member(PyObject* enumeration, std::size_t index);
void keep_member(PyObject* enumeration, std::size_t index, PyObject* name, PyObject* member);

// Which of the `count` kept members of the enumeration bound by `kept` in `globals` is the first
// to equal `value`, or `count` for none, where looking each up afresh and comparing it would run
// no code and pass every recursion check, so that doing it once stands for every round; -1
// where the caller must take those rounds itself. Sets no error.
int choose_member(PyObject* globals, const KeptGlobal& kept, PyObject* value, std::size_t count);

// The truth of `left == right` where the interpreter decides it by identity, as for two objects
// whose types both keep `object`'s comparison: 1 or 0, -1 with an error set where its recursion
// check fails; -2 where it would compare otherwise.
int equal_by_identity(PyObject* left, PyObject* right);

// `object.name` for a call: a Python function found on the type and not shadowed comes back
// unbound (`unbound` true), since binding it cannot be seen; anything else as attribute lookup
// gives it.
Ref method(PyObject* object, PyObject* name, bool& unbound);

// What `parser.get(section, key)` would return for the (section, key) tuple `setting`, borrowed.
PyObject* stock_answer(PyObject* parser, PyObject* setting, KeptAnswer& reading);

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

// Calls a built-in function that takes its positional arguments as an array (METH_FASTCALL), as
// its vectorcall would: its bound object first, under the recursion check of a call. `taken` is
// false for any other callable, which the caller then calls itself.
inline PyObject* call_fastcall_builtin(PyObject* callable, PyObject* const* args, Py_ssize_t nargs,
                                       const CallDepth& outer, bool& taken) {
    constexpr int kCallingConventions =
        METH_VARARGS | METH_FASTCALL | METH_NOARGS | METH_O | METH_KEYWORDS | METH_METHOD;
    taken = PyCFunction_CheckExact(callable) &&
            (PyCFunction_GET_FLAGS(callable) & kCallingConventions) == METH_FASTCALL;
    if (!taken) return nullptr;
    CallDepth depth;
    if (!depth.enter_within(outer, " while calling a Python object")) return nullptr;
    using Fastcall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t);
    auto function = reinterpret_cast<Fastcall>(
        reinterpret_cast<void (*)()>(PyCFunction_GET_FUNCTION(callable)));
    PyObject* result = function(PyCFunction_GET_SELF(callable), args, nargs);
    depth.leave();
    return result;
}

#else

struct KeptGlobal {};
struct KeptAnswer {};

inline bool prepare() { return true; }
inline bool recognise(PyObject*) { return true; }
inline PyObject* kept_global(PyObject*, const KeptGlobal&) { return nullptr; }
inline void keep_global(PyObject*, PyObject*, KeptGlobal&, PyObject*) {}
inline PyObject* kept_member(PyObject*, std::size_t) { return nullptr; }
inline void keep_member(PyObject*, std::size_t, PyObject*, PyObject*) {}
inline int choose_member(PyObject*, const KeptGlobal&, PyObject*, std::size_t) { return -1; }
inline int equal_by_identity(PyObject*, PyObject*) { return -2; }
inline Ref method(PyObject* object, PyObject* name, bool& unbound) {
    unbound = false;
    return Ref::steal(PyObject_GetAttr(object, name));
}
inline PyObject* stock_answer(PyObject*, PyObject*, KeptAnswer&) { return nullptr; }

class CallDepth {
public:
    bool enter(const char* where) { return Py_EnterRecursiveCall(where) == 0; }
    void leave() { Py_LeaveRecursiveCall(); }
};

inline PyObject* call_fastcall_builtin(PyObject*, PyObject* const*, Py_ssize_t, const CallDepth&,
                                       bool& taken) {
    taken = false;
    return nullptr;
}

#endif

}  // namespace proc_conf::fast
