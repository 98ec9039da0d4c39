"""velk's own texts on standard error when fd 2 is a pipe without room: a
reader of the same process gets the interpreter lock to make room, a signal
(Ctrl-C) interrupts the wait, and reports of two threads stay whole."""

import pytest

from velk_testing import RESUMPTION_BANNER, fault_reports, reported

pytest.importorskip("_testcapi")

# fd 2 becomes a pipe of this process, filled up to `room` free bytes in its
# last page (no free page), so that velk's first write cannot go in whole.
# The interpreter's own printing goes to a StringIO: only velk writes to fd 2.
# wait_until_writing(tid) returns once that thread sleeps in write(2, ...).
FULL_PIPE = """
import io, signal, threading

read_end, write_end = os.pipe()
os.dup2(write_end, 2)
sys.stderr = io.StringIO()
PIPE_SIZE = 65536
os.write(2, b"x" * (PIPE_SIZE - int(sys.argv[1])))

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

import time
main = threading.get_native_id()
raised = NativeFault(runtime_text("ka", "boom"))
FAULTS = {
    "report": lambda: sum_with_first_allocation_failing(123456, 1),
    "banner": lambda: velk.sum_as_string(Raising(lambda: raised), 0),
}
"""

# A thread reads the pipe only once the main thread waits in velk's write:
# it needs the interpreter lock for that, as a capturing thread does.
LATE_READER = FULL_PIPE + """
got = []

def late_reader():
    wait_until_writing(main)
    got.append(os.read(read_end, PIPE_SIZE))

reader = threading.Thread(target=late_reader)
reader.start()
_, caught = outcome(FAULTS[sys.argv[2]])
reader.join()
text = (got[0] + drain()).lstrip(b"x").decode()
report(caught=repr(caught), text=text, next_call=velk.sum_as_string(2, 3))
"""


@pytest.mark.parametrize("fault", ["report", "banner"])
def test_a_reader_that_needs_the_interpreter_lock_gets_it(run_python, fault):
    child = run_python(LATE_READER, 0, fault, timeout=30)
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
if sys.argv[3] == "returns":
    signal.signal(signal.SIGINT, lambda *_: None)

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
# (a plain futex wait for the value 1, as the lock's own wait makes it;
# the interpreter lock's condition variable waits with a bitset), so that
# the reader gets to run. Both reports come out whole, the worker's first.
TWO_REPORTS = FULL_PIPE + """
def waits_for_report_lock(tid):
    with open(f"/proc/self/task/{tid}/syscall") as syscall:
        fields = syscall.read().split()
    return fields[0] == "202" and fields[2] in ("0x0", "0x80") and fields[3] == "0x1"

def reader():
    while not waits_for_report_lock(main):
        time.sleep(0.001)
    data = b""
    while data.count(b"Python API call failed\\n") < 2:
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
