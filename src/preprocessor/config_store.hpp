// The loader of the configuration file.
#pragma once

#include "function.hpp"

namespace proc_conf {

// Body of `init_config`: a new parser filled from config/varnelo_config.cfg two levels above
// the module's directory.
PyObject* init_config(const Function& self, PyObject* argument);

// Makes, once per process, the names and texts the loader uses.
bool prepare_config_store();

}  // namespace proc_conf
