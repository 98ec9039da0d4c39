#include "module/module_record.h"

#include "boundary/import_path.h"
#include "boundary/pending_error.h"
#include "functions/sum_as_string.h"
#include "module/module_attributes.h"

namespace velk {
namespace {

// The module's functions, in the order in which they are added to it and
// listed in __all__. The records are static: each function object keeps a
// pointer to its own.
PyMethodDef* const kModuleFunctions[] = {&sum_as_string_def};

VELK_IMPORT_DATA constexpr char kModuleName[] = "velk";
VELK_IMPORT_DATA constexpr char kModuleDoc[] =
    "Adds two unsigned 32-bit integers and formats their sum as text.";

constexpr std::string_view kSubinterpreterRefused =
    "velk does not support subinterpreters: it can be imported by one interpreter per process "
    "only, the first that imports it";

constexpr std::string_view kInterpreterEnded =
    "velk belongs to an interpreter that has ended: it can be imported by one interpreter per "
    "process only, the first that imports it";

constexpr std::string_view kEndNotWatched =
    "velk cannot be imported: Py_AtExit has no room left for the function that marks the end of "
    "the interpreter that imports it";

// Runs at the end of Py_FinalizeEx, after the last interpreter has gone and
// when no Python object may be touched.
void mark_interpreters_ended() noexcept {
  module_record.interpreters_ended.store(true, std::memory_order_seq_cst);
}

VELK_IMPORT_PATH Result<OwnedRef> create_module(ModuleRecord& record) {
  OwnedRef module = OwnedRef::steal(PyModule_Create2(&record.velk_module_def, kPythonApiVersion));
  if (!module) return take_pending_error();
  // On failure the module is released here, with whatever the body put in it.
  if (Result<void> filled = record.body(module.get()); !filled.ok()) {
    return std::move(filled).error();
  }
  return module;
}

}  // namespace

ModuleRecord module_record{
    .interpreter_id = kNoInterpreter,
    .interpreters_ended = false,
    .module_cache = {},
    .velk_module_def =
        {
            .m_base = PyModuleDef_HEAD_INIT,
            .m_name = kModuleName,
            .m_doc = kModuleDoc,
            .m_size = 0,
            .m_methods = nullptr,
            .m_slots = nullptr,
            .m_traverse = nullptr,
            .m_clear = nullptr,
            .m_free = nullptr,
        },
    .body = module_body,
};

VELK_IMPORT_PATH Result<OwnedRef> get_or_create_module(ModuleRecord& record) {
  // First of all: the interpreter that asks now is never the one that
  // claimed the module, whatever its id, and nothing velk keeps is its.
  if (record.interpreters_ended.load(std::memory_order_seq_cst)) {
    return Error::lazy(PyExc_ImportError, kInterpreterEnded);
  }
  // The calling thread holds the interpreter lock, so its thread state is
  // set; its `interp`, the one public member, is what PyInterpreterState_Get
  // returns, without one more symbol for the loader.
  const std::int64_t id = PyInterpreterState_GetID(PyThreadState_GetUnchecked()->interp);
  if (id == kNoInterpreter) return take_pending_error();

  // The mark of the end is in place before any claim exists. Two callers
  // that both find no claim may both register it; the mark is idempotent.
  if (record.interpreter_id.load(std::memory_order_seq_cst) == kNoInterpreter &&
      Py_AtExit(mark_interpreters_ended) != 0) {
    return Error::lazy(PyExc_ImportError, kEndNotWatched);
  }
  std::int64_t claimed = kNoInterpreter;
  if (!record.interpreter_id.compare_exchange_strong(claimed, id, std::memory_order_seq_cst) &&
      claimed != id) {
    return Error::lazy(PyExc_ImportError, kSubinterpreterRefused);
  }

  if (PyObject* module = record.module_cache.get()) return OwnedRef::borrow(module);
  // The creation runs Python code (hooks and streams of its error paths),
  // which may take as long as it likes: a signal may end the wait for it.
  Result<PyObject*> module = record.module_cache.get_or_create(
      [&record] { return create_module(record); }, OnceCell::Signals::kEndTheWait);
  if (!module.ok()) return std::move(module).error();
  return OwnedRef::borrow(module.value());
}

VELK_IMPORT_PATH Result<void> module_body(PyObject* module) {
  for (PyMethodDef* method_record : kModuleFunctions) {
    Result<OwnedRef> function = make_module_function(method_record, module);
    if (!function.ok()) return std::move(function).error();
    if (Result<void> added = add_function_to_module(module, std::move(function).value());
        !added.ok()) {
      return std::move(added).error();
    }
  }
  return {};
}

}  // namespace velk
