// The C library's abort, made of system calls: the static C++ runtime, the
// unwinder and velk's own last resorts call it, and the link wraps its name
// (-Wl,--wrap=abort) to come here, so that the loader binds one function
// fewer at every import. Linked into the module only.
//
// It does what glibc's abort does: SIGABRT, unblocked, to the calling
// thread; where a handler returns or the signal is ignored, the default
// action next; and where even that leaves the process running, its end with
// status 127. Python's faulthandler, which catches SIGABRT, writes its
// tracebacks and then raises the signal again, ends the process the same way.

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The kernel's struct sigaction (x86-64 and aarch64 alike), which
// rt_sigaction takes.
struct KernelSignalAction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

constexpr unsigned long kAbortSignalMask = 1UL << (SIGABRT - 1);

void raise_unblocked_abort_signal() {
  ::syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, &kAbortSignalMask, nullptr, sizeof kAbortSignalMask);
  ::syscall(SYS_tgkill, ::syscall(SYS_getpid), ::syscall(SYS_gettid), SIGABRT);
}

}  // namespace

extern "C" [[noreturn]] void __wrap_abort() {
  raise_unblocked_abort_signal();
  const KernelSignalAction default_action{SIG_DFL, 0, nullptr, 0};
  ::syscall(SYS_rt_sigaction, SIGABRT, &default_action, nullptr, sizeof default_action.mask);
  raise_unblocked_abort_signal();
  for (;;) ::syscall(SYS_exit_group, 127);
}
