"""Randomized arguments for `ORVI_Core(node_count, edges)` and `fit_predict(max_iter)`.

Every call must either succeed, with the labelling that the same pairs give as a plain list of
tuples, or fail with the one exception that the conversion rules predict:

* TypeError with the binding's "incompatible ... arguments" message for a refused argument;
* the very exception object that Python code raised while the edge list was read (a `__len__`,
  an `__iter__`, a generator body, a `map` function, an item's `__len__` or `__getitem__`);
* ValueError for a negative node count ("vector::_M_default_append"), for node ids outside
  0..n-1, and for a length so large that no vector can reserve it ("vector::reserve");
* MemoryError for a length whose reservation cannot be allocated.

The predictor below follows the conversion rules on its own; it never asks the module. Each
generated value is a plain description (`Num`, `Pair`, `Edges`) from which the test builds fresh
Python objects and, separately, derives the expected outcome.
"""

import array
import inspect
import math
import os
import sys
from collections import UserList, deque
from dataclasses import dataclass, field
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest
from _orvi_core import ORVI_Core
from argtypes import Index, IndexRaises, IntOnly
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
# Outcomes.


@dataclass
class Ok:
    value: object


@dataclass
class Refused:
    pass


@dataclass
class Raises:
    """An exception the call must raise: `instance` when it is one of the test's own objects,
    else a type and, where it matters, the exact message."""

    type: type
    instance: BaseException | None = None
    message: str | tuple | None = None  # a tuple: (prefix, the rest or None if not checked)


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
        """Returns the item object and its predicted outcome (Ok((u, v)), Refused or Raises)."""
        kind, elems = self.kind, self.elems
        if kind in ("tuple", "list", "deque", "custom", "custom_long", "get_raises"):
            objs = [e.build() for e in elems]
            ctx.keep.extend(objs)
            outcome = self.read(elems)
            if kind == "tuple":
                return tuple(objs), outcome
            if kind == "list":
                return objs, outcome
            if kind == "deque":
                return deque(objs), outcome
            if kind == "custom":
                return CustomPair(objs), outcome
            if kind == "custom_long":
                # __len__ claims 3 while only two elements exist: refused on the length alone.
                return CustomPair(objs, length=3), Refused()
            # get_raises: __getitem__ raises at index small[0]; elements before it are read.
            where = self.small[0]
            exc = ctx.planted(Planted)
            obj = CustomPair(objs, get_error=(where, exc))
            if len(elems) != 2:
                return obj, Refused()
            for i, e in enumerate(elems):
                if i == where:
                    return obj, Raises(Planted, exc)
                if e.predict() is None:
                    return obj, Refused()
            return obj, outcome
        if kind == "len_raises":
            exc = ctx.planted(Planted)
            return CustomPair([0, 0], len_error=exc), Raises(Planted, exc)
        x, y = self.small
        if kind == "range":  # range(x, x + 2y, y) holds exactly x and x + y
            return range(x, x + 2 * y, y), Ok((x, x + y))
        if kind == "range3":
            return range(x, x + 3 * y, y), Refused()
        if kind == "bytes":
            return bytes([x, y]), Ok((x, y))
        if kind == "bytearray":
            return bytearray([x, y]), Ok((x, y))
        if kind == "array_q":
            return array.array("q", [x, y]), Ok((x, y))
        if kind == "array_d":
            return array.array("d", [x, y]), Refused()
        if kind == "str2":
            return f"{x % 10}{y % 10}", Refused()  # two 1-character strings
        if kind == "set2":
            return {x, y + 100}, Refused()  # not a sequence
        if kind == "dict2":
            return {x: y}, Refused()
        if kind == "int":
            return x, Refused()
        if kind == "none":
            return None, Refused()
        if kind == "iter2":
            return iter([x, y]), Refused()
        raise AssertionError(kind)

    @staticmethod
    def read(elems):
        """The outcome of a pair with the elements `elems`, read in order."""
        if len(elems) != 2:
            return Refused()
        values = [e.predict() for e in elems]
        if None in values:
            return Refused()
        return Ok(tuple(values))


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


