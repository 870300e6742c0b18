/* Test helper: what the interpreter does around the readers, seen from native code.
 *
 * - an eval-frame function (PEP 523) that records the code name of every frame it is handed and
 *   then evaluates it as the interpreter would;
 * - an eval-frame function that evaluates the frames of one code object and then breaks the
 *   rule of a call's result: NULL without an exception, or a result with one set;
 * - the version tag of a type, and a way to have the interpreter hand a type a given tag again
 *   after sys._clear_type_cache() has restarted their numbering (3.9 and 3.10).
 *
 * Built by the tests against the running interpreter's headers. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if PY_VERSION_HEX < 0x030B0000
#include <frameobject.h>
typedef PyFrameObject Frame;
#else
#if PY_VERSION_HEX < 0x030C0000
/* 3.11 has no public way to read the code of an interpreter frame. */
#define Py_BUILD_CORE 1
#include <internal/pycore_frame.h>
#undef Py_BUILD_CORE
#endif
typedef struct _PyInterpreterFrame Frame;
#endif

static PyObject* recorded = NULL;
static PyObject* tampered_code = NULL;
static int tamper_with_error = 0;
static _PyFrameEvalFunction previous = NULL;
static int installed = 0;

static PyObject* code_name(Frame* frame) {
#if PY_VERSION_HEX < 0x030C0000
    PyObject* name = frame->f_code->co_name;
    Py_INCREF(name);
    return name;
#else
    PyObject* code = PyUnstable_InterpreterFrame_GetCode(frame);
    PyObject* name = ((PyCodeObject*)code)->co_name;
    Py_INCREF(name);
    Py_DECREF(code);
    return name;
#endif
}

/* Borrowed: the frame holds its code. */
static PyObject* code_of(Frame* frame) {
#if PY_VERSION_HEX < 0x030C0000
    return (PyObject*)frame->f_code;
#else
    PyObject* code = PyUnstable_InterpreterFrame_GetCode(frame);
    Py_DECREF(code);
    return code;
#endif
}

static PyObject* recording_eval(PyThreadState* thread, Frame* frame, int throwing) {
    if (recorded) {
        PyObject* name = code_name(frame);
        /* Appending cannot fail for want of anything but memory; the frame runs regardless. */
        (void)PyList_Append(recorded, name);
        Py_DECREF(name);
    }
    return _PyEval_EvalFrameDefault(thread, frame, throwing);
}

static PyObject* start_recording(PyObject* self, PyObject* unused) {
    if (installed) {
        PyErr_SetString(PyExc_RuntimeError, "already recording");
        return NULL;
    }
    PyObject* list = PyList_New(0);
    if (!list) return NULL;
    PyInterpreterState* interpreter = PyThreadState_Get()->interp;
    previous = _PyInterpreterState_GetEvalFrameFunc(interpreter);
    recorded = list;
    _PyInterpreterState_SetEvalFrameFunc(interpreter, recording_eval);
    installed = 1;
    Py_RETURN_NONE;
}

/* Puts the previous eval-frame function back; returns the names recorded meanwhile (None after
 * tampering). */
static PyObject* stop_recording(PyObject* self, PyObject* unused) {
    if (!installed) {
        PyErr_SetString(PyExc_RuntimeError, "not recording");
        return NULL;
    }
    _PyInterpreterState_SetEvalFrameFunc(PyThreadState_Get()->interp, previous);
    installed = 0;
    Py_CLEAR(tampered_code);
    PyObject* list = recorded;
    recorded = NULL;
    if (!list) Py_RETURN_NONE;
    return list;
}

static PyObject* tampering_eval(PyThreadState* thread, Frame* frame, int throwing) {
    int tampered = code_of(frame) == tampered_code;
    PyObject* result = _PyEval_EvalFrameDefault(thread, frame, throwing);
    if (!tampered || !result) return result;
    if (tamper_with_error) {
        PyErr_SetString(PyExc_ValueError, "set by the hook");
        return result;
    }
    Py_DECREF(result);
    return NULL;
}

/* start_tampering(code, with_error): until stop_recording(), each frame of `code` ends, once
 * evaluated, in NULL without an exception, or with_error in its result and a ValueError set. */
static PyObject* start_tampering(PyObject* self, PyObject* args) {
    PyObject* code;
    int with_error;
    if (!PyArg_ParseTuple(args, "O!p", &PyCode_Type, &code, &with_error)) return NULL;
    if (installed) {
        PyErr_SetString(PyExc_RuntimeError, "already recording");
        return NULL;
    }
    PyInterpreterState* interpreter = PyThreadState_Get()->interp;
    previous = _PyInterpreterState_GetEvalFrameFunc(interpreter);
    Py_INCREF(code);
    Py_XSETREF(tampered_code, code);
    tamper_with_error = with_error;
    _PyInterpreterState_SetEvalFrameFunc(interpreter, tampering_eval);
    installed = 1;
    Py_RETURN_NONE;
}

