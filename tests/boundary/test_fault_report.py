"""The report that a fault writes to standard error: which thread and which
source line, the text, and the stack trace that VELK_BACKTRACE asks for."""

import platform
import re
import subprocess

import pytest

from velk_testing import fault_reports, reported

pytest.importorskip("_testcapi")

# Faults in a thread of its own with a known OS name, so that the report's
# thread id and name can be checked against what the thread itself sees.
FAULT_IN_NAMED_THREAD = """
import ctypes, threading

# The failing allocation must be the worker's own: the main thread, still
# returning from start(), must not take the interpreter lock in between.
sys.setswitchinterval(100)

def fault():
    libc = ctypes.CDLL(None)
    libc.pthread_self.restype = ctypes.c_ulong
    libc.pthread_setname_np.argtypes = (ctypes.c_ulong, ctypes.c_char_p)
    libc.pthread_setname_np(libc.pthread_self(), b"velk-faulter")
    seen["tid"] = threading.get_native_id()
    try:
        sum_with_first_allocation_failing(123456, 1)
    except BaseException as caught:
        seen["args"] = caught.args

seen = {}
worker = threading.Thread(target=fault)
worker.start()
worker.join()
report(**seen)
"""


@pytest.mark.parametrize("setting", [None, "", "0", "1"])
def test_report_names_thread_and_source_and_honours_backtrace_setting(run_python, setting):
    env = {} if setting is None else {"VELK_BACKTRACE": setting}
    child = run_python(FAULT_IN_NAMED_THREAD, env=env)
    seen = reported(child)
    assert seen["args"] == ("Python API call failed",)

    [(head, text)] = fault_reports(child.stderr)
    assert text == "Python API call failed"
    assert int(head["tid"]) == seen["tid"]
    assert head["name"] == "velk-faulter"
    assert head["file"] == "src/functions/sum_as_string.cpp"
    assert int(head["line"]) > 0 and int(head["column"]) > 0
    assert "/work/" not in child.stderr and "/tmp/" not in child.stderr

    after_report = child.stderr[head.end() :].split("\n", 2)[2]
    if setting == "1":
        assert after_report.startswith("stack backtrace:\n")
        frames = after_report.splitlines()[1:]
        assert any("velk::raise_fault(" in frame for frame in frames)
        assert any("sum_as_string_fastcall" in frame for frame in frames)
        assert not any("_ZN4velk" in frame for frame in frames), "names must be demangled"
    else:
        assert "stack backtrace:" not in child.stderr


def test_setting_is_read_once_per_process(run_python):
    # The first report fixes the choice; a later change of the environment
    # does not add a trace.
    code = """
    def fault():
        try:
            sum_with_first_allocation_failing(123456, 1)
        except BaseException:
            pass

    fault()
    os.environ["VELK_BACKTRACE"] = "1"
    fault()
    """
    child = run_python(code)
    assert child.returncode == 0, child.stderr
    assert len(fault_reports(child.stderr)) == 2
    assert "stack backtrace:" not in child.stderr


# The fault happens inside a ctypes callback: between the callback's frames
# and the frames of the interpreter's main loop that made the ctypes call,
# the stack holds libffi's trampolines, which have no symbol.
IN_CTYPES_CALLBACK = """
import ctypes

seen = []

def callback():
    try:
        sum_with_first_allocation_failing(123456, 1)
    except BaseException as caught:
        seen.append(caught.args)

ctypes.CFUNCTYPE(None)(callback)()
report(seen=seen, next_call=velk.sum_as_string(2, 3), mapped=mapped_ranges())
"""


def assert_mapped(frames, mapped):
    """Each of `frames` ("  {index}: 0x{address}") shows the address of code
    that the process has mapped: the outermost one's too, where the unwinder
    finds no caller."""
    for frame in frames:
        address = int(frame.split(": ")[1], 16)
        assert any(start <= address < end for start, end in mapped), frame


