#include "boundary/interpreter_lock.h"

namespace velk {

void restore_thread(PyThreadState* thread) noexcept {
  call_out<Parking::kAlways>([thread] { PyEval_RestoreThread(thread); });
}

PyGILState_STATE ensure_gil_state() noexcept {
  return call_out<Parking::kAlways>([] { return PyGILState_Ensure(); });
}

}  // namespace velk
