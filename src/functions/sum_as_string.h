#pragma once
#include <Python.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "boundary/error.h"
#include "boundary/owned_ref.h"
#include "functions/argument_binding.h"

namespace velk {

inline constexpr std::array<std::string_view, 2> kSumParameterNames = {"a", "b"};

// The interned "a" and "b", made at the first call with keywords.
extern OnceCell sum_as_string_interned_names;

// Parameters of sum_as_string(a, b): slot 0 is `a`, slot 1 is `b`.
inline constexpr ArgumentDescription sum_as_string_arguments{
    .function_name = "sum_as_string",
    .positional_names = kSumParameterNames,
    .keyword_only = {},
    .class_name = std::nullopt,
    .positional_only_count = 0,
    .required_positional_count = 2,
    .interned_names = &sum_as_string_interned_names,
};
static_assert(sum_as_string_arguments.is_supported());

// The method record the module makes its function object from; static
// because the function object keeps a pointer to it.
extern PyMethodDef sum_as_string_def;

}  // namespace velk

// The fast-call entry point the interpreter calls for every sum_as_string().
extern "C" PyObject* sum_as_string_fastcall(PyObject* self, PyObject* const* args,
                                            Py_ssize_t nargs, PyObject* kwnames);
