"""Randomized arguments for `ORVI_Core(node_count, edges)` and `fit_predict(max_iter)`.

Every call must end as the same call of the plain engine ends (`plain_core`, bound by
pybind11's standard conversion alone), on fresh objects built from the same description: the
same labelling, items in order, or the same exception with the same message. Among them:

* TypeError with the binding's "incompatible ... arguments" message for a refused argument;
* the exception that Python code raised while the edge list was read (a `__len__`, an
  `__iter__`, a generator body, a `map` function, an item's `__len__` or `__getitem__`);
* ValueError for a negative node count ("vector::_M_default_append"), for node ids outside
  0..n-1, and for a length so large that no vector can reserve it ("vector::reserve");
* MemoryError for a length whose reservation cannot be allocated.

What the plain engine cannot show is checked on the module alone: the exception raised is the
very object that the test's code raised; a refused conversion leaves no error chained to the
TypeError; no argument gains or loses a reference; nothing is read after a refused node count,
nor from an edge list refused outright. Each generated value is a plain description (`Num`,
`Pair`, `Edges`) from which the test builds fresh Python objects for each engine.
"""

import array
import inspect
import math
import os
import sys
from collections import UserList, deque
from dataclasses import dataclass
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest
from _orvi_core import ORVI_Core
from argtypes import Index, IndexRaises, IntOnly, StrSub
from hypothesis import assume, event, given, settings
from hypothesis import strategies as st

# Under a sanitizer, operator new aborts the process on an allocation that it cannot serve,
# instead of throwing std::bad_alloc: no case may ask for an impossible reservation there.
ALLOCATION_FAILURES_THROW = os.environ.get("ORVI_SANITIZER", "") == ""

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1

# Values at and just past the limits of the 32-bit and 64-bit reads.
BOUNDARY = [
    INT32_MIN,
    INT32_MAX,
    INT32_MIN - 1,
    INT32_MAX + 1,
    2**32,
    -(2**32),
    2**32 + 1,
    INT64_MIN,
    INT64_MAX,
    INT64_MIN - 1,
    INT64_MAX + 1,
    2**64,
    10**30,
    -(10**30),
]


def in32(v):
    return INT32_MIN <= v <= INT32_MAX


def in64(v):
    return INT64_MIN <= v <= INT64_MAX


class Planted(Exception):
    """Raised by the test's own objects; must come out of the constructor unchanged."""


class Context:
    """Per-call bookkeeping: the exceptions the built objects will raise and what they touched."""

    def __init__(self):
        self.touched = 0
        self.keep = []  # every built object, so that no id is reused during the call
        # The planted exceptions are kept apart: a generator frame that refers to one lets go
        # of it when it finishes, so their reference counts are no measure of the module.
        self.exceptions = []
        self.lists = self.zipped = None  # containers that must outlive a finished generator
        # The order in which a set hands out the built pairs (their positions), or None: it
        # follows their hashes, which for objects hashed by identity differ from build to build.
        self.set_order = None

    def planted(self, kind):
        exc = kind(f"planted {len(self.exceptions)}")
        self.exceptions.append(exc)
        return exc


# ---------------------------------------------------------------------------------------------
# Integers: the node count, both ends of every pair, max_iter.


class PlainInt(int):
    pass


class IntBadIndex(int):
    def __index__(self):
        raise Planted("an int subclass is read by value, not through __index__")


class IntOwnInt(int):
    def __new__(cls, value, other):
        obj = super().__new__(cls, value)
        obj.other = other
        return obj

    def __int__(self):
        return self.other


class IndexNonInt:
    def __index__(self):
        return 1.5  # noqa: PLE0305 - the point: Python raises TypeError for it


class IndexAndInt:
    def __init__(self, index, other):
        self.index, self.other = index, other

    def __index__(self):
        return self.index

    def __int__(self):
        return self.other


class IndexRaisesIntWorks:
    def __init__(self, other):
        self.other = other

    def __index__(self):
        raise RuntimeError("no index")

    def __int__(self):
        return self.other


class IntRaises:
    def __int__(self):
        raise ArithmeticError("no int")


class FloatOnly:
    def __float__(self):
        return 1.0


class FloatWithIndex(float):
    def __index__(self):
        return 1


def numpy_scalar(value):
    """A numpy integer scalar of the value where one holds it (read through __index__)."""
    if in64(value):
        return np.int64(value)
    if 0 <= value < 2**64:
        return np.uint64(value)
    return value


def trunc_div(p, q):
    """int(Fraction(p, q)): the quotient rounded towards zero, in integer arithmetic."""
    quotient = abs(p) // abs(q)
    return quotient if (p >= 0) == (q > 0) else -quotient


