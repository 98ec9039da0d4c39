"""velk's own texts on standard error when fd 2 is a pipe (or a terminal)
without room: a reader of the same process gets the interpreter lock to make
room, a signal (Ctrl-C) interrupts the wait, and reports of two threads stay
whole."""

import pytest

from velk_testing import RESUMPTION_BANNER, fault_reports, reported

pytest.importorskip("_testcapi")

# fd 2 becomes a pipe of this process, filled up to `room` free bytes in its
# last page (no free page), so that velk's first write cannot go in whole.
# The interpreter's own printing goes to a StringIO: only velk writes to fd 2.
# wait_until_writing(tid) returns once that thread sleeps in write(2, ...).
PIPE = """
import io, signal, threading

read_end, write_end = os.pipe()
os.dup2(write_end, 2)
sys.stderr = io.StringIO()
PIPE_SIZE = 65536
os.write(2, b"x" * (PIPE_SIZE - int(sys.argv[1])))

def make_room():
    pass  # reading makes room
"""

# fd 2 becomes a raw terminal (no newline translation) whose output is
# stopped, as Ctrl-S stops it: it has no room until output starts again.
# read_end is its master. A write that must not wait finds a terminal's room
# with poll: the kernel refuses RWF_NOWAIT there.
TERMINAL = """
import io, signal, termios, threading, tty

read_end, terminal = os.openpty()
tty.setraw(terminal)
termios.tcflow(terminal, termios.TCOOFF)
os.dup2(terminal, 2)
sys.stderr = io.StringIO()
PIPE_SIZE = 65536

def make_room():
    termios.tcflow(terminal, termios.TCOON)
"""

FULL_PIPE = PIPE + """

def wait_until_writing(tid):
    while True:
        with open(f"/proc/self/task/{tid}/syscall") as syscall:
            if syscall.read().split()[:2] == ["1", "0x2"]:
                return
        time.sleep(0.001)

def drain():
    os.set_blocking(read_end, False)
    data = b""
    try:
        while chunk := os.read(read_end, PIPE_SIZE):
            data += chunk
    except BlockingIOError:
        pass
    return data

import _testcapi, time
main = threading.get_native_id()
raised = NativeFault(runtime_text("ka", "boom"))

# No Python call runs between velk's return and the except clause, where the
# interpreter would run a handler that velk left pending.
def fault_in_report():
    _testcapi.set_nomemory(0, 1)
    try:
        velk.sum_as_string(123456, 1)
    except BaseException as caught:
        outcome = caught
    _testcapi.remove_mem_hooks()
    raise outcome

FAULTS = {
    "report": fault_in_report,
    "banner": lambda: velk.sum_as_string(Raising(lambda: raised), 0),
}
"""

# A thread makes room on fd 2 and reads it only once the main thread waits
# in velk's write: it needs the interpreter lock for that, as a capturing
# thread does. It reads up to the end of velk's text.
LATE_READER = FULL_PIPE + """
got = []
LAST_LINE = {"report": b"Python API call failed\\n", "banner": b"Python stack trace below:\\n"}

def late_reader():
    wait_until_writing(main)
    make_room()
    data = b""
    while not data.endswith(LAST_LINE[sys.argv[2]]):
        data += os.read(read_end, PIPE_SIZE)
    got.append(data)

reader = threading.Thread(target=late_reader)
reader.start()
_, caught = outcome(FAULTS[sys.argv[2]])
reader.join()
text = (got[0] + drain()).lstrip(b"x").decode()
report(caught=repr(caught), text=text, next_call=velk.sum_as_string(2, 3))
"""


@pytest.mark.parametrize("standard_error", ["pipe", "terminal"])
@pytest.mark.parametrize("fault", ["report", "banner"])
def test_a_reader_that_needs_the_interpreter_lock_gets_it(run_python, fault, standard_error):
    code = LATE_READER if standard_error == "pipe" else LATE_READER.replace(PIPE, TERMINAL, 1)
    child = run_python(code, 0, fault, timeout=30)
    seen = reported(child)
    assert seen["next_call"] == "5"
    if fault == "report":
        assert seen["caught"] == "NativeFault('Python API call failed')"
        [(head, text)] = fault_reports(seen["text"])
        assert (head["name"], text) == ("python", "Python API call failed")
    else:
        assert seen["caught"] == "NativeFault('kaboom')"
        assert seen["text"] == RESUMPTION_BANNER + "\nPython stack trace below:\n"


# SIGINT reaches the main thread while velk waits for room. Room for the
# cut-short line is left in the pipe's last page: 50 bytes, fewer than the
# first line of a report or of the banner.
INTERRUPTED = FULL_PIPE + """
# Python's own handler is installed only where SIGINT was not ignored when
# the interpreter started, and a background job starts its children so.
handler = (lambda *_: None) if sys.argv[3] == "returns" else signal.default_int_handler
signal.signal(signal.SIGINT, handler)

def interrupt():
    wait_until_writing(main)
    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

helper = threading.Thread(target=interrupt)
helper.start()
_, caught = outcome(FAULTS[sys.argv[2]])
helper.join()
context = caught.__context__
report(caught=repr(caught), context=repr(context), same=context is raised,
       text=drain().lstrip(b"x").decode(), next_call=velk.sum_as_string(2, 3))
"""

