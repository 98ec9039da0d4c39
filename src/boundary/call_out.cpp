#include "boundary/call_out.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace velk {
namespace {

// Whether this thread is inside one of the prints below. The one piece of
// per-thread state of velk's own code: only a thread can tell that it is
// printing.
constinit thread_local bool printing = false;

template <class Print>
void print_unless_nested(Print&& print) {
  if (printing) {
    discard_pending_error();
    return;
  }
  printing = true;
  call_out(std::forward<Print>(print));
  printing = false;
}

bool is_main_thread() noexcept { return ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid)); }

}  // namespace

void stop_thread_for_good() noexcept {
  if (PyThreadState_GetUnchecked() != nullptr) (void)PyEval_SaveThread();
  // The exit system call ends this thread only (exit_group would end the
  // process); its stack stays mapped, as a parked thread's does, for
  // whatever still points into it.
  if (is_main_thread()) ::syscall(SYS_exit, 0);
  for (;;) ::pause();
}

bool park_instead_of_unwinding() noexcept {
  if (Py_IsFinalizing() && !is_main_thread()) return true;
  if (PyThreadState_GetUnchecked() == nullptr) {
    // Shutdown may begin right after the check above; a thread that it ends
    // while it takes the lock back is parked there.
    if (PyThreadState* thread = PyGILState_GetThisThreadState()) restore_thread(thread);
  }
  return false;
}

void restore_thread(PyThreadState* thread) noexcept {
  call_out<Parking::kAlways>([thread] { PyEval_RestoreThread(thread); });
}

bool run_signal_handlers() {
  return call_out([] { return PyErr_CheckSignals(); }) == 0;
}

void discard_pending_error() {
  // PyErr_Clear's work with a function that is bound anyway: one symbol
  // fewer for the loader.
  call_out([] { Py_XDECREF(PyErr_GetRaisedException()); });
}

void print_pending_exception() {
  // PyErr_Print is PyErr_PrintEx(1), one symbol fewer to bind.
  print_unless_nested([] { PyErr_PrintEx(1); });
}

void print_pending_exception_without_last_exc() {
  print_unless_nested([] { PyErr_PrintEx(0); });
}

void report_pending_as_unraisable(PyObject* object) {
  print_unless_nested([object] { PyErr_WriteUnraisable(object); });
}

}  // namespace velk
