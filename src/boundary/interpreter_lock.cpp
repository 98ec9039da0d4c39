#include "boundary/interpreter_lock.h"

namespace velk {

void restore_thread(PyThreadState* thread) noexcept {
  call_out([thread] { PyEval_RestoreThread(thread); });
}

PyGILState_STATE ensure_gil_state() noexcept {
  return call_out([] { return PyGILState_Ensure(); });
}

}  // namespace velk
