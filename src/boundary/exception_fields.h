#pragma once
#include <Python.h>

// The cause, context and traceback of an exception, read and written in its
// object as the interpreter's PyException_ accessors do (the fields of
// PyBaseExceptionObject). Each accessor that the module calls is one more
// symbol that the loader binds at every import, and these serve only error
// and fault paths.

namespace velk {

inline PyBaseExceptionObject* exception_fields(PyObject* exception) noexcept {
  return reinterpret_cast<PyBaseExceptionObject*>(exception);
}

// A new reference to the traceback, or null.
inline PyObject* exception_traceback(PyObject* exception) noexcept {
  return Py_XNewRef(exception_fields(exception)->traceback);
}

// A new reference to the cause (__cause__), or null.
inline PyObject* exception_cause(PyObject* exception) noexcept {
  return Py_XNewRef(exception_fields(exception)->cause);
}

// Steals `cause` (may be null) and sets __suppress_context__, as
// `raise ... from` does.
inline void set_exception_cause(PyObject* exception, PyObject* cause) noexcept {
  PyBaseExceptionObject* fields = exception_fields(exception);
  fields->suppress_context = 1;
  Py_XSETREF(fields->cause, cause);
}

// Steals `context` (may be null).
inline void set_exception_context(PyObject* exception, PyObject* context) noexcept {
  Py_XSETREF(exception_fields(exception)->context, context);
}

}  // namespace velk