@dataclass(frozen=True)
class Num:
    """One integer argument: `kind` says how it is spelled, `a` and `b` are its values."""

    kind: str
    a: int = 0
    b: int = 0

    def build(self):
        a, b = self.a, self.b
        return {
            "int": lambda: int(str(a)),  # a fresh object, not a cached small int
            "bool": lambda: bool(a),
            "int_sub": lambda: PlainInt(a),
            "np_int": lambda: numpy_scalar(a),
            "int_bad_index": lambda: IntBadIndex(a),
            "int_own_int": lambda: IntOwnInt(a, b),
            "index": lambda: Index(a),
            "index_raises": IndexRaises,
            "index_nonint": IndexNonInt,
            "index_int": lambda: IndexAndInt(a, b),
            "index_raises_int": lambda: IndexRaisesIntWorks(b),
            "int_only": lambda: IntOnly(b),
            "int_raises": IntRaises,
            "float": lambda: [1.0, -0.0, float("nan"), float("inf"), a / 3 if in64(a) else 1e300][
                b % 5
            ],
            "float_index": lambda: FloatWithIndex(1.0),
            "float_only": FloatOnly,
            "complex": lambda: complex(1 if b % 2 else 0, 0),
            "decimal": lambda: Decimal(f"{a}.{b}"),
            "decimal_special": lambda: Decimal(["NaN", "Infinity", "-Infinity"][b % 3]),
            "fraction": lambda: Fraction(a, b),
            "str": lambda: str(a),
            "bytes": lambda: str(a).encode(),
            "none": lambda: None,
            "list": lambda: [a],
        }[self.kind]()

    def predict(self):
        """The converted value, or None where the conversion refuses the object."""
        a, b = self.a, self.b
        if self.kind in ("int", "int_sub", "int_bad_index", "index", "bool", "np_int"):
            # Read directly (an int subclass by its value); any value outside the 32-bit range
            # is refused, whether the 64-bit read overflowed (then int() gives the same value)
            # or not.
            value = a
        elif self.kind in ("int_own_int", "index_int"):
            # A 64-bit read that succeeds decides alone; only an overflow falls back to int(),
            # which calls __int__.
            value = a if in64(a) else b
        elif self.kind in ("index_raises_int", "int_only"):
            value = b  # the read fails, the object is number-like, int() calls __int__
        elif self.kind == "decimal":
            value = a  # int() truncates a.b towards zero
        elif self.kind == "fraction":
            value = trunc_div(a, b)
        else:
            # floats (also with __index__), complex, int() failing, NaN / infinite decimals,
            # and objects that are not number-like at all
            return None
        return value if in32(value) else None


# Kinds that are always refused, whatever their values.
REFUSED_NUM_KINDS = [
    "index_raises",
    "index_nonint",
    "int_raises",
    "float",
    "float_index",
    "float_only",
    "complex",
    "decimal_special",
    "str",
    "bytes",
    "none",
    "list",
]


@st.composite
def nums(draw, low, high, exotic=True, wild_share=4):
    """A Num. Tame ones convert to a value from low..high, through an int, an int subclass,
    __index__, bool, Decimal or Fraction. With `exotic`, one in `wild_share` is wild instead: its
    values may come from the 32-bit and 64-bit limits or from anywhere, and its spelling may be
    refused outright or go through the int() fallback."""
    small = st.integers(low, high)
    wild = exotic and draw(st.integers(1, wild_share)) == 1
    value = st.one_of(small, st.sampled_from(BOUNDARY), st.integers()) if wild else small
    kinds = ["int"] * 6 + ["int_sub", "index", "bool", "decimal", "fraction", "np_int"]
    if wild:
        kinds = [
            "int",
            "int_sub",
            "np_int",
            "index",
            "int_bad_index",
            "int_own_int",
            "index_int",
            "int_own_int",
            "index_int",
            "index_raises_int",
            "int_only",
            "decimal",
            "fraction",
            *REFUSED_NUM_KINDS,
        ]
    kind = draw(st.sampled_from(kinds))
    if kind in ("int_own_int", "index_int"):
        # The 64-bit read decides unless it overflows: a first value around the limits and a
        # second one in range tell the two paths apart.
        return Num(kind, draw(st.one_of(small, st.sampled_from(BOUNDARY))), draw(small))
    if kind == "bool":
        if max(low, 0) > min(high, 1):
            return Num("int", draw(small))
        return Num(kind, draw(st.integers(max(low, 0), min(high, 1))))
    if kind == "decimal":
        return Num(kind, draw(value), draw(st.integers(0, 999)))
    if kind == "fraction":
        q = draw(st.integers(1, 9)) * draw(st.sampled_from([1, -1]))
        if wild:
            return Num(kind, draw(value), q)
        # (a * q + r) / q with |r| < |q| and r of the sign of a * q truncates to a
        a = draw(value)
        r = draw(st.integers(0, abs(q) - 1)) * (1 if a * q >= 0 else -1)
        return Num(kind, a * q + r, q)
    return Num(kind, draw(value), draw(value))


# ---------------------------------------------------------------------------------------------
# Pairs: the items of the edge list.


class CustomPair:
    """A sequence of two elements by __len__ and __getitem__, which may lie or raise."""

    def __init__(self, elements, length=None, len_error=None, get_error=None):
        self.elements = elements
        self.length = len(elements) if length is None else length
        self.len_error, self.get_error = len_error, get_error

    def __len__(self):
        if self.len_error is not None:
            raise self.len_error
        return self.length

    def __getitem__(self, i):
        if self.get_error is not None and i == self.get_error[0]:
            raise self.get_error[1]
        return self.elements[i]


