#include "boundary/guarded_entry.h"

#include <cstdlib>
#include <source_location>

#include "boundary/fault_report.h"
#include "boundary/standard_error.h"

namespace velk {

void abort_foreign_exception() noexcept {
  (void)write_standard_error(
      "fatal runtime error: velk cannot catch foreign exceptions, aborting\n");
  std::abort();
}

void fire_last_resort_trap() noexcept {
  write_fault_report("uncaught panic at ffi boundary", std::source_location::current(),
                     Backtrace::kAlways);
  std::abort();
}

}  // namespace velk
