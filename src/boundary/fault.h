#pragma once
#include <Python.h>

#include <source_location>
#include <string_view>
#include <utility>

#include "boundary/owned_ref.h"
#include "boundary/text.h"

namespace velk {

// An internal fault in flight. The module's one C++ exception type: thrown by
// raise_fault and resume_fault, caught only by guarded_entry. Deliberately not
// derived from std::exception, so that no generic handler can swallow it.
class Fault {
 public:
  explicit Fault(Text text) noexcept : text_(std::move(text)) {}
  // A fault whose report a signal cut short, and the exception that the
  // signal's Python handler raised then (KeyboardInterrupt for Ctrl-C).
  Fault(Text text, OwnedRef interruption) noexcept
      : text_(std::move(text)), interruption_(std::move(interruption)) {}

  [[nodiscard]] const Text& text() const noexcept { return text_; }
  [[nodiscard]] Text take_text() noexcept { return std::move(text_); }
  [[nodiscard]] OwnedRef take_interruption() noexcept { return std::move(interruption_); }

 private:
  Text text_;
  OwnedRef interruption_;
};

// Writes the fault report for `text` at `where` on standard error, then
// throws a Fault towards the nearest guarded_entry. Frames in between release
// what they own as it passes. When a signal cuts the report short and its
// Python handler raises, the Fault carries that exception.
[[noreturn]] void raise_fault(std::string_view text,
                              std::source_location where = std::source_location::current());

// For a C API call that failed where the module cannot go on without its
// result (a str, list or tuple the interpreter could not make): prints and
// clears the pending exception (print_pending_exception: PyErr_Print, unless
// nested in another print), then raises the fault "Python API call failed"
// at the caller's `where`.
[[noreturn]] void raise_api_call_fault(std::source_location where = std::source_location::current());

// Propagates a fault that was already reported elsewhere (a fault exception
// coming back from Python code): no report is written.
[[noreturn]] void resume_fault(Text text);

}  // namespace velk
