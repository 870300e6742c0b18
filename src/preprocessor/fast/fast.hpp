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
//  - a proof's validity is what it rests on, and whether that still holds (marks.hpp): by marks
//    checked at every call up to 3.11, by watchers' events from 3.12 on;
//  - the interpreter's private functions and fields are read in internals.hpp and internals.c
//    alone; they and marks.* hold every difference between interpreter versions, and are what a
//    port to a new CPython touches, with the digests of its stock code.
#pragma once

#include "../lookup.hpp"
#include "../pyref.hpp"

#ifndef PROC_CONF_PLAIN
#include "internals.hpp"
#endif

#include <cstddef>
#include <cstdint>

namespace proc_conf::fast {

// What the ordinary path of a read continues with where the fast paths leave it the rest: the
// object bound to `g_cfg` and its `get` as found, each null where that path must find it itself.
// The builtins' conversions of an exact str: float(text) or int(text) in base 10.
enum class Conversion { real, integer };

inline Ref convert(PyObject* text, Conversion conversion) {
    return Ref::steal(conversion == Conversion::real ? PyFloat_FromString(text)
                                                     : PyLong_FromUnicodeObject(text, 10));
}

struct Handover {
    bool continues = false;
    Ref parser;
    Ref getter;
    bool unbound = false;  // a Python function of the parser's type, to be called with it first
};

#ifndef PROC_CONF_PLAIN

// The thread that holds the GIL. Out of line, so that a unit outside fast/ that makes a Thread
// references no private interpreter symbol; link-time optimisation inlines it again.
PyThreadState* current_thread();

// What keeps an unowned object alive: the binding of a name in a namespace whose version holds;
// the parser that a read owns, through the dictionaries its proof and kept answer rest on; the
// dictionary of a class or an instance that a kept lookup found it in, while its mark holds; the
// read in progress, which owns what it was found through.
struct ByBinding {};
struct ByParser {};
struct ByMarkedDict {};
struct ByRead {};

// The thread that a call of a reader runs on, looked up once for all its fast paths: a call ends
// on the thread it began on, whatever code runs in between.
struct Thread {
    PyThreadState* state = current_thread();
};

// What one call site last found for one name in a namespace. While the namespace keeps its
// version it keeps that binding, and so the object, alive: the pointers hold no references.
struct KeptGlobal {
    PyObject* globals = nullptr;
    std::uint64_t version = 0;
    Unowned<ByBinding> value;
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
    Unowned<ByParser> answer;
};

// The last text one setting converted and the number it became. The text is kept as a copy of
// its characters, so that it holds no reference and a text made at a freed one's address is
// compared by what it says; longer texts are not kept.
struct KeptNumber {
    static constexpr Py_ssize_t kBytes = 32;
    Conversion conversion = Conversion::real;
    int kind = 0;  // 0: nothing kept
    Py_ssize_t length = 0;
    unsigned char text[kBytes] = {};
    double real = 0;
    long integer = 0;
};

// `convert(text, conversion)`, answered from `kept` where it holds the same characters: a new
// float of the same bits, or the int of the same value that PyLong_FromLong makes, which shares
// the small ones as int() does. A conversion that fails is not kept.
Ref converted(PyObject* text, Conversion conversion, KeptNumber& kept);

// Makes, once per process, what the fast paths look up and compare with.
bool prepare();

// Takes the standard-library modules whose functions may count as stock: `configparser` as the
// module frame imported it, and the `collections` module its ChainMap comes from, where each is
// the interpreter's own. Runs no code, reads no file, imports nothing and cannot fail: modules
// that are not the library's own leave the shortcut off.
void recognise(PyObject* configparser);

// The module's name rule for the interned `name`, through what `kept` last found in `globals`
// while nothing has changed there since.
Ref global(PyObject* globals, PyObject* name, KeptGlobal& kept);

// One read of a setting (`setting`, its (section, key) tuple, whose kept answer is `kept`) through
// the parser bound to `name` in `globals`. Where the fast paths end it, the result: the answer,
// or null with the error that the ordinary path raises there. Else `handover.continues`, with
// what was found so far.
Ref read(PyObject* globals, PyObject* name, KeptGlobal& parser, PyObject* setting, KeptAnswer& kept,
         Handover& handover, Thread thread);

// `enumeration.<name>` for member `index` (of Q, MV, Q_MV) while a read of it would run no code
// and find what it found last, borrowed; null with an error set where the read would have failed
// its recursion check. `keep_member` records a read that gave `member`.
PyObject* kept_member(PyObject* enumeration, std::size_t index);
void keep_member(PyObject* enumeration, std::size_t index, PyObject* name, PyObject* member);

// Which of the `count` kept members of the enumeration bound by `kept` in `globals` is the first
// to equal `value`, or `count` for none, where looking each up afresh and comparing it would run
// no code and pass every recursion check, so that doing it once stands for every round; -1
// where the caller must take those rounds itself. Sets no error.
int choose_member(PyObject* globals, const KeptGlobal& kept, PyObject* value, std::size_t count,
                  Thread thread);

// The truth of `left == right` where the interpreter decides it by identity, as for two objects
// whose types both keep `object`'s comparison: 1 or 0, -1 with an error set where its recursion
// check fails; -2 where it would compare otherwise.
int equal_by_identity(PyObject* left, PyObject* right);

#else

struct KeptGlobal {};
struct KeptAnswer {};
struct KeptNumber {};
struct Thread {};

inline bool prepare() { return true; }
inline Ref converted(PyObject* text, Conversion conversion, KeptNumber&) {
    return convert(text, conversion);
}
inline void recognise(PyObject*) {}
inline Ref global(PyObject* globals, PyObject* name, KeptGlobal&) {
    return lookup_global(globals, name);
}
inline Ref read(PyObject*, PyObject*, KeptGlobal&, PyObject*, KeptAnswer&, Handover& handover,
                Thread) {
    handover.continues = true;
    return {};
}
inline PyObject* kept_member(PyObject*, std::size_t) { return nullptr; }
inline void keep_member(PyObject*, std::size_t, PyObject*, PyObject*) {}
inline int choose_member(PyObject*, const KeptGlobal&, PyObject*, std::size_t, Thread) {
    return -1;
}
inline int equal_by_identity(PyObject*, PyObject*) { return -2; }

#endif

}  // namespace proc_conf::fast
