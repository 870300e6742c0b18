// The loader of the configuration file.
#pragma once

#include "pyref.hpp"

namespace proc_conf {

// A new parser filled from config/varnelo_config.cfg two levels above the module's directory,
// with every name resolved in `globals` by the module's name rule.
Ref load_config(PyObject* globals);

}  // namespace proc_conf
