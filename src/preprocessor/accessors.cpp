// The readers of settings: every call asks the parser bound to `g_cfg` afresh and converts the
// text where its row says so. This is the plain contract; each step first offers the fast paths
// (fast/fast.hpp) to answer, and takes the ordinary way wherever they step aside.
#include "accessors.hpp"

#include "compat.hpp"
#include "config_store.hpp"
#include "fast/fast.hpp"
#include "lookup.hpp"

namespace proc_conf {
namespace {

// ---- Constants --------------------------------------------------------------------------------

constexpr const char kComponentText[] =
    "\nComponent Name: Quorvane-Varnelo\nComponent Version: 1.0.0";

// The (section, key) argument tuple of `get` for one setting, and what the shortcut last read.
struct Setting {
    Ref arguments;
    fast::KeptAnswer reading;
};

struct AccessorConstants {
    Ref g_cfg = intern("g_cfg");
    Ref get = intern("get");
    Ref data_type = intern("DataType");
    std::array<Ref, 3> members = {intern("Q"), intern("MV"), intern("Q_MV")};
    // The key chosen by each member, in the order of `members`, then the key of no match.
    std::array<Setting, 4> result_paths = {setting("csv", "query_csv"), setting("csv", "mv_csv"),
                                           setting("csv", "q_mv_csv"), setting("csv", "")};
    Setting model_save_path_q_mv = setting("train", "model_save_path_q_mv");
    Setting model_save_path_q = setting("train", "model_save_path_q");
    std::array<Setting, 2> query_log = {setting("raw_file", "q_log_start_time"),
                                        setting("raw_file", "q_log_end_time")};
    std::array<Setting, 2> query_mv_log = {setting("raw_file", "q_mv_log_start_time"),
                                           setting("raw_file", "q_mv_log_end_time")};
    Ref component_text = intern(kComponentText);

    static Setting setting(const char* section, const char* key) {
        Ref section_text = intern(section);
        Ref key_text = intern(key);
        if (!section_text || !key_text) return {};
        return {Ref::steal(PyTuple_Pack(2, section_text.get(), key_text.get())), {}};
    }

