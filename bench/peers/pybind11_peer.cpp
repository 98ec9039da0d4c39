// sum_as_string written the ordinary pybind11 way, as a peer for the benchmark.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace py = pybind11;

PYBIND11_MODULE(pybind11_peer, m) {
  m.def(
      "sum_as_string", [](std::uint32_t a, std::uint32_t b) { return std::to_string(a + b); },
      py::arg("a"), py::arg("b"), "Formats the sum of two numbers as string.");
}
