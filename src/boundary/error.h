#pragma once
#include <Python.h>

#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "boundary/text.h"
#include "boundary/owned_ref.h"

namespace velk {

// A Python exception on its way to the caller. Either an exception object
// that already exists, or a lazy one, made only when raised or inspected: an
// exception type with its message, or a fault of this module (the fault
// exception type with its text as the one argument).
class Error {
 public:
  enum class Kind : unsigned char { kObject, kLazy, kFault };

  // Takes over an exception object.
  [[nodiscard]] static Error object(OwnedRef exception) noexcept {
    return Error(Kind::kObject, std::move(exception), nullptr);
  }
  // `type` is borrowed: one of the interpreter's static exception types.
  [[nodiscard]] static Error lazy(PyObject* type, Text message) noexcept {
    return Error(Kind::kLazy, OwnedRef(), type, std::move(message));
  }
  [[nodiscard]] static Error lazy(PyObject* type, std::string_view message) {
    return lazy(type, make_text(message));
  }
  [[nodiscard]] static Error lazy(PyObject* type, const char* message) {
    return lazy(type, std::string_view(message));
  }
  // The same with its message already made as a str, taken over (not null).
  [[nodiscard]] static Error lazy(PyObject* type, OwnedRef message) noexcept {
    return Error(Kind::kLazy, std::move(message), type);
  }
  // The fault exception for a fault with `text`; nothing Python-side exists
  // yet. An `interruption` (an exception that a signal handler raised while
  // the fault was reported, or null) is raised in its place when handed
  // over, with the fault exception as its __context__.
  [[nodiscard]] static Error fault(Text text, OwnedRef interruption = OwnedRef()) noexcept {
    return Error(Kind::kFault, std::move(interruption), nullptr, std::move(text));
  }

  // An error passes through a few frames on its way to the caller, and most
  // carry no text (an exception object): libstdc++ moves even an empty short
  // string with a call of memcpy, so an empty text is left behind instead.
  Error(Error&& other) noexcept
      : object_(std::move(other.object_)),
        type_(other.type_),
        text_(other.text_.empty() ? Text() : Text(std::move(other.text_))),
        kind_(other.kind_) {}
  Error& operator=(Error&& other) noexcept {
    object_ = std::move(other.object_);
    type_ = other.type_;
    if (other.text_.empty()) {
      text_.clear();
    } else {
      text_ = std::move(other.text_);
    }
    kind_ = other.kind_;
    return *this;
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] bool is_object() const noexcept { return kind_ == Kind::kObject; }
  // Borrowed exception object (kObject), the interruption (kFault), or the
  // message str made in advance (kLazy; null when made from text()).
  [[nodiscard]] PyObject* object() const noexcept { return object_.get(); }
  // New reference to what object() shows, leaving this error without it.
  [[nodiscard]] PyObject* release_object() noexcept { return object_.release(); }
  // Borrowed exception type; only for kLazy.
  [[nodiscard]] PyObject* type() const noexcept { return type_; }
  // The message (kLazy, unless made in advance) or the fault's text (kFault).
  [[nodiscard]] const Text& text() const noexcept { return text_; }

 private:
  Error(Kind kind, OwnedRef object, PyObject* type) noexcept
      : object_(std::move(object)), type_(type), kind_(kind) {}
  Error(Kind kind, OwnedRef object, PyObject* type, Text text) noexcept
      : object_(std::move(object)), type_(type), text_(std::move(text)), kind_(kind) {}

  OwnedRef object_;
  PyObject* type_;
  Text text_;
  Kind kind_;
};

// A value of T or the Error that prevented it.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) noexcept(std::is_nothrow_move_constructible_v<T>)  // NOLINT: implicit on purpose
      : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) noexcept : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  [[nodiscard]] bool ok() const noexcept { return state_.index() == 0; }
  [[nodiscard]] T& value() & noexcept { return *std::get_if<0>(&state_); }
  [[nodiscard]] T&& value() && noexcept { return std::move(*std::get_if<0>(&state_)); }
  [[nodiscard]] const Error& error() const& noexcept { return *std::get_if<1>(&state_); }
  [[nodiscard]] Error&& error() && noexcept { return std::move(*std::get_if<1>(&state_)); }

 private:
  std::variant<T, Error> state_;
};

// Success, or the Error of a step that yields no value.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() noexcept = default;
  Result(Error error) noexcept : error_(std::move(error)) {}  // NOLINT: implicit on purpose

  [[nodiscard]] bool ok() const noexcept { return !error_.has_value(); }
  [[nodiscard]] const Error& error() const& noexcept { return *error_; }
  [[nodiscard]] Error&& error() && noexcept { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

inline constexpr std::string_view kNoExceptionSet = "attempted to fetch exception but none was set";

// Removes the interpreter's current exception and returns it; with none
// pending, a SystemError saying so. This plain take leaves an exception of
// the fault exception type as it is: take_pending_error (pending_error.h)
// is the one that resumes it as a fault, and the one that code turning a
// failed C API call into an error uses.
[[nodiscard]] Error take_pending_error_without_resumption();

}  // namespace velk
