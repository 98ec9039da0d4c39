// Per-process tokens: a forked child forgets its parent's token in an
// at-fork handler and takes a new one above every token of its ancestors.
#include "boundary/process_token.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "boundary/import_path.h"

namespace velk {
namespace {

// Tokens are handed out in order from a counter that a forked child inherits:
// its first token is above every token that its ancestors took before they
// forked, and only those can be in the words it inherited.
constinit std::atomic<int> next_token{1};

// This process's token, 0 before it has one. The child handler runs in every
// child of glibc's fork (os.fork, multiprocessing, a preexec_fn) before the
// child runs anything else, so no child ever reads its parent's token here.
// An at-fork handler costs the import nothing; a page that the kernel wipes
// at fork (MADV_WIPEONFORK) would cost three system calls and a page fault
// at every import. A child made by a raw clone system call runs no handler,
// but neither does it run the interpreter's own after-fork work, without
// which no Python code may run in it.
constinit std::atomic<int> token_of_this_process{0};

// Where the handler could not be registered (glibc has no room left for it):
// the token with the id of the process that took it (id << 32 | token), and
// the id tells a child from its parent, as long as the child's id was not an
// ancestor's.
constinit std::atomic<std::uint64_t> token_with_process_id{0};

constinit pthread_once_t fork_handler_once = PTHREAD_ONCE_INIT;
constinit std::atomic<bool> fork_handler_registered{false};

void forget_the_parents_token() noexcept { token_of_this_process.store(0, std::memory_order_relaxed); }

// Registered once in a process tree: a child inherits the handler.
VELK_IMPORT_PATH void register_fork_handler() noexcept {
  fork_handler_registered.store(pthread_atfork(nullptr, nullptr, forget_the_parents_token) == 0,
                                std::memory_order_release);
}

int token_by_process_id() noexcept {
  std::uint64_t taken = token_with_process_id.load(std::memory_order_acquire);
  const auto process = static_cast<std::uint64_t>(::getpid());
  while ((taken >> 32) != process) {
    const auto token = static_cast<std::uint32_t>(next_token.fetch_add(1, std::memory_order_relaxed));
    if (token_with_process_id.compare_exchange_strong(taken, process << 32 | token,
                                                      std::memory_order_acq_rel,
                                                      std::memory_order_acquire)) {
      return static_cast<int>(token);
    }
  }
  return static_cast<int>(taken & 0xffffffffU);
}

}  // namespace

VELK_IMPORT_PATH int process_token() noexcept {
  if (const int token = token_of_this_process.load(std::memory_order_acquire); token != 0) {
    return token;
  }
  // No token is taken before the handler that makes a child forget it is in
  // place: a fork in between would pass the token on.
  pthread_once(&fork_handler_once, register_fork_handler);
  if (!fork_handler_registered.load(std::memory_order_acquire)) return token_by_process_id();
  int taken = 0;
  const int token = next_token.fetch_add(1, std::memory_order_relaxed);
  if (token_of_this_process.compare_exchange_strong(taken, token, std::memory_order_acq_rel,
                                                    std::memory_order_acquire)) {
    return token;
  }
  return taken;  // another thread's, taken first
}

}  // namespace velk
