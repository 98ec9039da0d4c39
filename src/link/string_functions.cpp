// Definitions of the C library's string and memory functions that only the
// module's cold paths call: fault reports, the backtraces' reading of debug
// information (libbacktrace), the demangler and the C++ runtime's catching
// of a thrown fault. The link wraps their names (-Wl,--wrap=...) to come
// here, so that the loader binds none of them at every import (CPython loads
// an extension with RTLD_NOW, and each binding costs an import about a
// microsecond on a static interpreter). memcpy stays glibc's: the per-call
// path copies with it. Linked into the module only.
//
// This file is compiled without the compiler's knowledge of these functions
// (-fno-builtin, and with g++ -fno-tree-loop-distribute-patterns), so that
// none of the loops below becomes a call of the function it defines, which
// the wrap would send back here. Each function is in a section of its own,
// so that one which nothing in the link calls is left out.

#include <cstddef>

extern "C" {

std::size_t __wrap_strlen(const char* text) {
  std::size_t length = 0;
  while (text[length] != '\0') ++length;
  return length;
}

std::size_t __wrap_strnlen(const char* text, std::size_t limit) {
  std::size_t length = 0;
  while (length < limit && text[length] != '\0') ++length;
  return length;
}

// Characters compare as unsigned char, as the C library's do.
int __wrap_strcmp(const char* left, const char* right) {
  auto l = reinterpret_cast<const unsigned char*>(left);
  auto r = reinterpret_cast<const unsigned char*>(right);
  while (*l != '\0' && *l == *r) ++l, ++r;
  return *l - *r;
}

int __wrap_strncmp(const char* left, const char* right, std::size_t limit) {
  auto l = reinterpret_cast<const unsigned char*>(left);
  auto r = reinterpret_cast<const unsigned char*>(right);
  for (; limit != 0; --limit, ++l, ++r) {
    if (*l != *r || *l == '\0') return *l - *r;
  }
  return 0;
}

// The terminating '\0' is part of the text: asked for it, the end is found.
char* __wrap_strrchr(const char* text, int wanted) {
  const char target = static_cast<char>(wanted);
  const char* last = nullptr;
  for (;; ++text) {
    if (*text == target) last = text;
    if (*text == '\0') return const_cast<char*>(last);
  }
}

int __wrap_memcmp(const void* left, const void* right, std::size_t size) {
  auto l = static_cast<const unsigned char*>(left);
  auto r = static_cast<const unsigned char*>(right);
  for (std::size_t i = 0; i < size; ++i) {
    if (l[i] != r[i]) return l[i] - r[i];
  }
  return 0;
}

void* __wrap_memset(void* target, int value, std::size_t size) {
  auto bytes = static_cast<unsigned char*>(target);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(value);
  return target;
}

// Copies backwards where the target lies after the source, so that an
// overlap reads every byte before it is overwritten.
void* __wrap_memmove(void* target, const void* source, std::size_t size) {
  auto to = static_cast<unsigned char*>(target);
  auto from = static_cast<const unsigned char*>(source);
  if (to < from) {
    for (std::size_t i = 0; i < size; ++i) to[i] = from[i];
  } else if (to > from) {
    for (std::size_t i = size; i != 0; --i) to[i - 1] = from[i - 1];
  }
  return target;
}

}  // extern "C"