CUT_SHORT = "\nvelk: report cut short by a signal\n"


@pytest.mark.parametrize(
    ("fault", "handler", "caught", "context", "text"),
    [
        # The handler's KeyboardInterrupt is what the call raises, as with
        # os.write, and the fault exception it cut short is its __context__.
        ("report", "raises", "KeyboardInterrupt()", "NativeFault('Python API call failed')",
         CUT_SHORT),
        ("report", "returns", "NativeFault('Python API call failed')", "None", CUT_SHORT),
        # The banner and the traceback after it are left out; the context is
        # the very fault exception that __index__ raised.
        ("banner", "raises", "KeyboardInterrupt()", "NativeFault('kaboom')", ""),
    ],
)
def test_a_signal_ends_the_wait(run_python, fault, handler, caught, context, text):
    child = run_python(INTERRUPTED, 50, fault, handler, timeout=30)
    seen = reported(child)
    assert (seen["caught"], seen["context"], seen["text"]) == (caught, context, text)
    assert seen["same"] == (fault == "banner")
    assert seen["next_call"] == "5"


# A handler that returns lets the banner go on: the wait goes on until a
# reader makes room, and the fault resumes as usual.
def test_a_banner_goes_on_after_a_handler_that_returns(run_python):
    code = INTERRUPTED.replace("helper = threading.Thread(target=interrupt)", """
def interrupt_then_read():
    interrupt()
    wait_until_writing(main)
    got.append(os.read(read_end, PIPE_SIZE))

got = []
helper = threading.Thread(target=interrupt_then_read)
""").replace("text=drain()", "text=(got[0] + drain())")
    child = run_python(code, 50, "banner", "returns", timeout=30)
    seen = reported(child)
    assert (seen["caught"], seen["text"]) == (
        "NativeFault('kaboom')", RESUMPTION_BANNER + "\nPython stack trace below:\n")


# A worker's report waits for room, holding the report lock; then the main
# thread faults and must wait for that lock without the interpreter lock
# (a plain futex wait, where the interpreter lock's condition variable waits
# with a bitset), so that the reader gets to run. Both reports come out
# whole, the worker's first.
WORKER_REPORT_WAITS = FULL_PIPE + """
def waits_for_report_lock(tid):
    with open(f"/proc/self/task/{tid}/syscall") as syscall:
        fields = syscall.read().split()
    return fields[0] == "202" and fields[2] in ("0x0", "0x80")

def read_reports(count):
    data = b""
    while data.count(b"Python API call failed\\n") < count:
        data += os.read(read_end, PIPE_SIZE)
    got.append(data)

got, tids = [], {}

def worker():
    tids["worker"] = threading.get_native_id()
    outcome(FAULTS["report"])

first = threading.Thread(target=worker)
first.start()
while "worker" not in tids:
    time.sleep(0.001)
wait_until_writing(tids["worker"])
"""

TWO_REPORTS = WORKER_REPORT_WAITS + """
def reader():
    while not waits_for_report_lock(main):
        time.sleep(0.001)
    read_reports(2)

second = threading.Thread(target=reader)
second.start()
_, caught = outcome(FAULTS["report"])
first.join()
second.join()
report(caught=repr(caught), tids=[tids["worker"], main], text=got[0].lstrip(b"x").decode())
"""


def test_reports_of_two_threads_wait_for_each_other_without_the_interpreter_lock(run_python):
    child = run_python(TWO_REPORTS, 0, timeout=30)
    seen = reported(child)
    assert seen["caught"] == "NativeFault('Python API call failed')"
    reports = fault_reports(seen["text"])
    assert [(int(head["tid"]), text) for head, text in reports] == [
        (tid, "Python API call failed") for tid in seen["tids"]]
    assert len(seen["text"].splitlines()) == 4, seen["text"]


# The reader goes away while velk waits: the wait ends with the write's own
# error, which the banner turns into its fault.
READER_GOES_AWAY = FULL_PIPE + """
def close_reader():
    wait_until_writing(main)
    os.close(read_end)

closer = threading.Thread(target=close_reader)
closer.start()
_, caught = outcome(FAULTS["banner"])
closer.join()
report(caught=repr(caught))
"""


def test_an_error_while_waiting_is_the_write_failure(run_python):
    import errno
    import os

    child = run_python(READER_GOES_AWAY, 0, timeout=30)
    text = "failed printing to stderr: " + os.strerror(errno.EPIPE)
    assert reported(child) == {"caught": f"NativeFault({text!r})"}


