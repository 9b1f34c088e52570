#pragma once

// The C API the module needs that differs between the interpreters it supports (3.11 to
// 3.13). Code uses the newest public names; this header provides them for older versions.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if PY_VERSION_HEX < 0x030D0000
// Public since 3.13, which removed the private forms these stand for.
inline int PyObject_GetOptionalAttr(PyObject* obj, PyObject* name, PyObject** result) {
    return _PyObject_LookupAttr(obj, name, result);
}
inline int Py_IsFinalizing() {
    return _Py_IsFinalizing();
}
#endif

namespace quarn::py {

// A dict with room for `size` items. There is no public form; the private one exists up to
// 3.13 and only saves resizes, so a plain dict stands in where it is gone.
inline PyObject* new_presized_dict(Py_ssize_t size) {
#if PY_VERSION_HEX < 0x030E0000
    return _PyDict_NewPresized(size);
#else
    (void)size;
    return PyDict_New();
#endif
}

// Raises StopIteration carrying `value`, as a generator's return does (the private
// _PyGen_SetStopIterationValue left the headers in 3.13). The exception is made first:
// given a tuple or an exception, PyErr_SetObject would take it as the arguments.
inline void set_stop_iteration_value(PyObject* value) {
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
    if (stop == nullptr) return;
    PyErr_SetObject(PyExc_StopIteration, stop);
    Py_DECREF(stop);
}

}  // namespace quarn::py
