// The C++ runtime's default terminate handler, defined here so that the
// runtime's own (libstdc++'s vterminate.o) stays out of the module: it writes
// through the C library's stdio (fputs, fputc, fwrite and stderr), and
// CPython binds every symbol of an extension at load, about a microsecond
// each. The link wraps the runtime's name for it (-Wl,--wrap=...), so the
// runtime's initial handler is this one. Linked into the module only, with
// the static runtime.
//
// It writes the runtime's texts to descriptor 2 as the module's fault
// reports do, giving the interpreter lock up before it waits for room, and
// then aborts: the process ends so when a thrown fault finds no memory for
// its object, or a noexcept function lets an exception out. It lives here
// rather than in src/link/ because it uses the boundary's writer, which
// itself calls src/link/'s system-call routes.

#include "boundary/standard_error.h"  // <Python.h> first

#include <cxxabi.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <typeinfo>

namespace {

// The text comes out whole: unlike an abort line, which a signal may cut
// short, it is the one account of why the process ends.
void write_text(std::string_view text, velk::StandardErrorLock& lock) noexcept {
  while (velk::write_standard_error(text, lock) == EINTR) {
  }
}

}  // namespace

extern "C" [[noreturn]] void __wrap__ZN9__gnu_cxx27__verbose_terminate_handlerEv() {
  // One lock for every piece: once given up for a wait, it stays given up,
  // and the process ends without taking it back.
  velk::StandardErrorLock lock;
  // A handler that ends in terminate again (a what() that throws) says so
  // once instead of recursing.
  static std::atomic<bool> terminating{false};
  if (terminating.exchange(true)) {
    write_text("terminate called recursively\n", lock);
    std::abort();
  }
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) {
    write_text("terminate called without an active exception\n", lock);
    std::abort();
  }
  // name() itself leaves out the mark that the compiler puts before the
  // name of a type with internal linkage.
  const char* name = type->name();
  int status = -1;
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  write_text("terminate called after throwing an instance of '", lock);
  write_text(status == 0 ? readable : name, lock);
  write_text("'\n", lock);
  std::free(readable);  // null unless demangled
  try {
    throw;
  } catch (const std::exception& error) {
    const char* what = error.what();  // first: it may end in terminate again
    write_text("  what():  ", lock);
    write_text(what, lock);
    write_text("\n", lock);
  } catch (...) {
  }
  std::abort();
}
