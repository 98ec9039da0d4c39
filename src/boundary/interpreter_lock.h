#pragma once
#include <Python.h>

#include "boundary/call_out.h"

namespace velk {

// Takes the interpreter lock back for `thread`, which gave it up with
// PyEval_SaveThread. A thread that shutdown ends here is parked, as at every
// call-out (call_out.h).
void restore_thread(PyThreadState* thread) noexcept;

// PyGILState_Ensure, with the same parking rule.
[[nodiscard]] PyGILState_STATE ensure_gil_state() noexcept;

// Gives up the interpreter lock for the scope (PyEval_SaveThread) and takes
// it back with restore_thread.
class LockGivenUp {
 public:
  LockGivenUp() noexcept : thread_(PyEval_SaveThread()) {}
  LockGivenUp(const LockGivenUp&) = delete;
  LockGivenUp& operator=(const LockGivenUp&) = delete;
  ~LockGivenUp() { restore_thread(thread_); }

 private:
  PyThreadState* thread_;
};

// Holds the interpreter lock for the scope through the GIL-state API
// (ensure_gil_state, PyGILState_Release).
class LockAttached {
 public:
  LockAttached() noexcept : state_(ensure_gil_state()) {}
  LockAttached(const LockAttached&) = delete;
  LockAttached& operator=(const LockAttached&) = delete;
  ~LockAttached() { PyGILState_Release(state_); }

 private:
  PyGILState_STATE state_;
};

}  // namespace velk
