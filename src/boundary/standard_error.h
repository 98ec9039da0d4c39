#pragma once
#include <Python.h>

#include <string_view>

namespace velk {

// The interpreter lock as a writer to standard error sees it. A write that
// would have to wait for room must not keep the lock: the reader of fd 2
// may be a thread of this very process that needs it, as with the capture
// of a notebook kernel. So the lock stays held while fd 2 takes bytes at
// once, and is given up (PyEval_SaveThread) at the first wait; it is taken
// back, with restore_thread, only by take_back or the destructor. A thread
// that does not hold the lock at the start has nothing to give up.
class StandardErrorLock {
 public:
  StandardErrorLock() noexcept : thread_(PyThreadState_GetUnchecked()) {}
  StandardErrorLock(const StandardErrorLock&) = delete;
  StandardErrorLock& operator=(const StandardErrorLock&) = delete;
  ~StandardErrorLock() { take_back(); }

  // Whether this thread holds the interpreter lock now.
  [[nodiscard]] bool held() const noexcept { return thread_ != nullptr && !given_up_; }
  void give_up() noexcept;
  void take_back() noexcept;

 private:
  PyThreadState* thread_;
  bool given_up_ = false;
};

// Writes `bytes` to file descriptor 2, retrying short writes, and leaves in
// `bytes` what is still unwritten. Bypasses sys.stderr on purpose: reports
// must come out even when the interpreter's own streams are broken. Before
// the first write that would block, gives `lock` up. Returns 0, or the
// errno of the failed write; EINTR when a signal interrupted a wait for
// room (the caller decides whether to go on). A descriptor that is not open
// at all (EBADF) counts as success: there is nobody to tell.
[[nodiscard]] int write_standard_error(std::string_view& bytes, StandardErrorLock& lock) noexcept;

// Writes `bytes` only if fd 2 takes them now, whether or not this thread
// holds the interpreter lock; all or nothing for a pipe and up to PIPE_BUF
// bytes.
void write_standard_error_if_room(std::string_view bytes) noexcept;

// Writes `line` as above, then aborts the process. A wait for room gives the
// interpreter lock up for good, and a signal (Ctrl-C) ends the wait at once.
[[noreturn]] void write_line_and_abort(std::string_view line) noexcept;

}  // namespace velk
