#pragma once
#include <Python.h>

#include "boundary/call_out.h"

namespace velk {

// Gives up the interpreter lock for the scope (PyEval_SaveThread) and takes
// it back with restore_thread, on the thread's own saved state. The lock is
// never taken back through the GIL-state API: once the interpreter has begun
// to finalize, that API no longer finds the thread's state and makes a new
// one for no interpreter at all.
class LockGivenUp {
 public:
  LockGivenUp() noexcept : thread_(PyEval_SaveThread()) {}
  LockGivenUp(const LockGivenUp&) = delete;
  LockGivenUp& operator=(const LockGivenUp&) = delete;
  ~LockGivenUp() { restore_thread(thread_); }

 private:
  PyThreadState* thread_;
};

}  // namespace velk
