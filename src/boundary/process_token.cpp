// Per-process tokens without an at-fork handler: a page that the kernel
// gives a forked child zeroed tells the child that it has no token yet.
#include "boundary/process_token.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <new>

#include "boundary/import_path.h"

namespace velk {
namespace {

// Tokens are handed out in order from a counter that a forked child inherits:
// its first token is above every token that its ancestors took before they
// forked, and only those can be in the words it inherited.
constinit std::atomic<int> next_token{1};

// The process's token with the id of the process that took it (id << 32 |
// token), 0 before it has one.
struct Identity {
  std::atomic<std::uint64_t> taken{0};
};

// Kept in a page of its own with MADV_WIPEONFORK (Linux 4.14), which every
// way of forking honours, raw clone included, where an at-fork handler would
// run for glibc's fork only and would be one more registration that a
// module cannot take back. Where the advice is refused (an older kernel) or
// no page can be mapped, the id alone tells a child from its parent, as long
// as the child's id was not an ancestor's.
constinit Identity unwiped_identity;
constinit std::atomic<Identity*> identity_page{nullptr};

VELK_IMPORT_PATH Identity* identity() noexcept {
  Identity* identity = identity_page.load(std::memory_order_acquire);
  if (identity != nullptr) return identity;
  const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* page = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  Identity* made = &unwiped_identity;
  if (page != MAP_FAILED) {
    made = new (page) Identity;
    if (::madvise(page, size, MADV_WIPEONFORK) != 0) {
      ::munmap(page, size);
      page = MAP_FAILED;
      made = &unwiped_identity;
    }
  }
  if (identity_page.compare_exchange_strong(identity, made, std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
    return made;
  }
  if (page != MAP_FAILED) ::munmap(page, size);
  return identity;  // another thread's, made first
}

}  // namespace

VELK_IMPORT_PATH int process_token() noexcept {
  Identity& identity = *velk::identity();
  std::uint64_t taken = identity.taken.load(std::memory_order_acquire);
  // A token in the page that fork wipes was taken by this process: only the
  // unwiped word needs the process id (a system call) to tell.
  if (taken != 0 && &identity != &unwiped_identity) return static_cast<int>(taken & 0xffffffffU);
  const auto process = static_cast<std::uint64_t>(::getpid());
  while ((taken >> 32) != process) {
    const auto token = static_cast<std::uint32_t>(next_token.fetch_add(1, std::memory_order_relaxed));
    if (identity.taken.compare_exchange_strong(taken, process << 32 | token,
                                               std::memory_order_acq_rel,
                                               std::memory_order_acquire)) {
      return static_cast<int>(token);
    }
  }
  return static_cast<int>(taken & 0xffffffffU);
}

}  // namespace velk
