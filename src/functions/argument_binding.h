#pragma once
#include <Python.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "boundary/error.h"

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

// The same, with the common call of exactly the positional parameters and no
// keywords handled in line: it only copies pointers.
[[nodiscard]] inline Result<void> bind_fastcall_arguments(
    const ArgumentDescription& description, PyObject* const* args, Py_ssize_t nargs,
    PyObject* kwnames, PyObject** slots, std::size_t slot_count) {
  const std::size_t positional = description.positional_names.size();
  if (kwnames == nullptr && args != nullptr && static_cast<std::size_t>(nargs) == positional) {
    for (std::size_t i = 0; i < positional; ++i) slots[i] = args[i];
    return {};
  }
  return bind_fastcall_arguments_in_general(description, args, nargs, kwnames, slots, slot_count);
}

}  // namespace velk
