"""Allocation-failure sweep runner (run as a script by test_allocation_failure_sweeps.py).

For every allocation point k of one path (the first initialisation, or one
kind of call), the interpreter's allocators are made to fail with
_testcapi.set_nomemory(k, k + 1) (that allocation only) and set_nomemory(k)
(every allocation from k on), and the run must end in one of the allowed
outcomes (see judge_call, judge_import and judge_abort). The sweep ends once k has passed the path's last
allocation: a few points in a row where even failing everything from k on
leaves the normal outcome unchanged.

Each attempt runs in a forked child, so that a process that ends (the abort
paths) does not end the sweep; a call sweep keeps running further points in
the same child as long as it survives, so that what a failed point leaves
behind is seen by the next. A child that dies of anything but an allowed
abort is run again, alone, under gdb, and the crashing frames decide whether
the crash is the module's.

Usage: nomemory_sweep.py PATH       prints one JSON summary line
       nomemory_sweep.py --repro PATH K MODE   runs one point in this process
"""

import ctypes
import gc
import importlib.util
import json
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import time

import _testcapi

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from call_paths import RESUMED_TEXT, call_paths as shared_call_paths  # noqa: E402
from velk_testing import (  # noqa: E402
    API_FAILED, TRAP_TEXT, UNWRAPPED, Raising, fault_types, is_fault_type, outcome,
    with_failing_allocations,
)

SO_PATH = importlib.util.find_spec("velk").origin
UNDER_ASAN = bool(os.environ.get("VELK_UNDER_ASAN"))
CHILD_TIMEOUT = 60.0 if UNDER_ASAN else 20.0
# Points in a row at which failing everything changes nothing.
QUIET_POINTS = 3
MAX_POINTS = 5000

FAULT_REPORT = re.compile(r'velk: fault in thread \d+ "[^"\n]*" at src/[^:\n]+:\d+:\d+\n(.*)\n')
ALLOCATION_LINE = re.compile(r"memory allocation of \d+ bytes failed\n")


# ---------------------------------------------------------------- call paths


def call_paths(velk):
    """The shared table's calls, and one whose result needs no allocation
    (CPython keeps one-character strs): failing allocations must not touch
    it. Every call goes through PyObject_Vectorcall, which names the
    function when it returns null without an exception or a result with
    one set."""
    f = velk.sum_as_string
    vec = _testcapi.pyobject_vectorcall
    found = fault_types()
    table = shared_call_paths(found[-1] if found else Exception)
    paths = {name: (lambda path=path: vec(f, path.values, path.kwnames))
             for name, path in table.items()}
    paths["cached_result"] = lambda: vec(f, (2, 3), None)
    return paths


def type_error_with_cause():
    raise TypeError("index refused") from ValueError("the cause")


def pure_python_paths():
    """The same shapes of call on a Python function and a C builtin of the
    interpreter: what the interpreter does under these failures without
    the module."""
    def g(a, b):
        return str(a + b)

    with_cause = Raising(type_error_with_cause)
    vec = _testcapi.pyobject_vectorcall
    return {
        "pure_multiple_values": lambda: vec(g, (1, 2, 3), ("b", "b")),
        "pure_type_error_with_cause": lambda: g(with_cause.__index__(), 0),
        "pure_index_with_cause": lambda: int.__add__(0, 0).__index__() + [].__getitem__(with_cause),
    }


# ------------------------------------------------------------------ outcomes


def describe(exc, depth=0):
    if exc is None or depth > 3:
        return None
    args = [a if isinstance(a, (str, int)) else repr(type(a)) for a in exc.args]
    return [exc.__class__.__module__ + "." + exc.__class__.__qualname__, args,
            describe(exc.__cause__, depth + 1), describe(exc.__context__, depth + 1),
            exc.__suppress_context__]


def run_armed(action, k, mode):
    return outcome(with_failing_allocations, k, k + 1 if mode == "single" else 0, action)


def fault_texts(segment):
    return FAULT_REPORT.findall(segment)


# Texts of the interpreter's own SystemError when a function that the module
# does not own loses its exception under an injected failure (all calls of
# the module go through PyObject_Vectorcall, which would name it).
INTERPRETER_LOST_EXCEPTION = re.compile(
    r"error return without exception set"
    r"|<function [\w.<>]+ at 0x[0-9a-f]+> returned NULL without setting an exception")


def interpreter_anomaly(exc):
    return (type(exc) is SystemError and len(exc.args) == 1 and isinstance(exc.args[0], str)
            and INTERPRETER_LOST_EXCEPTION.fullmatch(exc.args[0]) is not None
            and "sum_as_string" not in exc.args[0])


