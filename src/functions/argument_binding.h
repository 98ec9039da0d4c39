#pragma once
#include <Python.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "boundary/call_out.h"
#include "boundary/error.h"
#include "boundary/once_cell.h"

namespace velk {

struct KeywordOnlyParameter {
  std::string_view name;
  bool required;
};

// What the binder knows of one function's parameters. Texts are counted
// UTF-8, static, not NUL-terminated. A positional name's index is its slot.
struct ArgumentDescription {
  std::string_view function_name;
  std::span<const std::string_view> positional_names;
  std::span<const KeywordOnlyParameter> keyword_only;
  std::optional<std::string_view> class_name;
  std::size_t positional_only_count;
  std::size_t required_positional_count;
  // The process-wide cell for a tuple of the positional names as interned
  // str objects, made at the first call with keywords; null to match by
  // bytes alone.
  OnceCell* interned_names = nullptr;

  // One slot for each parameter: the positional ones, then the keyword-only.
  [[nodiscard]] consteval std::size_t slot_count() const {
    return positional_names.size() + keyword_only.size();
  }

  // The binder handles parameters that are all positional-or-keyword and
  // required, in a free function; descriptions are checked against this
  // when they are compiled.
  [[nodiscard]] consteval bool is_supported() const {
    return keyword_only.empty() && !class_name.has_value() && positional_only_count == 0 &&
           required_positional_count == positional_names.size();
  }
};

// Binds one fast call's arguments to `description`'s slots. `args` holds
// `nargs` positional values and then one value per name in `kwnames` (a
// tuple or null; may be null only when there are no arguments at all). The
// caller sets all `slot_count` slots to null first; each filled slot then
// holds a borrowed argument. No reference count changes, and no exception
// is left pending, whatever the outcome. On failure the error is a TypeError
// whose message names the first problem: too many positional arguments, then
// each keyword in order, then missing arguments.
[[nodiscard]] Result<void> bind_fastcall_arguments_in_general(
    const ArgumentDescription& description, PyObject* const* args, Py_ssize_t nargs,
    PyObject* kwnames, PyObject** slots, std::size_t slot_count);

// Borrowed reference to the tuple in `description.interned_names`, made
// now if it is not made yet, or null when there is no such cell or the tuple
// cannot be made (then no exception is left pending: keywords are matched by
// their bytes instead, with the same outcome).
[[nodiscard]] PyObject* make_interned_names(const ArgumentDescription& description);

[[nodiscard]] inline PyObject* interned_names(const ArgumentDescription& description) {
  if (description.interned_names == nullptr) return nullptr;
  if (PyObject* made = description.interned_names->get()) [[likely]] return made;
  return make_interned_names(description);
}

// The in-line part of binding, for every call that binds without error and
// passes as keywords the interned names themselves, as a call written in
// the source does: copies pointers and matches each keyword by identity.
// Returns false for any other call, one that is going to fail or one with a
// keyword that is not such an object (a str made at run time, a subclass),
// with the slots in any state; the caller then binds the call again from
// the start, on cleared slots, with bind_fastcall_arguments_in_general,
// which matches by UTF-8 bytes (the same object has the same bytes, so both
// agree) and composes any error. Leaves no exception pending and nothing
// observable behind. Same arguments as bind_fastcall_arguments_in_general.
[[nodiscard]] inline bool bind_fastcall_arguments_in_line(const ArgumentDescription& description,
                                                          PyObject* const* args, Py_ssize_t nargs,
                                                          PyObject* kwnames, PyObject** slots) {
  const std::size_t positional = description.positional_names.size();
  const std::size_t given = static_cast<std::size_t>(nargs);
  // A null `args` comes with no arguments at all: nothing below reads it
  // then, and the counts at the end do not add up.
  if (given > positional) [[unlikely]] return false;
  // Bounded by the parameter count, which the compiler knows, so that the
  // copy unrolls.
  for (std::size_t i = 0; i < positional; ++i) {
    if (i < given) slots[i] = args[i];
  }
  std::size_t keywords = 0;
  if (kwnames != nullptr) {
    keywords = static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames));
    PyObject* const names = keywords != 0 ? interned_names(description) : nullptr;
    if (keywords != 0 && names == nullptr) [[unlikely]] return false;
    for (std::size_t i = 0; i < keywords; ++i) {
      PyObject* const keyword = PyTuple_GET_ITEM(kwnames, static_cast<Py_ssize_t>(i));
      std::size_t index = 0;
      while (index < positional &&
             keyword != PyTuple_GET_ITEM(names, static_cast<Py_ssize_t>(index))) {
        ++index;
      }
      if (index == positional || slots[index] != nullptr) [[unlikely]] return false;
      slots[index] = args[nargs + static_cast<Py_ssize_t>(i)];
    }
  }
  // Each keyword has filled a slot of its own, so the slots are all filled
  // exactly when the counts add up: every parameter is required (see
  // ArgumentDescription::is_supported).
  return given + keywords == description.required_positional_count;
}

}  // namespace velk
