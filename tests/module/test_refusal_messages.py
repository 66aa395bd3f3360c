"""The TypeError of a refused call: pybind11's message, with every argument repeated in at most
300 characters. Short arguments give exactly the standard message, which `plain_core` (the plain
engine, bound by pybind11 alone) writes; a longer argument is cut, ends in "...", and its full
repr is never built; a cut edge list names the edge that was refused."""

import re
import sys
from collections import deque

import pytest
from _orvi_core import ORVI_Core

LIMIT = 300
POSITION = "\nedge {} of the edge list is not a pair of two 32-bit integers"


class ReprRaises:
    def __repr__(self):
        raise RuntimeError("no repr")


class ReprCounted:
    calls = 0

    def __repr__(self):
        ReprCounted.calls += 1
        return "ReprCounted()"


class Named:
    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return self.text


def recursive_list():
    items = [(0, 1)]
    items.append(items)
    return items


def fit(*args, **kwargs):
    return lambda cls: cls(2, [(0, 1)]).fit_predict(*args, **kwargs)


def init(*args, **kwargs):
    return lambda cls: cls(*args, **kwargs)


# Refused calls with short arguments, on every path: a conversion that fails, too many or too
# few arguments, keywords, a method called on something else, and reprs of every shape.
SHORT = {
    "float count": init(3.0, []),
    "count past 32 bits": init(2**31, [(0, 1)]),
    "float in a pair": init(3, [(0, 1), (1, 1.5)]),
    "pair of three": init(3, [(0, 1, 2)]),
    "generator with a float": lambda cls: cls(3, ((0, x / 2) for x in range(3))),
    "set with None": init(3, {(0, 1), None}),
    "deque with a str": init(3, deque([(0, 1), "01"])),
    "str edge list": init(3, "01"),
    "dict edge list": init(3, {0: 1, 1: (2, "x")}),
    "frozenset edge list item": init(3, [frozenset({1, 2}), frozenset()]),
    "nested tuples": init(3, [((0,), (1, (2,)))]),
    "empty containers": init(3, [[], (), {}, set()]),
    "recursive list": init(3, recursive_list()),
    "no arguments": init(),
    "one argument": init(3),
    "three arguments": init(3, [], None),
    "keywords only": init(node_count=3, edges=[]),
    "positional and keyword": init(3, arg1=[(0, 1)]),
    "repr raises": init(ReprRaises(), []),
    "repr with std::": init(Named("std::vector"), []),
    "non-ASCII repr": init(Named("dür ☃ 𝄞"), []),
    "bytes": init(b"\x00'\"", []),
    "max_iter float": fit(5.0),
    "max_iter keyword float": fit(max_iter=5.0),
    "max_iter None": fit(None),
    "two positional": fit(1, 2),
    "unknown keyword": fit(iterations=5),
    "positional and max_iter keyword": fit(1, max_iter=2),
    "max_iter list": fit([(0, 1)] * 3),
    "method on another object": lambda cls: cls.fit_predict(5, 1),
    "method on None": lambda cls: cls.fit_predict(None),
}

ADDRESS = re.compile(r" at 0x[0-9a-f]+>")


def refusal(call, cls):
    with pytest.raises(TypeError) as caught:
        call(cls)
    error = caught.value
    message = ADDRESS.sub(" at ADDRESS>", str(error).replace("_orvi_plain", "_orvi_core"))
    return message, error.__context__, error.__cause__


@pytest.mark.parametrize("call", SHORT.values(), ids=SHORT)
def test_short_arguments_give_the_standard_message(call, plain_core):
    message, context, cause = refusal(call, ORVI_Core)
    assert (message, context, cause) == refusal(call, plain_core)
    assert "incompatible" in message


def repetition(message):
    """The text after "Invoked with: " up to the end of its line."""
    return message.split("\nInvoked with: ", 1)[1].split("\n", 1)[0]


BIG = 10**5


def big_edges(bad_at):
    edges = [(k % 97, (k + 1) % 97) for k in range(BIG)]
    edges[bad_at] = (0, 0.5)
    return edges