def test_backtrace_goes_past_frames_without_names(run_python):
    child = run_python(IN_CTYPES_CALLBACK, env={"VELK_BACKTRACE": "1"})
    seen = reported(child)
    assert (seen["seen"], seen["next_call"]) == ([("Python API call failed",)], "5")
    [(head, text)] = fault_reports(child.stderr)
    assert text == "Python API call failed"
    frames = child.stderr[head.end():].split("stack backtrace:\n", 1)[1].splitlines()
    assert [frame.split(":", 1)[0] for frame in frames] == [f"  {i}" for i in range(len(frames))]
    # A frame without a name shows its address.
    nameless = [i for i, frame in enumerate(frames) if re.fullmatch(r"  \d+: 0x[0-9a-f]+", frame)]
    assert_mapped([frames[i] for i in nameless], seen["mapped"])
    # ffi_call shows on x86-64; on aarch64 it is a stub that jumps on, and
    # leaves no frame. Py_RunMain, which ran the script, is on every stack.
    # A stripped interpreter (a distribution's) has nameless frames past
    # them too.
    ffi_call = [i for i, frame in enumerate(frames) if "ffi_call" in frame]
    main = [i for i, frame in enumerate(frames) if re.fullmatch(r"  \d+: Py_RunMain( at .*)?", frame)]
    assert nameless and main and nameless[0] < main[0], frames
    if platform.machine() == "x86_64":
        assert ffi_call and nameless[0] < ffi_call[0] < main[0], frames


# Counts the C heap in use (glibc's mallinfo2: the main arena's allocated
# bytes and the mapped blocks) before and after many faults with a trace.
FAULTS_WITH_BACKTRACE = """
import ctypes

class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]

libc = ctypes.CDLL(None)
libc.mallinfo2.restype = MallInfo2

def heap_in_use():
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd

def faults(count):
    for _ in range(count):
        outcome(sum_with_first_allocation_failing, 123456, 1)

faults(20)  # the first trace reads the debug information once
before = heap_in_use()
faults(int(sys.argv[1]))
report(grown=heap_in_use() - before)
"""

FAULTS = 1000
HEAP_SLACK = 16 << 10


def test_faults_with_backtrace_leave_the_heap_as_it_was(run_python):
    # The interpreter's own objects stay in its own allocator, even where the
    # caller's environment (the memcheck stage) sends them to malloc.
    child = run_python(FAULTS_WITH_BACKTRACE, FAULTS,
                       env={"VELK_BACKTRACE": "1", "PYTHONMALLOC": "pymalloc"},
                       stderr=subprocess.DEVNULL)
    grown = reported(child)["grown"]
    assert grown <= HEAP_SLACK, f"{grown} bytes more after {FAULTS} faults"


# A thread name that would forge report lines, and a fault while every file
# descriptor is in use: the trace cannot read the module's symbols then.
FORGING_NAME_WITHOUT_DESCRIPTORS = """
import _testcapi, ctypes, errno

name = sys.argv[1].encode()
ctypes.CDLL(None).prctl(15, ctypes.c_char_p(name), 0, 0, 0)  # PR_SET_NAME
held = []
try:
    while True:
        held.append(os.open("/dev/null", os.O_RDONLY))
except OSError as error:
    assert error.errno == errno.EMFILE
_, caught = outcome(sum_with_first_allocation_failing, 123456, 1)
for fd in held:
    os.close(fd)
with open("/proc/self/maps") as maps:
    [base] = [int(line.split("-")[0], 16) for line in maps
              if line.rstrip().endswith(velk.__file__) and line.split()[2] == "00000000"]
report(caught=repr(caught), module=velk.__file__, base=base, mapped=mapped_ranges())
"""


def function_at(module, offset):
    """The demangled name of the function of `module` that holds `offset`."""
    listing = subprocess.run(["nm", "-S", "-C", "--defined-only", module],
                             capture_output=True, text=True, check=True).stdout
    for line in listing.splitlines():
        fields = line.split(" ", 3)
        if len(fields) == 4 and fields[2] in "tT":
            start, size = int(fields[0], 16), int(fields[1], 16)
            if start <= offset < start + size:
                return fields[3]
    return None