@dataclass(frozen=True)
class Pair:
    """One item of the edge list. `elems` are its elements for the kinds that hold Nums;
    `small` are plain small values for the kinds that can only hold plain integers."""

    kind: str
    elems: tuple = ()
    small: tuple = ()

    def build(self, ctx):
        """Returns the item object."""
        kind, elems = self.kind, self.elems
        if kind in ("tuple", "list", "deque", "custom", "custom_long", "get_raises"):
            objs = [e.build() for e in elems]
            ctx.keep.extend(objs)
            if kind == "tuple":
                return tuple(objs)
            if kind == "list":
                return objs
            if kind == "deque":
                return deque(objs)
            if kind == "custom":
                return CustomPair(objs)
            if kind == "custom_long":
                # __len__ claims 3 while only two elements exist: refused on the length alone.
                return CustomPair(objs, length=3)
            # get_raises: __getitem__ raises at index small[0]; elements before it are read.
            return CustomPair(objs, get_error=(self.small[0], ctx.planted(Planted)))
        if kind == "len_raises":
            return CustomPair([0, 0], len_error=ctx.planted(Planted))
        x, y = self.small
        if kind == "range":  # range(x, x + 2y, y) holds exactly x and x + y
            return range(x, x + 2 * y, y)
        if kind == "range3":
            return range(x, x + 3 * y, y)
        if kind == "bytes":
            return bytes([x, y])
        if kind == "bytearray":
            return bytearray([x, y])
        if kind == "array_q":
            return array.array("q", [x, y])
        if kind == "array_d":
            return array.array("d", [x, y])
        if kind == "str2":
            return f"{x % 10}{y % 10}"  # two 1-character strings
        if kind == "set2":
            return {x, y + 100}  # not a sequence
        if kind == "dict2":
            return {x: y}
        if kind == "int":
            return x
        if kind == "none":
            return None
        if kind == "iter2":
            return iter([x, y])
        raise AssertionError(kind)


SEQ_PAIR_KINDS = ["tuple"] * 6 + ["list", "deque", "custom"]
SMALL_PAIR_KINDS = ["range", "bytes", "bytearray", "array_q"]
REFUSED_PAIR_KINDS = [
    "custom_long",
    "range3",
    "array_d",
    "str2",
    "set2",
    "dict2",
    "int",
    "none",
    "iter2",
]


@st.composite
def pairs(draw, n, exotic=True, exotic_elems=None):
    """A Pair whose node ids mostly lie in or just around 0..n-1 (only in it without `exotic`,
    where n must be 1 or more). With `exotic`, one pair in five is of a kind that is refused,
    has the wrong length or raises. `exotic_elems` (default: `exotic`) lets the elements be
    wild Nums."""
    exotic_elems = exotic if exotic_elems is None else exotic_elems
    low, high = (-1, n) if exotic else (0, n - 1)
    kinds = SEQ_PAIR_KINDS + SMALL_PAIR_KINDS
    if exotic and draw(st.integers(0, 4)) == 0:
        kinds = ["get_raises", "len_raises", "wrong_len", *REFUSED_PAIR_KINDS]
    elif not exotic and n == 1:
        kinds.remove("range")  # a range of two distinct ids needs two nodes
    kind = draw(st.sampled_from(kinds))
    elem = nums(low, high, exotic_elems)
    if kind in ("tuple", "list", "deque", "custom"):
        return Pair(kind, (draw(elem), draw(elem)))
    if kind in ("custom_long", "get_raises"):
        return Pair(kind, (draw(elem), draw(elem)), (draw(st.integers(0, 1)),))
    if kind == "wrong_len":
        size = draw(st.sampled_from([0, 1, 3]))
        return Pair(
            draw(st.sampled_from(["tuple", "list"])), tuple(draw(elem) for _ in range(size))
        )
    if kind == "len_raises":
        return Pair(kind)
    if kind == "range":
        x = draw(st.integers(0, max(n - 1, 0)))
        low, high = (-x - 1, n - x) if exotic else (-x, n - 1 - x)
        return Pair(kind, small=(x, draw(st.sampled_from([d for d in range(low, high + 1) if d]))))
    if kind == "range3":
        return Pair(kind, small=(draw(st.integers(low, high)), draw(st.integers(1, 3))))
    values = st.integers(0, n + 1) if exotic else st.integers(0, n - 1)
    return Pair(kind, small=(draw(values), draw(values)))


# ---------------------------------------------------------------------------------------------
# Edge lists: the outer container.


class LyingSeq:
    """A sequence by __len__ and __getitem__; __len__ reports `length`, which may be wrong."""

    def __init__(self, ctx, items, length):
        self.ctx, self.items, self.length = ctx, items, length

    def __len__(self):
        self.ctx.touched += 1
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length

    def __getitem__(self, i):
        self.ctx.touched += 1
        if i >= len(self.items):
            raise IndexError(i)  # the end of the sequence, as the sequence protocol reads it
        return self.items[i]


class IterSeq:
    """A sequence whose __iter__ decides what is read; it may raise after `fail_at` items."""

    def __init__(self, ctx, items, fail_at, exc):
        self.ctx, self.items, self.fail_at, self.exc = ctx, items, fail_at, exc

    def __len__(self):
        self.ctx.touched += 1
        return len(self.items)

    def __getitem__(self, i):
        raise AssertionError("items are read through __iter__")

    def __iter__(self):
        self.ctx.touched += 1
        if self.fail_at == -2:
            raise self.exc  # __iter__ itself fails
        return self._items()

    def _items(self):
        for i, item in enumerate(self.items):
            if i == self.fail_at:
                raise self.exc
            yield item
        if self.fail_at == len(self.items):
            raise self.exc


