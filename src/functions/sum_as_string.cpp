#include "functions/sum_as_string.h"

#include "boundary/decimal.h"
#include "boundary/fault.h"
#include "boundary/guarded_entry.h"
#include "boundary/import_path.h"
#include "functions/argument_error.h"
#include "functions/uint32_conversion.h"

namespace velk {
namespace {

// The import reads it to name the function object.
VELK_IMPORT_DATA constexpr char kFunctionName[] = "sum_as_string";

}  // namespace

constinit OnceCell sum_as_string_interned_names;

PyMethodDef sum_as_string_def = {
    kFunctionName,
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sum_as_string_fastcall)),
    METH_FASTCALL | METH_KEYWORDS,
    "sum_as_string(a, b)\n--\n\nFormats the sum of two numbers as string.",
};

namespace {

// A new str with the decimal digits of a + b.
[[gnu::always_inline]] inline Result<OwnedRef> text_of_sum(std::uint32_t a, std::uint32_t b) {
  // Unsigned arithmetic drops the carry out of bit 31: the sum modulo 2**32.
  const std::uint32_t sum = a + b;
  PyObject* text = nullptr;
  if (sum < 10) {
    // CPython keeps every one-character str of code points below 256; this
    // hands out that one without decoding anything.
    text = PyUnicode_FromOrdinal(static_cast<int>('0' + sum));
  } else {
    // Digits are ASCII: the str is made with that kind and the digits are
    // written into it, which is what decoding them as UTF-8 would make,
    // without the decoding or a copy.
    const std::size_t size = decimal_size(sum);
    text = PyUnicode_New(static_cast<Py_ssize_t>(size), 127);
    if (text != nullptr) (void)write_decimal_before(sum, PyUnicode_1BYTE_DATA(text) + size);
  }
  if (text == nullptr) [[unlikely]] {
    raise_api_call_fault();
  }
  return OwnedRef::steal(text);
}

// The rest of a call whose arguments are not both read in line (an
// __index__ object, or an int outside 0..2**32-1): the full conversions, a
// then b, with their errors. Out of line, so that the common call stays short.
[[gnu::noinline]] Result<OwnedRef> sum_as_string_in_general(PyObject* a_object, PyObject* b_object) {
  Result<std::uint32_t> a = object_to_uint32(a_object);
  if (!a.ok()) return remap_argument_error("a", std::move(a).error());
  Result<std::uint32_t> b = object_to_uint32(b_object);
  if (!b.ok()) return remap_argument_error("b", std::move(b).error());
  return text_of_sum(a.value(), b.value());
}

// A call that the in-line binder leaves: bound from the start by the general
// binder, with its errors, then converted. Out of line for the same reason.
[[gnu::noinline]] Result<OwnedRef> sum_as_string_bound_in_general(PyObject* const* args,
                                                                  Py_ssize_t nargs,
                                                                  PyObject* kwnames) {
  constexpr std::size_t kSlotCount = sum_as_string_arguments.slot_count();
  PyObject* slots[kSlotCount] = {};
  if (Result<void> bound = bind_fastcall_arguments_in_general(sum_as_string_arguments, args,
                                                              nargs, kwnames, slots, kSlotCount);
      !bound.ok()) {
    return std::move(bound).error();
  }
  return sum_as_string_in_general(slots[0], slots[1]);
}

// The whole call: binds, converts a then b, adds modulo 2**32 and returns a
// new str with the digits. Arguments are borrowed from the interpreter.
// Compiled into the entry point itself.
[[gnu::always_inline]] inline Result<OwnedRef> sum_as_string(PyObject* const* args,
                                                            Py_ssize_t nargs, PyObject* kwnames) {
  constexpr std::size_t kSlotCount = sum_as_string_arguments.slot_count();
  PyObject* slots[kSlotCount] = {};
  if (!bind_fastcall_arguments_in_line(sum_as_string_arguments, args, nargs, kwnames, slots))
      [[unlikely]] {
    return sum_as_string_bound_in_general(args, nargs, kwnames);
  }
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  if (!int_to_uint32_in_line(slots[0], a) || !int_to_uint32_in_line(slots[1], b)) [[unlikely]] {
    return sum_as_string_in_general(slots[0], slots[1]);
  }
  return text_of_sum(a, b);
}

}  // namespace

}  // namespace velk

// Not noexcept, like every entry point: a thread that the interpreter ends at
// shutdown is unwound (abi::__forced_unwind), and noexcept would make that
// std::terminate.
extern "C" PyObject* sum_as_string_fastcall(PyObject* /*self*/, PyObject* const* args,
                                            Py_ssize_t nargs, PyObject* kwnames) {
  return velk::guarded_entry([&] { return velk::sum_as_string(args, nargs, kwnames); });
}
