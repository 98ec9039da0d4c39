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

// Whether the child handler is in place in this process. A child inherits
// the state with the handlers; one forked before the state was set registers
// the handler again.
constexpr int kHandlerNotYet = 0;
constexpr int kHandlerInPlace = 1;
constexpr int kHandlerRefused = 2;
constinit std::atomic<int> fork_handler_state{kHandlerNotYet};

void forget_the_parents_token() noexcept { token_of_this_process.store(0, std::memory_order_relaxed); }

// Threads that ask for their first token at the same moment may each
// register the handler: it only forgets the token, so a second one changes
// nothing. This costs no lock and no wake-up, where pthread_once would enter
// the kernel to wake its waiters at every first import.
VELK_IMPORT_PATH bool fork_handler_in_place() noexcept {
  int state = fork_handler_state.load(std::memory_order_acquire);
  if (state == kHandlerNotYet) {
    const int registered =
        pthread_atfork(nullptr, nullptr, forget_the_parents_token) == 0 ? kHandlerInPlace : kHandlerRefused;
    if (fork_handler_state.compare_exchange_strong(state, registered, std::memory_order_acq_rel,
                                                   std::memory_order_acquire)) {
      state = registered;
    }
  }
  return state == kHandlerInPlace;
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
  if (!fork_handler_in_place()) return token_by_process_id();
  int taken = 0;
  const int token = next_token.fetch_add(1, std::memory_order_relaxed);
  if (token_of_this_process.compare_exchange_strong(taken, token, std::memory_order_acq_rel,
                                                    std::memory_order_acquire)) {
    return token;
  }
  return taken;  // another thread's, taken first
}

}  // namespace velk
