#pragma once
#include <Python.h>

#include <cxxabi.h>

#include <utility>

// A forced unwind carries no C++ object, so a handler's reference to
// abi::__forced_unwind is bound to null; the undefined-behaviour sanitizer
// would report that binding in every function that catches one. (GCC
// honours only the whole "undefined" group on templates.)
#define VELK_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("undefined")))

namespace velk {

// Blocks the calling thread until the process ends.
[[noreturn]] void park_thread_for_good() noexcept;

// Every place where the module runs Python code, hostile code included:
//
//   call                        Python code it can run          where
//   PyNumber_Index              __index__, warnings             functions/uint32_conversion.cpp
//   PyObject_Str                __str__ of keyword names,       functions/object_text.cpp,
//                               exceptions and their args       boundary/pending_error.cpp,
//                                                               boundary/describe_error.cpp
//   PyErr_WriteUnraisable       sys.unraisablehook, sys.stderr  boundary/call_out.cpp
//   PyErr_Print                 sys.excepthook, sys.stderr      boundary/call_out.cpp
//   PyErr_PrintEx               sys.excepthook, sys.stderr      boundary/call_out.cpp
//   PyErr_SetObject             __init__ of the fault exception boundary/hand_over.cpp
//                               type, which can be replaced
//   the last Py_DECREF          __del__, weakref callbacks      boundary/owned_ref.h
//   PyErr_Clear                 __del__ of the dropped          boundary/call_out.cpp
//                               exception
//
// Such code may raise anything, call the module again or replace the hooks:
// each caller treats the outcome as an ordinary failure of the call. It may
// also sleep while the interpreter shuts down, and CPython 3.13 then ends the
// thread by unwinding it (pthread_exit) as it asks for the interpreter lock
// back. That unwind would run this module's destructors without the lock, so
// each of these calls goes through call_out, which parks such a thread for
// good instead, as later CPython versions do with it themselves; it first
// runs `before_parking`, which must touch no Python object. The module's own
// re-takes of the interpreter lock (interpreter_lock.h) go through it too.
// No lock of the module's own is held across any of these calls, nor while
// the interpreter lock is taken: a thread parked or blocked there would
// hold it for good.
template <class Call, class BeforeParking>
VELK_CATCHES_FORCED_UNWIND decltype(auto) call_out(Call&& call, BeforeParking&& before_parking) {
  try {
    return std::forward<Call>(call)();
  } catch (abi::__forced_unwind&) {
    std::forward<BeforeParking>(before_parking)();
    park_thread_for_good();
  }
}

template <class Call>
decltype(auto) call_out(Call&& call) {
  return call_out(std::forward<Call>(call), [] {});
}

// Drops the interpreter's current exception, if any: PyErr_Clear, whose
// release of the exception is a call-out like any other.
void discard_pending_error();

// The three ways in which the module has the interpreter print an exception
// through Python code. Each prints and clears the pending exception; each
// goes through call_out. A print asked for while this thread is already
// inside one of them only clears the exception: the Python code of the outer
// print (a sys.stderr.write, a hook) that calls the module again would
// otherwise start a print of its own for every line it is given, and the
// prints would multiply without end.
void print_pending_exception();                   // PyErr_Print()
void print_pending_exception_without_last_exc();  // PyErr_PrintEx(0)
void report_pending_as_unraisable(PyObject* object);  // PyErr_WriteUnraisable(object), borrowed

}  // namespace velk
