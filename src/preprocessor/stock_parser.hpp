// Answering `get(section, key)` of the standard library's parser from its dictionaries, without a
// Python frame, wherever that provably gives what the call itself would give.
#pragma once

#include "pyref.hpp"

#include <cstdint>

namespace proc_conf::stock_parser {

// What was last proved about one setting: the object `get` answers for it, valid while the
// parser's proof and every dictionary it was read from keep their versions. The pointers hold no
// references; those dictionaries keep the objects alive while their versions hold.
struct Reading {
    std::uint64_t proof = 0;              // the parser proof it was read under
    std::uint64_t sections_version = 0;   // the parser's `_sections`
    PyObject* section = nullptr;          // the section's dictionary in it
    std::uint64_t section_version = 0;
    std::uint64_t defaults_version = 0;   // `_defaults`, when the section lacks the key; else 0
    PyObject* answer = nullptr;
};

// Makes, once per process, the names the shortcut looks up.
bool prepare();

// Takes the standard-library modules whose functions count as stock: `configparser` as the module
// frame imported it, and the `collections` module that it uses.
bool recognise(PyObject* configparser);

namespace detail {

// A type whose dictionaries, and those of its bases, are as they were when it was marked.
struct TypeMark {
    PyTypeObject* type = nullptr;
    unsigned int tag = 0;

    bool holds(PyTypeObject* current) const {
        return current == type && PyType_HasFeature(current, Py_TPFLAGS_VALID_VERSION_TAG) &&
               current->tp_version_tag == tag;
    }
};

// The parser type last refused for what its dictionaries hold.
extern TypeMark refusal;

PyObject* proved_answer(PyObject* parser, PyObject* setting, Reading& reading);

}  // namespace detail

// What `parser.get(section, key)` would return for the (section, key) tuple `setting`, as a new
// reference; empty, with no error set, wherever that is not certain, and the caller then makes
// the call itself. The readers of a parser whose type is refused (a fake, a subclass of its own)
// step aside at once.
inline Ref answer(PyObject* parser, PyObject* setting, Reading& reading) {
    if (detail::refusal.holds(Py_TYPE(parser))) return {};
    return Ref::borrow(detail::proved_answer(parser, setting, reading));
}

}  // namespace proc_conf::stock_parser
