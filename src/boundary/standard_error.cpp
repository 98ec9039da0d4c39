#include "boundary/standard_error.h"

#include <cerrno>
#include <unistd.h>

namespace velk {

int write_standard_error(std::string_view bytes) noexcept {
  const char* next = bytes.data();
  std::size_t left = bytes.size();
  while (left != 0) {
    ssize_t written = ::write(STDERR_FILENO, next, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno == EBADF ? 0 : errno;
    }
    next += written;
    left -= static_cast<std::size_t>(written);
  }
  return 0;
}

}  // namespace velk