class StrSub(str):
    pass


@dataclass
class Plan:
    """How the constructor will read a built edge list.

    `outcome` is set when the container decides alone (refused, or an error before any item);
    otherwise `items` (item objects with their outcomes, in reading order) are read one by one
    and `fail` = (k, exception) says that reading raises once k items were read.
    `untouched` is True for containers whose every access is counted in the context.
    """

    outcome: object = None
    items: list = field(default_factory=list)
    fail: tuple | None = None
    untouched: bool = False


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
        built = [item.build(ctx) for item in self.items]
        objs = [obj for obj, _ in built]
        ctx.keep.extend(objs)
        ctx.lists = (built, objs)  # held here, not only by a generator frame that may finish
        by_id = {id(obj): outcome for obj, outcome in built}
        fail = self.fail_at if 0 <= self.fail_at <= len(objs) else -1
        kind = self.kind
        if kind in ("set", "frozenset", "dict_keys") and not all(map(hashable, objs)):
            kind = "tuple"
        sequence_plan = Plan(items=built)

        if kind == "list":
            return objs, sequence_plan
        if kind == "tuple":
            return tuple(objs), sequence_plan
        if kind == "deque":
            return deque(objs), sequence_plan
        if kind == "userlist":
            return UserList(objs), sequence_plan
        if kind == "lying":
            # __len__ only sizes the reservation: a count that is merely wrong changes nothing.
            length = max(0, len(objs) + self.extra)
            return LyingSeq(ctx, objs, length), Plan(items=built, untouched=True)
        if kind == "len_special":
            exc = ctx.planted(Planted)
            lengths = [
                (exc, Raises(Planted, exc)),
                (-1, Raises(ValueError)),  # Python's own check of __len__
                (2**64, Raises(OverflowError)),  # does not fit a Py_ssize_t
                (2**61, Raises(ValueError, message="vector::reserve")),  # past max_size()
                (2**50, Raises(MemoryError)),  # 8 PiB of pairs cannot be allocated
            ]
            if not ALLOCATION_FAILURES_THROW:
                lengths.pop()
            length, outcome = lengths[self.extra % len(lengths)]
            return LyingSeq(ctx, objs, length), Plan(outcome=outcome, untouched=True)
        if kind == "iter_seq":
            exc = ctx.planted(Planted)
            at = -2 if self.extra % 4 == 0 and fail >= 0 else fail
            obj = IterSeq(ctx, objs, at, exc)
            if at == -2:
                return obj, Plan(outcome=Raises(Planted, exc), untouched=True)
            return obj, Plan(items=built, fail=(at, exc) if at >= 0 else None, untouched=True)

        # Accepted non-sequences are first copied into a tuple: an error while copying wins
        # over anything wrong with the items.
        copy_plan = sequence_plan
        exc = ctx.planted(Planted)
        if fail >= 0:
            copy_plan = Plan(outcome=Raises(Planted, exc))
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
            copy_plan.untouched = True
            return gen, copy_plan
        if kind == "map":

            def pick(i):
                ctx.touched += 1
                if i == fail:
                    raise exc
                return objs[i]

            copy_plan.untouched = True
            return map(pick, range(len(objs) + (fail == len(objs)))), copy_plan
        if kind in ("named_zip", "named_map"):
            cls = NAMED_ZIP if kind == "named_zip" else NAMED_MAP
            copy_plan.untouched = True
            return cls(ctx, objs, fail, exc), copy_plan
        if kind == "zip":
            firsts = [item.elems[0].build() for item in self.items]
            seconds = [item.elems[1].build() for item in self.items]
            # not watched: a zip object keeps its last result tuple, with the elements in it
            ctx.zipped = (firsts, seconds)
            plan = Plan(items=[(None, Pair.read(item.elems)) for item in self.items])
            return zip(firsts, seconds, strict=True), plan
        if kind in ("set", "frozenset"):
            container = set(objs) if kind == "set" else frozenset(objs)
            return container, Plan(items=[(o, by_id[id(o)]) for o in container])
        if kind == "dict_keys":
            keys = dict.fromkeys(objs).keys()
            return keys, Plan(items=[(o, by_id[id(o)]) for o in keys])
        if kind == "dict_values":
            return dict(enumerate(objs)).values(), sequence_plan
        if kind == "dict_items":
            # items (u, v) of a dict built from the pairs' elements: a later equal key keeps
            # the first key object and takes the last value.
            elems = {}
            table = {}
            for item in self.items:
                u, v = item.elems[0].build(), item.elems[1].build()
                ctx.keep.extend([u, v])
                table[id(u)], table[id(v)] = item.elems
                if hashable(u):
                    elems[u] = v
            plan = Plan(
                items=[(None, Pair.read((table[id(u)], table[id(v)]))) for u, v in elems.items()]
            )
            return elems.items(), plan

        # Refused outright, and not read.
        refused = Plan(outcome=Refused(), untouched=True)
        if kind == "only_iter":
            return OnlyIter(ctx, objs), refused
        if kind == "named_other":
            return NAMED_OTHER(ctx, objs, fail, exc), refused
        if kind == "iterator":
            it = iter(objs)
            ctx.keep.append(it)
            return it, Plan(outcome=Refused())
        if kind == "filter":
            return filter(None, objs), Plan(outcome=Refused())
        if kind == "dict":
            return dict(enumerate(objs)), Plan(outcome=Refused())
        # Containers of plain values: accepted only while empty, since an int is no pair;
        # str and bytes are refused even when empty.
        size = self.extra % 3
        if kind == "range":
            return range(size), Plan(outcome=Ok([]) if size == 0 else Refused())
        if kind == "bytearray":
            return bytearray(size), Plan(outcome=Ok([]) if size == 0 else Refused())
        if kind == "memoryview":
            return memoryview(bytes(size)), Plan(outcome=Ok([]) if size == 0 else Refused())
        if kind == "array":
            return array.array("i", range(size)), Plan(outcome=Ok([]) if size == 0 else Refused())
        if kind == "str":
            return "01"[:size], Plan(outcome=Refused())
        if kind == "str_sub":
            return StrSub("01"[:size]), Plan(outcome=Refused())
        if kind == "bytes":
            return b"\x00\x01"[:size], Plan(outcome=Refused())
        if kind == "none":
            return None, Plan(outcome=Refused())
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


