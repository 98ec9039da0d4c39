#include "boundary/exception_object.h"

#include "boundary/fault.h"
#include "boundary/hand_over.h"
#include "boundary/interpreter_lock.h"
#include "boundary/pending_error.h"

namespace velk {
namespace {

class LockGivenUp {
 public:
  LockGivenUp() noexcept : thread_(PyEval_SaveThread()) {}
  LockGivenUp(const LockGivenUp&) = delete;
  LockGivenUp& operator=(const LockGivenUp&) = delete;
  ~LockGivenUp() { restore_thread(thread_); }

 private:
  PyThreadState* thread_;
};

class LockAttached {
 public:
  LockAttached() noexcept : state_(ensure_gil_state()) {}
  LockAttached(const LockAttached&) = delete;
  LockAttached& operator=(const LockAttached&) = delete;
  ~LockAttached() { PyGILState_Release(state_); }

 private:
  PyGILState_STATE state_;
};

}  // namespace

Error exception_object(Error error) {
  if (error.kind() == Error::Kind::kObject) return error;
  // The error belongs to this thread alone, so the once-lock that keeps two
  // threads from making the same object is uncontended by construction.
  LockGivenUp given_up;
  if (Py_IsInitialized() && Py_IsFinalizing()) {
    raise_fault("Cannot attach to the Python interpreter while it is finalizing.");
  }
  LockAttached attached;
  hand_over_error(std::move(error));
  return take_pending_error();
}

}  // namespace velk