class OnlyIter:
    """Iterable but neither a sequence nor one of the accepted iterable types: refused unread."""

    def __init__(self, ctx, items):
        self.ctx, self.items = ctx, items

    def __iter__(self):
        self.ctx.touched += 1
        return iter(self.items)


def named_iterable(name):
    """A class whose type name is `name`; the names "map" and "zip" make it accepted."""

    def __iter__(self):
        self.ctx.touched += 1
        for i, item in enumerate(self.items):
            if i == self.fail_at:
                raise self.exc
            yield item
        if self.fail_at == len(self.items):
            raise self.exc

    def __init__(self, ctx, items, fail_at, exc):
        self.ctx, self.items, self.fail_at, self.exc = ctx, items, fail_at, exc

    return type(name, (), {"__init__": __init__, "__iter__": __iter__})


NAMED_ZIP, NAMED_MAP, NAMED_OTHER = (
    named_iterable("zip"),
    named_iterable("map"),
    named_iterable("zap"),
)


@dataclass
class Plan:
    """What the module alone must show for a built edge list: `untouched` is True for containers
    whose every access is counted in the context, `refused` for those refused outright, before
    anything is read."""

    untouched: bool = False
    refused: bool = False


def hashable(obj):
    try:
        hash(obj)
    except TypeError:
        return False
    return True


@dataclass(frozen=True)
class Edges:
    kind: str
    items: tuple = ()
    fail_at: int = -1  # where reading raises; -1 for never
    extra: int = 0

    def build(self, ctx):
        if self.kind == "zip":
            # Nothing of a zip is watched: it keeps its last result tuple, with the elements in
            # it, and those may be constants shared with a watched object (1.0 is one object).
            firsts = [item.elems[0].build() for item in self.items]
            seconds = [item.elems[1].build() for item in self.items]
            ctx.zipped = (firsts, seconds)
            return zip(firsts, seconds, strict=True), Plan()
        objs = [item.build(ctx) for item in self.items]
        ctx.keep.extend(objs)
        ctx.lists = objs  # held here, not only by a generator frame that may finish
        fail = self.fail_at if 0 <= self.fail_at <= len(objs) else -1
        kind = self.kind
        if kind in ("set", "frozenset", "dict_keys") and not all(map(hashable, objs)):
            kind = "tuple"
        counted = Plan(untouched=True)

        if kind == "list":
            return objs, Plan()
        if kind == "tuple":
            return tuple(objs), Plan()
        if kind == "deque":
            return deque(objs), Plan()
        if kind == "userlist":
            return UserList(objs), Plan()
        if kind == "lying":
            # __len__ only sizes the reservation: a count that is merely wrong changes nothing.
            length = max(0, len(objs) + self.extra)
            return LyingSeq(ctx, objs, length), counted
        if kind == "len_special":
            lengths = [
                ctx.planted(Planted),
                -1,  # Python's own check of __len__
                2**64,  # does not fit a Py_ssize_t
                2**61,  # past max_size(): ValueError "vector::reserve"
                2**50,  # 8 PiB of pairs cannot be allocated: MemoryError
            ]
            if not ALLOCATION_FAILURES_THROW:
                lengths.pop()
            return LyingSeq(ctx, objs, lengths[self.extra % len(lengths)]), counted
        if kind == "iter_seq":
            at = -2 if self.extra % 4 == 0 and fail >= 0 else fail
            return IterSeq(ctx, objs, at, ctx.planted(Planted)), counted

        # Accepted non-sequences are first copied into a tuple: an error while copying wins
        # over anything wrong with the items.
        exc = ctx.planted(Planted)
        if kind == "generator":

            def generate():
                ctx.touched += 1
                for i, obj in enumerate(objs):
                    if i == fail:
                        raise exc
                    yield obj
                if fail == len(objs):
                    raise exc

            gen = generate()
            ctx.keep.append(gen)
            return gen, counted
        if kind == "map":

            def pick(i):
                ctx.touched += 1
                if i == fail:
                    raise exc
                return objs[i]

            return map(pick, range(len(objs) + (fail == len(objs)))), counted
        if kind in ("named_zip", "named_map"):
            cls = NAMED_ZIP if kind == "named_zip" else NAMED_MAP
            return cls(ctx, objs, fail, exc), counted
        if kind in ("set", "frozenset", "dict_keys"):
            # Two pairs of equal hashes are compared, and some spellings refuse to be
            # (numpy's integers against a Decimal): such an input cannot even be built.
            try:
                hash_together = dict.fromkeys(objs)
            except TypeError:
                assume(False)
            if kind == "dict_keys":
                return hash_together.keys(), Plan()
        if kind in ("set", "frozenset"):
            built = set(objs) if kind == "set" else frozenset(objs)
            position = {id(obj): i for i, obj in enumerate(objs)}
            ctx.set_order = tuple(position[id(obj)] for obj in built)
            return built, Plan()
        if kind == "dict_values":
            return dict(enumerate(objs)).values(), Plan()
        if kind == "dict_items":
            # items (u, v) of a dict built from the pairs' elements: a later equal key keeps
            # the first key object and takes the last value.
            elems = {}
            for item in self.items:
                u, v = item.elems[0].build(), item.elems[1].build()
                ctx.keep.extend([u, v])
                if hashable(u):
                    try:
                        elems[u] = v
                    except TypeError:  # an equal hash, and keys that refuse to be compared
                        assume(False)
            return elems.items(), Plan()

        # Refused outright, and not read.
        refused = Plan(untouched=True, refused=True)
        if kind == "only_iter":
            return OnlyIter(ctx, objs), refused
        if kind == "named_other":
            return NAMED_OTHER(ctx, objs, fail, exc), refused
        if kind == "iterator":
            it = iter(objs)
            ctx.keep.append(it)
            return it, Plan()
        if kind == "filter":
            return filter(None, objs), Plan()
        if kind == "dict":
            return dict(enumerate(objs)), Plan()
        # Containers of plain values: accepted only while empty, since an int is no pair;
        # str and bytes are refused even when empty.
        size = self.extra % 3
        if kind == "range":
            return range(size), Plan()
        if kind == "bytearray":
            return bytearray(size), Plan()
        if kind == "memoryview":
            return memoryview(bytes(size)), Plan()
        if kind == "array":
            return array.array("i", range(size)), Plan()
        if kind == "str":
            return "01"[:size], Plan()
        if kind == "str_sub":
            return StrSub("01"[:size]), Plan()
        if kind == "bytes":
            return b"\x00\x01"[:size], Plan()
        if kind == "none":
            return None, Plan()
        raise AssertionError(kind)


