/*
 * Turns a Python str into UTF-8 text even when it holds lone surrogates. The interpreter's own
 * conversion is tried first; if it fails, the str is encoded with surrogates let through, and a
 * scanner walks those bytes, copying well-formed sequences and replacing the rest.
 */
#include "boundary/utf8_text.h"

#include <cstdint>

#include "boundary/call_out.h"
#include "boundary/fault.h"
#include "boundary/owned_ref.h"

namespace velk {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence that starts at `at`, or of its maximal
// ill-formed prefix (then `valid` is false). Follows table 3-7 of the
// Unicode standard.
std::size_t scan_sequence(std::string_view bytes, std::size_t at, bool& valid) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(at);
  valid = true;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // The narrower second-byte ranges shut out overlong forms, surrogates and values above
    // U+10FFFF: ED A0 80 (U+D800) stops after ED, since A0 exceeds 9F.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    valid = false;
    return 1;
  }
  std::size_t taken = 1;
  while (taken < length) {
    if (at + taken >= bytes.size()) break;
    const unsigned char next = byte(at + taken);
    // The byte that breaks a sequence is not counted, so it is scanned again as a lead: E2 82 41
    // yields 2, then 41 stands alone.
    if (next < low || next > high) break;
    low = 0x80;
    high = 0xBF;
    ++taken;
  }
  valid = taken == length;
  return taken;
}

}  // namespace

Text replace_ill_formed_utf8(std::string_view bytes) {
  Text text;
  // Only a first estimate: one ill-formed byte grows to three.
  text.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    bool valid = false;
    const std::size_t length = scan_sequence(bytes, at, valid);
    if (valid) {
      text.append(bytes.data() + at, length);
    } else {
      text += kReplacement;
    }
    // At least 1, so the loop ends.
    at += length;
  }
  return text;
}

Text str_to_utf8(PyObject* str) {
  Py_ssize_t size = 0;
  if (const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size)) {
    return Text(utf8, static_cast<std::size_t>(size));
  }
  // The failed call's exception must be gone before the next API call.
  discard_pending_error();
  OwnedRef encoded = OwnedRef::steal(PyUnicode_AsEncodedString(str, "utf-8", "surrogatepass"));
  if (!encoded) raise_api_call_fault();
  return replace_ill_formed_utf8(std::string_view(
      PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get()))));
}

}  // namespace velk