def predict_edges(plan):
    """Ok(list of pairs), Refused() or Raises(...) for the edge list of `plan`."""
    if plan.outcome is not None:
        return plan.outcome
    result = []
    for k, (_, outcome) in enumerate(plan.items):
        if plan.fail is not None and plan.fail[0] == k:
            return Raises(Planted, plan.fail[1])
        if not isinstance(outcome, Ok):
            return outcome  # the first bad item decides; later items are not read
        result.append(outcome.value)
    if plan.fail is not None and plan.fail[0] == len(plan.items):
        return Raises(Planted, plan.fail[1])
    return Ok(result)


def predict_construction(n, plan):
    """The outcome of ORVI_Core(node count, edge list): node count first, then the edge list,
    then the engine's own checks of the converted values."""
    if n is None:
        return Refused()
    edges = predict_edges(plan)
    if not isinstance(edges, Ok):
        return edges
    if n < 0:
        return Raises(ValueError, message="vector::_M_default_append")
    for i, (u, v) in enumerate(edges.value):
        if not (0 <= u < n and 0 <= v < n):
            bad = v if 0 <= u < n else u
            prefix = f"edge {i} is ({u}, {v}): node id {bad} is out of range; "
            message = f"valid ids are 0 to {n - 1} for {n} nodes" if n > 0 else None
            return Raises(ValueError, message=(prefix, message))
    return Ok(edges.value)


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


