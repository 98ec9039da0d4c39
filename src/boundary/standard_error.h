#pragma once
#include <Python.h>

#include <string_view>

namespace velk {

// Writes all of `bytes` to file descriptor 2, retrying short writes and
// EINTR. Bypasses sys.stderr on purpose: reports must come out even when the
// interpreter's own streams are broken. Returns 0, or the errno of the
// failed write. A descriptor that is not open at all (EBADF) counts as
// success: there is nobody to tell.
[[nodiscard]] int write_standard_error(std::string_view bytes) noexcept;

}  // namespace velk
