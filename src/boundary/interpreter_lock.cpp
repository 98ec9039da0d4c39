/*
 * Takes the interpreter lock back on a saved thread state, through call_out.
 */
#include "boundary/interpreter_lock.h"

namespace velk {

void restore_thread(PyThreadState* thread) noexcept {
  call_out<Parking::kAlways>([thread] { PyEval_RestoreThread(thread); });
}

}  // namespace velk
