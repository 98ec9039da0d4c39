// The functions that only faults (their reports and backtraces) and failed
// calls need, bound at their first call instead of by the loader. The link wraps their names
// (-Wl,--wrap=...) to come here, in velk's own code and in the static
// libraries alike. Linked into the module only, never into the unit tests.
//
// CPython loads an extension with RTLD_NOW, so the loader binds every symbol
// that the module takes from elsewhere before the import runs: a search
// through the interpreter, its libraries and the C library for each, about a
// microsecond apiece in a fresh process, whether or not the process ever
// calls the function. Here the search runs once per function, the first
// time that it is called; a successful import and calls that succeed never
// make it.

#include "link/late_binding.h"

#include <Python.h>
#include <elf.h>
#include <link.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace velk::link {
namespace {

struct Search {
  const char* name;
  std::uint32_t gnu_hash;
  std::uint32_t sysv_hash;
};

std::uint32_t gnu_hash_of(const char* name) noexcept {
  std::uint32_t hash = 5381;
  for (const char* c = name; *c != '\0'; ++c) hash = hash * 33 + static_cast<unsigned char>(*c);
  return hash;
}

std::uint32_t sysv_hash_of(const char* name) noexcept {
  std::uint32_t hash = 0;
  for (const char* c = name; *c != '\0'; ++c) {
    hash = (hash << 4) + static_cast<unsigned char>(*c);
    const std::uint32_t high = hash & 0xf0000000U;
    hash ^= high >> 24;
    hash &= ~high;
  }
  return hash;
}

// What one object's dynamic section says about its symbols.
struct SymbolTables {
  ElfW(Addr) base = 0;
  const ElfW(Sym)* symbols = nullptr;
  const char* names = nullptr;
  const ElfW(Half)* versions = nullptr;  // absent in objects without symbol versions
  const std::uint32_t* gnu_hash = nullptr;
  const std::uint32_t* sysv_hash = nullptr;

  // A function of the object's own, named `name`, under its default version.
  [[nodiscard]] void* function_at(std::uint32_t index, const char* name) const noexcept {
    const ElfW(Sym)& symbol = symbols[index];
    const unsigned type = ELF64_ST_TYPE(symbol.st_info);
    const unsigned binding = ELF64_ST_BIND(symbol.st_info);
    if (symbol.st_shndx == SHN_UNDEF || type != STT_FUNC) return nullptr;
    if (binding != STB_GLOBAL && binding != STB_WEAK) return nullptr;
    if (versions != nullptr && (versions[index] & 0x8000U) != 0) return nullptr;  // a hidden, older version
    if (std::strcmp(names + symbol.st_name, name) != 0) return nullptr;
    return reinterpret_cast<void*>(base + symbol.st_value);
  }

  [[nodiscard]] void* find_by_gnu_hash(const Search& search) const noexcept {
    const std::uint32_t bucket_count = gnu_hash[0];
    const std::uint32_t first_hashed = gnu_hash[1];
    const std::uint32_t bloom_words = gnu_hash[2];
    const std::uint32_t bloom_shift = gnu_hash[3];
    if (bucket_count == 0 || bloom_words == 0) return nullptr;
    constexpr std::uint32_t kWordBits = sizeof(ElfW(Addr)) * 8;
    const auto* bloom = reinterpret_cast<const ElfW(Addr)*>(gnu_hash + 4);
    const std::uint32_t hash = search.gnu_hash;
    const ElfW(Addr) word = bloom[(hash / kWordBits) % bloom_words];
    const ElfW(Addr) bits = (ElfW(Addr){1} << (hash % kWordBits)) | (ElfW(Addr){1} << ((hash >> bloom_shift) % kWordBits));
    if ((word & bits) != bits) return nullptr;
    const auto* buckets = reinterpret_cast<const std::uint32_t*>(bloom + bloom_words);
    const std::uint32_t* chain = buckets + bucket_count;
    std::uint32_t index = buckets[hash % bucket_count];
    if (index == 0 || index < first_hashed) return nullptr;
    for (;; ++index) {
      const std::uint32_t entry = chain[index - first_hashed];
      if ((entry | 1U) == (hash | 1U)) {
        if (void* function = function_at(index, search.name)) return function;
      }
      if ((entry & 1U) != 0) return nullptr;  // the end of the bucket's chain
    }
  }

