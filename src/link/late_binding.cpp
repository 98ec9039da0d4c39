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
// time that it is called, which a successful import and call do only on
// the rare paths that they share with failures.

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
  const ElfW(Sym)* symbols = nullptr;
  const char* names = nullptr;
  const ElfW(Half)* versions = nullptr;  // absent in objects without symbol versions
  const std::uint32_t* gnu_hash = nullptr;
  const std::uint32_t* sysv_hash = nullptr;

  // The object's own definition of `name` under its default version, as a
  // function (or a symbol without a type, which the loader takes for one).
  [[nodiscard]] const ElfW(Sym)* definition_at(std::uint32_t index, const char* name) const noexcept {
    const ElfW(Sym)& symbol = symbols[index];
    const unsigned type = ELF64_ST_TYPE(symbol.st_info);
    const unsigned binding = ELF64_ST_BIND(symbol.st_info);
    if (symbol.st_shndx == SHN_UNDEF) return nullptr;
    if (type != STT_FUNC && type != STT_NOTYPE && type != STT_GNU_IFUNC) return nullptr;
    if (binding != STB_GLOBAL && binding != STB_WEAK) return nullptr;
    if (versions != nullptr && (versions[index] & 0x8000U) != 0) return nullptr;  // a hidden, older version
    if (std::strcmp(names + symbol.st_name, name) != 0) return nullptr;
    return &symbol;
  }

  [[nodiscard]] const ElfW(Sym)* find_by_gnu_hash(const Search& search) const noexcept {
    const std::uint32_t bucket_count = gnu_hash[0];
    const std::uint32_t first_hashed = gnu_hash[1];
    const std::uint32_t bloom_words = gnu_hash[2];
    const std::uint32_t bloom_shift = gnu_hash[3];
    if (bucket_count == 0 || bloom_words == 0) return nullptr;
    constexpr std::uint32_t kWordBits = sizeof(ElfW(Addr)) * 8;
    const auto* bloom = reinterpret_cast<const ElfW(Addr)*>(gnu_hash + 4);
    const std::uint32_t hash = search.gnu_hash;
    const ElfW(Addr) word = bloom[(hash / kWordBits) % bloom_words];
    const ElfW(Addr) bits =
        (ElfW(Addr){1} << (hash % kWordBits)) | (ElfW(Addr){1} << ((hash >> bloom_shift) % kWordBits));
    if ((word & bits) != bits) return nullptr;
    const auto* buckets = reinterpret_cast<const std::uint32_t*>(bloom + bloom_words);
    const std::uint32_t* chain = buckets + bucket_count;
    std::uint32_t index = buckets[hash % bucket_count];
    if (index == 0 || index < first_hashed) return nullptr;
    for (;; ++index) {
      const std::uint32_t entry = chain[index - first_hashed];
      if ((entry | 1U) == (hash | 1U)) {
        if (const ElfW(Sym)* symbol = definition_at(index, search.name)) return symbol;
      }
      if ((entry & 1U) != 0) return nullptr;  // the end of the bucket's chain
    }
  }

  [[nodiscard]] const ElfW(Sym)* find_by_sysv_hash(const Search& search) const noexcept {
    const std::uint32_t bucket_count = sysv_hash[0];
    const std::uint32_t symbol_count = sysv_hash[1];
    if (bucket_count == 0) return nullptr;
    const std::uint32_t* buckets = sysv_hash + 2;
    const std::uint32_t* chain = buckets + bucket_count;
    // No chain is longer than the table; a longer walk would be a loop.
    std::uint32_t steps = 0;
    for (std::uint32_t index = buckets[search.sysv_hash % bucket_count];
         index != STN_UNDEF && index < symbol_count && steps < symbol_count; index = chain[index], ++steps) {
      if (const ElfW(Sym)* symbol = definition_at(index, search.name)) return symbol;
    }
    return nullptr;
  }
};

// What one object says of a name: whether it defines it, and where. An
// indirect function (whose address its resolver would pick) is a definition
// without an address: the search must not go on to a later object's.
struct Lookup {
  bool defined = false;
  void* address = nullptr;
};

ElfW(Addr) distance(ElfW(Addr) from, ElfW(Addr) to) noexcept { return from > to ? from - to : to - from; }

