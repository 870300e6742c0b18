// The readers of settings: every call asks the parser bound to `g_cfg` afresh and converts the
// text where its record says so. This is the plain contract; each read first offers the fast
// paths (fast/fast.hpp) one call, and goes the ordinary way from wherever they hand it over.
#include "readers.hpp"

#include "constants.hpp"
#include "fast/fast.hpp"
#include "function.hpp"
#include "getter.hpp"
#include "loader.hpp"
#include "lookup.hpp"
#include "state.hpp"

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace proc_conf {
namespace {

// ---- Records ----------------------------------------------------------------------------------

// Where the default of a reader's one parameter comes from; fixed when the function is made.
enum class Default { none, data_type_q, true_constant };

// One setting a reader reads, as the table declares it.
struct Setting {
    const char* section;  // nullptr: no setting in this place
    const char* key;
};

// Everything about one exported function: the callable's definition (its name, body, parameter
// and code-object locals), its default, and the settings its body reads, in the order it reads or
// chooses them.
struct Reader {
    FunctionDef function;
    Default default_value = Default::none;
    std::array<Setting, 4> settings = {};
};
// A body finds its record from the definition it is handed, the record's first member.
static_assert(std::is_standard_layout_v<Reader> && offsetof(Reader, function) == 0);

const Reader& reader_of(const Function& self) {
    return *reinterpret_cast<const Reader*>(self.definition);
}

// ---- State ------------------------------------------------------------------------------------

// The readers' process-wide state is a part of the one structure (state.hpp), sized by the count
// of the table's rows, and their constants a part of the table; the bodies reach them through
// these.
const ReaderConstants& constants() { return *constants_table.readers; }
fast::KeptGlobal& kept_g_cfg();
fast::KeptGlobal& kept_data_type();
// The run-time values of the settings of the reader whose function `self` is.
SettingStates& settings_of(const Function& self);

// ---- Constants --------------------------------------------------------------------------------

constexpr const char kComponentText[] =
    "\nComponent Name: Quorvane-Varnelo\nComponent Version: 1.0.0";

}  // namespace

// Made once; every reader shares them.
ReaderConstants::ReaderConstants()
    : members({names->member_q.get(), names->member_mv.get(), names->member_q_mv.get()}),
      component_text(intern(kComponentText)) {}

namespace {

// ---- Reading one setting ----------------------------------------------------------------------

// `g_cfg.get(section, key)`: the name looked up, then the attribute, then the call. The fast paths
// take the read first, and end it or hand over what they found. One out-of-line copy for every
// body, into which link-time optimisation can pull the fast paths.
[[gnu::noinline]] Ref read_setting(const Function& self, SettingState& setting,
                                   fast::Thread thread = {}) {
    fast::Handover found;
    Ref result = fast::read(self.globals, names->g_cfg.get(), kept_g_cfg(), setting.arguments,
                            setting.kept_answer, found, thread);
    if (!found.continues) return result;
    Ref parser =
        found.parser ? std::move(found.parser) : lookup_global(self.globals, names->g_cfg.get());
    if (!parser) return {};
    GetArguments arguments = {{parser.get(), PyTuple_GET_ITEM(setting.arguments, 0),
                               PyTuple_GET_ITEM(setting.arguments, 1)},
                              setting.arguments,
                              found.unbound};
    Ref getter = found.getter ? std::move(found.getter)
                              : Ref::steal(PyObject_GetAttr(parser.get(), names->get.get()));
    if (!getter) return {};
    // A bound `get` holds the parser itself; an unbound one is handed ours.
    if (!arguments.unbound) {
        parser = Ref();
        arguments.items[0] = nullptr;
    }
    return call_getter(getter.get(), arguments);
}

// ---- Members of DataType ----------------------------------------------------------------------

// `DataType.Q`, `.MV` or `.Q_MV` of the enumeration found, as attribute lookup gives it.
Ref read_member(PyObject* enumeration, std::size_t index) {
    if (PyObject* kept = fast::kept_member(enumeration, index)) return Ref::borrow(kept);
    if (PyErr_Occurred()) return {};
    PyObject* name = constants().members[index];
    Ref member = Ref::steal(PyObject_GetAttr(enumeration, name));
    if (member) fast::keep_member(enumeration, index, name, member.get());
    return member;
}

// Truth of the interpreter's `member == value`.
int equals(PyObject* member, PyObject* value) {
    int decided = fast::equal_by_identity(member, value);
    if (decided != -2) return decided;
    Ref equal = Ref::steal(PyObject_RichCompare(member, value, Py_EQ));
    return equal ? PyObject_IsTrue(equal.get()) : -1;
}

// ---- Conversions ------------------------------------------------------------------------------

// An exact float passes unchanged; text goes straight to the parser that float() would use (in
// the fast build, once for each text).
Ref to_float(Ref value, fast::KeptNumber& kept) {
    if (!value || PyFloat_CheckExact(value.get())) return value;
    if (PyUnicode_CheckExact(value.get())) {
        return fast::converted(value.get(), fast::Conversion::real, kept);
    }
    return Ref::steal(PyNumber_Float(value.get()));
}

// An exact int passes unchanged; text goes straight to the base-10 parser that int() would use
// (in the fast build, once for each text).
Ref to_int(Ref value, fast::KeptNumber& kept) {
    if (!value || PyLong_CheckExact(value.get())) return value;
    if (PyUnicode_CheckExact(value.get())) {
        return fast::converted(value.get(), fast::Conversion::integer, kept);
    }
    return Ref::steal(PyNumber_Long(value.get()));
}

// ---- Bodies -----------------------------------------------------------------------------------

Ref read_scalar(const Function& self) { return read_setting(self, settings_of(self)[0]); }

PyObject* read_text(const Function& self, PyObject*) { return read_scalar(self).release(); }

PyObject* read_float(const Function& self, PyObject*) {
    return to_float(read_scalar(self), settings_of(self)[0].kept_number).release();
}

PyObject* read_int(const Function& self, PyObject*) {
    return to_int(read_scalar(self), settings_of(self)[0].kept_number).release();
}

// The index of the first member of the current `DataType`, each looked up afresh, that equals
// the argument; the number of members for none, -1 with an error set.
[[gnu::noinline]] int member_by_rounds(const Function& self, PyObject* data_type) {
    std::size_t chosen = 0;
    for (; chosen < constants().members.size(); ++chosen) {
        Ref enumeration = fast::global(self.globals, names->data_type.get(), kept_data_type());
        if (!enumeration) return -1;
        Ref member = read_member(enumeration.get(), chosen);
        if (!member) return -1;
        int matched = equals(member.get(), data_type);
        if (matched < 0) return -1;
        if (matched) break;
    }
    return static_cast<int>(chosen);
}

// Compares each member with the argument; no match asks the parser for the setting after the
// members'.
PyObject* result_path(const Function& self, PyObject* data_type) {
    fast::Thread thread;
    int chosen = fast::choose_member(self.globals, kept_data_type(), data_type,
                                     constants().members.size(), thread);
    if (chosen < 0 && (chosen = member_by_rounds(self, data_type)) < 0) return nullptr;
    return read_setting(self, settings_of(self)[chosen], thread).release();
}

// The first setting when the flag is true, else the second.
PyObject* model_save_path(const Function& self, PyObject* replace_query) {
    int flag = PyObject_IsTrue(replace_query);
    if (flag < 0) return nullptr;
    return read_setting(self, settings_of(self)[flag ? 0 : 1]).release();
}

PyObject* read_window(const Function& self, PyObject*) {
    SettingStates& settings = settings_of(self);
    fast::Thread thread;
    Ref start = read_setting(self, settings[0], thread);
    if (!start) return nullptr;
    Ref end = read_setting(self, settings[1], thread);
    if (!end) return nullptr;
    return PyTuple_Pack(2, start.get(), end.get());
}

PyObject* varnelo_version(const Function&, PyObject*) {
    return Ref::borrow(constants().component_text.get()).release();
}

PyObject* init_config(const Function& self, PyObject*) {
    return load_config(self.globals).release();
}

// ---- The table --------------------------------------------------------------------------------

using Locals = std::array<const char*, 3>;
using Settings = std::array<Setting, 4>;

constexpr Reader text(const char* name, const char* section, const char* key) {
    return {{name, read_text, nullptr, {}}, Default::none, {{{section, key}}}};
}
constexpr Reader number(const char* name, const char* section, const char* key) {
    return {{name, read_float, nullptr, {}}, Default::none, {{{section, key}}}};
}
constexpr Reader integer(const char* name, const char* section, const char* key,
                         const char* local = nullptr) {
    return {{name, read_int, nullptr, {local}}, Default::none, {{{section, key}}}};
}
constexpr Reader window(const char* name, const char* section, const char* start, const char* end) {
    return {{name, read_window, nullptr, {}}, Default::none, {{{section, start}, {section, end}}}};
}
constexpr Reader selector(const char* name, Body body, const char* parameter, Default default_value,
                          Locals locals, Settings settings) {
    return {{name, body, parameter, locals}, default_value, settings};
}
constexpr Reader other(const char* name, Body body, Locals locals = {}) {
    return {{name, body, nullptr, locals}, Default::none, {}};
}

// Table order is binding order. A selector lists its settings in the order it chooses them. The
// rows are made from tools/readers_data.py by tools/readers.py.
const Reader reader_table[] = {
#include "reader_rows.inc"
};

// ---- The readers' state -----------------------------------------------------------------------

static_assert(std::size(reader_table) == kReaderCount, "run `python tools/readers.py --write`");

fast::KeptGlobal& kept_g_cfg() { return state.readers.kept_g_cfg; }
fast::KeptGlobal& kept_data_type() { return state.readers.kept_data_type; }
SettingStates& settings_of(const Function& self) {
    return state.readers.settings[static_cast<std::size_t>(&reader_of(self) - reader_table)];
}

// ---- Preparing and binding --------------------------------------------------------------------

bool make_arguments(const Setting& setting, SettingState& made) {
    if (!setting.section || made.arguments) return true;
    Ref section = intern(setting.section);
    Ref key = intern(setting.key);
    if (!section || !key) return false;
    made.arguments = PyTuple_Pack(2, section.get(), key.get());
    return made.arguments != nullptr;
}

bool make_settings() {
    for (std::size_t reader = 0; reader < std::size(reader_table); ++reader) {
        for (std::size_t i = 0; i < state.readers.settings[reader].size(); ++i) {
            if (!make_arguments(reader_table[reader].settings[i],
                                state.readers.settings[reader][i]))
                return false;
        }
    }
    return true;
}

Ref default_of(PyObject* globals, Default kind) {
    switch (kind) {
        case Default::none:
            return Ref::borrow(Py_None);
        case Default::true_constant:
            return Ref::borrow(Py_True);
        case Default::data_type_q: {
            Ref data_type = lookup_global(globals, names->data_type.get());
            if (!data_type) return {};
            return Ref::steal(PyObject_GetAttr(data_type.get(), names->member_q.get()));
        }
    }
    return {};
}

}  // namespace

bool prepare_readers(PyObject* configparser) {
    if (!make_settings() || !constants_table.make() || !fast::prepare()) return false;
    fast::recognise(configparser);
    return true;
}

// Each function is made and bound before the next.
bool bind_readers(PyObject* globals) {
    for (const Reader& reader : reader_table) {
        Ref default_value = default_of(globals, reader.default_value);
        if (!default_value) return false;
        PyObject* stored = reader.default_value == Default::none ? nullptr : default_value.get();
        Ref function = new_function(reader.function, globals, stored);
        if (!function) return false;
        PyObject* name = reinterpret_cast<Function*>(function.get())->name;
        if (PyDict_SetItem(globals, name, function.get()) < 0) return false;
    }
    return true;
}

}  // namespace proc_conf