SEQUENCE_KINDS = ["list"] * 4 + ["tuple", "deque", "userlist", "lying"]
COPIED_KINDS = [
    "generator",
    "map",
    "named_zip",
    "named_map",
    "set",
    "frozenset",
    "dict_keys",
    "dict_values",
]
ZIPPED_KINDS = ["zip", "dict_items"]  # built from the elements of 2-element pairs
ODD_KINDS = [
    "len_special",
    "iter_seq",
    "only_iter",
    "named_other",
    "iterator",
    "filter",
    "dict",
    "range",
    "bytearray",
    "memoryview",
    "array",
    "str",
    "str_sub",
    "bytes",
    "none",
]


@st.composite
def edge_lists(draw, n, exotic=True, exotic_pairs=None, exotic_elems=None):
    """An Edges description. `exotic` lets the container be an odd one (refused, lying about its
    length, raising while it is read); `exotic_pairs` and `exotic_elems` (default: `exotic`) do
    the same for the pairs and their elements. Without any of them, every id is in 0..n-1."""
    exotic_pairs = exotic if exotic_pairs is None else exotic_pairs
    exotic_elems = exotic if exotic_elems is None else exotic_elems
    kinds = SEQUENCE_KINDS + COPIED_KINDS + ZIPPED_KINDS
    if exotic and draw(st.integers(0, 2)) == 0:
        kinds = ODD_KINDS
    kind = draw(st.sampled_from(kinds))
    size = draw(st.integers(0, 8))
    if kind in ZIPPED_KINDS:
        elem = nums(-1, n, exotic_elems) if exotic_pairs else nums(0, n - 1, exotic_elems)
        items = tuple(Pair("tuple", (draw(elem), draw(elem))) for _ in range(size))
    else:
        items = tuple(draw(pairs(n, exotic_pairs, exotic_elems)) for _ in range(size))
    fail_at = draw(st.integers(-1, size)) if exotic and draw(st.integers(0, 2)) == 0 else -1
    return Edges(kind, items, fail_at, draw(st.integers(-3, 1000)))


# ---------------------------------------------------------------------------------------------
# Running a case.


def check_labelling(n, result):
    """One entry per node id; labels 0, 1, 2, ... in order of first appearance by ascending id."""
    assert type(result) is dict
    assert sorted(result) == list(range(n))
    seen = 0
    for i in range(n):
        label = result[i]
        assert type(label) is int
        assert 0 <= label <= seen, f"node {i} has label {label} before label {seen} appeared"
        seen += label == seen


def comparable(error):
    """An exception as the two engines must agree on it: its type and message. A TypeError's
    message is compared up to the arguments it repeats, whose reprs hold the objects' addresses
    (test_refusal_messages compares the rest)."""
    message = str(error).replace("_orvi_plain", "_orvi_core")
    if type(error) is TypeError:
        message = message.split("Invoked with:")[0]
    return type(error), message


def plain_outcome(plain_core, build, max_iter):
    """What the plain engine makes of fresh objects from `build()`: ("ok", the result's items)
    or the exception, comparable()."""
    node_count, edges, _, _ = build()
    try:
        engine = plain_core(node_count, edges)
    except Exception as error:  # noqa: BLE001 - the exceptions themselves are compared
        return comparable(error)
    return "ok", list(engine.fit_predict(max_iter).items())


