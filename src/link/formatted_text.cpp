// The C library's sprintf and snprintf for the few formats that the module's
// demangler and libbacktrace give them ("%d" for the numbers in a demangled
// name; "%s in %s at %d" and "/proc/%ld/object/a.out" for libbacktrace's
// messages and paths), so that the full formatter is not bound at every
// import for text that only fault reports make. Understood: %d, %i and %u
// with no size, l, ll or z, %s and %%; no flags, width or precision, which
// none of those callers use. Any other directive is copied as it stands.
// The link wraps both names (-Wl,--wrap=sprintf,--wrap=snprintf). Linked
// into the module only.

#include <cstdarg>
#include <cstddef>

namespace {

// Writes what fits of the text into the buffer and counts all of it, as
// snprintf's result does.
class Output {
 public:
  Output(char* buffer, std::size_t room) noexcept : buffer_(buffer), room_(room) {}

  void put(char c) noexcept {
    if (length_ + 1 < room_) buffer_[length_] = c;
    ++length_;
  }

  // Ends the text within the room, if there is any.
  int finish() noexcept {
    if (room_ != 0) buffer_[length_ < room_ ? length_ : room_ - 1] = '\0';
    return static_cast<int>(length_);
  }

 private:
  char* buffer_;
  std::size_t room_;
  std::size_t length_ = 0;
};

void put_decimal(Output& out, unsigned long long magnitude, bool negative) noexcept {
  char digits[20];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) out.put('-');
  while (count != 0) out.put(digits[--count]);
}

enum class Size { kInt, kLong, kLongLong, kSize };

void put_signed(Output& out, long long value) noexcept {
  // The magnitude in unsigned arithmetic, so that the most negative value
  // has one too.
  const bool negative = value < 0;
  const unsigned long long magnitude =
      negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  put_decimal(out, magnitude, negative);
}

int format(Output& out, const char* format, va_list arguments) noexcept {
  for (const char* at = format; *at != '\0'; ++at) {
    if (*at != '%') {
      out.put(*at);
      continue;
    }
    const char* directive = at++;
    Size size = Size::kInt;
    if (*at == 'l') {
      ++at;
      size = Size::kLong;
      if (*at == 'l') {
        ++at;
        size = Size::kLongLong;
      }
    } else if (*at == 'z') {
      ++at;
      size = Size::kSize;
    }
    switch (*at) {
      case '%':
        if (at != directive + 1) break;
        out.put('%');
        continue;
      case 's':
        if (at != directive + 1) break;
        for (const char* text = va_arg(arguments, const char*); *text != '\0'; ++text) out.put(*text);
        continue;
      case 'd':
      case 'i':
        switch (size) {
          case Size::kInt: put_signed(out, va_arg(arguments, int)); break;
          case Size::kLong: put_signed(out, va_arg(arguments, long)); break;
          case Size::kLongLong: put_signed(out, va_arg(arguments, long long)); break;
          case Size::kSize: put_signed(out, va_arg(arguments, long)); break;
        }
        continue;
      case 'u':
        switch (size) {
          case Size::kInt: put_decimal(out, va_arg(arguments, unsigned), false); break;
          case Size::kLong: put_decimal(out, va_arg(arguments, unsigned long), false); break;
          case Size::kLongLong: put_decimal(out, va_arg(arguments, unsigned long long), false); break;
          case Size::kSize: put_decimal(out, va_arg(arguments, std::size_t), false); break;
        }
        continue;
      default:
        break;
    }
    // Not understood: the directive as it stands, up to where it stopped.
    for (const char* c = directive; c != at; ++c) out.put(*c);
    if (*at == '\0') break;
    out.put(*at);
  }
  return out.finish();
}

}  // namespace

extern "C" int __wrap_snprintf(char* buffer, std::size_t room, const char* text, ...) noexcept {
  Output out(buffer, room);
  va_list arguments;
  va_start(arguments, text);
  const int length = format(out, text, arguments);
  va_end(arguments);
  return length;
}

extern "C" int __wrap_sprintf(char* buffer, const char* text, ...) noexcept {
  Output out(buffer, static_cast<std::size_t>(-1));
  va_list arguments;
  va_start(arguments, text);
  const int length = format(out, text, arguments);
  va_end(arguments);
  return length;
}
