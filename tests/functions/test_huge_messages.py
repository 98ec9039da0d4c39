"""Messages that hold a huge text under a tight address-space limit: each is
made at its exact size, so the call raises its ordinary TypeError wherever
the interpreter itself could raise one, instead of ending the process for
an allocation of twice the text."""

import os

import pytest

from velk_testing import reported, run_python

HUGE = 400 << 20

# The limit leaves room for the huge text twice more (velk's copy and the
# message, then the message and the exception's str) and little else.
UNDER_LIMIT = """
import resource, sys
import velk
from velk_testing import report

huge = "x" * int(sys.argv[1])

class Index:
    def __index__(self):
        raise TypeError(huge)

with open("/proc/self/status") as status:
    in_use = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (in_use + 2 * len(huge) + (128 << 20), resource.RLIM_INFINITY))
try:
    CALL
except TypeError as caught:
    text = str(caught)
    report(length=len(text), head=text[:60], tail=text[-3:])
"""


@pytest.mark.skipif(
    os.environ.get("VELK_UNDER_ASAN") == "1" or os.environ.get("VELK_UNDER_VALGRIND") == "1",
    reason="the sanitizer's shadow memory and valgrind do not fit a lowered address-space limit",
)
@pytest.mark.parametrize(
    "call, head",
    [
        ("velk.sum_as_string(1, 2, **{huge: 3})", "sum_as_string() got an unexpected keyword argument '"),
        ("velk.sum_as_string(Index(), 2)", "argument 'a': "),
    ],
    ids=["unexpected-keyword", "argument-type-error"],
)
def test_huge_text_in_a_message_under_an_address_space_limit(call, head):
    child = run_python(UNDER_LIMIT.replace("CALL", call), HUGE)
    closing = "'" if head.endswith("'") else ""
    assert reported(child) == {
        "length": len(head) + HUGE + len(closing),
        "head": (head + "x" * 60)[:60],
        "tail": ("xxx" + closing)[-3:],
    }
