#include "boundary/once_cell.h"

namespace velk {

bool OnceCell::become_creator() {
  PyThreadState* thread = PyEval_SaveThread();
  bool creator = false;
  int state = state_.load(std::memory_order_acquire);
  while (state != kCreated) {
    if (state == kEmpty) {
      if (state_.compare_exchange_strong(state, kCreating, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
        creator = true;
        break;
      }
      continue;  // lost the race; `state` now holds what won it
    }
    state_.wait(kCreating, std::memory_order_acquire);
    state = state_.load(std::memory_order_acquire);
  }
  if (!creator) {
    PyEval_RestoreThread(thread);
    return false;
  }
  // During interpreter shutdown, taking the lock back may end this thread by
  // unwinding it; the cell must not stay claimed by a thread that is gone.
  struct GiveBackUnlessTaken {
    OnceCell& cell;
    bool taken = false;
    ~GiveBackUnlessTaken() {
      if (!taken) cell.finish(kEmpty);
    }
  } give_back{*this};
  PyEval_RestoreThread(thread);
  give_back.taken = true;
  return true;
}

void OnceCell::finish(State state) noexcept {
  state_.store(state, std::memory_order_release);
  state_.notify_all();
}

}  // namespace velk