# A keyword name and the text of a TypeError are shown by their str(), which
# runs Python code for most objects; when that str() fails (a failed
# allocation inside it), the object is shown as unprintable, as for any str()
# that raises, and when its type's name cannot be shown either, as
# "<unprintable object>".
SHOWN_TEXT = re.compile(r"(sum_as_string\(\) got an unexpected keyword argument '|argument '[ab]': )(.*?)'?")
UNPRINTABLE = re.compile(r"<unprintable (\w+ )?object>")


def shown_as_unprintable(normal, got):
    if normal[0] != "exc" or not normal[1][0] == got[0] == "builtins.TypeError":
        return False
    expected, message = SHOWN_TEXT.fullmatch(normal[1][1][0]), SHOWN_TEXT.fullmatch(got[1][0])
    return (expected is not None and message is not None and message[1] == expected[1]
            and UNPRINTABLE.fullmatch(message[2]) is not None and got[2:] == normal[1][2:])


def judge_call(name, normal, value, exc, segment):
    """None when the outcome is an allowed one, else why not."""
    if exc is None:
        return None if ["ok", value] == normal else f"wrong result {value!r}"
    got = describe(exc)
    if ["exc", got] == normal or shown_as_unprintable(normal, got):
        return None
    if isinstance(exc, MemoryError):
        return None
    if is_fault_type(type(exc)):
        text = exc.args[0] if len(exc.args) == 1 else None
        allowed = {API_FAILED}
        if name == "resumed_fault":
            allowed |= {RESUMED_TEXT, UNWRAPPED}
        if text not in allowed or exc.args != (text,):
            return f"unexpected fault exception {got!r}"
        if text == API_FAILED and API_FAILED not in fault_texts(segment):
            return "fault exception without its fault report"
        return None
    return f"unexpected exception {got!r}"


def judge_import(module, exc, segment):
    if exc is None:
        if not isinstance(module, type(sys)) or module.__name__ != "velk":
            return f"not the module: {module!r}"
        if type(module.__all__) is not list or module.__all__ != ["sum_as_string"]:
            return f"wrong __all__ {module.__all__!r}"
        if module.sum_as_string(2, 3) != "5":
            return "module function answers wrongly"
        return None
    if isinstance(exc, MemoryError):
        return None
    if is_fault_type(type(exc)) and len(exc.args) == 1 and isinstance(exc.args[0], str):
        text = exc.args[0]
        if text == API_FAILED or text.startswith((
                "could not append __name__ to __all__: ",
                "Failed to initialize new exception type.: ")):
            if text.split("\n")[0] not in [t.split("\n")[0] for t in fault_texts(segment)]:
                return "fault exception without its fault report"
            return None
    return f"unexpected exception {describe(exc)!r}"


def judge_abort(segment, signal_number):
    """A child that died: only the trap's abort after its report, and the
    abort of a failed allocation of the module, are allowed."""
    if signal_number != signal.SIGABRT:
        return f"died of signal {signal_number}"
    if ALLOCATION_LINE.search(segment):
        return None
    texts = fault_texts(segment)
    if TRAP_TEXT in segment and len(texts) >= 2 and texts[-1] == TRAP_TEXT:
        return None
    return "aborted without the trap's report or the failed-allocation line"


def check_after(velk, init):
    """The process survived: the next normal call and import must work."""
    if velk is not None and velk.sum_as_string(2, 3) != "5":
        return "next call answers wrongly"
    module = init()
    import velk as imported  # noqa: PLC0415

    if module is not imported:
        return "import returns another module object"
    if imported.__all__ != ["sum_as_string"] or imported.sum_as_string(40, 2) != "42":
        return "module is not usable after the failure"
    gc.collect()
    # The type is made for the hand-over of a fault, never by an import: at
    # most one exists, whatever failed.
    faults = fault_types()
    if len(faults) > 1:
        return f"{len(faults)} fault exception types"
    return None


def init_function():
    library = ctypes.PyDLL(SO_PATH)
    function = library.PyInit_velk
    function.restype = ctypes.py_object
    function.argtypes = []
    return function


# ------------------------------------------------------------------- driving


