// Support for the unwinder that is linked into the module (libgcc_eh), which
// unwinds velk's own exceptions and the stacks of fault reports. Linked into
// the module only, never into the unit tests.

#include <dlfcn.h>
#include <link.h>
#include <unwind.h>

#include <atomic>
#include <cstdint>

namespace {

_Unwind_Reason_Code stop_at_first_frame(_Unwind_Context*, void*) { return _URC_END_OF_STACK; }

std::atomic<bool> unwinder_primed{false};

}  // namespace

// A thread that the interpreter ends (pthread_exit) is unwound by the
// system's shared libgcc_s, which calls the module's personality routine, and
// that sets the landing pad's registers with the module's own unwinder. That
// unwinder sizes registers from a table that it fills the first time it
// unwinds itself; until then it aborts. The link wraps the personality
// routine's calls (-Wl,--wrap=_Unwind_SetGR) to come here, so that one step
// of a backtrace fills the table just before its first use. Priming it when
// the module is loaded instead would bring the unwinder's code and the unwind
// tables into memory at every import, for a path that most processes never
// take. The step reads only the module's own code and unwind tables, and is
// safe inside a foreign unwind: the unwinder that calls a personality
// routine has finished its own search of the loaded objects by then.
extern "C" void __real__Unwind_SetGR(_Unwind_Context* context, int index, _Unwind_Word value);

extern "C" void __wrap__Unwind_SetGR(_Unwind_Context* context, int index, _Unwind_Word value) {
  if (!unwinder_primed.load(std::memory_order_acquire)) {
    (void)_Unwind_Backtrace(stop_at_first_frame, nullptr);
    unwinder_primed.store(true, std::memory_order_release);
  }
  __real__Unwind_SetGR(context, index, value);
}

#ifdef DLFO_STRUCT_HAS_EH_DBASE
// An unwinder built against glibc 2.35 or newer finds the unwind tables of a
// code address with _dl_find_object (GLIBC_2.35), which glibc 2.28 lacks.
// The link wraps that call (-Wl,--wrap=_dl_find_object) to come here.
//
// An address inside the module is answered from what the linker placed in
// it: its unwind table index (__GNU_EH_FRAME_HDR) and its bounds, from its
// ELF header (__ehdr_start) to the end of its data (_end). Every throw of
// velk's starts and ends in velk's own frames, so a throw never asks the
// loader. It must not: dl_iterate_phdr holds the loader's lock while it runs
// its callbacks, a callback in Python (ctypes) waits there for the
// interpreter lock, and a thread that throws holds the interpreter lock.
//
// Any other address is answered from dl_iterate_phdr, which gives the same
// answer as glibc's _dl_find_object. Only unwinds that walk foreign frames
// come there: a fault report's backtrace, which gives up the interpreter
// lock while it runs (fault_report.cpp), and a thread that the interpreter
// ends, whose unwind asks the system's own libgcc_s and not this copy.
extern "C" {
extern const char __GNU_EH_FRAME_HDR[] __attribute__((visibility("hidden")));
extern const char __ehdr_start[] __attribute__((visibility("hidden")));
extern const char _end[] __attribute__((visibility("hidden")));
}

namespace {

bool in_module(std::uintptr_t address) noexcept {
  return address >= reinterpret_cast<std::uintptr_t>(__ehdr_start) &&
         address < reinterpret_cast<std::uintptr_t>(_end);
}

struct ObjectSearch {
  std::uintptr_t address;
  dl_find_object* result;
};

int match_object(dl_phdr_info* info, std::size_t, void* data) {
  auto* search = static_cast<ObjectSearch*>(data);
  std::uintptr_t low = UINTPTR_MAX;
  std::uintptr_t high = 0;
  bool contains = false;
  void* eh_frame = nullptr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    if (segment.p_type == PT_LOAD) {
      const std::uintptr_t end = start + segment.p_memsz;
      if (start < low) low = start;
      if (end > high) high = end;
      if (search->address >= start && search->address < end) contains = true;
    } else if (segment.p_type == PT_GNU_EH_FRAME) {
      eh_frame = reinterpret_cast<void*>(start);
    }
  }
  if (!contains) return 0;
  *search->result = dl_find_object{};
  search->result->dlfo_map_start = reinterpret_cast<void*>(low);
  search->result->dlfo_map_end = reinterpret_cast<void*>(high);
  search->result->dlfo_eh_frame = eh_frame;
  return 1;
}

}  // namespace

extern "C" int __wrap__dl_find_object(void* address, dl_find_object* result) {
  const auto pc = reinterpret_cast<std::uintptr_t>(address);
  if (in_module(pc)) {
    *result = dl_find_object{};
    result->dlfo_map_start = const_cast<char*>(__ehdr_start);
    result->dlfo_map_end = const_cast<char*>(_end);
    result->dlfo_eh_frame = const_cast<char*>(__GNU_EH_FRAME_HDR);
    return 0;
  }
  ObjectSearch search{pc, result};
  return dl_iterate_phdr(match_object, &search) == 1 ? 0 : -1;
}
#endif
