#include "functions/argument_binding.h"

#include "boundary/pending_error.h"
#include "functions/object_text.h"

namespace velk {
namespace {

// Byte equality of two counted texts, written out because parameter names
// are a byte or two long and a call of memcmp would cost more than the loop.
bool same_bytes(std::string_view name, const char* text, std::size_t size) noexcept {
  if (name.size() != size) return false;
  for (std::size_t i = 0; i < size; ++i) {
    if (name[i] != text[i]) return false;
  }
  return true;
}

Text message_head(const ArgumentDescription& description) {
  Text message = make_text(description.function_name);
  message += "() ";
  return message;
}

Error too_many_positional(const ArgumentDescription& description, Py_ssize_t given) {
  Text message = message_head(description);
  message += "takes ";
  append_decimal(message, description.positional_names.size());
  message += " positional arguments but ";
  append_decimal(message, static_cast<std::size_t>(given));
  message += given == 1 ? " was given" : " were given";
  return Error::lazy(PyExc_TypeError, std::move(message));
}

Error unexpected_keyword(const ArgumentDescription& description, PyObject* name) {
  const Text shown = object_text(name);
  return Error::lazy(PyExc_TypeError,
                     join_text({description.function_name,
                                "() got an unexpected keyword argument '", shown, "'"}));
}

Error multiple_values(const ArgumentDescription& description, std::string_view name) {
  Text message = message_head(description);
  message += "got multiple values for argument '";
  message += name;
  message += '\'';
  return Error::lazy(PyExc_TypeError, std::move(message));
}

Error missing_positional(const ArgumentDescription& description, PyObject* const* slots) {
  const std::size_t required = description.required_positional_count;
  std::size_t count = 0;
  for (std::size_t i = 0; i < required; ++i) count += slots[i] == nullptr;

  Text message = message_head(description);
  message += "missing ";
  append_decimal(message, count);
  message += count == 1 ? " required positional argument: " : " required positional arguments: ";
  std::size_t listed = 0;
  for (std::size_t i = 0; i < required; ++i) {
    if (slots[i] != nullptr) continue;
    if (listed != 0) message += listed + 1 == count ? (count == 2 ? " and " : ", and ") : ", ";
    message += '\'';
    message += description.positional_names[i];
    message += '\'';
    ++listed;
  }
  return Error::lazy(PyExc_TypeError, std::move(message));
}

// Index of the positional parameter whose name has exactly these bytes.
std::optional<std::size_t> positional_index(const ArgumentDescription& description,
                                            std::string_view name) {
  for (std::size_t i = 0; i < description.positional_names.size(); ++i) {
    if (same_bytes(description.positional_names[i], name.data(), name.size())) return i;
  }
  return std::nullopt;
}

}  // namespace

PyObject* make_interned_names(const ArgumentDescription& description) {
  if (description.interned_names == nullptr) return nullptr;
  // A failure here is a MemoryError, never a fault coming back through
  // Python, and it is dropped: the plain take, which does not make the fault
  // type (that could fail for want of memory too, and fault).
  Result<PyObject*> made = description.interned_names->get_or_create([&]() -> Result<OwnedRef> {
    const std::span<const std::string_view> texts = description.positional_names;
    OwnedRef names = OwnedRef::steal(PyTuple_New(static_cast<Py_ssize_t>(texts.size())));
    if (!names) return take_pending_error_without_resumption();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      PyObject* name =
          PyUnicode_FromStringAndSize(texts[i].data(), static_cast<Py_ssize_t>(texts[i].size()));
      if (name == nullptr) return take_pending_error_without_resumption();
      PyUnicode_InternInPlace(&name);
      PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), name);
    }
    return names;
  });
  // Without the tuple, keywords are matched by their bytes: the same outcome.
  return made.ok() ? made.value() : nullptr;
}

Result<void> bind_fastcall_arguments_in_general(const ArgumentDescription& description,
                                                PyObject* const* args, Py_ssize_t nargs,
                                                PyObject* kwnames, PyObject** slots,
                                                std::size_t slot_count) {
  (void)slot_count;  // equals the number of parameters; the caller guarantees it
  if (args != nullptr) {
    const std::size_t positional = description.positional_names.size();
    const std::size_t given = static_cast<std::size_t>(nargs);
    for (std::size_t i = 0; i < given && i < positional; ++i) slots[i] = args[i];
    if (given > positional) return too_many_positional(description, nargs);
  }

  if (kwnames != nullptr) {
    const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < keywords; ++i) {
      PyObject* name = PyTuple_GET_ITEM(kwnames, i);
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
      if (utf8 == nullptr) {
        // No UTF-8 form (not a str, or a lone surrogate): no parameter has
        // that name. The conversion's own exception is dropped, after the
        // message has been composed, and chained to nothing.
        Error conversion = take_pending_error();
        Error unexpected = unexpected_keyword(description, name);
        (void)conversion;
        return unexpected;
      }
      const std::string_view text(utf8, static_cast<std::size_t>(size));
      const std::optional<std::size_t> index = positional_index(description, text);
      if (!index) return unexpected_keyword(description, name);
      if (slots[*index] != nullptr) return multiple_values(description, text);
      slots[*index] = args[nargs + i];
    }
  }

  if (static_cast<std::size_t>(nargs) < description.required_positional_count) {
    for (std::size_t i = static_cast<std::size_t>(nargs); i < description.required_positional_count; ++i) {
      if (slots[i] == nullptr) return missing_positional(description, slots);
    }
  }
  return {};
}

}  // namespace velk
