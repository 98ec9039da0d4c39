#include "boundary/standard_error.h"

#include <limits.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "boundary/interpreter_lock.h"

namespace velk {
namespace {

// One write that never waits: the count written, or -1 with errno, EAGAIN
// when fd 2 has no room now. The descriptor's O_NONBLOCK flag belongs to
// every user of the open file, so the write asks for RWF_NOWAIT (pipes and
// sockets honour it; the system call itself, as glibc's pwritev2 is newer
// than the wheel's oldest glibc). Where that is refused (a terminal, a
// regular file, an older kernel), poll says whether a write fits; a chunk of
// at most PIPE_BUF bytes then goes into a pipe at once.
ssize_t write_without_waiting(const char* bytes, std::size_t size) noexcept {
  iovec chunk{const_cast<char*>(bytes), size};
  ssize_t written = syscall(SYS_pwritev2, STDERR_FILENO, &chunk, 1, -1L, 0L, RWF_NOWAIT);
  if (written >= 0 || errno == EAGAIN) return written;
  pollfd descriptor{STDERR_FILENO, POLLOUT, 0};
  // A poll that fails (a signal, no memory) says no more than one that finds
  // no room: either way the write must not wait with the lock held.
  if (::poll(&descriptor, 1, 0) <= 0) {
    errno = EAGAIN;
    return -1;
  }
  return ::write(STDERR_FILENO, bytes, std::min<std::size_t>(size, PIPE_BUF));
}

}  // namespace

void StandardErrorLock::give_up() noexcept {
  if (!held()) return;
  (void)PyEval_SaveThread();
  given_up_ = true;
}

void StandardErrorLock::take_back() noexcept {
  if (!given_up_) return;
  given_up_ = false;
  restore_thread(thread_);
}

int write_standard_error(std::string_view& bytes, StandardErrorLock& lock) noexcept {
  while (!bytes.empty()) {
    if (lock.held()) {
      ssize_t written = write_without_waiting(bytes.data(), bytes.size());
      if (written < 0 && errno == EAGAIN) {
        lock.give_up();
        continue;
      }
      if (written < 0) return errno == EBADF ? 0 : errno;
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    ssize_t written = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (written < 0) return errno == EBADF ? 0 : errno;
    bytes.remove_prefix(static_cast<std::size_t>(written));
    // A write that may wait ends short when a signal interrupts it after
    // some bytes went out (or when the disk is full, which the next write
    // tells): the signal's handler must get its turn then too.
    if (!bytes.empty()) return EINTR;
  }
  return 0;
}

void write_standard_error_if_room(std::string_view bytes) noexcept {
  (void)write_without_waiting(bytes.data(), bytes.size());
}

void write_line_and_abort(std::string_view line) noexcept {
  StandardErrorLock lock;
  (void)write_standard_error(line, lock);
  std::abort();
}

}  // namespace velk
