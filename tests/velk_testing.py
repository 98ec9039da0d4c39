"""What the tests of every directory share: the fault exception type found by
name, calls made while the interpreter's allocations fail, the argument
objects the calls pass, one runner for child interpreters with one way for a
child to report back, parsers for what velk writes to standard error, and
what the type stubs declare.

Child interpreters import this module too (`run_python` puts this directory
on their path), so a child's code uses the same helpers as the test that
starts it. Importing this imports no velk: some children must make the
first import themselves.
"""

import ast
import os
import re
import sys
import textwrap
import time
import typing

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
STUB_FILE = os.path.join(os.path.dirname(TESTS_DIR), "stubs", "velk-stubs", "__init__.pyi")

# ------------------------------------------------------- the fault exception


def is_fault_type(kind):
    # A creation of the type that failed half-way may leave a dead copy for
    # the garbage collector; it has the same module, name and base.
    return (kind.__module__, kind.__qualname__, kind.__bases__) == (
        "_velk_boundary", "NativeFault", (BaseException,))


def fault_types():
    """Every fault exception type that exists now. The type is reachable
    only through BaseException.__subclasses__(): velk does not export it."""
    return [kind for kind in BaseException.__subclasses__() if is_fault_type(kind)]


def the_fault_type():
    """The one fault exception type. velk makes it on the first fault of the
    process, not on import: where none has been raised yet, one call is made
    to fault, its result str failing to allocate, with its report to
    standard error sent nowhere (a test counts the reports of its own
    faults)."""
    if not fault_types():
        import velk

        saved = os.dup(2)
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 2)
        try:
            for first_failing in range(5):
                try:
                    with_one_failing_allocation(first_failing, velk.sum_as_string, 123456, 1)
                except MemoryError:
                    continue
                except BaseException as fault:  # the fault exception itself
                    if is_fault_type(type(fault)):
                        break
                    raise
        finally:
            os.dup2(saved, 2)
            os.close(saved)
            os.close(null)
    [kind] = fault_types()
    return kind


# ------------------------------------------------------ failing allocations


def with_failing_allocations(start, stop, function, *args):
    """Returns function(*args) called while the interpreter's allocations
    fail from the start-th on, up to but not including the stop-th (0: all
    of them). No Python frame stands between this one and the function, and
    the hooks are removed before anything else runs, so the failures fall
    into the call and not into the test's own code. The cyclic collector is
    off meanwhile: whether a collection starts inside the call depends on
    how much the test allocated before it (a polling loop's turns, say), and
    its allocations would take the failures, so that a sweep could create
    the module without its failure ever reaching velk's code."""
    import gc
    import _testcapi

    collecting = gc.isenabled()
    gc.disable()
    _testcapi.set_nomemory(start, stop)
    try:
        return function(*args)
    finally:
        _testcapi.remove_mem_hooks()
        if collecting:
            gc.enable()


def with_one_failing_allocation(index, function, *args):
    """function(*args) with only the index-th allocation from now failing."""
    return with_failing_allocations(index, index + 1, function, *args)


def outcome(function, *args):
    """(result, None) if function(*args) returns, else (None, the exception)."""
    try:
        return function(*args), None
    except BaseException as caught:  # noqa: BLE001 - the exception is the outcome
        return None, caught


def interpreter_words(action):
    """The text of the exception that `action`, which runs CPython's own code
    and no velk, raises. velk passes the interpreter's texts on unchanged, and
    each CPython version words some of them its own way."""
    try:
        action()
    except Exception as error:  # noqa: BLE001 - any exception: its text is the answer
        return str(error)
    raise AssertionError("the interpreter raised nothing")


# -------------------------------------------------------- argument objects


class Index:
    """A non-int that converts through __index__ and counts its calls."""

    def __init__(self, value):
        self.value = value
        self.calls = 0

    def __index__(self):
        self.calls += 1
        return self.value


class Raising:
    """A non-int whose __index__ raises what `make` builds, afresh each time."""

    def __init__(self, make):
        self.make = make

    def __index__(self):
        raise self.make()


class IntSub(int):
    """An int subclass: read by its value, its __index__ never called."""

    def __index__(self):
        raise AssertionError("__index__ of an int subclass was called")


class Unprintable:
    """An object whose str() raises `error`, or a new ValueError."""

    def __init__(self, error=None):
        self.error = error

    def __str__(self):
        raise self.error if self.error is not None else ValueError("no text")


class UnprintableName(str):
    """A keyword name (a str subclass) whose str() raises."""

    def __str__(self):
        raise ValueError("no text")


class ShownName(str):
    """A keyword name that matches by its characters but shows itself
    with a prefix."""

    def __str__(self):
        return "shown-" + str.__str__(self)


def runtime_text(*parts):
    """A str built at run time: not interned, and not immortal unless it is
    one character or none (CPython caches those)."""
    return "".join(parts)


def runtime_int(text):
    """An int built at run time: not cached, and not immortal unless small."""
    return int(text)


# ------------------------------------------------------- child interpreters

# Child code calls report(...) once; the parent reads it with reported().
REPORT_PREFIX = "REPORT "


def report(**observations):
    print(REPORT_PREFIX + repr(observations), flush=True)


def run_python(code, *args, env=None, prelude="", timeout=60, launcher=(), **kwargs):
    """Runs `prelude` and then the dedented `code` in a fresh interpreter,
    with `args` in its sys.argv, this directory and the built module
    importable, and VELK_BACKTRACE unset unless `env` sets it; `launcher` is
    a command that starts the interpreter (unshare, say). Returns the
    CompletedProcess, standard output and error read as text."""
    import subprocess

    child_env = {k: v for k, v in os.environ.items() if k != "VELK_BACKTRACE"}
    child_env.update(env or {})
    child_env["PYTHONPATH"] = os.pathsep.join(
        p for p in (TESTS_DIR, child_env.get("PYTHONPATH")) if p)
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    return subprocess.run(
        [*launcher, sys.executable, "-c", prelude + textwrap.dedent(code), *map(str, args)],
        env=child_env, text=True, timeout=timeout, **kwargs)


