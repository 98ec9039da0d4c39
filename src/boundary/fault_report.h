#pragma once
#include <Python.h>

#include <source_location>
#include <string_view>

namespace velk {

// Name of the environment variable that adds a stack trace to fault reports.
// Read once, on the first report; "0" or empty leaves the trace out.
inline constexpr std::string_view kBacktraceVariable = "VELK_BACKTRACE";

enum class Backtrace : bool { kAsConfigured, kAlways };

// Writes one fault report to file descriptor 2 under a process-wide lock, so
// that reports from different threads never interleave:
//   velk: fault in thread {tid} "{thread name}" at {file}:{line}:{column}
//   {text}
//   [stack backtrace, one demangled frame a line]
// Write failures are ignored. Neither the report lock nor room on fd 2 is
// waited for with the interpreter lock held (standard_error.h); the lock is
// held again on return if it was on entry. A signal ends either wait, and
// the caller decides whether its Python handler runs.
enum class ReportEnd : unsigned char {
  kWritten,
  // A signal interrupted the wait for room: the rest of the report is
  // dropped, and the line "velk: report cut short by a signal" follows if
  // fd 2 has room for it.
  kCutShort,
  // A signal interrupted the wait for another thread's report: nothing of
  // this one was written.
  kNotBegun,
};
[[nodiscard]] ReportEnd write_fault_report(std::string_view text, const std::source_location& where,
                                           Backtrace backtrace = Backtrace::kAsConfigured) noexcept;

}  // namespace velk
