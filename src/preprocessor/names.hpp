// The interned names that the units outside fast/ look up, bind and compare with: one list, each
// name interned once for the whole module, as the first part of the constants' table
// (constants.hpp), which makes them and through which the units read them (`names->get`).
#pragma once

#include "pyref.hpp"

namespace proc_conf {

constexpr const char kModuleName[] = "src.preprocessor.proc_conf";

// member, text
#define PROC_CONF_NAMES(X)           \
    X(module_name, kModuleName)      \
    X(os, "os")                      \
    X(path, "path")                  \
    X(abspath, "abspath")            \
    X(dirname, "dirname")            \
    X(file, "__file__")              \
    X(configparser, "configparser")  \
    X(config_parser, "ConfigParser") \
    X(read, "read")                  \
    X(utf_8, "utf-8")                \
    X(enum_module, "enum")           \
    X(enum_class, "Enum")            \
    X(data_type, "DataType")         \
    X(prepare, "__prepare__")        \
    X(module_key, "__module__")      \
    X(qualname_key, "__qualname__")  \
    X(member_q, "Q")                 \
    X(member_mv, "MV")               \
    X(member_q_mv, "Q_MV")           \
    X(init_config, "init_config")    \
    X(g_cfg, "g_cfg")                \
    X(get, "get")                    \
    X(replace, "replace")

struct Names {
#define PROC_CONF_NAME_MEMBER(member, text) Ref member = intern(text);
    PROC_CONF_NAMES(PROC_CONF_NAME_MEMBER)
#undef PROC_CONF_NAME_MEMBER

    // intern() makes nothing once an error is pending, so the last name tells for all of them.
    bool complete() const { return !PyErr_Occurred(); }
};

}  // namespace proc_conf
