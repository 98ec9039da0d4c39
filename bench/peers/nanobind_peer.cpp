// sum_as_string written the ordinary nanobind way, as a peer for the benchmark.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <string>

namespace nb = nanobind;
using namespace nb::literals;

NB_MODULE(nanobind_peer, m) {
  m.def(
      "sum_as_string", [](std::uint32_t a, std::uint32_t b) { return std::to_string(a + b); },
      "a"_a, "b"_a, "Formats the sum of two numbers as string.");
}
