"""A fault exception that comes back from Python code into the module is
printed with its traceback and raised again as a new fault exception; a
subclass of the type is an ordinary exception and passes through."""

import pytest

from velk_testing import RESUMPTION_BANNER, reported

# `raised` is evaluated in the child with NativeFault in scope.
RESUME = """
class Sub(NativeFault):
    pass

raised = {raised}

os.write(2, b"<<call>>\\n")
try:
    velk.sum_as_string(Raising(lambda: raised), 0)
except BaseException as caught:
    os.write(2, b"<<caught>>\\n")
    outcome = {{
        "type": type(caught).__qualname__,
        "exact type": type(caught) is type(raised),
        "same object": caught is raised,
        "args": caught.args,
        "arg is str": all(type(a) is str for a in caught.args),
    }}
outcome["next call"] = velk.sum_as_string(2, 3)
report(**outcome)
"""


@pytest.mark.parametrize(
    ("raised", "args", "printed"),
    [
        ('NativeFault(runtime_text("ka", "boom"))', ("kaboom",), "_velk_boundary.NativeFault: kaboom"),
        # Lone surrogates have no UTF-8 form: each becomes three U+FFFD.
        ('NativeFault("x\\udcffy")', ("x\ufffd\ufffd\ufffdy",), None),
        (
            'NativeFault(Unprintable(RuntimeError("no text")))',
            ("Unwrapped panic from Python code",),
            "_velk_boundary.NativeFault: <exception str() failed>",
        ),
    ],
    ids=["text", "lone-surrogate", "str-raises"],
)
def test_fault_exception_from_python_is_printed_and_raised_anew(run_python, raised, args, printed):
    child = run_python(RESUME.format(raised=raised))
    assert reported(child) == {
        "type": "NativeFault",
        "exact type": True,
        "same object": False,
        "args": args,
        "arg is str": True,
        "next call": "5",
    }
    before, after = child.stderr.split("<<call>>\n")
    assert before == ""
    during, rest = after.split("<<caught>>\n")
    assert rest == ""
    lines = during.splitlines()
    assert lines[:3] == [
        RESUMPTION_BANNER,
        "Python stack trace below:",
        "Traceback (most recent call last):",
    ]
    assert "    raise self.make()" in lines
    if printed is not None:
        assert lines[-1] == printed
    assert "velk: fault in thread" not in child.stderr


def test_subclass_of_the_fault_type_passes_through_unchanged(run_python):
    child = run_python(RESUME.format(raised='Sub(runtime_text("sub", "class"))'))
    assert reported(child) == {
        "type": "Sub",
        "exact type": True,
        "same object": True,
        "args": ("subclass",),
        "arg is str": True,
        "next call": "5",
    }
    assert child.stderr == "<<call>>\n<<caught>>\n"


STREAM = """
raised = NativeFault(runtime_text("ka", "boom"))

mode = sys.argv[1]
if mode == "full":
    os.dup2(os.open("/dev/full", os.O_WRONLY), 2)
elif mode == "broken-pipe":
    read_end, write_end = os.pipe()
    os.close(read_end)
    os.dup2(write_end, 2)
elif mode == "closed":
    os.close(2)
try:
    velk.sum_as_string(Raising(lambda: raised), 0)
except BaseException as caught:
    outcome = {"exact type": type(caught) is NativeFault, "args": caught.args}
outcome["next call"] = velk.sum_as_string(2, 3)
report(**outcome)
"""


# A line that the interpreter cannot write to a closed standard error stays
# in sys.stderr's buffer; whether its flush at exit changes the exit status
# is the interpreter's own choice (0 in 3.13.0, 120 in later releases).
UNWRITABLE_STDERR_AT_EXIT = """
import os, sys
os.close(2)
try:
    sys.stderr.write("a line\\n")
except OSError:
    pass
"""


@pytest.mark.parametrize(
    ("mode", "text"),
    [
        ("full", "failed printing to stderr: {ENOSPC}"),
        ("broken-pipe", "failed printing to stderr: {EPIPE}"),
        # Nobody to tell: the banner counts as written and the fault resumes.
        ("closed", "kaboom"),
    ],
)
def test_banner_write_failure_becomes_the_fault(run_python, mode, text):
    import errno
    import os

    child = run_python(STREAM, mode)
    expected = text.format(ENOSPC=os.strerror(errno.ENOSPC), EPIPE=os.strerror(errno.EPIPE))
    status = run_python(UNWRITABLE_STDERR_AT_EXIT, prelude=False).returncode if mode == "closed" else 0
    assert reported(child, status) == {"exact type": True, "args": (expected,), "next call": "5"}
