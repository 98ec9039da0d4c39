"""What happens at the end of a process: calls made while the interpreter
shuts down, and the three ways in which a fault or a failed allocation of
the module ends the process at once."""

import os
import re
import signal

import pytest

from velk_testing import fault_reports

# A __del__ that runs while modules are torn down. On 3.13 the interpreter
# already reports itself uninitialised then, so the calls get their ordinary
# errors rather than the "while it is finalizing" fault.
AT_SHUTDOWN = """
import ctypes

class Late:
    def __del__(self, velk=velk, write=os.write, is_finalizing=sys.is_finalizing,
                initialized=ctypes.pythonapi.Py_IsInitialized):
        for args in ((4294967296, 0), (1.5, 0)):
            try:
                outcome = repr(velk.sum_as_string(*args))
            except BaseException as error:
                outcome = f"{type(error).__name__}: {error}"
            state = f"finalizing={is_finalizing()} initialized={initialized()}"
            write(2, f"<<{state}: {outcome}>>\\n".encode())

late = Late()
"""


def test_calls_from_del_at_shutdown_get_ordinary_errors(run_python):
    child = run_python(AT_SHUTDOWN)
    assert child.returncode == 0
    assert child.stderr.splitlines() == [
        "<<finalizing=True initialized=0: OverflowError: out of range integral type conversion"
        " attempted>>",
        "<<finalizing=True initialized=0: TypeError: argument 'a': 'float' object cannot be"
        " interpreted as an integer>>",
    ]


def assert_aborted(child):
    assert child.returncode == -signal.SIGABRT, (child.returncode, child.stderr)


# The trap's abort: the hand-over of the call's outcome needs a str that
# cannot be made. Every later allocation fails too, so the interpreter's own printing
# gives up; the module's lines still come out on fd 2.
@pytest.mark.parametrize(
    ("call", "report_files"),
    [
        # A binding error's message str: one fault, in the hand-over.
        ("velk.sum_as_string(1)", ["src/boundary/hand_over.cpp"]),
        # The result str fails in the body; then the fault's own str fails.
        ("velk.sum_as_string(123456, 1)", ["src/functions/sum_as_string.cpp", "src/boundary/hand_over.cpp"]),
    ],
    ids=["error-hand-over", "fault-hand-over"],
)
def test_fault_of_the_hand_over_ends_the_process(run_python, call, report_files):
    # The fault exception type exists, made by an earlier fault: the hand-over
    # of this one needs only its str.
    code = f"""
    import _testcapi
    the_fault_type()
    os.write(2, b"<<call>>\\n")
    _testcapi.set_nomemory(0)
    {call}
    os.write(1, b"still running")
    """
    # The trap's report carries a stack trace even when the setting says no.
    child = run_python(code, env={"VELK_BACKTRACE": "0"})
    assert_aborted(child)
    assert child.stdout == ""
    after_call = child.stderr.split("<<call>>\n", 1)[1]
    reports = fault_reports(after_call)
    assert [(head["file"], text) for head, text in reports] == [
        *((file, "Python API call failed") for file in report_files),
        ("src/boundary/guarded_entry.cpp", "uncaught panic at ffi boundary"),
    ]
    trap_head = reports[-1][0]
    after_trap = after_call[trap_head.end() :].split("\n", 2)[2]
    # A build with debug information adds " at file:line" to each frame.
    assert re.match(r"stack backtrace:\n  0: velk::fire_last_resort_trap\(\)( at \S+:\d+)?\n", after_trap)
    assert "sum_as_string_fastcall" in after_trap
    # Only the trap's report has a trace.
    assert after_call.count("stack backtrace:") == 1


# The abort of a failed allocation of the module: its own copy of a keyword
# name's text, for the unexpected-keyword message, cannot be allocated under a low address-space
# limit. The huge text itself was made before the limit.
HUGE_KEYWORD_TEXT = """
import resource

huge = "x" * (256 << 20)

class Name(str):
    def __str__(self):
        return huge

name = Name("c")
with open("/proc/self/status") as status:
    in_use = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (in_use + (64 << 20), resource.RLIM_INFINITY))
velk.sum_as_string(1, 2, **{name: 3})
os.write(1, b"still running")
"""


@pytest.mark.skipif(
    os.environ.get("VELK_UNDER_ASAN") == "1",
    reason="AddressSanitizer's shadow memory does not fit a lowered address-space limit",
)
@pytest.mark.skipif(
    bool(os.environ.get("VELK_EMULATOR_HOST")),
    reason="qemu-user ignores an emulated process's address-space limit, which would bind "
           "its own allocations",
)
def test_failed_allocation_of_the_module_ends_the_process(run_python):
    child = run_python(HUGE_KEYWORD_TEXT)
    assert_aborted(child)
    assert child.stdout == ""
    match = re.fullmatch(r"memory allocation of (\d+) bytes failed\n", child.stderr)
    assert match, child.stderr
    assert int(match[1]) >= 256 << 20


# Allocation functions that would bypass the module's one allocation path.
OTHER_ALLOCATORS = {
    "calloc", "realloc", "reallocarray", "strdup", "strndup", "posix_memalign",
    "aligned_alloc", "memalign", "valloc", "pvalloc",
    "_Znwm", "_Znam", "_ZnwmRKSt9nothrow_t", "_ZnamRKSt9nothrow_t",
    "_ZnwmSt11align_val_t", "_ZnamSt11align_val_t",
}  # fmt: skip


def test_module_imports_no_allocator_besides_malloc():
    import shutil
    import subprocess

    import velk

    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not available")
    listing = subprocess.run(
        [nm, "-D", "--undefined-only", velk.__file__], capture_output=True, text=True, check=True
    ).stdout
    imported = {line.split()[-1].split("@")[0] for line in listing.splitlines() if line.strip()}
    assert "malloc" in imported
    # A module that carries the C++ runtime (it imports no __cxa_demangle)
    # carries the demangler too, whose realloc allocation.h leaves outside
    # the module's allocation path.
    exempt = set() if "__cxa_demangle" in imported else {"realloc"}
    assert imported & OTHER_ALLOCATORS <= exempt
