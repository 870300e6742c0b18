// Each text converted once: a reader whose text says what it said at its last conversion makes
// its result from the number kept then.
#include "fast.hpp"

#include <cstring>

namespace proc_conf::fast {
namespace {

// A short text's limit on digits (sys.set_int_max_str_digits, 640 at least) never applies, and
// nothing else about the interpreter changes what either conversion makes of the same characters.
bool same_text(PyObject* text, const KeptNumber& kept) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    return kept.kind == static_cast<int>(PyUnicode_KIND(text)) && kept.length == length &&
           std::memcmp(kept.text, PyUnicode_DATA(text), length * kept.kind) == 0;
}

Ref fresh(const KeptNumber& kept) {
    return Ref::steal(kept.conversion == Conversion::real ? PyFloat_FromDouble(kept.real)
                                                          : PyLong_FromLong(kept.integer));
}

void keep(PyObject* text, Conversion conversion, PyObject* number, KeptNumber& kept) {
    kept.kind = 0;
    int kind = static_cast<int>(PyUnicode_KIND(text));
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    if (length * kind > KeptNumber::kBytes) return;
    if (conversion == Conversion::real) {
        kept.real = PyFloat_AS_DOUBLE(number);
    } else {
        int overflow = 0;
        kept.integer = PyLong_AsLongAndOverflow(number, &overflow);
        if (overflow) return;
    }
    kept.conversion = conversion;
    kept.length = length;
    std::memcpy(kept.text, PyUnicode_DATA(text), length * kind);
    kept.kind = kind;
}

}  // namespace

Ref converted(PyObject* text, Conversion conversion, KeptNumber& kept) {
    if (!interpreter::text_ready(text)) return convert(text, conversion);
    if (kept.kind && kept.conversion == conversion && same_text(text, kept)) return fresh(kept);
    Ref number = convert(text, conversion);
    if (number) keep(text, conversion, number.get(), kept);
    return number;
}

}  // namespace proc_conf::fast