def child_main(path, start, pipe, stderr_fd):
    os.dup2(stderr_fd, 2)
    out = os.fdopen(pipe, "w", buffering=1)

    def send(**record):
        out.write(json.dumps(record) + "\n")
        out.flush()

    use_c_exception_printer()
    init = init_function()
    if path == "import":
        k, mode = start
        send(begin=[k, mode])
        os.write(2, f"\n@@point {k} {mode}\n".encode())
        module, exc = run_armed(init, k, mode)
        segment = read_own_stderr(stderr_fd, k, mode)
        why = judge_import(module, exc, segment)
        normal = exc is None
        exc = None
        if why is None:
            why = check_after(None, init)
        send(point=[k, mode], normal=normal, failure=why)
        return

    import velk  # noqa: PLC0415

    paths = {**call_paths(velk), **pure_python_paths()}
    action = paths[path]
    normal = outcome_of(action)
    quiet = 0
    k, mode = start
    while k < MAX_POINTS:
        send(begin=[k, mode])
        os.write(2, f"\n@@point {k} {mode}\n".encode())
        value, exc = run_armed(action, k, mode)
        segment = read_own_stderr(stderr_fd, k, mode)
        why = judge_call(path, normal, value, exc, segment)
        anomaly = why is not None and interpreter_anomaly(exc)
        if anomaly:
            why = None
        is_normal = (["ok", value] == normal) if exc is None else (["exc", describe(exc)] == normal)
        value = exc = None
        if why is None:
            why = check_after(velk, init)
        if why is None and outcome_of(action) != normal:
            why = "the path answers differently after the failure"
        send(point=[k, mode], normal=is_normal, failure=why, anomaly=anomaly)
        if mode == "single":
            mode = "from"
            continue
        quiet = quiet + 1 if is_normal else 0
        if quiet >= QUIET_POINTS:
            send(done=k + 1 - QUIET_POINTS)
            return
        k, mode = k + 1, "single"


def use_c_exception_printer():
    # The interpreter's Python-level exception printer never returns when
    # every allocation fails (its frame retries the allocation for the
    # handler's lasti forever); that hang is the interpreter's own, so
    # PyErr_Print is sent to the C printer, which gives up instead.
    import traceback  # noqa: PLC0415

    traceback.__dict__.pop("_print_exception_bltin", None)


def outcome_of(action):
    try:
        return ["ok", action()]
    except BaseException as exc:  # noqa: BLE001
        return ["exc", describe(exc)]


def read_own_stderr(fd, k, mode):
    size = os.fstat(fd).st_size
    data = os.pread(fd, size, 0).decode("utf-8", "replace")
    marker = f"\n@@point {k} {mode}\n"
    return data[data.rfind(marker) + len(marker):] if marker in data else data


def stderr_segment(path_of_log, point):
    with open(path_of_log, encoding="utf-8", errors="replace") as log:
        data = log.read()
    marker = f"\n@@point {point[0]} {point[1]}\n"
    return data[data.rfind(marker) + len(marker):] if marker in data else data


def gdb_frames(path, point):
    """Runs one point alone under gdb and returns the backtrace text."""
    if UNDER_ASAN:
        return None
    command = ["gdb", "-batch", "-nx", "-ex", "set pagination off", "-ex", "run",
               "-ex", "bt 40", "--args", sys.executable, os.path.abspath(__file__),
               "--repro", path, str(point[0]), point[1]]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=120)
    except (OSError, subprocess.TimeoutExpired) as error:
        return f"gdb failed: {error}"
    return done.stdout + done.stderr


def is_velk_frame(backtrace):
    return bool(re.search(r"velk::|PyInit_velk|sum_as_string|velk\.cpython", backtrace))


def warm_fault_reports():
    """Makes the fault-report stack trace ready before the children are
    forked: the first trace of a process reads the debug information of every
    library on the stack, which would otherwise be paid again by each child
    that ends on an allowed abort. Needs VELK_BACKTRACE set, so that an
    ordinary fault report carries a trace too."""
    import velk  # noqa: PLC0415

    big = 2**40 + 12
    for k in range(8):
        _, exc = run_armed(lambda: velk.sum_as_string(big - 2**40, 123456), k, "single")
        if is_fault_type(type(exc)):
            return


