#pragma once
#include <Python.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "boundary/call_out.h"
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

// Byte equality of two counted texts, written out because parameter names
// are a byte or two long and a call of memcmp would cost more than the loop.
[[nodiscard]] inline bool same_bytes(std::string_view name, const char* text,
                                     std::size_t size) noexcept {
  if (name.size() != size) return false;
  for (std::size_t i = 0; i < size; ++i) {
    if (name[i] != text[i]) return false;
  }
  return true;
}

// The same, with every call that binds without error handled in line: it
// copies pointers and matches each keyword's UTF-8 bytes against the names.
// Any call that is going to fail is bound again from the start, on cleared
// slots, by the general binder, which composes the error; the in-line pass
// leaves no exception pending and nothing observable behind.
[[nodiscard]] inline Result<void> bind_fastcall_arguments(
    const ArgumentDescription& description, PyObject* const* args, Py_ssize_t nargs,
    PyObject* kwnames, PyObject** slots, std::size_t slot_count) {
  const auto bind_again = [&]() -> Result<void> {
    for (std::size_t i = 0; i < slot_count; ++i) slots[i] = nullptr;
    return bind_fastcall_arguments_in_general(description, args, nargs, kwnames, slots,
                                              slot_count);
  };
  const std::size_t positional = description.positional_names.size();
  const std::size_t given = static_cast<std::size_t>(nargs);
  if (args == nullptr || given > positional) [[unlikely]] return bind_again();
  for (std::size_t i = 0; i < given; ++i) slots[i] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < keywords; ++i) {
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(PyTuple_GET_ITEM(kwnames, i), &size);
      if (utf8 == nullptr) [[unlikely]] {
        // The general binder meets the same failure again and reports it.
        discard_pending_error();
        return bind_again();
      }
      std::size_t index = 0;
      while (index < positional &&
             !same_bytes(description.positional_names[index], utf8,
                         static_cast<std::size_t>(size))) {
        ++index;
      }
      if (index == positional || slots[index] != nullptr) [[unlikely]] return bind_again();
      slots[index] = args[nargs + i];
    }
  }
  for (std::size_t i = given; i < description.required_positional_count; ++i) {
    if (slots[i] == nullptr) [[unlikely]] return bind_again();
  }
  return {};
}

}  // namespace velk
