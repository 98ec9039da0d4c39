// What the C runtime's start files gave the module that it still needs, now
// that it links without them (-nostartfiles): the handle that names the
// module to __cxa_atexit, and, at unload, running what was registered with
// it (the runtime's static objects with destructors, which a build that
// keeps their object files registers). Linked into the module only.

extern "C" {
// The address of the handle is what matters: it tells this module's
// registrations apart from every other object's.
extern void* __dso_handle __attribute__((visibility("hidden")));
void* __dso_handle = &__dso_handle;
int __cxa_finalize(void* handle);
}

namespace {

void finalize_at_unload() { (void)__cxa_finalize(&__dso_handle); }

}  // namespace

__attribute__((section(".fini_array"), used)) void (*const velk_finalize_at_unload)() =
    finalize_at_unload;
