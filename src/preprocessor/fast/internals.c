/* Where the interpreter's private structures keep what the fast paths read. Their headers
 * compile only as C, so the layout is taken here and read through compat.hpp. */
#define Py_BUILD_CORE 1
#include <Python.h>

#include <stddef.h>

#if PY_VERSION_HEX < 0x030D0000
#include "internal/pycore_interp.h"

/* The flag that the interpreter's loop tests between bytecodes, per interpreter up to 3.12. */
__attribute__((visibility("hidden"))) const size_t proc_conf_eval_breaker_offset =
    offsetof(PyInterpreterState, ceval.eval_breaker);
#endif
