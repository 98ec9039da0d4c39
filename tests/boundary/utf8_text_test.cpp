#include <Python.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boundary/utf8_text.h"

namespace velk {
namespace {

#define FFFD "\xEF\xBF\xBD"

PyObject* make_str(const std::vector<Py_UCS4>& code_points) {
  PyObject* str = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, code_points.data(),
                                            static_cast<Py_ssize_t>(code_points.size()));
  EXPECT_NE(str, nullptr);
  return str;
}

std::string shown(PyObject* str) {
  Text text = str_to_utf8(str);
  EXPECT_EQ(PyErr_Occurred(), nullptr);
  // The text is made at its exact size, never grown: seen where the size
  // is beyond what the string's first growth out of its small buffer gives.
  if (text.size() > 30) {
    EXPECT_EQ(text.capacity(), text.size());
  }
  return std::string(text.data(), text.size());
}

// What Python itself makes of the str: its "surrogatepass" encoding decoded
// again with "replace".
std::string python_shown(PyObject* str) {
  PyObject* encoded = PyUnicode_AsEncodedString(str, "utf-8", "surrogatepass");
  EXPECT_NE(encoded, nullptr);
  PyObject* decoded = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(encoded), PyBytes_GET_SIZE(encoded),
                                           "replace");
  EXPECT_NE(decoded, nullptr);
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(decoded, &size);
  std::string text(utf8, static_cast<std::size_t>(size));
  Py_DECREF(decoded);
  Py_DECREF(encoded);
  return text;
}

TEST(StrToUtf8, KeepsWellFormedText) {
  PyObject* str = PyUnicode_FromString("abc \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(shown(str), "abc \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  Py_DECREF(str);
}

TEST(StrToUtf8, ReplacesLoneSurrogatesAndLeavesNothingPending) {
  PyObject* with_surrogate = PyUnicode_DecodeUTF8("x\xED\xB3\xBFy", 5, "surrogatepass");
  ASSERT_NE(with_surrogate, nullptr);
  EXPECT_EQ(shown(with_surrogate), "x" FFFD FFFD FFFD "y");
  Py_DECREF(with_surrogate);
}

// Every edge of UTF-8's ranges and of the surrogates', beside a surrogate so
// that the str has no UTF-8 form, in strs of each storage width.
TEST(StrToUtf8, ShowsEveryCodePointAsPythonsReplacementDoes) {
  const Py_UCS4 edges[] = {0x0,    0x41,   0x7F,   0x80,   0xFF,    0x100,   0x7FF,
                           0x800,  0xD7FF, 0xD800, 0xDBFF, 0xDC00,  0xDFFF,  0xE000,
                           0xFFFD, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
  const std::vector<std::vector<Py_UCS4>> around = {
      {0xDC80}, {'a', 0xDC80}, {0xD800, 0xDC00}, {0xDBFF, 'b', 0xDFFF}};
  // Enough before them that every text's size shows in its capacity.
  const std::vector<Py_UCS4> lead(32, 'z');
  for (const Py_UCS4 edge : edges) {
    for (const std::vector<Py_UCS4>& others : around) {
      for (std::size_t at = 0; at <= others.size(); ++at) {
        std::vector<Py_UCS4> code_points = lead;
        for (std::size_t i = 0; i <= others.size(); ++i) {
          if (i == at) code_points.push_back(edge);
          if (i < others.size()) code_points.push_back(others[i]);
        }
        PyObject* str = make_str(code_points);
        EXPECT_EQ(shown(str), python_shown(str)) << "U+" << std::hex << edge << " at " << at;
        Py_DECREF(str);
      }
    }
  }
}

TEST(StrToUtf8, ReadsAStrSubclassWithSurrogates) {
  PyObject* main = PyImport_AddModule("__main__");
  ASSERT_NE(main, nullptr);
  PyObject* globals = PyModule_GetDict(main);
  PyObject* str = PyRun_String("type('S', (str,), {})('\\u00e9\\udcff\\U0001f600')", Py_eval_input,
                               globals, globals);
  ASSERT_NE(str, nullptr);
  ASSERT_FALSE(PyUnicode_CheckExact(str));
  EXPECT_EQ(shown(str), "\xC3\xA9" FFFD FFFD FFFD "\xF0\x9F\x98\x80");
  Py_DECREF(str);
}

}  // namespace
}  // namespace velk
