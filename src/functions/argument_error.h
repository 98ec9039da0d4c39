#pragma once
#include <Python.h>

#include <string_view>

#include "boundary/error.h"

namespace velk {

// The error to raise when converting argument `name` (ASCII) failed with
// `error` (taken over). An exception of exact type TypeError becomes a new TypeError
// "argument '{name}': {its text}" that keeps the original's __cause__ (and
// so always suppresses context); the original is neither cause nor context
// of the new one. Every other exception passes unchanged.
[[nodiscard]] Error remap_argument_error(std::string_view name, Error&& error);

}  // namespace velk