def check_raised(expected, error):
    __tracebackhide__ = True
    if isinstance(expected, Refused):
        assert type(error) is TypeError, repr(error)
        assert "incompatible" in str(error), repr(error)
        # the errors of failed conversion attempts (an __index__ or __int__ that raised) are
        # cleared, not chained to the TypeError; on the paths where a fallback then succeeds, an
        # error left set would surface as SystemError instead of a result
        assert error.__context__ is None, repr(error.__context__)
        assert error.__cause__ is None, repr(error.__cause__)
        return
    assert isinstance(expected, Raises), f"expected {expected}, raised {error!r}"
    assert type(error) is expected.type, f"expected {expected}, raised {error!r}"
    if expected.instance is not None:
        assert error is expected.instance
    if isinstance(expected.message, tuple):
        prefix, full = expected.message
        assert str(error).startswith(prefix), str(error)
        if full is not None:
            assert str(error) == prefix + full
    elif expected.message is not None:
        assert str(error) == expected.message


def describe(outcome):
    """A label for Hypothesis' statistics (--hypothesis-show-statistics)."""
    if isinstance(outcome, Ok):
        return "accepted, with pairs" if outcome.value else "accepted, empty"
    if isinstance(outcome, Raises):
        return f"raises {outcome.type.__name__}" + (" (planted)" if outcome.instance else "")
    return "refused"


def refcounts(objs):
    return [sys.getrefcount(o) for o in objs]


def run_case(n_obj, n_value, edges_obj, plan, ctx, max_iter):
    """Calls the constructor and fit_predict, and checks the outcome against the prediction."""
    expected = predict_construction(n_value, plan)
    event(describe(expected))
    watched = [n_obj, edges_obj, *ctx.keep]
    before = refcounts(watched)
    error = None
    try:
        engine = ORVI_Core(n_obj, edges_obj)
    except BaseException as exc:  # noqa: BLE001 - every exception type is checked below
        error = exc
        exc.__traceback__ = None  # drop the frames, so that refcounts settle
    if error is None:
        assert isinstance(expected, Ok), f"expected {expected}, got an object"
        result = engine.fit_predict(max_iter)
        check_labelling(n_value, result)
        reference = ORVI_Core(n_value, [tuple(p) for p in expected.value]).fit_predict(max_iter)
        assert list(result.items()) == list(reference.items())
        del engine
    else:
        check_raised(expected, error)
        del error
    assert refcounts(watched) == before, "a call kept or dropped a reference to its arguments"
    if n_value is None and plan.untouched:
        assert ctx.touched == 0, "the edge list was read although the node count was refused"
    if isinstance(plan.outcome, Refused) and plan.untouched:
        assert ctx.touched == 0, "a refused edge list was read"


# ---------------------------------------------------------------------------------------------
# Tests.


@pytest.mark.libstdcxx("length_error messages")
@given(count=nums(-3, 12, wild_share=2), as_generator=st.booleans())
def test_node_count_conversion(count, as_generator):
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
    expected = predict_construction(value, Plan(untouched=as_generator))
    try:
        result = ORVI_Core(obj, edges).fit_predict(0)
    except (TypeError, ValueError) as exc:
        check_raised(expected, exc)
        if as_generator and value is None:
            assert inspect.getgeneratorstate(edges) == inspect.GEN_CREATED
    else:
        assert isinstance(expected, Ok)
        assert result == {i: i for i in range(value)}
        assert list(result) == list(ORVI_Core(value, []).fit_predict(0))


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
def test_node_id_conversion(case):
    """Every end of every pair goes through the integer conversion; the first pair with a refused
    end refuses the list, and ids outside 0..n-1 are rejected with ValueError naming the first
    bad pair."""
    n, elems, max_iter = case
    ctx = Context()
    items = [Pair("tuple", pair).build(ctx) for pair in elems]
    ctx.keep.extend(items)
    run_case(n, n, [obj for obj, _ in items], Plan(items=items), ctx, max_iter)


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
def test_constructor_arguments(case):
    """Random node counts and edge lists in every kind of container, with items that may be
    refused, lie about their length or raise: the outcome is the predicted one, no argument
    object gains or loses a reference, and nothing is read after a refused node count."""
    n_num, edges, max_iter = case
    ctx = Context()
    n_obj = n_num.build()
    edges_obj, plan = edges.build(ctx)
    run_case(n_obj, n_num.predict(), edges_obj, plan, ctx, max_iter)


