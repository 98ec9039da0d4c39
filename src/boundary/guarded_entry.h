#pragma once
#include <Python.h>

#include <cxxabi.h>

#include <utility>

#include "boundary/call_out.h"
#include "boundary/error.h"
#include "boundary/fault.h"
#include "boundary/hand_over.h"
#include "boundary/owned_ref.h"

namespace velk {

// Ends the process: a C++ exception that is not the module's own fault
// reached an entry point ("fatal runtime error: ..., aborting").
[[noreturn]] void abort_foreign_exception() noexcept;

// Ends the process: a fault escaped the hand-over of an entry point's outcome
// (the abort line "uncaught panic at ffi boundary", with a stack trace).
[[noreturn]] void fire_last_resort_trap() noexcept;

// Runs the body of a call from the interpreter: returns its result as a new
// reference, or null with the interpreter's current exception set. `body`
// yields Result<OwnedRef>. A fault inside it becomes the fault exception for
// the caller; anything else that is thrown ends the process. The calling
// thread holds the interpreter lock throughout. A call that faults nowhere
// pays only for the return value: the handlers are table-driven. Always
// compiled into the entry point, which then holds the whole call: a call of
// its own would cost the entry point's frame and the body's captures.
template <class Body>
[[gnu::always_inline]] VELK_CATCHES_FORCED_UNWIND inline PyObject* guarded_entry(Body&& body) {
  // The outer handler is the last-resort trap: a fault of the hand-over
  // must end the process, never unwind into the interpreter's C frames.
  try {
    Result<OwnedRef> outcome = [&]() VELK_CATCHES_FORCED_UNWIND -> Result<OwnedRef> {
      try {
        return std::forward<Body>(body)();
      } catch (Fault& fault) {
        return Error::fault(fault.take_text(), fault.take_interruption());
      } catch (abi::__forced_unwind&) {
        throw;  // a thread ended by the interpreter at shutdown
      } catch (...) {
        abort_foreign_exception();
      }
    }();
    if (outcome.ok()) return std::move(outcome).value().release();
    hand_over_error(std::move(outcome).error());
    return nullptr;
  } catch (abi::__forced_unwind&) {
    // The thread ends without the interpreter lock, as it would have
    // without velk (call_out.h).
    if (PyThreadState_GetUnchecked() != nullptr) (void)PyEval_SaveThread();
    throw;
  } catch (...) {
    fire_last_resort_trap();
  }
}

}  // namespace velk
