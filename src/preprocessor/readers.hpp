// The readers of settings: the table of the 48 exported functions, one record each.
#pragma once

#include "pyref.hpp"

namespace proc_conf {

// Makes, once per process, what the readers read with, and takes `configparser` as the module
// frame imported it, which the fast paths compare parsers' code with. Returns false with an
// error set.
bool prepare_readers(PyObject* configparser);

// Makes each exported function with its default and binds it in `globals`, in table order.
bool bind_readers(PyObject* globals);

}  // namespace proc_conf