def check_own_exception(error, ctx):
    """What pybind11's own conversion cannot show: an exception raised by the test's objects is
    the very object raised, and a refusal leaves no error of a failed attempt chained to it."""
    __tracebackhide__ = True
    if isinstance(error, Planted):
        number = int(str(error).rsplit(" ", 1)[1])
        assert error is ctx.exceptions[number], "not the exception object that was raised"
    if type(error) is TypeError:
        assert "incompatible" in str(error), repr(error)
        # on the paths where a fallback then succeeds, an error left set would surface as
        # SystemError instead of a result
        assert error.__context__ is None, repr(error.__context__)
        assert error.__cause__ is None, repr(error.__cause__)


def describe(outcome):
    """A label for Hypothesis' statistics (--hypothesis-show-statistics)."""
    if outcome[0] == "ok":
        return "accepted, with pairs" if outcome[1] else "accepted, empty"
    return f"raises {outcome[0].__name__}"


def refcounts(objs):
    return [sys.getrefcount(o) for o in objs]


def builder(node_count, edges):
    """A function that builds fresh arguments from the descriptions: (node count object, edge
    list object, plan, context). `node_count` is a Num or a plain int; `edges` an Edges, or a
    ArrayEdges, or a list of Pairs to pass as a list."""

    def build():
        ctx = Context()
        count = node_count.build() if isinstance(node_count, Num) else node_count
        if isinstance(edges, Edges):
            edges_obj, plan = edges.build(ctx)
        elif isinstance(edges, ArrayEdges):
            edges_obj, plan = edges.build(), Plan()
        else:
            edges_obj, plan = [pair.build(ctx) for pair in edges], Plan()
            ctx.keep.extend(edges_obj)
        return count, edges_obj, plan, ctx

    return build


def run_case(plain_core, node_count, edges, max_iter):
    """Calls the constructor and fit_predict on fresh objects, and checks the outcome against
    the plain engine's on other fresh objects from the same descriptions; returns the context
    and the outcome."""
    build = builder(node_count, edges)
    plain_build = build()
    expected = plain_outcome(plain_core, lambda: plain_build, max_iter)
    event(describe(expected))
    n_obj, edges_obj, plan, ctx = build()
    # Two sets of the same pairs may hand them out in two orders, with two outcomes: such an
    # example says nothing about the module.
    assume(ctx.set_order == plain_build[3].set_order)
    n_value = node_count.predict() if isinstance(node_count, Num) else node_count
    watched = [n_obj, edges_obj, *ctx.keep]
    before = refcounts(watched)
    error = None
    try:
        engine = ORVI_Core(n_obj, edges_obj)
    except BaseException as exc:  # noqa: BLE001 - every exception type is checked below
        error = exc
        exc.__traceback__ = None  # drop the frames, so that refcounts settle
    if error is None:
        result = engine.fit_predict(max_iter)
        assert expected[0] == "ok", f"the plain engine gives {expected}, the module an object"
        check_labelling(n_value, result)
        assert list(result.items()) == expected[1]
        del engine, result
    else:
        assert comparable(error) == expected, f"the plain engine gives {expected}: {error!r}"
        check_own_exception(error, ctx)
        del error
    assert refcounts(watched) == before, "a call kept or dropped a reference to its arguments"
    if n_value is None and plan.untouched:
        assert ctx.touched == 0, "the edge list was read although the node count was refused"
    if plan.refused and plan.untouched:
        assert ctx.touched == 0, "a refused edge list was read"
    return ctx, expected


# ---------------------------------------------------------------------------------------------
# Tests.


@pytest.mark.libstdcxx("length_error messages")
@given(count=nums(-3, 12, wild_share=2), as_generator=st.booleans())
def test_node_count_conversion(plain_core, count, as_generator):
    """A refused node count raises TypeError before the edge list is looked at; an accepted
    negative count fails in the engine; an accepted count n gives n isolated nodes, node i with
    label i."""
    value = count.predict()
    assume(value is None or value <= 40)  # larger graphs only cost time here
    ctx = Context()
    obj = count.build()

    def empty():
        ctx.touched += 1
        yield from ()

    edges = empty() if as_generator else []
    expected = plain_outcome(plain_core, lambda: (count.build(), [], None, None), 0)
    error = None
    try:
        result = ORVI_Core(obj, edges).fit_predict(0)
    except (TypeError, ValueError) as exc:
        error = exc
    if error is not None:
        assert comparable(error) == expected, f"the plain engine gives {expected}: {error!r}"
        check_own_exception(error, ctx)
        if as_generator and value is None:
            assert inspect.getgeneratorstate(edges) == inspect.GEN_CREATED
    else:
        assert expected == ("ok", list(result.items()))
        assert result == {i: i for i in range(value)}


@given(max_iter=nums(-3, 6, wild_share=2), by_keyword=st.booleans())
def test_max_iter_conversion(max_iter, by_keyword):
    """One edge (0, 1): both strengths equal, no seeding; the first sweep gives node 0 the label
    of node 1, so any max_iter of 1 or more (up to 2**31 - 1) gives one community and any of 0
    or less keeps the two seeds. Refused values raise TypeError."""
    engine = ORVI_Core(2, [(0, 1)])
    value = max_iter.predict()
    obj = max_iter.build()
    before = sys.getrefcount(obj)
    error = result = None
    try:
        result = engine.fit_predict(max_iter=obj) if by_keyword else engine.fit_predict(obj)
    except TypeError as exc:
        error = exc
    if value is None:
        assert error is not None, f"{max_iter} should be refused"
        assert "incompatible function arguments" in str(error)
        assert error.__context__ is None, "a failed conversion attempt left its error chained"
        error.__traceback__ = None
    else:
        assert error is None, f"{max_iter} should convert to {value}: {error}"
        assert result == ({0: 0, 1: 0} if value >= 1 else {0: 0, 1: 1})
    assert sys.getrefcount(obj) == before