# A signal that comes after part of a long report went out ends the write
# short rather than with EINTR: that counts as interrupted too. The pipe is
# one page; the report, with the trace of a deep native stack, is longer.
# The helper reads one page, waits until the report has filled the pipe
# again, then sends SIGINT.
SHORT_WRITE = """
import fcntl, signal, termios, threading, time

read_end, write_end = os.pipe()
fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
os.dup2(write_end, 2)
sys.stderr = __import__("io").StringIO()
os.write(2, b"x" * 4096)
main = threading.get_native_id()
signal.signal(signal.SIGINT, signal.default_int_handler)  # even in a background job

def in_write():
    with open(f"/proc/self/task/{main}/syscall") as syscall:
        return syscall.read().split()[:2] == ["1", "0x2"]

def pipe_full():
    return int.from_bytes(fcntl.ioctl(read_end, termios.FIONREAD, bytes(4)), "little") == 4096

got = []

def interrupt_after_one_page():
    while not in_write():
        time.sleep(0.001)
    got.append(os.read(read_end, 4096))
    while not (pipe_full() and in_write()):
        time.sleep(0.001)
    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

# Each level goes through C (list and map), so that the native stack grows;
# eval would leave CPython's flag for an unhandled KeyboardInterrupt set.
def deep(depth):
    return list(map(deep, [depth - 1]))[0] if depth else sum_with_first_allocation_failing(123456, 1)

helper = threading.Thread(target=interrupt_after_one_page)
helper.start()
_, caught = outcome(deep, 150)
helper.join()
report(caught=repr(caught), context=repr(caught.__context__),
       head=os.read(read_end, 4096)[:40].decode())
"""


def test_a_signal_after_part_of_a_report_ends_the_wait(run_python):
    child = run_python(SHORT_WRITE, env={"VELK_BACKTRACE": "1"}, timeout=30)
    seen = reported(child)
    assert (seen["caught"], seen["context"]) == (
        "KeyboardInterrupt()", "NativeFault('Python API call failed')")
    assert seen["head"].startswith("velk: fault in thread "), seen["head"]


# A worker's report waits for room in the pipe, holding the report lock
# without the interpreter lock, when the main thread forks. The child has no
# copy of that worker: its own first report must not wait for it. No other
# thread may take the worker's failing allocation, so nothing switches
# threads by time.
FORKED_DURING_A_REPORT = FULL_PIPE + """
sys.setswitchinterval(100)
worker = threading.Thread(target=lambda: outcome(FAULTS["report"]))
worker.start()
while worker.native_id is None:
    time.sleep(0.001)
wait_until_writing(worker.native_id)
pid = os.fork()
if pid == 0:
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 2)
    _, caught = outcome(FAULTS["report"])
    os._exit(0 if repr(caught) == "NativeFault('Python API call failed')" else 1)
deadline = time.monotonic() + 10
while (ended := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
    time.sleep(0.01)
if ended[0] == 0:
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
drain()
worker.join()
report(child="hung" if ended[0] == 0 else os.waitstatus_to_exitcode(ended[1]))
"""


def test_a_child_forked_during_a_report_writes_its_own(run_python):
    child = run_python(FORKED_DURING_A_REPORT, 0, "report", timeout=60,
                       env={"PYTHONWARNINGS": "ignore::DeprecationWarning"})
    assert reported(child)["child"] == 0


# As above, a worker's report waits for room holding the report lock, and
# the main thread's report waits for that lock; then SIGINT reaches the main
# thread. A handler that raises ends the wait: nothing of the main thread's
# report is written, and the call raises the handler's exception with the
# fault exception as its __context__. One that returns lets the wait go on,
# and both reports come out whole once the reader makes room.
INTERRUPTED_AT_REPORT_LOCK = WORKER_REPORT_WAITS + """
handler = (lambda *_: None) if sys.argv[2] == "returns" else signal.default_int_handler
signal.signal(signal.SIGINT, handler)

def interrupt():
    while not waits_for_report_lock(main):
        time.sleep(0.001)
    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
    if sys.argv[2] == "returns":
        read_reports(2)

helper = threading.Thread(target=interrupt)
helper.start()
_, caught = outcome(FAULTS["report"])
helper.join()
if not got:
    read_reports(1)
first.join()
reports = [(int(head["tid"]), text) for head, text in fault_reports(got[0].lstrip(b"x").decode())]
report(caught=repr(caught), context=repr(caught.__context__),
       reports=[("worker" if tid == tids["worker"] else "main", text) for tid, text in reports],
       next_call=velk.sum_as_string(2, 3))
"""


@pytest.mark.parametrize(("handler", "caught", "context", "reports"), [
    ("raises", "KeyboardInterrupt()", "NativeFault('Python API call failed')", ["worker"]),
    ("returns", "NativeFault('Python API call failed')", "None", ["worker", "main"]),
])
def test_a_signal_ends_the_wait_for_another_threads_report(run_python, handler, caught, context,
                                                           reports):
    child = run_python(INTERRUPTED_AT_REPORT_LOCK, 0, handler, timeout=30)
    seen = reported(child)
    assert (seen["caught"], seen["context"], seen["next_call"]) == (caught, context, "5")
    assert seen["reports"] == [(thread, "Python API call failed") for thread in reports]