@pytest.mark.parametrize(
    ("name", "shown"),
    [
        ('a"\nvelk: x', r'a\"\x0avelk: x'),
        ("tab\there\\", r"tab\x09here\\"),
        ("\x1fbell\x07del\x7f\x10", r"\x1fbell\x07del\x7f\x10"),
    ],
)
def test_report_head_is_one_line_and_trace_has_addresses_without_symbols(run_python, name, shown):
    child = run_python(FORGING_NAME_WITHOUT_DESCRIPTORS, name, env={"VELK_BACKTRACE": "1"})
    seen = reported(child)
    assert seen["caught"] == "NativeFault('Python API call failed')"
    lines = child.stderr.splitlines()
    [head_at] = [i for i, line in enumerate(lines) if line.startswith("velk: fault in thread ")]
    [(head, text)] = fault_reports(child.stderr)
    assert head[0] == lines[head_at]
    assert (head["name"], text) == (shown, "Python API call failed")
    assert lines[head_at + 2] == "stack backtrace:"
    frames = lines[head_at + 3:]
    assert len(frames) >= 5, child.stderr
    assert frames == [f"  {i}: 0x{int(frame.split(': 0x')[1], 16):x}"
                      for i, frame in enumerate(frames)], child.stderr
    assert_mapped(frames, seen["mapped"])
    # The trace starts where the fault was raised, as the named one does.
    first = int(frames[0].split(": ")[1], 16) - seen["base"]
    assert function_at(seen["module"], first).startswith("velk::raise_fault("), child.stderr


# SIGINT reaches the main thread during its report, in a wait that is not
# velk's: the trace waits for the loader's lock, which a walker holds in a
# Python callback of dl_iterate_phdr (ctypes) until the signal has come. The
# report's write itself never waits, so the handler is left to the
# interpreter: the call raises the fault exception, and the
# KeyboardInterrupt comes from the code that runs next.
SIGNAL_DURING_A_REPORT = """
import ctypes, io, signal, threading, time
import _testcapi  # now: an import's dlopen would wait for the walker's loader lock

signal.signal(signal.SIGINT, signal.default_int_handler)  # even in a background job
sys.stderr = io.StringIO()  # where the MemoryError before the report goes
main = threading.get_native_id()

def main_waits_for_a_mutex():
    with open(f"/proc/self/task/{main}/syscall") as syscall:
        fields = syscall.read().split()
    return fields[0] == "202" and fields[2] in ("0x0", "0x80")  # FUTEX_WAIT, no bitset

def sigint_pending():
    with open(f"/proc/self/task/{main}/status") as status:
        masks = [int(line.split()[1], 16) for line in status if line.startswith(("SigPnd", "ShdPnd"))]
    return any(mask & 1 << (signal.SIGINT - 1) for mask in masks)

CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p)
libc = ctypes.CDLL(None)
libc.dl_iterate_phdr.argtypes = (CALLBACK, ctypes.c_void_p)
inside = threading.Event()

def first_object(info, size, data):
    inside.set()
    # The MemoryError is printed just before the report is written.
    while "MemoryError" not in sys.stderr.getvalue() or not main_waits_for_a_mutex():
        time.sleep(0.001)
    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
    while sigint_pending():
        time.sleep(0.001)
    return 1  # no further objects

walker = threading.Thread(target=lambda: libc.dl_iterate_phdr(CALLBACK(first_object), None))
walker.start()
inside.wait()
first = later = None
try:
    _testcapi.set_nomemory(0, 1)
    try:
        velk.sum_as_string(123456, 1)
    except BaseException as caught:
        first = caught
    _testcapi.remove_mem_hooks()
    for _ in range(100):
        time.sleep(0.001)
except KeyboardInterrupt as caught:
    later = caught
_testcapi.remove_mem_hooks()
walker.join()
report(first=repr(first), context=repr(first.__context__), later=repr(later))
"""


def test_a_signal_during_a_report_that_never_waits_is_handled_after_the_call(run_python):
    child = run_python(SIGNAL_DURING_A_REPORT, env={"VELK_BACKTRACE": "1"}, timeout=30)
    assert reported(child) == {
        "first": "NativeFault('Python API call failed')", "context": "None",
        "later": "KeyboardInterrupt()"}
    assert [text for _, text in fault_reports(child.stderr)] == ["Python API call failed"]