static PyObject* version_tag(PyObject* self, PyObject* type) {
    if (!PyType_Check(type)) {
        PyErr_SetString(PyExc_TypeError, "a type is required");
        return NULL;
    }
    PyTypeObject* t = (PyTypeObject*)type;
    if (!PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG)) Py_RETURN_NONE;
    return PyLong_FromUnsignedLong(t->tp_version_tag);
}

/* A method-cache lookup gives a type without a valid tag the next number. */
static void assign_tag(PyTypeObject* type, PyObject* name) { (void)_PyType_Lookup(type, name); }

static int tag_of(PyTypeObject* type, unsigned long* tag) {
    if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
    *tag = type->tp_version_tag;
    return 1;
}

/* Gives each type of [(type, tag), ...] that tag again, in ascending order of tags: the bases of
 * every type take their numbers first, then a probe class is modified and looked up until the
 * next number is the tag wanted, and the type is looked up. True when every type got its tag;
 * false where the numbering had already passed one (it never goes back from 3.11 on). */
static PyObject* land_version_tags(PyObject* self, PyObject* pairs) {
    PyObject *result = NULL, *probe = NULL, *sorted = NULL;
    PyObject* name = PyUnicode_InternFromString("__no_such_attribute_for_tags__");
    PyObject* dict = PyDict_New();
    if (!name || !dict) goto done;
    probe = PyObject_CallFunction((PyObject*)&PyType_Type, "s(O)O", "TagProbe",
                                  (PyObject*)&PyBaseObject_Type, dict);
    if (!probe) goto done;
    PyTypeObject* probe_type = (PyTypeObject*)probe;
    /* The first number after a restart is 0, which invalidates every tag again. */
    for (int i = 0; i < 2; ++i) {
        PyType_Modified(probe_type);
        assign_tag(probe_type, name);
    }
    sorted = PySequence_List(pairs);
    if (!sorted) goto done;
    Py_ssize_t count = PyList_GET_SIZE(sorted);
    /* Sorted by tag with a key made here: each item is (type, tag). */
    for (Py_ssize_t i = 0; i < count; ++i) {
        for (Py_ssize_t j = i + 1; j < count; ++j) {
            PyObject *a = PyList_GET_ITEM(sorted, i), *b = PyList_GET_ITEM(sorted, j);
            int greater =
                PyObject_RichCompareBool(PyTuple_GET_ITEM(a, 1), PyTuple_GET_ITEM(b, 1), Py_GT);
            if (greater < 0) goto done;
            if (greater) {
                PyList_SET_ITEM(sorted, i, b);
                PyList_SET_ITEM(sorted, j, a);
            }
        }
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyTypeObject* type = (PyTypeObject*)PyTuple_GET_ITEM(PyList_GET_ITEM(sorted, i), 0);
        PyObject* mro = type->tp_mro;
        for (Py_ssize_t k = 1; mro && k < PyTuple_GET_SIZE(mro); ++k)
            assign_tag((PyTypeObject*)PyTuple_GET_ITEM(mro, k), name);
    }
    int landed = 1;
    for (Py_ssize_t i = 0; i < count && landed; ++i) {
        PyObject* item = PyList_GET_ITEM(sorted, i);
        PyTypeObject* type = (PyTypeObject*)PyTuple_GET_ITEM(item, 0);
        unsigned long wanted = PyLong_AsUnsignedLong(PyTuple_GET_ITEM(item, 1));
        if (PyErr_Occurred()) goto done;
        unsigned long tag = 0;
        for (;;) {
            if (!tag_of(probe_type, &tag) || tag + 1 >= wanted) break;
            PyType_Modified(probe_type);
            assign_tag(probe_type, name);
        }
        if (tag + 1 != wanted) {
            landed = 0;
            break;
        }
        PyType_Modified(type);
        assign_tag(type, name);
        landed = tag_of(type, &tag) && tag == wanted;
        /* The next type's numbers follow this one's. */
        PyType_Modified(probe_type);
        assign_tag(probe_type, name);
    }
    result = PyBool_FromLong(landed);
done:
    Py_XDECREF(sorted);
    Py_XDECREF(probe);
    Py_XDECREF(dict);
    Py_XDECREF(name);
    return result;
}

static PyMethodDef methods[] = {
    {"start_recording", start_recording, METH_NOARGS, NULL},
    {"stop_recording", stop_recording, METH_NOARGS, NULL},
    {"start_tampering", start_tampering, METH_VARARGS, NULL},
    {"version_tag", version_tag, METH_O, NULL},
    {"land_version_tags", land_version_tags, METH_O, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "hooks", NULL, -1, methods};

PyMODINIT_FUNC PyInit_hooks(void) { return PyModule_Create(&module); }
