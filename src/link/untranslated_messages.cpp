// The C library's gettext as the module's C++ runtime calls it: the texts of
// its logic and length errors ("basic_string::append" and the like) go
// through gettext in the program's default message domain, where no
// catalog holds them, so each comes back as it was given. Answering that
// here keeps gettext out of the symbols that the loader binds at every
// import, for errors that velk's own code never throws. The link wraps the
// name (-Wl,--wrap=gettext). Linked into the module only.

extern "C" char* __wrap_gettext(const char* message) noexcept {
  // gettext's own type: the text is never written through the result.
  return const_cast<char*>(message);
}