@pytest.mark.parametrize(
    ("make", "position"),
    [
        pytest.param(lambda: big_edges(BIG - 1), BIG - 1, id="list, last pair"),
        pytest.param(lambda: tuple(big_edges(BIG // 2)), BIG // 2, id="tuple"),
        pytest.param(lambda: iter(big_edges(7)).__iter__(), None, id="plain iterator"),
        pytest.param(lambda: (p for p in big_edges(123)), 123, id="generator"),
        pytest.param(lambda: deque(big_edges(40_000)), 40_000, id="deque"),
        pytest.param(lambda: [*big_edges(3)[:-1], None], 3, id="first bad pair counts"),
        pytest.param(lambda: [(k, k) for k in range(BIG)] + [(0, 1, 2)], BIG, id="pair of three"),
    ],
)
def test_a_long_edge_list_is_cut_and_the_refused_edge_named(make, position):
    edges = make()
    full = repr(edges)
    with pytest.raises(TypeError) as caught:
        ORVI_Core(97, edges)
    message = str(caught.value)
    shown = repetition(message).removeprefix("97, ")
    if len(full) > LIMIT:
        assert len(shown) == LIMIT
        assert shown == full[: LIMIT - 3] + "..."
    else:
        assert shown == full
    tail = message.split(shown, 1)[1]
    assert tail == (POSITION.format(position) if position is not None and shown != full else "")
    assert len(message) < 1000


HUGE = [(k, k) for k in range(BIG)]

# (arguments of the constructor or of fit_predict, keyword arguments, refused edge or None)
LONG = {
    "surplus argument": ("init", (3, HUGE, HUGE), {}, None),
    "node count": ("init", (HUGE, HUGE), {}, None),
    "keywords": ("init", (3, HUGE), {"extra": HUGE, "k" * 1000: 1}, None),
    "max_iter": ("fit", (HUGE,), {}, None),
    "max_iter keywords": ("fit", (), {"max_iter": HUGE, "more": HUGE}, None),
    "long str": ("init", ("x" * 10**6, []), {}, None),
    "long bytes": ("init", (b"\x01" * 10**5, []), {}, None),
    "nested": ("init", (3, [[HUGE]]), {}, 0),
    "dict": ("init", (3, dict.fromkeys(range(BIG))), {}, None),
    "set": ("init", (3, {0.5, *range(BIG)}), {}, 0),
    "frozenset": ("init", (3, frozenset(range(BIG))), {}, 0),
    "tuple of tuples": ("init", (3, tuple(HUGE)), {"x": 1}, None),
    "non-ASCII": ("init", ("☃𝄞" * 500, [Named("é" * 400)]), {"ü" * 400: 1}, None),
}


@pytest.mark.parametrize(("member", "args", "kwargs", "position"), LONG.values(), ids=LONG)
def test_long_arguments_are_cut(member, args, kwargs, position, plain_core):
    """The standard message with every long argument (and keyword name) cut to its first 297
    characters and "...", and a line naming the refused edge of a cut edge list."""

    def call(cls):
        if member == "init":
            return cls(*args, **kwargs)
        return cls(2, [(0, 1)]).fit_predict(*args, **kwargs)

    message = refusal(call, ORVI_Core)[0]
    expected = refusal(call, plain_core)[0]
    texts = [repr(a) for a in (*args, *kwargs.values())] + list(kwargs)
    for text in sorted((t for t in texts if len(t) > LIMIT), key=len, reverse=True):
        expected = expected.replace(text, text[: LIMIT - 3] + "...")
    if position is not None:
        expected += POSITION.format(position)
    assert message == expected
    assert len(message) < 2000


def test_the_full_repr_is_never_built():
    """Items past the cut are never asked for their repr: one that would raise does not spoil
    the message, and a counting one is not counted."""
    ReprCounted.calls = 0
    edges = [(k, k) for k in range(1000)] + [ReprCounted(), ReprRaises()]
    with pytest.raises(TypeError) as caught:
        ORVI_Core(3, edges)
    assert ReprCounted.calls == 0
    assert repetition(str(caught.value)).endswith("...")
    assert "<repr raised Error>" not in str(caught.value)


def test_a_refusal_keeps_no_reference():
    huge = [(k, 0.5) for k in range(1000)]
    count = ReprCounted()
    watched = [huge, count, *huge[:10]]
    before = [sys.getrefcount(o) for o in watched]
    for call in (
        lambda: ORVI_Core(3, huge),
        lambda: ORVI_Core(count, huge),
        lambda: ORVI_Core(3, huge, x=count),
        lambda: ORVI_Core(2, [(0, 1)]).fit_predict(huge),
    ):
        with pytest.raises(TypeError):
            call()
    assert [sys.getrefcount(o) for o in watched] == before


def test_a_refused_node_count_leaves_the_edge_list_unread():
    read = []

    def edges():
        read.append(True)
        yield (0, 1)

    generator = edges()
    with pytest.raises(TypeError, match=r"Invoked with: \[1, 2\], <generator object"):
        ORVI_Core([1, 2], generator)
    assert read == []
    assert list(generator) == [(0, 1)]