@st.composite
def valid_cases(draw):
    n = draw(st.integers(1, 10))
    return n, draw(edge_lists(n, exotic=False)), draw(st.integers(-2, 8))


@given(case=valid_cases())
def test_accepted_spellings_agree(case):
    """Edge lists built only from accepted spellings of in-range ids (int subclasses, __index__,
    Decimal, Fraction, bool, ranges, bytes, arrays; every accepted container) must give exactly
    what the converted pairs give as a plain list of tuples."""
    n, edges, max_iter = case
    ctx = Context()
    edges_obj, plan = edges.build(ctx)
    run_case(n, n, edges_obj, plan, ctx, max_iter)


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
def test_bad_ids_are_reported_in_reading_order(case):
    """Pairs are taken in the container's own iteration order (a set's, a dict view's, a
    generator's), so the ValueError names the first pair with a bad id in that order, with its
    position in it."""
    n, edges = case
    ctx = Context()
    edges_obj, plan = edges.build(ctx)
    run_case(n, n, edges_obj, plan, ctx, 1)


@st.composite
def valid_items(draw):
    n = draw(st.integers(1, 8))
    return n, tuple(draw(pairs(n, exotic=False)) for _ in range(draw(st.integers(0, 6))))


@given(case=valid_items(), lie=st.integers(-6, 3000))
def test_wrong_sequence_length_changes_nothing(case, lie):
    """A sequence's __len__ only sizes the room reserved for the pairs; the items are then read
    until the sequence ends, so a length that is too small or too large changes nothing."""
    n, items = case
    ctx = Context()
    edges_obj, plan = Edges("lying", items, extra=lie).build(ctx)
    run_case(n, n, edges_obj, plan, ctx, 3)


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
def test_impossible_sequence_length(special, case):
    """A __len__ that raises, is negative or does not fit a Py_ssize_t fails as Python makes it
    fail; a length whose reservation cannot be allocated raises MemoryError, and one past the
    largest possible vector ValueError "vector::reserve". Nothing is read after it."""
    n, items = case
    ctx = Context()
    edges_obj, plan = Edges("len_special", items, extra=special).build(ctx)
    run_case(n, n, edges_obj, plan, ctx, 3)
    assert ctx.touched == 1  # __len__ alone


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

    def converted(self, value):
        """One element as the conversion reads it, or None where it is refused."""
        if self.dtype == "float64":
            return None
        if self.dtype in TRUNCATED_DTYPES:
            stored = float(np.dtype(self.dtype).type(value))
            if math.isnan(stored) or math.isinf(stored):
                return None
            value = math.trunc(stored)
        value = int(value)
        return value if in32(value) else None

    def predict(self):
        if self.shape[0] == 0:
            return Ok([])  # no rows, nothing to refuse
        if len(self.shape) != 2 or self.shape[1] != 2:
            return Refused()  # rows of another length, scalars, or rows of rows
        ends = [self.converted(v) for v in self.values]
        if None in ends:
            return Refused()
        return Ok(list(zip(ends[0::2], ends[1::2], strict=True)))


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
def test_numpy_arrays(case):
    """Arrays of every integer dtype (and bool and float ones), both byte orders, contiguous or
    not, transposed, reversed or unaligned, of several shapes: accepted or refused as their rows
    are, the same labelling as the pairs they hold, no reference gained or lost."""
    n, edges, max_iter = case
    array = edges.build()
    event(f"{edges.dtype} {edges.layout} {describe(edges.predict())}")
    run_case(n, n, array, Plan(outcome=edges.predict()), Context(), max_iter)
