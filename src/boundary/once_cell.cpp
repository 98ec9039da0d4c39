#include "boundary/once_cell.h"

#include <pthread.h>

#include <cstdint>

#include "boundary/call_out.h"
#include "boundary/fault.h"
#include "boundary/futex_word.h"
#include "boundary/import_path.h"
#include "boundary/interpreter_lock.h"
#include "boundary/process_token.h"

namespace velk {
namespace {

// The thread pointer, which the C library points at the thread's own control
// block: what pthread_self tells apart, without a function for the loader to
// bind.
VELK_IMPORT_PATH std::uintptr_t this_thread() noexcept {
  std::uintptr_t thread = 0;
#if defined(__x86_64__)
  __asm__("movq %%fs:0, %0" : "=r"(thread));
#elif defined(__aarch64__)
  __asm__("mrs %0, tpidr_el0" : "=r"(thread));
#else
  thread = static_cast<std::uintptr_t>(pthread_self());
#endif
  return thread;
}

// CPython 3.13.8 and newer stop a thread that asks for the interpreter lock
// after shutdown has begun for good (it never returns), older releases end
// it by unwinding its stack. Asked at run time: a module built against one
// 3.13 release runs on the others.
bool shutdown_stops_lock_requests() noexcept { return Py_Version >= 0x030D0800; }

}  // namespace

VELK_IMPORT_PATH Result<bool> OnceCell::become_creator(Signals signals) {
  PyThreadState* thread = PyEval_SaveThread();
  const int process = process_token();
  bool creator = false;
  bool reentered = false;
  bool abandoned = false;
  int state = state_.load(std::memory_order_acquire);
  while (state != kCreated) {
    // Empty, or claimed in an ancestor of a forked process by a thread that
    // this process does not have: claim it for this process.
    if (state != process) {
      if (state_.compare_exchange_strong(state, process, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
        creator_.store(0, std::memory_order_relaxed);  // the parent's thread
        creator = true;
        break;
      }
      continue;  // lost the race; `state` now holds what won it
    }
    // Python code run by the creation itself (an excepthook, a __del__) may
    // ask for the same cell again; waiting would then wait for ourselves.
    if (creator_.load(std::memory_order_relaxed) == this_thread()) {
      reentered = true;
      break;
    }
    // While the interpreter shuts down, only the thread that ends it runs
    // Python code: a creation that another thread has begun under the lock
    // can never finish then.
    if (Py_IsFinalizing()) {
      if (creator_.load(std::memory_order_relaxed) != 0) {
        abandoned = true;
        break;
      }
      // A claimant that has not got the lock yet never gets it where the
      // running interpreter stops such a thread for good inside its request
      // for the lock; its claim passes to this thread. (Where it ends the
      // thread instead, the claimant gives the cell back as it unwinds.)
      if (shutdown_stops_lock_requests()) {
        creator = true;
        break;
      }
    }
    // Counted before the word is read again, and the finisher stores the
    // word before it reads the count (both in one total order): either it
    // sees this waiter and wakes it, or this thread sees the new state and
    // does not sleep.
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    const bool signalled =
        state_.load(std::memory_order_seq_cst) == state && wait_while_equal(state_, state);
    waiters_.fetch_sub(1, std::memory_order_relaxed);
    if (signalled && signals == Signals::kEndTheWait) {
      // The handlers run with the interpreter lock, and this thread claims
      // nothing that it could keep while it waits for that lock.
      restore_thread(thread);
      if (!run_signal_handlers()) return take_pending_error_without_resumption();
      thread = PyEval_SaveThread();
    }
    state = state_.load(std::memory_order_acquire);
  }
  if (creator) {
    // When shutdown ends this thread here, the cell must not stay claimed by it.
    call_out<Parking::kAlways>([thread] { PyEval_RestoreThread(thread); }, [this] { finish(kEmpty); });
    creator_.store(this_thread(), std::memory_order_relaxed);
    return true;
  }
  restore_thread(thread);
  if (reentered) raise_fault("a process-wide value was asked for again while it was being created");
  if (abandoned) {
    raise_fault("a process-wide value is being created by a thread that interpreter shutdown has stopped");
  }
  return false;
}

VELK_IMPORT_PATH void OnceCell::finish(int state) noexcept {
  creator_.store(0, std::memory_order_relaxed);
  state_.store(state, std::memory_order_seq_cst);
  if (waiters_.load(std::memory_order_seq_cst) != 0) wake_waiters(state_, kAllWaiters);
}

}  // namespace velk
