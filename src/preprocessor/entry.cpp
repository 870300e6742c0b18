// The code objects of the exported functions and their traceback entries.
#include "entry.hpp"

#include "compat.hpp"
#include "constants.hpp"

#include <utility>

namespace proc_conf {
namespace {

// A name in angle brackets: linecache never tries to read source lines for it.
constexpr const char kCodeFileName[] = "<proc_conf>";

// code.replace(**changes): the public way to give a code object other fields.
using Change = std::pair<const char*, PyObject*>;

template <std::size_t N>
Ref replaced(Ref code, const Change (&changes)[N]) {
    // A missing piece failed with an error that stays pending: nothing more may be called.
    if (!code) return {};
    for (const Change& change : changes) {
        if (!change.second) return {};
    }
    Ref keywords = Ref::steal(PyTuple_New(N));
    if (!keywords) return {};
    PyObject* arguments[1 + N] = {code.get()};
    for (std::size_t i = 0; i < N; ++i) {
        PyObject* name = PyUnicode_InternFromString(changes[i].first);
        if (!name) return {};
        PyTuple_SET_ITEM(keywords.get(), i, name);
        arguments[1 + i] = changes[i].second;
    }
    return Ref::steal(PyObject_VectorcallMethod(
        names->replace.get(), arguments, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords.get()));
}

Ref new_empty_code(const char* name) {
    return Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(kCodeFileName, name, 1)));
}

Ref varnames_of(const char* parameter, const std::array<const char*, 3>& locals) {
    Ref names = Ref::steal(PyList_New(0));
    if (!names) return {};
    auto append = [&](const char* text) {
        Ref item = intern(text);
        return item && PyList_Append(names.get(), item.get()) == 0;
    };
    if (parameter && !append(parameter)) return {};
    for (const char* local : locals) {
        if (local && !append(local)) return {};
    }
    return Ref::steal(PyList_AsTuple(names.get()));
}

constexpr PartOf<&Constants::entry> entry_template{};

}  // namespace

// A function's flags give the entry's frame locals of its own (none), not the module's namespace.
// The prefix is what every entry's name starts with; joined with the function's name whole, which
// costs a fraction of formatting both at every import.
EntryTemplate::EntryTemplate()
    : flags(Ref::steal(PyErr_Occurred() ? nullptr : PyLong_FromLong(CO_OPTIMIZED | CO_NEWLOCALS))),
      code(flags ? replaced(new_empty_code(kModuleName), {{"co_flags", flags.get()}}) : Ref()),
      prefix(Ref::steal(PyErr_Occurred() ? nullptr : PyUnicode_FromFormat("%s.", kModuleName))) {}

Ref make_function_code(const char* name, const char* parameter,
                       const std::array<const char*, 3>& locals) {
    Ref code = new_empty_code(name);
    if (!code || !(parameter || locals[0])) return code;
    Ref varnames = varnames_of(parameter, locals);
    if (!varnames) return {};
    Ref argcount = Ref::steal(PyLong_FromLong(parameter ? 1 : 0));
    if (!argcount) return {};
    Ref nlocals = Ref::steal(PyLong_FromSsize_t(PyTuple_GET_SIZE(varnames.get())));
    return replaced(std::move(code), {{"co_argcount", argcount.get()},
                                      {"co_nlocals", nlocals.get()},
                                      {"co_varnames", varnames.get()}});
}

// Each entry's code is the one template renamed, with the function's name whole, whatever its
// length.
Ref make_entry_code(const char* name) {
    Ref short_name = Ref::steal(PyUnicode_FromString(name));
    Ref qualified_name =
        short_name ? Ref::steal(PyUnicode_Concat(entry_template->prefix.get(), short_name.get()))
                   : Ref();
    Ref code = Ref::borrow(entry_template->code.get());
    if constexpr (compat::kCodeQualnames) {
        return replaced(std::move(code),
                        {{"co_name", qualified_name.get()}, {"co_qualname", qualified_name.get()}});
    } else {
        return replaced(std::move(code), {{"co_name", qualified_name.get()}});
    }
}

void add_traceback_entry(PyObject* code, PyObject* globals, PyObject* builtins) noexcept {
    PendingError pending;
    PyFrameObject* frame = compat::new_entry_frame(code, globals, builtins);
    // Restoring also drops any error that building the entry raised.
    pending.restore();
    if (frame) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
}

}  // namespace proc_conf
