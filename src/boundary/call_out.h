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

// Stops the calling thread for good, without unwinding it further and
// without the interpreter lock (given up here if the thread holds it, so that
// no other thread waits for it for ever). A thread other than the main one
// is parked until the process ends. The main thread is ended alone, as
// pthread_exit would end it: the process goes on while other threads run and
// then exits with status 0. Parked, the main thread would keep the process
// from ever ending.
[[noreturn]] void stop_thread_for_good() noexcept;

// Decides for a thread in which a forced unwind (pthread_exit) passes a
// call-out: true when it is parked there, that is when the interpreter is
// shutting down and the thread is not the process's main thread (shutdown
// never ends the thread that runs it; a parked main thread would keep the
// process from ending). Otherwise the unwind goes on, as it does through
// the interpreter's own frames, and this returns false with the interpreter
// lock held, so that velk's frames release what they own soundly: Python
// code that ends its thread calls pthread_exit through ctypes, which gives
// the lock up around the call. guarded_entry gives it up again before the
// unwind leaves velk.
[[nodiscard]] bool park_instead_of_unwinding() noexcept;

// Every place where the module runs Python code, hostile code included:
//
//   call                        Python code it can run          where
//   PyNumber_Index              __index__, warnings             functions/uint32_conversion.cpp
//   PyObject_Str                __str__ of keyword names,       functions/object_text.cpp,
//                               exceptions and their args       boundary/pending_error.cpp,
//                                                               boundary/describe_error.cpp
//   PyErr_WriteUnraisable       sys.unraisablehook, sys.stderr  boundary/call_out.cpp
//   PyErr_PrintEx (with 1:      sys.excepthook, sys.stderr      boundary/call_out.cpp
//   PyErr_Print's work)
//   PyErr_SetObject             __init__ of the fault exception boundary/hand_over.cpp
//                               type, which can be replaced
//   the last Py_DECREF          __del__, weakref callbacks      boundary/owned_ref.h
//   dropping the current        __del__ of the dropped          boundary/call_out.cpp
//   exception (PyErr_Clear)     exception
//   PyErr_CheckSignals          signal handlers (Ctrl-C) when   boundary/call_out.cpp
//                               fd 2 had no room
//
// Such code may raise anything, call the module again or replace the hooks:
// each caller treats the outcome as an ordinary failure of the call. It may
// also sleep while the interpreter shuts down, and CPython 3.13 then ends the
// thread by unwinding it (pthread_exit) as it asks for the interpreter lock
// back. That unwind would run this module's destructors without the lock, so
// each of these calls goes through call_out, which parks such a thread for
// good instead, as later CPython versions do with it themselves; it first
// runs `before_parking`, which must touch no Python object. The module's own
// re-takes of the interpreter lock (restore_thread below) go through it too.
// Python code that ends its own thread (pthread_exit through ctypes) is
// unwound on (park_instead_of_unwinding), except where the call-out cannot
// pass an unwind on (kAlways): in a destructor, and where the module takes
// the interpreter lock back, which only shutdown ends. There the thread is
// stopped (stop_thread_for_good): parked, or ended if it is the main thread.
// No lock of the module's own is held across any of these calls, nor while
// the interpreter lock is taken: a thread parked or blocked there would
// hold it for good.
enum class Parking : bool { kAtShutdown, kAlways };

template <Parking parking = Parking::kAtShutdown, class Call, class BeforeParking>
VELK_CATCHES_FORCED_UNWIND decltype(auto) call_out(Call&& call, BeforeParking&& before_parking) {
  try {
    return std::forward<Call>(call)();
  } catch (abi::__forced_unwind&) {
    if (parking == Parking::kAlways || park_instead_of_unwinding()) {
      std::forward<BeforeParking>(before_parking)();
      stop_thread_for_good();
    }
    throw;
  }
}

template <Parking parking = Parking::kAtShutdown, class Call>
decltype(auto) call_out(Call&& call) {
  return call_out<parking>(std::forward<Call>(call), [] {});
}

// Takes the interpreter lock back for `thread`, which gave it up with
// PyEval_SaveThread. A thread that shutdown ends here is parked, as at every
// call-out.
void restore_thread(PyThreadState* thread) noexcept;

// Drops the interpreter's current exception, if any, as PyErr_Clear does
// (taken off the thread first, then released); the release is a call-out
// like any other.
void discard_pending_error();

// Runs the Python handlers of signals that arrived (PyErr_CheckSignals):
// false, with the exception pending, when one raises.
[[nodiscard]] bool run_signal_handlers();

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
