// The code objects of the exported functions and their traceback entries.
#include "entry.hpp"

#include "compat.hpp"
#include "constants.hpp"

#include <initializer_list>

namespace proc_conf {
namespace {

// A name in angle brackets: linecache never tries to read source lines for it.
constexpr const char kCodeFileName[] = "<proc_conf>";
// An entry's frame has locals of its own (none), not the module's namespace.
constexpr int kEntryFlags = CO_OPTIMIZED | CO_NEWLOCALS;

constexpr PartOf<&Constants::entry> entry_template{};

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

#if PY_VERSION_HEX < 0x030B0000

// Below 3.11 each code is made from its fields: code.replace() would spend most of the import's
// cost of its codes parsing its keywords. Where later versions replace a code's fields, the code
// is made after the audit event replace() raises, with the arguments it gives, so that a hook
// sees the same events on every version. Every other field is empty, as in PyCode_NewEmpty's
// codes, which raise no event.
Ref new_code(PyObject* filename, PyObject* name, int argcount, PyObject* varnames, int flags,
             bool replacing) {
    // A missing piece failed with an error that stays pending: nothing more may be called.
    if (!filename || !name) return {};
    Ref empty_code = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
    Ref empty = Ref::steal(PyTuple_New(0));
    if (!empty_code || !empty) return {};
    if (!varnames) varnames = empty.get();
    int nlocals = static_cast<int>(PyTuple_GET_SIZE(varnames));
    if (replacing && PySys_Audit("code.__new__", "OOOiiiiii", empty_code.get(), filename, name,
                                 argcount, 0, 0, nlocals, 0, flags) < 0)
        return {};
    return Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewWithPosOnlyArgs(
        argcount, 0, 0, nlocals, 0, flags, empty_code.get(), empty.get(), empty.get(), varnames,
        empty.get(), empty.get(), filename, name, 1, empty_code.get())));
}

}  // namespace

// Below 3.11 the entry codes are made from their fields, not renamed from the template; the
// template is still made, with its event, for the same events on every version.
EntryTemplate::EntryTemplate()
    : filename(Ref::steal(PyErr_Occurred() ? nullptr : PyUnicode_FromString(kCodeFileName))),
      code(new_code(filename.get(), names->module_name.get(), 0, nullptr, kEntryFlags, true)),
      prefix(Ref::steal(PyErr_Occurred() ? nullptr : PyUnicode_FromFormat("%s.", kModuleName))) {}

// A code without variables is PyCode_NewEmpty's, which has no free variables (CO_NOFREE); one
// with them was that code with its signature replaced.
Ref make_function_code(PyObject* name, const char* parameter,
                       const std::array<const char*, 3>& locals) {
    PyObject* filename = entry_template->filename.get();
    if (!(parameter || locals[0])) return new_code(filename, name, 0, nullptr, CO_NOFREE, false);
    Ref varnames = varnames_of(parameter, locals);
    if (!varnames) return {};
    return new_code(filename, name, parameter ? 1 : 0, varnames.get(), CO_NOFREE, true);
}

// Each entry's code is the template's renamed, with the function's name whole.
Ref make_entry_code(PyObject* name) {
    Ref qualified_name = Ref::steal(PyUnicode_Concat(entry_template->prefix.get(), name));
    return new_code(entry_template->filename.get(), qualified_name.get(), 0, nullptr,
                    kEntryFlags | CO_NOFREE, true);
}

#else

// The keyword names of one code.replace(**changes), interned and in a tuple, as a call passes them.
Ref keywords_of(std::initializer_list<const char*> texts) {
    Ref keywords = Ref::steal(PyErr_Occurred() ? nullptr : PyTuple_New(texts.size()));
    if (!keywords) return {};
    Py_ssize_t i = 0;
    for (const char* text : texts) {
        Ref name = intern(text);
        if (!name) return {};
        PyTuple_SET_ITEM(keywords.get(), i++, name.release());
    }
    return keywords;
}

// code.replace(**changes), the names of the changes given: the public way to give a code object
// other fields.
template <std::size_t N>
Ref replaced(PyObject* code, PyObject* keywords, PyObject* const (&values)[N]) {
    // A missing piece failed with an error that stays pending: nothing more may be called.
    if (!code || !keywords) return {};
    PyObject* arguments[1 + N] = {code};
    for (std::size_t i = 0; i < N; ++i) {
        if (!values[i]) return {};
        arguments[1 + i] = values[i];
    }
    return Ref::steal(PyObject_VectorcallMethod(names->replace.get(), arguments,
                                                1 | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords));
}

Ref new_empty_code(const char* name) {
    if (!name || PyErr_Occurred()) return {};
    return Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(kCodeFileName, name, 1)));
}

}  // namespace

// The prefix is what every entry's name starts with; joined with the function's name whole, which
// costs a fraction of formatting both at every import. The names of the changes are made once for
// all the codes.
EntryTemplate::EntryTemplate()
    : flags(Ref::steal(PyErr_Occurred() ? nullptr : PyLong_FromLong(kEntryFlags))),
      name_changes(keywords_of({"co_name", "co_qualname"})),
      signature_changes(keywords_of({"co_argcount", "co_nlocals", "co_varnames"})),
      code(replaced(new_empty_code(kModuleName).get(), keywords_of({"co_flags"}).get(),
                    {flags.get()})),
      prefix(Ref::steal(PyErr_Occurred() ? nullptr : PyUnicode_FromFormat("%s.", kModuleName))) {}

Ref make_function_code(PyObject* name, const char* parameter,
                       const std::array<const char*, 3>& locals) {
    Ref code = new_empty_code(PyUnicode_AsUTF8(name));
    if (!code || !(parameter || locals[0])) return code;
    Ref varnames = varnames_of(parameter, locals);
    if (!varnames) return {};
    Ref argcount = Ref::steal(PyLong_FromLong(parameter ? 1 : 0));
    if (!argcount) return {};
    Ref nlocals = Ref::steal(PyLong_FromSsize_t(PyTuple_GET_SIZE(varnames.get())));
    return replaced(code.get(), entry_template->signature_changes.get(),
                    {argcount.get(), nlocals.get(), varnames.get()});
}

// Each entry's code is the one template renamed, with the function's name whole, whatever its
// length.
Ref make_entry_code(PyObject* name) {
    Ref qualified_name = Ref::steal(PyUnicode_Concat(entry_template->prefix.get(), name));
    return replaced(entry_template->code.get(), entry_template->name_changes.get(),
                    {qualified_name.get(), qualified_name.get()});
}

#endif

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
