#pragma once
#include <Python.h>

namespace velk {

// Takes the interpreter lock back for `thread`, which gave it up with
// PyEval_SaveThread. While the interpreter shuts down, CPython 3.13 ends a
// non-main thread that asks for the lock by unwinding it (pthread_exit).
// Unwinding through the module's frames would release references without the
// lock, so such a thread is parked for good instead, as later CPython
// versions do with it themselves.
void restore_thread(PyThreadState* thread) noexcept;

// PyGILState_Ensure, with the same parking rule.
[[nodiscard]] PyGILState_STATE ensure_gil_state() noexcept;

// Blocks the calling thread until the process ends.
[[noreturn]] void park_thread_for_good() noexcept;

}  // namespace velk
