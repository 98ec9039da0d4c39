"""A claim of the report lock or of a process-wide value that a forked
child inherits from its parent, whose claiming thread it has no copy of,
never looks like its own: not even in a later process that has the id of
the process that made the claim. A fresh PID namespace makes that id come
back on purpose (/proc/sys/kernel/ns_last_pid)."""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from velk_testing import TESTS_DIR

pytest.importorskip("_testcapi")

# Runs as PID 1 of its own namespace. It forks P, which makes the claim in a
# thread and forks C while the claim is held, then ends. C forks G with P's
# id once P is gone; G asks for what P's thread held and tells what it got.
# How P makes the claim, and what G asks for, are the case's.
HEAD = "import os, signal, sys, threading, time, _testcapi\n"
SCENARIO = """
def set_next_pid(pid):
    with open("/proc/sys/kernel/ns_last_pid", "w") as last:
        last.write(str(pid - 1))

def syscall_of(tid):
    with open(f"/proc/self/task/{tid}/syscall") as syscall:
        return syscall.read().split()

told_read, told_write = os.pipe()
set_next_pid(300)
p = os.fork()
if p == 0:
    claim()  # returns while a worker of P holds the claim
    if os.fork() != 0:
        os._exit(0)
    # P's id may be free a moment after its /proc entry has gone.
    for attempt in range(1000):
        while os.path.exists(f"/proc/{p_id}"):
            time.sleep(0.001)
        set_next_pid(p_id)
        g = os.fork()
        if g == 0:
            if os.getpid() == p_id:
                os.dup2(os.open(os.devnull, os.O_WRONLY), 2)
                try:
                    got = ask()
                except BaseException as caught:
                    got = "raised " + repr(caught)
                os.write(told_write, got.encode())
            os._exit(0)
        if g == p_id:
            break
        os.waitpid(g, 0)
        time.sleep(0.001)
    else:
        os.write(told_write, b"P's id never came back")
    deadline = time.monotonic() + 10
    while (ended := os.waitpid(g, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    if ended[0] == 0:
        os.kill(g, signal.SIGKILL)
    if ended[0] == 0:
        os.write(told_write, b"hung")
    os._exit(0)
os.close(told_write)
os.waitpid(p, 0)
print(os.read(told_read, 100).decode(), flush=True)
"""

# Case: (how P claims, what G asks for; what G gets).
CASES = {
    # P's worker writes a fault report to a full pipe, holding the report
    # lock; G writes a report of its own.
    "report lock": ("""
import velk
from velk_testing import outcome

p_id = 300
read_end, write_end = os.pipe()
os.dup2(write_end, 2)
os.write(2, b"x" * 65536)
sys.stderr = __import__("io").StringIO()  # only velk writes to fd 2
sys.setswitchinterval(100)

def fault():
    _testcapi.set_nomemory(0, 1)
    try:
        velk.sum_as_string(123456, 1)
    except BaseException as caught:
        outcome = caught
    _testcapi.remove_mem_hooks()
    return repr(outcome)

def claim():
    worker = threading.Thread(target=fault)
    worker.start()
    while worker.native_id is None:
        time.sleep(0.001)
    while syscall_of(worker.native_id)[:2] != ["1", "0x2"]:
        time.sleep(0.001)

ask = fault
""", "NativeFault('Python API call failed')"),
    # P's worker creates the module, and the creation waits for good in
    # Python code (sys.excepthook, as the interpreter runs out of memory); G
    # imports the module.
    "module creation": ("""
import ctypes, importlib.util
from velk_testing import outcome, with_one_failing_allocation

p_id = 300
init = ctypes.PyDLL(importlib.util.find_spec("velk").origin).PyInit_velk
init.restype = ctypes.py_object

def claim():
    stuck_read, stuck_write = os.pipe()
    main = threading.get_native_id()

    def hook(*exc_info):
        _testcapi.remove_mem_hooks()
        os.write(stuck_write, b"x")
        while True:
            time.sleep(1)

    def create():
        while syscall_of(main)[0] != "0":
            time.sleep(0.001)
        for index in range(300):
            outcome(with_one_failing_allocation, index, init)

    sys.excepthook = hook
    threading.Thread(target=create, daemon=True).start()
    os.read(stuck_read, 1)

def ask():
    return repr(init())
""", "<module 'velk'>"),
}


def run_in_a_fresh_pid_namespace(code):
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("needs root and unshare(1) for a PID namespace of its own")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (TESTS_DIR, env.get("PYTHONPATH")) if p)
    env.pop("VELK_BACKTRACE", None)
    env["PYTHONWARNINGS"] = "ignore::DeprecationWarning"  # fork() with threads
    return subprocess.run(
        ["unshare", "--pid", "--fork", "--mount-proc", sys.executable, "-c", code],
        env=env, text=True, capture_output=True, timeout=60)


@pytest.mark.parametrize("case", list(CASES))
def test_a_later_process_with_the_claimants_id_takes_the_claim_over(case):
    setup, got = CASES[case]
    child = run_in_a_fresh_pid_namespace(HEAD + textwrap.dedent(setup) + SCENARIO)
    assert child.returncode == 0, child.stderr
    assert child.stdout == got + "\n", child.stderr
