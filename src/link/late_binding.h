// Functions bound at their first call instead of by the loader: the search
// for a function that the process exports by its name, and the wraps that
// src/link/late_binding.cpp defines with it.
#pragma once

#include <atomic>
#include <cstdlib>

namespace velk::link {

// The address of the function `name` under its default version, as the
// first object to export it defines it: of those loaded before this code, in
// its namespace, in load order (the program, its libraries, then the objects
// loaded later), or where this code is the program's, of its libraries. A
// nullptr where none does. Reads the objects' own symbol tables (GNU or
// SysV hash); takes no lock and allocates nothing.
[[nodiscard]] void* exported_function(const char* name) noexcept;

// The function that `name` names, found at the first call and kept in
// `kept`. Threads that call it first at the same moment each find the same
// address. A process without the function (which would not have loaded the
// module, had the loader bound it) ends at once.
template <class Function>
Function* bound_late(std::atomic<Function*>& kept, const char* name) noexcept {
  Function* function = kept.load(std::memory_order_acquire);
  if (function == nullptr) {
    function = reinterpret_cast<Function*>(exported_function(name));
    if (function == nullptr) std::abort();
    kept.store(function, std::memory_order_release);
  }
  return function;
}

}  // namespace velk::link

// Defines __wrap_<name>, with the function's own parameters, which calls the
// function that the process exports as <name>; the link's --wrap=<name>
// sends every call of <name> there. (The check of the function's type names
// it only where nothing is evaluated, which binds nothing.)
#define VELK_BIND_LATE(result, name, parameters, arguments)                                        \
  namespace {                                                                                     \
  constinit std::atomic<result(*) parameters> bound_##name{nullptr};                               \
  }                                                                                                \
  extern "C" result __wrap_##name parameters {                                                     \
    static_assert(sizeof(static_cast<result(*) parameters>(&name)) != 0, "the declaration of " #name); \
    return ::velk::link::bound_late(bound_##name, #name) arguments;                                \
  }
