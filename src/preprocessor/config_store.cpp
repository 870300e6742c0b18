// The loader: finds config/varnelo_config.cfg two directory levels above the module's directory
// and reads it into a new ConfigParser.
#include "config_store.hpp"

#include "lookup.hpp"

namespace proc_conf {
namespace {

struct LoaderConstants {
    Ref os = intern("os");
    Ref path = intern("path");
    Ref abspath = intern("abspath");
    Ref dirname = intern("dirname");
    Ref file = intern("__file__");
    Ref configparser = intern("configparser");
    Ref config_parser = intern("ConfigParser");
    Ref read = intern("read");
    Ref encoding_keyword = Ref::steal(Py_BuildValue("(s)", "encoding"));
    Ref utf_8 = intern("utf-8");
    Ref config_suffix = intern("/config/varnelo_config.cfg");

    bool complete() const {
        return all_made({&os, &path, &abspath, &dirname, &file, &configparser,
                         &config_parser, &read, &encoding_keyword, &utf_8, &config_suffix});
    }
};
LoaderConstants* constants = nullptr;

Ref attribute(const Ref& object, const Ref& name) {
    if (!object) return {};
    return Ref::steal(PyObject_GetAttr(object.get(), name.get()));
}

// `os.path.<name>`, with `os` resolved by the module's name rule at this moment.
Ref os_path_function(PyObject* globals, const Ref& name) {
    return attribute(attribute(lookup_global(globals, constants->os.get()), constants->path), name);
}

Ref call_one(const Ref& function, const Ref& argument) {
    if (!function || !argument) return {};
    return Ref::steal(PyObject_CallOneArg(function.get(), argument.get()));
}

// os.path.dirname(os.path.abspath(__file__)), evaluated in the order Python would.
Ref module_directory(PyObject* globals) {
    Ref dirname = os_path_function(globals, constants->dirname);
    if (!dirname) return {};
    Ref abspath = os_path_function(globals, constants->abspath);
    if (!abspath) return {};
    return call_one(dirname, call_one(abspath, lookup_global(globals, constants->file.get())));
}

// os.path.dirname(os.path.dirname(cur_dir_path)) + "/config/varnelo_config.cfg"
Ref config_path_of(PyObject* globals, const Ref& cur_dir_path) {
    Ref outer = os_path_function(globals, constants->dirname);
    if (!outer) return {};
    Ref inner = os_path_function(globals, constants->dirname);
    Ref root = call_one(outer, call_one(inner, cur_dir_path));
    if (!root) return {};
    return Ref::steal(PyNumber_Add(root.get(), constants->config_suffix.get()));
}

Ref new_parser(PyObject* globals) {
    Ref parser_class = attribute(lookup_global(globals, constants->configparser.get()),
                                 constants->config_parser);
    if (!parser_class) return {};
    return Ref::steal(PyObject_CallNoArgs(parser_class.get()));
}

// config.read(config_path, encoding="utf-8"); the list of files read is not examined.
bool read_into(const Ref& config, const Ref& config_path) {
    Ref read = attribute(config, constants->read);
    if (!read) return false;
    PyObject* arguments[] = {config_path.get(), constants->utf_8.get()};
    return bool(Ref::steal(
        PyObject_Vectorcall(read.get(), arguments, 1, constants->encoding_keyword.get())));
}

}  // namespace

PyObject* init_config(const Function& self, PyObject*) {
    Ref cur_dir_path = module_directory(self.globals);
    if (!cur_dir_path) return nullptr;
    Ref config = new_parser(self.globals);
    if (!config) return nullptr;
    Ref config_path = config_path_of(self.globals, cur_dir_path);
    if (!config_path || !read_into(config, config_path)) return nullptr;
    return config.release();
}

bool prepare_config_store() {
    return make_once(constants);
}

}  // namespace proc_conf