    bool complete() const {
        return all_made({&g_cfg, &get, &data_type, &members[0], &members[1],
                         &members[2], &result_paths[0].arguments, &result_paths[1].arguments,
                         &result_paths[2].arguments, &result_paths[3].arguments,
                         &model_save_path_q_mv.arguments, &model_save_path_q.arguments,
                         &query_log[0].arguments, &query_log[1].arguments,
                         &query_mv_log[0].arguments, &query_mv_log[1].arguments,
                         &component_text});
    }
};
AccessorConstants* constants = nullptr;

// What the shortcut last read for each scalar reader, by its place in the table.
fast::KeptAnswer* scalar_readings = nullptr;

fast::KeptGlobal kept_g_cfg;
fast::KeptGlobal kept_data_type;

// ---- KeptAnswer one setting ----------------------------------------------------------------------

// The arguments of one call of `get`: the parser, then the section and the key. An unbound `get`
// takes all three; a bound one the last two, and may borrow the first slot meanwhile.
struct GetArguments {
    PyObject* items[3];
    PyObject* setting;  // the section and the key as a tuple, for a callable without vectorcall
    bool unbound;
};

PyObject* invoke(PyObject* getter, vectorcallfunc vectorcall, GetArguments& arguments,
                 const fast::CallDepth& depth) {
    bool taken = false;
    PyObject* result =
        arguments.unbound ? fast::call_fastcall_builtin(getter, arguments.items, 3, depth, taken)
                          : fast::call_fastcall_builtin(getter, arguments.items + 1, 2, depth, taken);
    if (taken) return result;
    if (!vectorcall) {
        Ref tuple = arguments.unbound ? Ref::steal(PyTuple_Pack(3, arguments.items[0],
                                                                arguments.items[1],
                                                                arguments.items[2]))
                                      : Ref::borrow(arguments.setting);
        return tuple ? Py_TYPE(getter)->tp_call(getter, tuple.get(), nullptr) : nullptr;
    }
    if (arguments.unbound) return vectorcall(getter, arguments.items, 3, nullptr);
    return vectorcall(getter, arguments.items + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// Calls `get` as the interpreter's generic call would, but with the texts of this module: the
// recursion limit applies, and a native callable that fails without an error is reported.
Ref call_getter(PyObject* getter, GetArguments& arguments) {
    vectorcallfunc vectorcall = compat::vectorcall_of(getter);
    if (!vectorcall && !Py_TYPE(getter)->tp_call) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not callable", Py_TYPE(getter)->tp_name);
        return {};
    }
    fast::CallDepth depth;
    if (!depth.enter(" while calling a Python object")) return {};
    PyObject* result = invoke(getter, vectorcall, arguments, depth);
    depth.leave();
    if (!result && !PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
    }
    return Ref::steal(result);
}

Ref read_setting(const Function& self, PyObject* setting, fast::KeptAnswer& reading) {
    Ref parser = lookup_global(self.globals, constants->g_cfg.get(), kept_g_cfg);
    if (!parser) return {};
    if (PyObject* answer = fast::stock_answer(parser.get(), setting, reading))
        return Ref::borrow(answer);
    GetArguments arguments = {{parser.get(), PyTuple_GET_ITEM(setting, 0),
                               PyTuple_GET_ITEM(setting, 1)},
                              setting, false};
    Ref getter = fast::method(parser.get(), constants->get.get(), arguments.unbound);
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
    PyObject* name = constants->members[index].get();
    Ref member = Ref::steal(PyObject_GetAttr(enumeration, name));
    if (member) fast::keep_member(enumeration, index, name, member.get());
    return member;
}

// ---- Conversions ------------------------------------------------------------------------------

// An exact float passes unchanged; text goes straight to the parser that float() would use.
Ref to_float(Ref value) {
    if (!value || PyFloat_CheckExact(value.get())) return value;
    if (PyUnicode_CheckExact(value.get())) return Ref::steal(PyFloat_FromString(value.get()));
    return Ref::steal(PyNumber_Float(value.get()));
}

// An exact int passes unchanged; text goes straight to the base-10 parser that int() would use.
Ref to_int(Ref value) {
    if (!value || PyLong_CheckExact(value.get())) return value;
    if (PyUnicode_CheckExact(value.get())) {
        return Ref::steal(PyLong_FromUnicodeObject(value.get(), 10));
    }
    return Ref::steal(PyNumber_Long(value.get()));
}

// ---- Comparison -------------------------------------------------------------------------------

// Truth of the interpreter's `member == value`.
int equals(PyObject* member, PyObject* value) {
    int decided = fast::equal_by_identity(member, value);
    if (decided != -2) return decided;
    Ref equal = Ref::steal(PyObject_RichCompare(member, value, Py_EQ));
    return equal ? PyObject_IsTrue(equal.get()) : -1;
}

// ---- Bodies -----------------------------------------------------------------------------------

Ref read_setting(const Function& self, Setting& setting) {
    return read_setting(self, setting.arguments.get(), setting.reading);
}

Ref read_scalar(const Function& self) {
    std::size_t index = kExportedFunctions.index_of(*self.definition);
    return read_setting(self, self.setting, scalar_readings[index]);
}

PyObject* read_text(const Function& self, PyObject*) {
    return read_scalar(self).release();
}

PyObject* read_float(const Function& self, PyObject*) {
    return to_float(read_scalar(self)).release();
}

PyObject* read_int(const Function& self, PyObject*) {
    return to_int(read_scalar(self)).release();
}

// Compares each member of the current `DataType`, looked up afresh, with the argument; no match
// asks the parser for the empty key.
PyObject* result_path(const Function& self, PyObject* data_type) {
    std::size_t chosen = 0;
    for (; chosen < constants->members.size(); ++chosen) {
        Ref enumeration = lookup_global(self.globals, constants->data_type.get(), kept_data_type);
        if (!enumeration) return nullptr;
        Ref member = read_member(enumeration.get(), chosen);
        if (!member) return nullptr;
        int matched = equals(member.get(), data_type);
        if (matched < 0) return nullptr;
        if (matched) break;
    }
    return read_setting(self, constants->result_paths[chosen]).release();
}

PyObject* model_save_path(const Function& self, PyObject* replace_query) {
    int flag = PyObject_IsTrue(replace_query);
    if (flag < 0) return nullptr;
    Setting& setting = flag ? constants->model_save_path_q_mv : constants->model_save_path_q;
    return read_setting(self, setting).release();
}

PyObject* read_window(const Function& self, std::array<Setting, 2>& window) {
    Ref start = read_setting(self, window[0]);
    if (!start) return nullptr;
    Ref end = read_setting(self, window[1]);
    if (!end) return nullptr;
    return PyTuple_Pack(2, start.get(), end.get());
}

PyObject* query_log_timestamp(const Function& self, PyObject*) {
    return read_window(self, constants->query_log);
}

PyObject* query_mv_log_timestamp(const Function& self, PyObject*) {
    return read_window(self, constants->query_mv_log);
}

PyObject* varnelo_version(const Function&, PyObject*) {
    return Ref::borrow(constants->component_text.get()).release();
}

// ---- Table rows -------------------------------------------------------------------------------

constexpr FunctionDef text(const char* name, const char* section, const char* key) {
    return {name, read_text, nullptr, Default::none, {}, section, key};
}
constexpr FunctionDef number(const char* name, const char* section, const char* key) {
    return {name, read_float, nullptr, Default::none, {}, section, key};
}
constexpr FunctionDef integer(const char* name, const char* section, const char* key,
                              const char* local = nullptr) {
    return {name, read_int, nullptr, Default::none, {local}, section, key};
}
constexpr FunctionDef other(const char* name, Body body, std::array<const char*, 3> locals = {}) {
    return {name, body, nullptr, Default::none, locals, nullptr, nullptr};
}
constexpr FunctionDef selector(const char* name, Body body, const char* parameter,
                               Default default_value, std::array<const char*, 3> locals = {}) {
    return {name, body, parameter, default_value, locals, nullptr, nullptr};
}

// Definition order is binding order.
constexpr FunctionDef kExportedRows[] = {
    other("init_config", init_config, {"cur_dir_path", "config", "config_path"}),
    selector("get_result_path", result_path, "data_type", Default::data_type_q, {"item_name"}),
    text("get_q_mv_mapping_path", "csv", "q_mv_mapping_csv"),
    text("get_mv_output_path", "csv", "mv_output_path"),
    text("get_model_path", "modle_pre", "wd_modle"),
    number("get_train_rate", "train", "train_rate"),
    integer("get_batch_size", "train", "batch_size"),
    integer("get_epoch", "train", "epoch"),
    number("get_learning_rate", "train", "learning_rate"),
    number("get_weight_decay", "train", "weight_decay"),
    selector("get_model_save_path", model_save_path, "replace_query", Default::true_constant),
    text("get_training_data_path", "train", "training_data_output_path"),
    integer("get_keyword_embedding_size", "train", "keyword_embedding_size"),
    integer("get_char_embedding_size", "train", "char_embedding_size"),
    integer("get_node_auxiliary_size", "train", "node_auxiliary_size"),
    integer("get_first_hidden_size", "train", "first_hidden_size"),
    integer("get_second_hidden_size", "train", "second_hidden_size"),
    number("get_drop_rate", "train", "drop_rate"),
    text("get_spark_master", "spark", "spark_master"),
    text("get_app_name", "spark", "app_name"),
    text("get_spark_num_executors", "spark", "spark_num_executors"),
    text("get_spark_executor_memory", "spark", "spark_executor_memory"),
    text("get_driver_memory", "spark", "spark_driver_memory"),
    text("get_executor_cores", "spark", "executor_cores"),
    integer("get_session_timeout", "spark", "session_timeout"),
    integer("get_mv_cnt_limit", "mv_limit", "cnt_limit"),
    integer("get_batch_size_rl", "rl", "batch_size_rl"),
    number("get_learning_rate_rl", "rl", "learning_rate_rl"),
    number("get_epsilon", "rl", "epsilon"),
    number("get_gamma", "rl", "gamma"),
    integer("get_target_replace_ier", "rl", "target_replace_iter"),
    integer("get_memory_capacity", "rl", "memory_capacity"),
    number("get_drop_rate_rl", "rl", "drop_rate_rl"),
    text("get_recommend_mv_csv", "csv", "recommend_mv_csv"),
    integer("get_ref_threshold", "mv_limit", "refer_threshold", "ref_cnt"),
    text("get_database", "raw_file", "database"),
    text("get_logparser_path", "raw_file", "logparser_jar_path"),
    text("get_cache_plugin_path", "raw_file", "cache_plugin_jar_path"),
    text("get_hdfs_inputpath", "raw_file", "hdfs_input_path"),
    text("get_hdfs_outputpath", "raw_file", "hdfs_output_path"),
    text("get_sqls_path", "raw_file", "sqls_path"),
    other("get_query_log_timestamp", query_log_timestamp),
    other("get_query_mv_log_timestamp", query_mv_log_timestamp),
    number("get_query_ratio", "mv_selection", "query_ratio"),
    number("get_space_ratio", "mv_selection", "space_ratio"),
    number("get_filter_ratio", "mv_selection", "filter_ratio"),
    text("get_schema_path", "schema", "schema_path"),
    other("get_varnelo_version", varnelo_version),
};

}  // namespace

const FunctionTable kExportedFunctions = {kExportedRows, std::size(kExportedRows)};


bool prepare_accessors() {
    if (!scalar_readings) {
        void* storage = PyMem_Calloc(kExportedFunctions.size, sizeof(fast::KeptAnswer));
        if (!storage) {
            PyErr_NoMemory();
            return false;
        }
        scalar_readings = static_cast<fast::KeptAnswer*>(storage);
    }
    return make_once(constants) && fast::prepare();
}

}  // namespace proc_conf