@st.composite
def element_cases(draw):
    n = draw(st.integers(0, 10))
    size = draw(st.integers(0, 6))
    elems = [(draw(nums(-1, n)), draw(nums(-1, n))) for _ in range(size)]
    return n, elems, draw(st.integers(-2, 6))


@given(case=element_cases())
def test_node_id_conversion(plain_core, case):
    """Every end of every pair goes through the integer conversion; the first pair with a refused
    end refuses the list, and ids outside 0..n-1 are rejected with ValueError naming the first
    bad pair."""
    n, elems, max_iter = case
    run_case(plain_core, n, [Pair("tuple", pair) for pair in elems], max_iter)


@st.composite
def construction_cases(draw):
    # One layer (or none, or all) is wild, so that refusals deep inside still meet otherwise
    # good arguments, and good arguments still come through often.
    wild = draw(
        st.sampled_from(
            ["none", "count", "container", "container+pairs", "pairs", "elements", "all"]
        )
    )
    exotic_count = wild in ("count", "all")
    n_num = draw(
        nums(-2 if exotic_count else 1, 10, exotic_count).filter(lambda c: (c.predict() or 0) <= 12)
    )
    n = n_num.predict()
    width = n if n is not None and n >= 1 else 4
    edges = edge_lists(
        width,
        exotic=wild in ("container", "container+pairs", "all"),
        exotic_pairs=wild in ("pairs", "container+pairs", "all"),
        exotic_elems=wild in ("elements", "all"),
    )
    return n_num, draw(edges), draw(st.integers(-2, 6))


@pytest.mark.libstdcxx("length_error messages")
@given(case=construction_cases())
def test_constructor_arguments(plain_core, case):
    """Random node counts and edge lists in every kind of container, with items that may be
    refused, lie about their length or raise: the outcome is the plain engine's, no argument
    object gains or loses a reference, and nothing is read after a refused node count."""
    n_num, edges, max_iter = case
    run_case(plain_core, n_num, edges, max_iter)


@st.composite
def valid_cases(draw):
    n = draw(st.integers(1, 10))
    return n, draw(edge_lists(n, exotic=False)), draw(st.integers(-2, 8))


@given(case=valid_cases())
def test_accepted_spellings_agree(plain_core, case):
    """Edge lists built only from accepted spellings of in-range ids (int subclasses, __index__,
    Decimal, Fraction, bool, ranges, bytes, arrays; every accepted container) must give exactly
    the labelling that the plain engine gives for the pairs its standard conversion reads."""
    n, edges, max_iter = case
    run_case(plain_core, n, edges, max_iter)


@st.composite
def bad_id_cases(draw):
    n = draw(st.integers(0, 6))
    ids = st.integers(-2, n + 1)
    size = draw(st.integers(2, 8))
    items = tuple(
        Pair("tuple", (Num("int", draw(ids)), Num("int", draw(ids)))) for _ in range(size)
    )
    kind = draw(st.sampled_from(SEQUENCE_KINDS + COPIED_KINDS + ZIPPED_KINDS))
    return n, Edges(kind, items)


@given(case=bad_id_cases())
def test_bad_ids_are_reported_in_reading_order(plain_core, case):
    """Pairs are taken in the container's own iteration order (a set's, a dict view's, a
    generator's), so the ValueError names the first pair with a bad id in that order, with its
    position in it."""
    n, edges = case
    run_case(plain_core, n, edges, 1)


@st.composite
def valid_items(draw):
    n = draw(st.integers(1, 8))
    return n, tuple(draw(pairs(n, exotic=False)) for _ in range(draw(st.integers(0, 6))))


@given(case=valid_items(), lie=st.integers(-6, 3000))
def test_wrong_sequence_length_changes_nothing(plain_core, case, lie):
    """A sequence's __len__ only sizes the room reserved for the pairs; the items are then read
    until the sequence ends, so a length that is too small or too large changes nothing."""
    n, items = case
    run_case(plain_core, n, Edges("lying", items, extra=lie), 3)


# The error of each length of len_special, and its message where it is the engine's own.
IMPOSSIBLE_LENGTH_ERRORS = [
    (Planted, None),
    (ValueError, None),
    (OverflowError, None),
    (ValueError, "vector::reserve"),
    (MemoryError, None),
]