  [[nodiscard]] void* find_by_sysv_hash(const Search& search) const noexcept {
    const std::uint32_t bucket_count = sysv_hash[0];
    const std::uint32_t symbol_count = sysv_hash[1];
    if (bucket_count == 0) return nullptr;
    const std::uint32_t* buckets = sysv_hash + 2;
    const std::uint32_t* chain = buckets + bucket_count;
    // No chain is longer than the table; a longer walk would be a loop.
    std::uint32_t steps = 0;
    for (std::uint32_t index = buckets[search.sysv_hash % bucket_count];
         index != STN_UNDEF && index < symbol_count && steps < symbol_count; index = chain[index], ++steps) {
      if (void* function = function_at(index, search.name)) return function;
    }
    return nullptr;
  }
};

// Most objects' dynamic sections hold addresses that the loader has moved
// by the object's base; the vDSO's and other read-only ones hold offsets.
const void* in_object(ElfW(Addr) base, ElfW(Addr) pointer) noexcept {
  return reinterpret_cast<const void*>(pointer < base ? base + pointer : pointer);
}

void* find_in_object(const link_map& object, const Search& search) noexcept {
  if (object.l_ld == nullptr) return nullptr;
  SymbolTables tables;
  tables.base = object.l_addr;
  for (const ElfW(Dyn)* entry = object.l_ld; entry->d_tag != DT_NULL; ++entry) {
    const void* at = in_object(tables.base, entry->d_un.d_ptr);
    switch (entry->d_tag) {
      case DT_SYMTAB: tables.symbols = static_cast<const ElfW(Sym)*>(at); break;
      case DT_STRTAB: tables.names = static_cast<const char*>(at); break;
      case DT_VERSYM: tables.versions = static_cast<const ElfW(Half)*>(at); break;
      case DT_GNU_HASH: tables.gnu_hash = static_cast<const std::uint32_t*>(at); break;
      case DT_HASH: tables.sysv_hash = static_cast<const std::uint32_t*>(at); break;
      default: break;
    }
  }
  if (tables.symbols == nullptr || tables.names == nullptr) return nullptr;
  if (tables.gnu_hash != nullptr) return tables.find_by_gnu_hash(search);
  if (tables.sysv_hash != nullptr) return tables.find_by_sysv_hash(search);
  return nullptr;
}

// The loader's record of a namespace for debuggers, as glibc 2.35 and newer
// extend it (r_version 2) to chain the namespaces that dlmopen makes.
struct NamespaceRecord {
  r_debug base;
  const NamespaceRecord* next;
};

const r_debug* next_namespace(const r_debug& space) noexcept {
  if (space.r_version < 2) return nullptr;
  const NamespaceRecord* next = reinterpret_cast<const NamespaceRecord&>(space).next;
  return next != nullptr ? &next->base : nullptr;
}

}  // namespace

// The chains of loaded objects that the loader keeps for debuggers, one per
// namespace, read without a lock: dl_iterate_phdr would wait for the
// loader's lock, which a thread may hold while it waits for the interpreter
// lock that the caller holds. The search covers the objects that the loader
// bound this code's symbols from: in this code's namespace, those loaded
// before it (the program and the libraries loaded with it come first, and
// stay for the process's life), or, where this code is the program's, the
// libraries loaded with it. The loader adds objects to a chain only when
// they are complete.
void* exported_function(const char* name) noexcept {
  const Search search{name, gnu_hash_of(name), sysv_hash_of(name)};
  for (const r_debug* space = &_r_debug; space != nullptr; space = next_namespace(*space)) {
    const link_map* object = space->r_map;
    void* found = nullptr;
    if (object != nullptr && object->l_ld == _DYNAMIC) {
      for (object = object->l_next; object != nullptr && found == nullptr; object = object->l_next) {
        found = find_in_object(*object, search);
      }
      return found;
    }
    for (; object != nullptr; object = object->l_next) {
      if (object->l_ld == _DYNAMIC) return found;
      if (found == nullptr) found = find_in_object(*object, search);
    }
  }
  return nullptr;
}

}  // namespace velk::link

