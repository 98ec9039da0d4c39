// The C++ runtime's default terminate handler, defined here so that the
// runtime's own (libstdc++'s vterminate.o) stays out of the module: it writes
// through the C library's stdio (fputs, fputc, fwrite and stderr), and
// CPython binds every symbol of an extension at load, about a microsecond
// each. The link wraps the runtime's name for it (-Wl,--wrap=...), so the
// runtime's initial handler is this one. Linked into the module only.
//
// It writes the runtime's texts, to descriptor 2 as the module's fault
// reports do (stdio's stderr is unbuffered, so nothing waits there), and
// then aborts: the process ends so when a thrown fault finds no memory for
// its object, or a noexcept function lets an exception out.

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

namespace {

void write_text(const char* text) noexcept {
  std::size_t left = std::strlen(text);
  while (left != 0) {
    const ssize_t written = ::write(STDERR_FILENO, text, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace

extern "C" [[noreturn]] void __wrap__ZN9__gnu_cxx27__verbose_terminate_handlerEv() {
  // A handler that ends in terminate again (a what() that throws) says so
  // once instead of recursing.
  static std::atomic<bool> terminating{false};
  if (terminating.exchange(true)) {
    write_text("terminate called recursively\n");
    std::abort();
  }
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) {
    write_text("terminate called without an active exception\n");
    std::abort();
  }
  const char* name = type->name();
  if (name[0] == '*') ++name;  // a name the compiler marks as local
  int status = -1;
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  write_text("terminate called after throwing an instance of '");
  write_text(status == 0 ? readable : name);
  write_text("'\n");
  if (status == 0) std::free(readable);
  try {
    throw;
  } catch (const std::exception& error) {
    const char* what = error.what();  // first: it may end in terminate again
    write_text("  what():  ");
    write_text(what);
    write_text("\n");
  } catch (...) {
  }
  std::abort();
}