def sweep(path):
    if path != "import" and os.environ.get("VELK_BACKTRACE", "0") not in ("", "0"):
        warm_fault_reports()
    failures = []
    interpreter_crashes = []
    points = set()
    aborts = 0
    anomalies = 0
    start = [0, "single"]
    end = None
    while end is None:
        with tempfile.NamedTemporaryFile(prefix="velk-sweep-", suffix=".err", delete=False) as log:
            log_path = log.name
        stderr_fd = os.open(log_path, os.O_RDWR)
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read_end)
            try:
                child_main(path, start, write_end, stderr_fd)
            finally:
                os._exit(0)
        os.close(write_end)
        os.close(stderr_fd)
        records, status, timed_out, hung_stack = collect(pid, read_end)
        in_progress = None
        for record in records:
            if "begin" in record:
                in_progress = record["begin"]
            elif "point" in record:
                in_progress = None
                points.add(record["point"][0])
                anomalies += bool(record.get("anomaly"))
                if record["failure"]:
                    failures.append({"point": record["point"], "why": record["failure"]})
                if path == "import" and record["point"][1] == "from" and record["normal"]:
                    end = record["point"][0] + 1
            elif "done" in record:
                end = record["done"]
        if timed_out:
            failures.append({"point": in_progress, "why": "hang: no outcome within the time limit",
                             "backtrace": hung_stack})
            break
        if in_progress is not None:
            points.add(in_progress[0])
            segment = stderr_segment(log_path, in_progress)
            if os.WIFSIGNALED(status) and judge_abort(segment, os.WTERMSIG(status)) is None:
                aborts += 1
            else:
                why = (judge_abort(segment, os.WTERMSIG(status)) if os.WIFSIGNALED(status)
                       else f"child ended with status {status}")
                backtrace = gdb_frames(path, in_progress)
                entry = {"point": in_progress, "why": why, "stderr": segment[-3000:],
                         "backtrace": (backtrace or "")[-6000:]}
                # Only a crash reproduced with no frame of the module on the
                # stack is the interpreter's own.
                if backtrace is not None and "received signal" in backtrace \
                        and not is_velk_frame(backtrace):
                    interpreter_crashes.append(entry)
                else:
                    failures.append(entry)
        with open(log_path, encoding="utf-8", errors="replace") as log:
            text = log.read()
        for report in re.findall(r"==\d+==ERROR: AddressSanitizer.*|\S+: runtime error: .*", text):
            failures.append({"point": in_progress, "why": "sanitizer report",
                             "stderr": text[text.index(report):][:6000]})
        os.unlink(log_path)
        if end is not None or len(failures) > 20:
            break
        if path == "import":
            handled = start
        elif in_progress is not None:
            handled = in_progress
        else:
            failures.append({"point": start, "why": "child ended before the sweep was done"})
            break
        start = [handled[0], "from"] if handled[1] == "single" else [handled[0] + 1, "single"]
        if start[0] >= MAX_POINTS:
            failures.append({"point": start, "why": "no end of allocations found"})
            break
    return {"path": path, "points": end if end is not None else len(points), "aborts": aborts,
            "interpreter_lost_exceptions": anomalies,
            "failures": failures, "interpreter_crashes": interpreter_crashes}


def collect(pid, read_end):
    records = []
    hung_stack = None
    buffer = b""
    deadline = time.monotonic() + CHILD_TIMEOUT
    timed_out = False
    with os.fdopen(read_end, "rb", buffering=0) as pipe:
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                timed_out = True
                hung_stack = attached_stack(pid)
                os.kill(pid, signal.SIGKILL)
                break
            ready, _, _ = select.select([pipe], [], [], remaining)
            if not ready:
                continue
            chunk = pipe.read(65536)
            if not chunk:
                break
            # Every record that arrives extends the child's time.
            deadline = time.monotonic() + CHILD_TIMEOUT
            buffer += chunk
            *lines, buffer = buffer.split(b"\n")
            records.extend(json.loads(line) for line in lines if line)
    _, status = os.waitpid(pid, 0)
    return records, status, timed_out, hung_stack


def attached_stack(pid):
    try:
        done = subprocess.run(["gdb", "-batch", "-nx", "-p", str(pid), "-ex", "bt 40"],
                              capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as error:
        return f"gdb failed: {error}"
    return done.stdout[-6000:]


def repro(path, k, mode):
    use_c_exception_printer()
    init = init_function()
    if path == "import":
        run_armed(init, k, mode)
        return
    import velk  # noqa: PLC0415

    action = call_paths(velk)[path]
    outcome_of(action)
    run_armed(action, k, mode)
    check_after(velk, init)


def main(argv):
    if argv[1] == "--repro":
        repro(argv[2], int(argv[3]), argv[4])
        return
    if argv[1] == "--list":
        print(json.dumps(["import"] + list(call_paths_names())))
        return
    print(json.dumps(sweep(argv[1])))


def call_paths_names():
    class Stub:
        sum_as_string = None

    return call_paths(Stub).keys()


if __name__ == "__main__":
    main(sys.argv)