Lookup find_in_object(const link_map& object, const Search& search) noexcept {
  if (object.l_ld == nullptr) return {};
  ElfW(Addr) symbols = 0, names = 0, versions = 0, gnu_hash = 0, sysv_hash = 0;
  for (const ElfW(Dyn)* entry = object.l_ld; entry->d_tag != DT_NULL; ++entry) {
    switch (entry->d_tag) {
      case DT_SYMTAB: symbols = entry->d_un.d_ptr; break;
      case DT_STRTAB: names = entry->d_un.d_ptr; break;
      case DT_VERSYM: versions = entry->d_un.d_ptr; break;
      case DT_GNU_HASH: gnu_hash = entry->d_un.d_ptr; break;
      case DT_HASH: sysv_hash = entry->d_un.d_ptr; break;
      default: break;
    }
  }
  if (symbols == 0 || names == 0) return {};
  // The loader moves most objects' dynamic sections by the object's base
  // (which wraps around for an object loaded below its link address); the
  // vDSO's and other read-only ones keep the link addresses. Which of the
  // two an object has shows in where its string table lies: beside the
  // dynamic section, as the same segment holds them.
  const auto dynamic = reinterpret_cast<ElfW(Addr)>(object.l_ld);
  const ElfW(Addr) shift = distance(names, dynamic) <= distance(names + object.l_addr, dynamic) ? 0 : object.l_addr;
  const auto at = [shift](ElfW(Addr) pointer) { return pointer == 0 ? 0 : pointer + shift; };
  SymbolTables tables;
  tables.symbols = reinterpret_cast<const ElfW(Sym)*>(at(symbols));
  tables.names = reinterpret_cast<const char*>(at(names));
  tables.versions = reinterpret_cast<const ElfW(Half)*>(at(versions));
  tables.gnu_hash = reinterpret_cast<const std::uint32_t*>(at(gnu_hash));
  tables.sysv_hash = reinterpret_cast<const std::uint32_t*>(at(sysv_hash));
  const ElfW(Sym)* symbol = tables.gnu_hash != nullptr ? tables.find_by_gnu_hash(search)
                            : tables.sysv_hash != nullptr ? tables.find_by_sysv_hash(search)
                                                         : nullptr;
  if (symbol == nullptr) return {};
  if (ELF64_ST_TYPE(symbol->st_info) == STT_GNU_IFUNC) return {true, nullptr};
  return {true, reinterpret_cast<void*>(object.l_addr + symbol->st_value)};
}

// The first definition in the chain from `object` up to this code's own.
Lookup search_chain(const link_map* object, const Search& search) noexcept {
  for (; object != nullptr && object->l_ld != _DYNAMIC; object = object->l_next) {
    if (const Lookup found = find_in_object(*object, search); found.defined) return found;
  }
  return {};
}

bool holds_this_code(const link_map* object) noexcept {
  for (; object != nullptr; object = object->l_next) {
    if (object->l_ld == _DYNAMIC) return true;
  }
  return false;
}

// The loader's record of a namespace for debuggers, as glibc 2.35 and newer
// extend it (r_version 2) to chain the namespaces that dlmopen makes.
struct NamespaceRecord {
  r_debug base;
  const NamespaceRecord* next;
};

const r_debug* next_namespace(const r_debug& space) noexcept {
  if (space.r_version < 2) return nullptr;
  // <link.h> declares _r_debug without the extension, which r_version 2
  // says is there: the compiler is not to judge the read by that size.
  const auto* record = reinterpret_cast<const NamespaceRecord*>(&space);
  __asm__("" : "+r"(record));
  return record->next != nullptr ? &record->next->base : nullptr;
}

}  // namespace

// The chains of loaded objects that the loader keeps for debuggers, one per
// namespace, read without a lock: dl_iterate_phdr would wait for the
// loader's lock, which a thread may hold while it waits for the interpreter
// lock that the caller holds. The search covers the objects that the loader
// bound this code's symbols from: in this code's namespace, those loaded
// before it, or, where this code is the program's, the libraries loaded
// with it. It stops at the first definition: the program and the libraries
// loaded with it come first and stay for the process's life, so a search
// for the C library's functions or for an interpreter that is the program
// or one of its libraries reads no object that dlclose could free. The
// loader adds objects to a chain only when they are complete. Only where
// dlmopen has made namespaces of its own is every chain read to the end,
// to find this code's.
void* exported_function(const char* name) noexcept {
  const Search search{name, gnu_hash_of(name), sysv_hash_of(name)};
  const bool one_namespace = next_namespace(_r_debug) == nullptr;
  for (const r_debug* space = &_r_debug; space != nullptr; space = next_namespace(*space)) {
    const link_map* head = space->r_map;
    if (head == nullptr) continue;
    if (head->l_ld == _DYNAMIC) return search_chain(head->l_next, search).address;
    if (one_namespace || holds_this_code(head)) return search_chain(head, search).address;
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
