#pragma once
#include <Python.h>

#include <utility>

#include "boundary/call_out.h"

namespace velk {

// One strong reference, released when the owner goes away. Move-only; every
// change of ownership is spelled out with steal, borrow or release.
class OwnedRef {
 public:
  constexpr OwnedRef() noexcept = default;

  // Takes over a new reference (which may be null).
  [[nodiscard]] static OwnedRef steal(PyObject* object) noexcept { return OwnedRef(object); }
  // Takes a new reference to a borrowed object (which may be null).
  [[nodiscard]] static OwnedRef borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return OwnedRef(object);
  }

  OwnedRef(OwnedRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  OwnedRef& operator=(OwnedRef&& other) noexcept {
    OwnedRef(std::move(other)).swap(*this);
    return *this;
  }
  OwnedRef(const OwnedRef&) = delete;
  OwnedRef& operator=(const OwnedRef&) = delete;
  // Releasing the last reference runs the object's __del__ and weakref
  // callbacks, Python code like any other call-out.
  ~OwnedRef() {
    if (object_ != nullptr) call_out<Parking::kAlways>([this] { Py_DECREF(object_); });
  }

  // Borrowed view; the reference stays here.
  [[nodiscard]] PyObject* get() const noexcept { return object_; }
  // Hands the reference to the caller, leaving this empty.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  void reset() noexcept { OwnedRef().swap(*this); }
  void swap(OwnedRef& other) noexcept { std::swap(object_, other.object_); }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  explicit OwnedRef(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace velk
