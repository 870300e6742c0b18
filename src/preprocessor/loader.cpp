// The loader: finds config/varnelo_config.cfg two directory levels above the module's directory
// and reads it into a new ConfigParser.
#include "loader.hpp"

#include "constants.hpp"
#include "lookup.hpp"

namespace proc_conf {
namespace {

constexpr PartOf<&Constants::loader> constants{};

Ref attribute(const Ref& object, const Ref& name) {
    if (!object) return {};
    return Ref::steal(PyObject_GetAttr(object.get(), name.get()));
}

// `os.path.<name>`, with `os` resolved by the module's name rule at this moment.
Ref os_path_function(PyObject* globals, const Ref& name) {
    return attribute(attribute(lookup_global(globals, names->os.get()), names->path), name);
}

Ref call_one(const Ref& function, const Ref& argument) {
    if (!function || !argument) return {};
    return Ref::steal(PyObject_CallOneArg(function.get(), argument.get()));
}

// os.path.dirname(os.path.abspath(__file__)), evaluated in the order Python would.
Ref module_directory(PyObject* globals) {
    Ref dirname = os_path_function(globals, names->dirname);
    if (!dirname) return {};
    Ref abspath = os_path_function(globals, names->abspath);
    if (!abspath) return {};
    return call_one(dirname, call_one(abspath, lookup_global(globals, names->file.get())));
}

// os.path.dirname(os.path.dirname(cur_dir_path)) + "/config/varnelo_config.cfg"
Ref config_path_of(PyObject* globals, const Ref& cur_dir_path) {
    Ref outer = os_path_function(globals, names->dirname);
    if (!outer) return {};
    Ref inner = os_path_function(globals, names->dirname);
    Ref root = call_one(outer, call_one(inner, cur_dir_path));
    if (!root) return {};
    return Ref::steal(PyNumber_Add(root.get(), constants->config_suffix.get()));
}

Ref new_parser(PyObject* globals) {
    Ref parser_class =
        attribute(lookup_global(globals, names->configparser.get()), names->config_parser);
    if (!parser_class) return {};
    return Ref::steal(PyObject_CallNoArgs(parser_class.get()));
}

// config.read(config_path, encoding="utf-8"); the list of files read is not examined.
bool read_into(const Ref& config, const Ref& config_path) {
    Ref read = attribute(config, names->read);
    if (!read) return false;
    PyObject* arguments[] = {config_path.get(), names->utf_8.get()};
    return bool(Ref::steal(
        PyObject_Vectorcall(read.get(), arguments, 1, constants->encoding_keyword.get())));
}

}  // namespace

Ref load_config(PyObject* globals) {
    Ref cur_dir_path = module_directory(globals);
    if (!cur_dir_path) return {};
    Ref config = new_parser(globals);
    if (!config) return {};
    Ref config_path = config_path_of(globals, cur_dir_path);
    if (!config_path || !read_into(config, config_path)) return {};
    return config;
}

LoaderConstants::LoaderConstants()
    : encoding_keyword(Ref::steal(Py_BuildValue("(s)", "encoding"))),
      config_suffix(intern("/config/varnelo_config.cfg")) {}

}  // namespace proc_conf
