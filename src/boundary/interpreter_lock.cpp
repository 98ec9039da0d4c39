#include "boundary/interpreter_lock.h"

#include <cxxabi.h>
#include <unistd.h>

namespace velk {

void restore_thread(PyThreadState* thread) noexcept {
  try {
    PyEval_RestoreThread(thread);
  } catch (abi::__forced_unwind&) {
    park_thread_for_good();
  }
}

PyGILState_STATE ensure_gil_state() noexcept {
  try {
    return PyGILState_Ensure();
  } catch (abi::__forced_unwind&) {
    park_thread_for_good();
  }
}

void park_thread_for_good() noexcept {
  for (;;) ::pause();
}

}  // namespace velk