// glibc's name for pthread_key_create, which no header declares; the
// unwinder's thread support calls it.
extern "C" int __pthread_key_create(pthread_key_t* key, void (*destroy)(void*));

// The interpreter's functions that only fault reports, the fault exception's
// creation, the printing of an error and the text of an unencodable str call.
VELK_BIND_LATE(int, PyCode_Addr2Line, (PyCodeObject * code, int offset), (code, offset))
VELK_BIND_LATE(int, PyErr_CheckSignals, (), ())
VELK_BIND_LATE(PyObject*, PyErr_NewExceptionWithDoc,
               (const char* name, const char* doc, PyObject* base, PyObject* dict), (name, doc, base, dict))
VELK_BIND_LATE(void, PyErr_PrintEx, (int set_sys_last_vars), (set_sys_last_vars))
VELK_BIND_LATE(void, PyErr_WriteUnraisable, (PyObject * object), (object))
VELK_BIND_LATE(PyCodeObject*, PyFrame_GetCode, (PyFrameObject * frame), (frame))
VELK_BIND_LATE(PyThreadState*, PyGILState_GetThisThreadState, (), ())
VELK_BIND_LATE(PyObject*, PyUnicode_AsEncodedString, (PyObject * text, const char* encoding, const char* errors),
               (text, encoding, errors))

// And those that only a call that fails needs: raising its error, taking
// the one pending, the text of a keyword name that is not a parameter's.
VELK_BIND_LATE(PyObject*, PyErr_GetRaisedException, (), ())
VELK_BIND_LATE(void, PyErr_SetRaisedException, (PyObject * exception), (exception))
VELK_BIND_LATE(void, PyErr_SetObject, (PyObject * type, PyObject* value), (type, value))
VELK_BIND_LATE(PyObject*, PyObject_Str, (PyObject * object), (object))
VELK_BIND_LATE(const char*, PyUnicode_AsUTF8AndSize, (PyObject * text, Py_ssize_t* size), (text, size))
VELK_BIND_LATE(int, Py_IsInitialized, (), ())
VELK_BIND_LATE(int, Py_IsFinalizing, (), ())

// The C library's, for fault reports (the environment, errno's text), the
// unwinder (its locks and thread support) and libbacktrace (the page size).
VELK_BIND_LATE(int*, __errno_location, (), ())
VELK_BIND_LATE(char*, getenv, (const char* name), (name))
VELK_BIND_LATE(char*, strerror, (int error), (error))
VELK_BIND_LATE(long, sysconf, (int name), (name))
VELK_BIND_LATE(int, pthread_mutex_lock, (pthread_mutex_t * mutex), (mutex))
VELK_BIND_LATE(int, pthread_mutex_unlock, (pthread_mutex_t * mutex), (mutex))
VELK_BIND_LATE(int, pthread_once, (pthread_once_t * once, void (*init)()), (once, init))
VELK_BIND_LATE(int, __pthread_key_create, (pthread_key_t * key, void (*destroy)(void*)), (key, destroy))
// The unwinder of newer GCC waits on a condition beside its lock.
VELK_BIND_LATE(int, pthread_cond_wait, (pthread_cond_t * condition, pthread_mutex_t* mutex), (condition, mutex))
VELK_BIND_LATE(int, pthread_cond_broadcast, (pthread_cond_t * condition), (condition))
