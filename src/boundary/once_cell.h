#pragma once
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <utility>

#include "boundary/error.h"
#include "boundary/owned_ref.h"

namespace velk {

// A process-wide cell that holds one strong reference once created, and
// keeps it until the process ends. Creation discipline: the interpreter lock
// is given up while a thread looks at the cell or waits for it, exactly one
// thread creates (holding the interpreter lock while it does), and a failed
// creation returns the cell to empty and wakes every waiter so that one of
// them can try again. A process forked while a thread of its parent was
// creating has no such thread: its first thread to ask creates afresh.
class OnceCell {
 public:
  // What a signal does to a wait for another thread's creation. A cell
  // whose creation may run Python code for as long as that code likes (the
  // module's) lets the signal's Python handler end the wait; the others wait
  // on, for callers that have no way to return an error.
  enum class Signals : bool { kWaitOn, kEndTheWait };

  constexpr OnceCell() noexcept = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // Borrowed reference to the stored object, or null while not created.
  // One acquire load: sees everything the creator stored.
  [[nodiscard]] PyObject* get() const noexcept {
    return state_.load(std::memory_order_acquire) == kCreated ? value_ : nullptr;
  }

  // Returns the stored object (borrowed), running `step` to create it when the
  // cell is not created yet. `step` runs with the interpreter lock held and
  // yields Result<OwnedRef>; its error goes to this caller alone. A fault
  // passing through `step` also returns the cell to empty. The caller holds
  // the interpreter lock, and holds it again on return. With
  // Signals::kEndTheWait, a signal whose Python handler raises while this
  // thread waits for another's creation ends the wait with that exception as
  // the error; a handler that returns lets the wait go on, as the
  // interpreter's own waits do.
  template <class Step>
  Result<PyObject*> get_or_create(Step&& step, Signals signals = Signals::kWaitOn) {
    if (PyObject* value = get()) return value;
    Result<bool> creator = become_creator(signals);
    if (!creator.ok()) return std::move(creator).error();
    if (!creator.value()) return value_;
    Creation creation(*this);
    Result<OwnedRef> made = std::forward<Step>(step)();
    if (!made.ok()) return std::move(made).error();
    creation.store(std::move(made).value().release());
    return value_;
  }

 private:
  // The state is kEmpty, kCreated, or while a thread creates the value the
  // token of that thread's process (process_token.h): a child forked
  // meanwhile sees its parent's token there, in the same word that the claim
  // set, and never takes it for its own.
  static constexpr int kEmpty = 0;
  static constexpr int kCreated = -1;

  // The creator's side: stores the value, or gives the cell back if it is
  // left any other way (an error or an unwinding fault).
  class Creation {
   public:
    explicit Creation(OnceCell& cell) noexcept : cell_(cell) {}
    Creation(const Creation&) = delete;
    Creation& operator=(const Creation&) = delete;
    ~Creation() {
      if (!stored_) cell_.finish(kEmpty);
    }
    void store(PyObject* value) noexcept {
      cell_.value_ = value;
      stored_ = true;
      cell_.finish(kCreated);
    }

   private:
    OnceCell& cell_;
    bool stored_ = false;
  };

  // Runs the discipline up to the point of creating: true when this thread
  // is the creator, false when another thread has created the cell, the
  // error of a signal's handler when `signals` lets it end the wait. In
  // every case the interpreter lock is held again on return. Raises a fault instead
  // of waiting for a creation that cannot finish: when this thread is itself
  // in the middle of creating the cell, or when another thread is and the
  // interpreter is shutting down.
  Result<bool> become_creator(Signals signals);
  void finish(int state) noexcept;

  std::atomic<int> state_{kEmpty};
  // How many threads are in (or about to enter) a futex wait on `state_`,
  // so that a creation that nobody waits for ends without a wake-up call,
  // which is a system call. A child forked during a wait inherits the count
  // without the waiter: it only costs the child a wake-up that finds no one.
  std::atomic<int> waiters_{0};
  // The creating thread once it holds the interpreter lock, so that it never
  // waits for itself; 0 otherwise.
  std::atomic<std::uintptr_t> creator_{0};
  PyObject* value_ = nullptr;
};

}  // namespace velk