def reported(child, status=0):
    """The observations of the one report(...) that `child` made, after
    checking that it ended normally (with `status`)."""
    details = f"exit status {child.returncode}\nstdout:\n{child.stdout}\nstderr:\n{child.stderr}"
    assert child.returncode == status, details
    lines = [line for line in child.stdout.splitlines() if line.startswith(REPORT_PREFIX)]
    assert len(lines) == 1, details
    return ast.literal_eval(lines[0][len(REPORT_PREFIX):])


def stdout_at_clean_exit(child):
    """The standard output of `child`, after checking that it ended with
    status 0 and without a fatal error of the interpreter."""
    assert "Fatal Python error" not in child.stderr, child.stderr[-3000:]
    assert child.returncode == 0, child.stderr[-3000:]
    return child.stdout


# Set by scripts/aarch64 to the machine that runs its emulator (qemu-user):
# what the tests read of the host's kernel there is the host's, not the
# emulated architecture's.
EMULATOR_HOST = os.environ.get("VELK_EMULATOR_HOST")


def _pause_call_number():
    """The number that /proc/self/task/N/syscall shows for a thread in
    pause(2). aarch64 has no pause call: glibc's pause() is a ppoll there,
    which qemu-user makes as the host's ppoll."""
    import platform

    if EMULATOR_HOST:
        return {"x86_64": "271"}[EMULATOR_HOST]
    return {"x86_64": "34", "aarch64": "73"}[platform.machine()]


PAUSE_CALL = _pause_call_number()


def _call_number(name):
    """The number that /proc/self/task/N/syscall shows for a thread in the
    system call `name`: the host's under qemu-user, which makes the call for
    it."""
    import platform

    numbers = {"futex": {"x86_64": "202", "aarch64": "98"}, "read": {"x86_64": "0", "aarch64": "63"}}
    return numbers[name][EMULATOR_HOST or platform.machine()]


FUTEX_CALL = _call_number("futex")


class Wait(typing.NamedTuple):
    """A system call that thread_state watches a thread for, with the state
    it then says; a futex wait only with the operation `futex_op`, the
    second argument, as the file shows it."""

    state: str
    call: str
    futex_op: str | None = None


# Where velk parks a thread that interpreter shutdown ends.
PARKED = Wait("parked", PAUSE_CALL)
# velk's wait for a process-wide value that another thread creates: a plain
# private futex wait (the interpreter lock's waits use a bitset).
WAITING_FOR_A_CREATION = Wait("waiting for the creation", FUTEX_CALL, "0x80")
READING = Wait("reading", _call_number("read"))


def thread_state(native_id, wait=PARKED, seconds=20, open=open, sleep=time.sleep,
                 monotonic=time.monotonic, missing=(FileNotFoundError, ProcessLookupError)):
    """wait.state once the thread of `native_id` sits in the system call of
    `wait` (a Wait); "ended" once it is gone; "still running" after
    `seconds`. Runs while modules are torn down, so what it uses comes in as
    defaults. A thread that ends between the open and the read of its file
    makes the read fail with ESRCH."""
    deadline = monotonic() + seconds
    while monotonic() < deadline:
        try:
            with open(f"/proc/self/task/{native_id}/syscall") as syscall:
                fields = syscall.read().split()
        except missing:
            return "ended"
        if fields[0] == wait.call and (wait.futex_op is None or fields[2] == wait.futex_op):
            return wait.state
        sleep(0.01)
    return "still running"


# --------------------------------------------------- velk's standard error

REPORT_HEAD = re.compile(
    r'^velk: fault in thread (?P<tid>\d+) "(?P<name>(?:[^"\\]|\\.)*)" at '
    r"(?P<file>src/[\w/]+\.(?:cpp|h)):(?P<line>\d+):(?P<column>\d+)$",
    re.MULTILINE,
)

RESUMPTION_BANNER = (
    "--- velk: resuming a native fault after fetching a fault exception from Python ---"
)

TRAP_TEXT = "uncaught panic at ffi boundary"
API_FAILED = "Python API call failed"
UNWRAPPED = "Unwrapped panic from Python code"


def mapped_ranges():
    """(start, end) of each mapping of this process, from /proc/self/maps."""
    with open("/proc/self/maps") as maps:
        return [tuple(int(end, 16) for end in line.split()[0].split("-")) for line in maps]


def fault_reports(stderr):
    """(head match, text line) for every fault report in `stderr`."""
    reports = []
    for head in REPORT_HEAD.finditer(stderr):
        rest = stderr[head.end() + 1:]
        reports.append((head, rest.split("\n", 1)[0]))
    return reports


# ----------------------------------------------------------- the type stubs


def stub_declarations(path=STUB_FILE):
    """What the stub file declares, in the terms that the module itself
    shows at run time: {"__doc__": ..., "__all__": [...], name: (docstring,
    [parameter names])} for each function."""
    with open(path, encoding="utf-8") as file:
        tree = ast.parse(file.read())
    declared = {"__doc__": ast.get_docstring(tree)}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            declared[node.name] = (ast.get_docstring(node), [arg.arg for arg in node.args.args])
        elif isinstance(node, ast.Assign) and [t.id for t in node.targets] == ["__all__"]:
            declared["__all__"] = ast.literal_eval(node.value)
    return declared
