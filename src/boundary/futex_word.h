#pragma once
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

namespace velk {

// Waiting on a std::atomic<int> and waking its waiters with the futex system
// call itself rather than the atomic's wait and notify: some C++ runtimes
// (GCC 16's) keep those out of line in the static runtime, where the one
// notify that an import makes would bring a 64 kB window of the module's
// other code into memory. These are inlined into their callers (an import
// path function carries them into its own section), in every build type.
static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);

// Sleeps while `word` holds `expected`. It may return early (a spurious
// wake-up): callers look at the word again and decide. Returns true when a
// signal's handler ended the sleep, so that the caller can let the signal's
// Python handler run.
[[gnu::always_inline]] inline bool wait_while_equal(const std::atomic<int>& word,
                                                 int expected) noexcept {
  return ::syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0) != 0 &&
         errno == EINTR;
}

[[gnu::always_inline]] inline void wake_waiters(const std::atomic<int>& word,
                                             int how_many) noexcept {
  ::syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, how_many, nullptr, nullptr, 0);
}

inline constexpr int kAllWaiters = INT_MAX;

}  // namespace velk
