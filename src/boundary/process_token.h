// The name under which this process holds the report lock and once-cells.
#pragma once
#include <Python.h>

namespace velk {

// A positive int, never -1, that names this process in the claims kept in
// futex words. No ancestor of this process had the same token before it
// forked, so a claim inherited across fork (whose holding thread the child
// has no copy of) never looks like this process's own, even when the child
// has the id of an ancestor that has ended: a reused process id, or PID 1
// of a fresh PID namespace. The same within a process for its whole life.
[[nodiscard]] int process_token() noexcept;

}  // namespace velk
