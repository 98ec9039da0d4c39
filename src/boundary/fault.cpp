/*
 * Throws faults, reporting new ones before unwinding starts, while a stack trace can still show
 * their frames.
 */
#include "boundary/fault.h"

#include "boundary/call_out.h"
#include "boundary/fault_report.h"

namespace velk {

void raise_fault(std::string_view text, std::source_location where) {
  write_fault_report(text, where);
  throw Fault(make_text(text));
}

void raise_api_call_fault(std::source_location where) {
  // Printed first, so the Python error precedes the report.
  print_pending_exception();
  raise_fault("Python API call failed", where);
}

void resume_fault(Text text) { throw Fault(std::move(text)); }

}  // namespace velk
