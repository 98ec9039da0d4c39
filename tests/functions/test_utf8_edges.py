"""Texts that velk shows in its messages (a keyword name, the text of a
TypeError from __index__) keep every character at the edges of the UTF-8
ranges when lone surrogates in the same text make velk replace what has
no UTF-8 form. The expected text is what Python's own decoder makes of the
surrogatepass encoding: one U+FFFD per maximal ill-formed subsequence."""

import pytest

from velk_testing import Raising

# The first and last character of each range of lead bytes and of each
# narrower range of second bytes (after E0, ED, F0 and F4), and the ends of
# the continuation range.
EDGE_CODE_POINTS = [
    0x7F, 0x80, 0xBF, 0xC0, 0x7FF, 0x800, 0xFFF, 0x1000, 0xCFFF, 0xD000, 0xD7FF, 0xE000,
    0xFFFF, 0x10000, 0x3FFFF, 0x40000, 0xFFFFF, 0x100000, 0x10FFFF,
]

SHAPES = {
    "before": "{c}\udcff",
    "after": "\ud800{c}",
    "between": "\udfff{c}\udc80",
    "inside": "x{c}\udcff{c}y",
}


def shown(text):
    return text.encode("utf-8", "surrogatepass").decode("utf-8", "replace")


TEXTS = [
    pytest.param(form.format(c=chr(point)), id=f"U+{point:04X}-{shape}")
    for point in EDGE_CODE_POINTS
    for shape, form in SHAPES.items()
]


@pytest.mark.parametrize("text", TEXTS)
def test_keyword_name_beside_lone_surrogates(text, function, settled):
    error = settled(lambda: function(1, 2, **{text: 3}))
    assert type(error) is TypeError
    assert error.args == (f"sum_as_string() got an unexpected keyword argument '{shown(text)}'",)


@pytest.mark.parametrize("text", TEXTS)
def test_type_error_text_beside_lone_surrogates(text, function, settled):
    error = settled(lambda: function(Raising(lambda: TypeError(text)), 0))
    assert type(error) is TypeError
    assert error.args == (f"argument 'a': {shown(text)}",)
