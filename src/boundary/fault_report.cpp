// Fault reports: what a fault writes to standard error (a head line, the
// text, a stack trace when asked for), one report at a time across the
// process's threads; and raise_fault, which writes one and throws the fault
// on to the entry guard.
#include "boundary/fault_report.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "boundary/call_out.h"
#include "boundary/fault.h"
#include "boundary/futex_word.h"
#include "boundary/interpreter_lock.h"
#include "boundary/standard_error.h"
#include "boundary/text.h"

namespace velk {
namespace {

// Not a std::mutex: its try_lock is pthread_mutex_trylock, which glibc 2.34
// moved under a version newer than the wheel's oldest glibc (the packaging
// tests check the module's symbol versions). Held, it holds the id of the
// holder's process: the holder may be writing without the interpreter lock
// when another thread forks, and the child, which has no copy of that
// thread, finds the lock taken by another process and takes it over.
class ReportLock {
 public:
  constexpr ReportLock() noexcept = default;
  bool try_lock() noexcept {
    const int process = static_cast<int>(::getpid());
    int holder = state_.load(std::memory_order_relaxed);
    if (holder == process) return false;
    return state_.compare_exchange_strong(holder, process, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void lock() noexcept {
    while (!try_lock()) wait_while_equal(state_, static_cast<int>(::getpid()));
  }
  void unlock() noexcept {
    state_.store(kFree, std::memory_order_release);
    wake_waiters(state_, 1);
  }

 private:
  static constexpr int kFree = 0;  // no process has id 0
  std::atomic<int> state_{kFree};
};

constinit ReportLock report_lock;

constexpr std::string_view kCutShort = "\nvelk: report cut short by a signal\n";

bool backtrace_configured() noexcept {
  // Fixed by the first report of the process; later changes of the
  // environment do not matter.
  static const bool enabled = [] {
    const char* value = std::getenv(kBacktraceVariable.data());
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
  }();
  return enabled;
}

void ignore_backtrace_error(void*, const char*, int) {}

backtrace_state* backtrace_state_for_process() noexcept {
  static backtrace_state* const state =
      backtrace_create_state(nullptr, /*threaded=*/1, ignore_backtrace_error, nullptr);
  return state;
}

struct FrameSink {
  backtrace_state* state;
  Text* text;
  std::size_t index;
  // Still among the frames of the report itself, which the trace leaves out
  // so that it starts where the fault was raised, however much the build
  // has inlined.
  bool in_report;
};

void remember_symbol(void* data, std::uintptr_t, const char* name, std::uintptr_t, std::uintptr_t) {
  *static_cast<const char**>(data) = name;
}

// Told apart by the symbol that holds the frame's code: debug information
// may name a frame without its namespace, and the compiler may make copies
// of a function under names of their own (".constprop.0"), but each name
// begins with the function's mangled one. Neither function is inlined, so
// each keeps a symbol of its own. GCC 16 marks the internal linkage of a
// function in an unnamed namespace in its name ("L16append_backtrace"),
// older compilers do not.
bool is_report_function(const char* symbol) noexcept {
  if (symbol == nullptr) return false;
  const std::string_view name(symbol);
  return name.starts_with("_ZN4velk18write_fault_report") ||
         name.starts_with("_ZN4velk12_GLOBAL__N_116append_backtrace") ||
         name.starts_with("_ZN4velk12_GLOBAL__N_1L16append_backtrace");
}

void append_hex(Text& text, std::uintptr_t value) {
  constexpr char kDigits[] = "0123456789abcdef";
  char digits[2 * sizeof value];
  std::size_t count = 0;
  do {
    digits[count++] = kDigits[value % 16];
    value /= 16;
  } while (value != 0);
  text += "0x";
  while (count != 0) text += digits[--count];
}

int append_frame(void* data, std::uintptr_t pc, const char* file, int line, const char* function) {
  auto* sink = static_cast<FrameSink*>(data);
  if (pc == static_cast<std::uintptr_t>(-1)) return 0;
  const char* symbol = nullptr;
  backtrace_syminfo(sink->state, pc, remember_symbol, ignore_backtrace_error, &symbol);
  sink->in_report = sink->in_report && is_report_function(symbol);
  if (sink->in_report) return 0;
  // Without debug information only the symbol table knows the name.
  if (function == nullptr) function = symbol;
  Text& text = *sink->text;
  text += "  ";
  append_decimal(text, sink->index++);
  text += ": ";
  int status = -1;
  char* demangled = function != nullptr ? abi::__cxa_demangle(function, nullptr, nullptr, &status) : nullptr;
  // A stripped interpreter (as distributions ship it) names few of its
  // functions: the address of the others can still be looked up.
  if (status == 0) {
    text += demangled;
  } else if (function != nullptr) {
    text += function;
  } else {
    append_hex(text, pc);
  }
  std::free(demangled);
  if (file != nullptr) {
    text += " at ";
    text += file;
    text += ':';
    append_decimal(text, static_cast<std::size_t>(line));
  }
  text += '\n';
  return 0;
}

struct AddressSink {
  Text* text;
  std::size_t index;
};

int append_address(void* data, std::uintptr_t pc) {
  auto* sink = static_cast<AddressSink*>(data);
  if (pc == static_cast<std::uintptr_t>(-1)) return 0;
  Text& text = *sink->text;
  text += "  ";
  append_decimal(text, sink->index++);
  text += ": ";
  append_hex(text, pc);
  text += '\n';
  return 0;
}

[[gnu::noinline]] void append_backtrace(Text& text) {
  backtrace_state* state = backtrace_state_for_process();
  if (state == nullptr) return;
  text += "stack backtrace:\n";
  FrameSink sink{state, &text, 0, true};
  backtrace_full(state, 0, append_frame, ignore_backtrace_error, &sink);
  if (sink.index != 0) return;
  // The symbols could not be read (libbacktrace opens the module's file, so
  // an exhausted descriptor limit is enough, and it does not try again):
  // raw addresses at least. Without symbols the report's own frames are
  // told apart by number: this function and write_fault_report, neither of
  // them inlined.
  AddressSink addresses{&text, 0};
  backtrace_simple(state, /*skip=*/2, append_address, ignore_backtrace_error, &addresses);
}

// A thread name is whatever the program set: shown with its quotes,
// backslashes and control characters escaped, the head stays one line.
void append_escaped(Text& text, std::string_view name) {
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      text += '\\';
      text += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      text += "\\x";
      text += "0123456789abcdef"[byte / 16];
      text += "0123456789abcdef"[byte % 16];
    } else {
      text += c;
    }
  }
}

}  // namespace

[[gnu::noinline]] bool write_fault_report(std::string_view text, const std::source_location& where,
                                          Backtrace backtrace) noexcept {
  const bool with_backtrace = backtrace == Backtrace::kAlways || backtrace_configured();
  // prctl and syscall rather than pthread_getname_np (glibc 2.34) and gettid
  // (glibc 2.30), which the oldest glibc of the wheel's policy lacks. The
  // kernel's name buffer is 16 bytes and always terminated.
  char thread_name[32] = "";
  if (prctl(PR_GET_NAME, thread_name, 0, 0, 0) != 0) thread_name[0] = '\0';

  Text report = make_text("velk: fault in thread ");
  append_decimal(report, static_cast<std::size_t>(syscall(SYS_gettid)));
  report += " \"";
  append_escaped(report, thread_name);
  report += "\" at ";
  report += where.file_name();
  report += ':';
  append_decimal(report, where.line());
  report += ':';
  append_decimal(report, where.column());
  report += '\n';
  report.append(text.data(), text.size());
  report += '\n';
  // Declared first, so that the report lock is released before the
  // interpreter lock is taken back: a thread that shutdown ends as it takes
  // it back must not keep the report lock for good. A thread that shutdown
  // parks then has still written its report.
  StandardErrorLock lock;
  if (with_backtrace) {
    // The trace walks foreign frames: the unwinder finds their tables, and
    // libbacktrace the loaded files, with dl_iterate_phdr, which holds the
    // loader's lock while it runs its callbacks. A callback in Python
    // (ctypes) waits there for the interpreter lock, so this thread must not
    // hold that lock meanwhile.
    lock.give_up();
    append_backtrace(report);
  }
  std::unique_lock<ReportLock> writing(report_lock, std::try_to_lock);
  if (!writing.owns_lock()) {
    // The writer that has it may be waiting for room that only a thread
    // waiting for the interpreter lock can make.
    lock.give_up();
    writing.lock();
  }
  std::string_view left(report.data(), report.size());
  if (write_standard_error(left, lock) != EINTR) return false;
  // The handler can run only without the report lock, and another report may
  // be written as soon as it is released: the rest of this one is dropped.
  write_standard_error_if_room(kCutShort);
  return true;
}

void raise_fault(std::string_view text, std::source_location where) {
  if (write_fault_report(text, where) && PyThreadState_GetUnchecked() != nullptr &&
      !PyErr_Occurred() && !run_signal_handlers()) {
    throw Fault(make_text(text), OwnedRef::steal(PyErr_GetRaisedException()));
  }
  throw Fault(make_text(text));
}

void raise_api_call_fault(std::source_location where) {
  print_pending_exception();
  raise_fault("Python API call failed", where);
}

void resume_fault(Text text) { throw Fault(std::move(text)); }

}  // namespace velk