@pytest.mark.parametrize(
    "special",
    [
        pytest.param(0, id="raising"),
        pytest.param(1, id="negative"),
        pytest.param(2, id="past ssize_t"),
        pytest.param(3, id="past max_size", marks=pytest.mark.libstdcxx("length_error messages")),
        pytest.param(
            4,
            id="unallocatable",
            marks=pytest.mark.skipif(
                not ALLOCATION_FAILURES_THROW,
                reason="the sanitizer's operator new aborts instead of throwing std::bad_alloc",
            ),
        ),
    ],
)
@settings(max_examples=max(10, settings.default.max_examples // 5))
@given(case=valid_items())
def test_impossible_sequence_length(plain_core, special, case):
    """A __len__ that raises, is negative or does not fit a Py_ssize_t fails as Python makes it
    fail; a length whose reservation cannot be allocated raises MemoryError, and one past the
    largest possible vector ValueError "vector::reserve". Nothing is read after it."""
    n, items = case
    ctx, outcome = run_case(plain_core, n, Edges("len_special", items, extra=special), 3)
    assert ctx.touched == 1  # __len__ alone
    assert outcome[0] is IMPOSSIBLE_LENGTH_ERRORS[special][0]
    assert IMPOSSIBLE_LENGTH_ERRORS[special][1] in (None, outcome[1])


# ---------------------------------------------------------------------------------------------
# numpy arrays as edge lists. An array is a sequence of its rows, so the conversion rules above
# decide: a row must be a sequence of exactly 2 items, and each item a number that converts to a
# 32-bit int. numpy's integer and bool scalars convert by value; float16 and float32 scalars
# (not float subclasses) through int(), towards zero, where NaN and infinities are refused;
# float64 scalars are floats, always refused.

INTEGER_DTYPES = ["int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64"]
TRUNCATED_DTYPES = ["float16", "float32"]
SHAPES = ["m2", "m3", "m1", "m", "m22", "02", "03", "0"]
LAYOUTS = ["c", "fortran", "transposed", "strided", "reversed", "unaligned", "readonly"]


def laid_out(array, layout):
    """The same values as `array`, lying in memory as `layout` says."""
    if layout == "fortran":
        return np.asfortranarray(array)
    if layout == "transposed":  # every axis reversed in memory: a transposed view of a copy
        return np.ascontiguousarray(array.T).T
    if layout == "strided":  # every other element along every axis of a larger array
        step = tuple(slice(1, None, 2) for _ in array.shape)
        larger = np.zeros(tuple(2 * size + 1 for size in array.shape), array.dtype)
        larger[step] = array
        return larger[step]
    if layout == "reversed":  # negative row stride
        return np.ascontiguousarray(array[::-1])[::-1]
    if layout == "unaligned":
        memory = bytearray(array.nbytes + 1)
        view = np.frombuffer(memory, array.dtype, count=array.size, offset=1)
        view = view.reshape(array.shape)
        view[...] = array
        return view
    if layout == "readonly":
        copy = array.copy()
        copy.flags.writeable = False
        return copy
    return array


@dataclass(frozen=True)
class ArrayEdges:
    """A numpy edge list: dtype, byte order ("<" or ">"), shape, the values in C order of the
    shape, and how the array lies in memory."""

    dtype: str
    order: str
    shape: tuple
    values: tuple
    layout: str

    def build(self):
        dtype = np.dtype(self.dtype).newbyteorder(self.order)
        array = np.array(self.values, dtype=dtype).reshape(self.shape)
        return laid_out(array, self.layout)


@st.composite
def array_values(draw, dtype, n):
    """One element for an array of `dtype`: mostly a node id around 0..n-1, else a value at the
    32-bit limits or at the limits of the dtype."""
    if dtype == "bool":
        return draw(st.booleans())
    if dtype in (*TRUNCATED_DTYPES, "float64"):
        special = [0.5, -0.5, -1.5, float(n) - 0.25, math.nan, math.inf, -math.inf]
        if dtype != "float16":
            # around the 32-bit limits: 2**31 - 128 is the largest float32 below 2**31
            special += [float(INT32_MIN), float(2**31 - 128), float(2**31), -float(2**31 + 256)]
        return draw(st.one_of(st.integers(-1, n).map(float), st.sampled_from(special)))
    info = np.iinfo(dtype)
    limits = [v for v in (*BOUNDARY[:4], int(info.min), int(info.max)) if info.min <= v <= info.max]
    ids = st.integers(max(-1, int(info.min)), n)
    return draw(st.one_of(ids, ids, ids, st.sampled_from(limits)))


@st.composite
def array_cases(draw):
    n = draw(st.integers(1, 8))
    dtype = draw(st.sampled_from(INTEGER_DTYPES * 3 + ["bool", *TRUNCATED_DTYPES, "float64"]))
    m = draw(st.integers(1, 6))
    shape = {
        "m2": (m, 2),
        "m3": (m, 3),
        "m1": (m, 1),
        "m": (m,),
        "m22": (m, 2, 2),
        "02": (0, 2),
        "03": (0, 3),
        "0": (0,),
    }[draw(st.sampled_from(["m2"] * 8 + SHAPES))]
    values = tuple(draw(array_values(dtype, n)) for _ in range(math.prod(shape)))
    order = draw(st.sampled_from("<>"))
    layout = draw(st.sampled_from(LAYOUTS))
    return n, ArrayEdges(dtype, order, shape, values, layout), draw(st.integers(-2, 6))


@given(case=array_cases())
def test_numpy_arrays(plain_core, case):
    """Arrays of every integer dtype (and bool and float ones), both byte orders, contiguous or
    not, transposed, reversed or unaligned, of several shapes: accepted or refused as their rows
    are, the same labelling as the pairs they hold, no reference gained or lost."""
    n, edges, max_iter = case
    event(f"{edges.dtype} {edges.layout}")
    run_case(plain_core, n, edges, max_iter)
