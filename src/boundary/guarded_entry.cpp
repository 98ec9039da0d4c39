/*
 * Ends the process where unwinding on would reach the interpreter's C frames.
 */
#include "boundary/guarded_entry.h"

#include <cstdlib>
#include <source_location>

#include "boundary/fault_report.h"
#include "boundary/standard_error.h"

namespace velk {

void abort_foreign_exception() noexcept {
  write_line_and_abort("fatal runtime error: velk cannot catch foreign exceptions, aborting\n");
}

// The location reported is this function's, not the escaped fault's; kAlways adds the trace
// whatever VELK_BACKTRACE says.
void fire_last_resort_trap() noexcept {
  (void)write_fault_report("uncaught panic at ffi boundary", std::source_location::current(),
                           Backtrace::kAlways);
  std::abort();
}

}  // namespace velk
