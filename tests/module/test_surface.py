"""The Python surface of `_orvi_core`: names, docstrings, argument conversion and errors.

Expected labellings come from hand-traced small graphs (seeding, then propagation sweeps), or from
the same graph given as a plain list of tuples.
"""

import array
import copy
import importlib
import pickle
import re
import sys
from collections import OrderedDict, namedtuple
from decimal import Decimal
from operator import itemgetter

import _orvi_core
import pytest
from _orvi_core import ORVI_Core
from argtypes import Index, IntOnly, LenRaises, StrSub

pytestmark = [pytest.mark.older, pytest.mark.libcxx]

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1

INIT_SIGNATURE = (
    "__init__(self: _orvi_core.ORVI_Core, arg0: typing.SupportsInt | typing.SupportsIndex, "
    "arg1: collections.abc.Sequence[tuple[typing.SupportsInt | typing.SupportsIndex, "
    "typing.SupportsInt | typing.SupportsIndex]]) -> None"
)
FIT_SIGNATURE = (
    "fit_predict(self: _orvi_core.ORVI_Core, "
    "max_iter: typing.SupportsInt | typing.SupportsIndex = 50) -> dict[int, int]"
)
INIT_PARAMETERS = INIT_SIGNATURE.split("ORVI_Core, ", 1)[1].removesuffix(") -> None")
FIT_PARAMETERS = FIT_SIGNATURE.split("ORVI_Core, ", 1)[1].removesuffix(") -> dict[int, int]")

# Small graphs whose labellings were traced by hand, without and with propagation sweeps.
# Six nodes, 0-1, 0-2, 1-4, 2-3, 3-4, 3-5: seeds 0 -> 1, 2 -> 0, 4 -> 1, 5 -> 3.
WORKED_EDGES = [(0, 1), (0, 2), (1, 4), (2, 3), (3, 4), (3, 5)]
WORKED_SEEDS = {0: 0, 1: 0, 2: 0, 3: 1, 4: 0, 5: 1}
WORKED_FINAL = {0: 0, 1: 0, 2: 0, 3: 0, 4: 0, 5: 0}
# Two triangles 0-1-2 and 3-4-5 joined by the bridge 2-3.
BRIDGE_EDGES = [(0, 1), (1, 2), (0, 2), (3, 4), (4, 5), (3, 5), (2, 3)]
BRIDGE_SEEDS = {0: 0, 1: 0, 2: 1, 3: 2, 4: 3, 5: 3}
BRIDGE_FINAL = {0: 0, 1: 0, 2: 0, 3: 1, 4: 1, 5: 1}
# A star at 0 with the extra edge 1-2: seed labels 0, 2, 2, 3; the sweeps need two rounds.
STAR_EDGES = [(0, 1), (0, 2), (0, 3), (1, 2)]
STAR_BY_MAX_ITER = {
    0: {0: 0, 1: 1, 2: 1, 3: 2},
    1: {0: 0, 1: 0, 2: 0, 3: 1},
    2: {0: 0, 1: 0, 2: 0, 3: 0},
}


class Seq:
    """A minimal read-only sequence: only __len__ and __getitem__."""

    def __init__(self, *items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, index):
        return self.items[index]


class ListSub(list):
    pass


class SetSub(set):
    pass


class BytesSub(bytes):
    pass


class FloatSub(float):
    pass


Pair = namedtuple("Pair", "u v")


class Boom(Exception):
    pass


def labels(node_count, edges, max_iter=50):
    return ORVI_Core(node_count, edges).fit_predict(max_iter)


# --------------------------------------------------------------------------- module and class


@pytest.mark.parametrize(
    ("doc", "line"),
    [
        pytest.param(ORVI_Core.__init__.__doc__, INIT_SIGNATURE, id="__init__"),
        pytest.param(ORVI_Core.fit_predict.__doc__, FIT_SIGNATURE, id="fit_predict"),
    ],
)
def test_docstring_is_the_generated_signature_line(doc, line):
    assert doc in (line, line + "\n")


def test_module_and_class_names():
    assert _orvi_core.__doc__ is None
    assert ORVI_Core.__doc__ is None
    public = [
        name for name in dir(_orvi_core) if not (name.startswith("__") and name.endswith("__"))
    ]
    assert public == ["ORVI_Core"]
    assert f"{ORVI_Core.__module__}.{ORVI_Core.__qualname__}" == "_orvi_core.ORVI_Core"
    assert repr(ORVI_Core) == "<class '_orvi_core.ORVI_Core'>"
    # The class declares only fit_predict, besides pybind11's own interoperability method.
    own = sorted(name for name in vars(ORVI_Core) if not name.startswith("__"))
    assert own == ["_pybind11_conduit_v1_", "fit_predict"]


def test_reimport_yields_the_same_module():
    saved = sys.modules.pop("_orvi_core")
    try:
        again = importlib.import_module("_orvi_core")
        assert again is saved
        assert again.ORVI_Core is ORVI_Core
    finally:
        sys.modules["_orvi_core"] = saved


@pytest.mark.parametrize("operation", [pickle.dumps, copy.copy, copy.deepcopy])
def test_no_pickling_or_copying(operation):
    with pytest.raises(TypeError):
        operation(ORVI_Core(3, [(0, 1)]))


# --------------------------------------------------------------------------- accepted edge lists


def worked(make):
    return pytest.param(6, make, WORKED_SEEDS, WORKED_FINAL)


def bridge(make):
    return pytest.param(6, make, BRIDGE_SEEDS, BRIDGE_FINAL)


def named(param, name):
    return pytest.param(*param.values, id=name)


ACCEPTED_EDGE_LISTS = [
    named(worked(lambda: list(WORKED_EDGES)), "list"),
    named(bridge(lambda: tuple(BRIDGE_EDGES)), "tuple"),
    named(bridge(lambda: ListSub(BRIDGE_EDGES)), "list subclass"),
    named(worked(lambda: Seq(*WORKED_EDGES)), "custom sequence"),
    named(bridge(lambda: (edge for edge in BRIDGE_EDGES)), "generator"),
    named(worked(lambda: set(WORKED_EDGES)), "set"),
    named(bridge(lambda: frozenset(BRIDGE_EDGES)), "frozenset"),
    named(worked(lambda: SetSub(WORKED_EDGES)), "set subclass"),
    named(bridge(lambda: dict.fromkeys(BRIDGE_EDGES, "x").keys()), "dict keys"),
    named(worked(lambda: dict(enumerate(WORKED_EDGES)).values()), "dict values"),
    # The same six edges, each written from the end that makes the first ends all distinct.
    named(worked(lambda: {1: 0, 0: 2, 4: 1, 2: 3, 3: 4, 5: 3}.items()), "dict items"),
    named(bridge(lambda: map(itemgetter(1, 0), BRIDGE_EDGES)), "map"),
    named(worked(lambda: zip([0, 0, 1, 2, 3, 3], [1, 2, 4, 3, 4, 5], strict=True)), "zip"),
    named(bridge(lambda: [list(edge) for edge in BRIDGE_EDGES]), "pairs as lists"),
    named(worked(lambda: [range(u, v + 1, v - u) for u, v in WORKED_EDGES]), "pairs as ranges"),
    named(bridge(lambda: [bytes(edge) for edge in BRIDGE_EDGES]), "pairs as bytes"),
    named(worked(lambda: [bytearray(edge) for edge in WORKED_EDGES]), "pairs as bytearrays"),
    named(bridge(lambda: [Seq(*edge) for edge in BRIDGE_EDGES]), "pairs as custom sequences"),
    named(worked(lambda: [Pair(*edge) for edge in WORKED_EDGES]), "pairs as namedtuples"),
    named(bridge(lambda: [array.array("i", edge) for edge in BRIDGE_EDGES]), "pairs as arrays"),
    named(
        worked(lambda: [(0, 1), [0, 2], range(1, 5, 3), b"\x02\x03", Seq(3, 4), bytearray([3, 5])]),
        "mixed pair kinds",
    ),
]


@pytest.mark.parametrize(("node_count", "make", "seeds", "final"), ACCEPTED_EDGE_LISTS)
def test_accepted_edge_list(node_count, make, seeds, final):
    assert labels(node_count, make(), 0) == seeds
    assert labels(node_count, make()) == final


@pytest.mark.parametrize(
    ("node_count", "make", "pairs"),
    [
        pytest.param(
            4, lambda: ((0, 1), [2, 3], range(1, 3)), [(0, 1), (2, 3), (1, 2)], id="mixed tuple"
        ),
        pytest.param(3, lambda: zip([0, 1], [1, 2], strict=True), [(0, 1), (1, 2)], id="zip"),
        pytest.param(2, lambda: {0: 1}.items(), [(0, 1)], id="items view"),
        pytest.param(4, lambda: [b"\x00\x03", b"\x03\x02"], [(0, 3), (3, 2)], id="bytes"),
        pytest.param(
            5, lambda: [range(4, 1, -2), range(1, 3)], [(4, 2), (1, 2)], id="stepped ranges"
        ),
    ],
)
@pytest.mark.parametrize("max_iter", [0, 50])
def test_edge_list_gives_these_pairs(node_count, make, pairs, max_iter):
    assert labels(node_count, make(), max_iter) == labels(node_count, pairs, max_iter)


@pytest.mark.parametrize(
    "edges", [pytest.param(WORKED_EDGES, id="worked"), pytest.param(BRIDGE_EDGES, id="bridge")]
)
def test_every_pair_of_the_table_graphs_matters(edges):
    # The container table is only telling if a lost or misread pair shows in the labellings.
    full = (labels(6, edges, 0), labels(6, edges))
    for i in range(len(edges)):
        fewer = edges[:i] + edges[i + 1 :]
        assert (labels(6, fewer, 0), labels(6, fewer)) != full, edges[i]


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: (edge for edge in WORKED_EDGES), id="generator"),
        pytest.param(lambda: map(tuple, WORKED_EDGES), id="map"),
        pytest.param(lambda: zip(*zip(*WORKED_EDGES, strict=True), strict=True), id="zip"),
    ],
)
def test_iterators_are_consumed_completely(make):
    edges = make()
    assert labels(6, edges, 0) == WORKED_SEEDS
    assert next(edges, None) is None


def test_edge_list_is_not_kept():
    edges = list(WORKED_EDGES)
    core = ORVI_Core(6, edges)
    edges[:] = BRIDGE_EDGES
    assert core.fit_predict(0) == WORKED_SEEDS


# --------------------------------------------------------------------------- integer conversion


@pytest.mark.parametrize(
    ("node_count", "expected_nodes"),
    [
        pytest.param(True, 1, id="True"),
        pytest.param(False, 0, id="False"),
        pytest.param(Index(4), 4, id="__index__"),
        pytest.param(IntOnly(2), 2, id="__int__"),
        pytest.param(Decimal("3.7"), 3, id="Decimal"),
    ],
)
def test_accepted_node_count(node_count, expected_nodes):
    assert labels(node_count, [], 0) == {i: i for i in range(expected_nodes)}


@pytest.mark.parametrize(
    ("edges", "same_as"),
    [
        pytest.param([(0, Decimal("1.9")), (1, 2)], [(0, 1), (1, 2)], id="Decimal"),
        pytest.param([(Index(0), Index(1)), (True, 2)], [(0, 1), (1, 2)], id="__index__ and True"),
        pytest.param([(IntOnly(2), 1), (False, True)], [(2, 1), (0, 1)], id="__int__ and False"),
    ],
)
def test_accepted_node_ids(edges, same_as):
    # On 3 nodes an id read as 2 instead of 1 (or 3 instead of 2) would change the graph or
    # fall out of range.
    assert labels(3, edges, 0) == labels(3, same_as, 0)


@pytest.mark.parametrize(
    ("max_iter", "same_as"),
    [
        pytest.param(True, 1, id="True"),
        pytest.param(Index(1), 1, id="__index__"),
        pytest.param(Decimal("1.9"), 1, id="Decimal"),
        pytest.param(IntOnly(0), 0, id="__int__"),
        pytest.param(INT32_MAX, 2, id="int32 max"),
        pytest.param(INT32_MIN, 0, id="int32 min"),
        pytest.param(-5, 0, id="negative"),
    ],
)
def test_accepted_max_iter(max_iter, same_as):
    assert ORVI_Core(4, STAR_EDGES).fit_predict(max_iter) == STAR_BY_MAX_ITER[same_as]


def refused_init(*args, **kwargs):
    return pytest.param(lambda: ORVI_Core(*args, **kwargs), "__init__(", INIT_PARAMETERS)


def refused_fit(*args, **kwargs):
    return pytest.param(
        lambda: ORVI_Core(3, [(0, 1)]).fit_predict(*args, **kwargs), "fit_predict(", FIT_PARAMETERS
    )


REFUSED = {
    # edge lists
    "dict": refused_init(2, {(0, 1): 1}),
    "OrderedDict keys": refused_init(2, OrderedDict.fromkeys([(0, 1)]).keys()),
    "iter()": refused_init(2, iter([(0, 1)])),
    "filter": refused_init(2, filter(None, [(0, 1)])),
    "str": refused_init(2, "01"),
    "str subclass": refused_init(2, StrSub("01")),
    "bytes": refused_init(2, b"\x00\x01"),
    "bytes subclass": refused_init(2, BytesSub(b"\x00\x01")),
    "int edge list": refused_init(2, 5),
    "None edge list": refused_init(2, None),
    "range of ints": refused_init(2, range(2)),
    # pairs
    "pair as 2-char str": refused_init(2, [(0, 1), "01"]),
    "pair of 1": refused_init(2, [(0,)]),
    "pair of 3": refused_init(3, [(0, 1, 2)]),
    "empty pair": refused_init(2, [()]),
    "int as pair": refused_init(2, [0]),
    "None as pair": refused_init(2, [None]),
    "float first end": refused_init(2, [(0.0, 1)]),
    "float second end": refused_init(2, [(0, 1.0)]),
    "float subclass end": refused_init(2, [(0, FloatSub(1))]),
    "complex end": refused_init(2, [(0, 1 + 0j)]),
    "str end": refused_init(2, [(0, "1")]),
    "None end": refused_init(2, [(0, None)]),
    "end 2**31": refused_init(2, [(0, 2**31)]),
    "end -2**31-1": refused_init(2, [(-(2**31) - 1, 0)]),
    "end 2**31 in a set": refused_init(2, {(0, 1), (2**31, 0)}),
    # node counts
    "float count": refused_init(3.0, []),
    "float subclass count": refused_init(FloatSub(3), []),
    "str count": refused_init("3", []),
    "None count": refused_init(None, []),
    "count 2**31": refused_init(2**31, []),
    "count -2**31-1": refused_init(-(2**31) - 1, []),
    # call shape
    "no arguments": refused_init(),
    "one argument": refused_init(3),
    "three arguments": refused_init(3, [], 1),
    "keyword arg0 arg1": refused_init(arg0=3, arg1=[]),
    "keyword arg1": refused_init(3, arg1=[]),
    "descriptive keywords": refused_init(node_count=3, edges=[]),
    # max_iter
    "max_iter 5.0": refused_fit(5.0),
    "max_iter None": refused_fit(None),
    "max_iter str": refused_fit("5"),
    "max_iter 2**31": refused_fit(2**31),
    "max_iter -2**31-1": refused_fit(-(2**31) - 1),
    "max_iter float keyword": refused_fit(max_iter=5.0),
    "two positional": refused_fit(1, 2),
    "positional and keyword": refused_fit(1, max_iter=2),
    "unknown keyword": refused_fit(iterations=5),
}


@pytest.mark.parametrize(
    ("call", "member", "parameters"),
    [pytest.param(*p.values, id=name) for name, p in REFUSED.items()],
)
def test_refused_arguments_raise_type_error(call, member, parameters):
    with pytest.raises(TypeError) as caught:
        call()
    message = str(caught.value)
    # The standard message names the member and lists its one signature.
    assert message.startswith(member)
    assert parameters in message


# --------------------------------------------------------------------------- errors passed through


def generator_raising(error):
    def edges():
        yield (0, 1)
        yield (1, 2)
        raise error

    return edges()


def iter_raising(error):
    class IterRaises(set):
        def __iter__(self):
            raise error

    return IterRaises([(0, 1)])


def map_raising(error):
    def convert(edge):
        if edge == (1, 2):
            raise error
        return edge

    return map(convert, [(0, 1), (1, 2), (0, 2)])


@pytest.mark.parametrize(
    ("make", "error"),
    [
        pytest.param(generator_raising, ValueError("midway"), id="generator ValueError"),
        pytest.param(generator_raising, Boom("midway"), id="generator custom"),
        pytest.param(LenRaises, Boom("len"), id="sequence __len__"),
        pytest.param(iter_raising, Boom("iter"), id="set subclass __iter__"),
        pytest.param(map_raising, KeyError("map"), id="map function"),
    ],
)
def test_errors_while_reading_edges_pass_through(make, error):
    with pytest.raises(type(error)) as caught:
        ORVI_Core(3, make(error))
    assert caught.value is error


def test_reading_stops_at_the_first_bad_pair():
    read = []

    class Recording(Seq):
        def __getitem__(self, index):
            read.append(index)
            return super().__getitem__(index)

    with pytest.raises(TypeError):
        ORVI_Core(3, Recording((0, 1), (1, 2.0), (0, 2), (1, 1)))
    assert read == [0, 1]


@pytest.mark.parametrize("node_count", [3.0, None, 2**31, "3"])
def test_refused_node_count_leaves_the_generator_unread(node_count):
    edges = (edge for edge in [(0, 1), (1, 2)])
    with pytest.raises(TypeError):
        ORVI_Core(node_count, edges)
    assert next(edges) == (0, 1)


# --------------------------------------------------------------------------- engine errors


@pytest.mark.parametrize("node_count", [-1, -7, INT32_MIN])
@pytest.mark.parametrize("edges", [[], [(0, 1)]], ids=["no edges", "one edge"])
def test_negative_node_count(node_count, edges):
    with pytest.raises(ValueError, match=r"^vector::_M_default_append$"):
        ORVI_Core(node_count, edges)


def valid_range(node_count):
    if node_count == 0:
        return "there are none in a graph of 0 nodes"
    return f"valid ids are 0 to {node_count - 1} for {node_count} nodes"


@pytest.mark.parametrize(
    ("node_count", "edges", "position", "pair", "bad"),
    [
        pytest.param(5, [(0, 1), (1, 2), (3, 2), (0, 7)], 3, (0, 7), 7, id="id above range"),
        pytest.param(0, [(0, 0)], 0, (0, 0), 0, id="graph of 0 nodes"),
        pytest.param(3, [(0, 1), (-1, 2)], 1, (-1, 2), -1, id="negative first"),
        pytest.param(3, [(0, 1), (1, 2), (2, -1)], 2, (2, -1), -1, id="negative second"),
        pytest.param(3, [(0, 3)], 0, (0, 3), 3, id="id == n second"),
        pytest.param(3, [(1, 2), (3, 0)], 1, (3, 0), 3, id="id == n first"),
        pytest.param(1, [(0, 0), (0, 1)], 1, (0, 1), 1, id="one node"),
        pytest.param(0, [(2, 0)], 0, (2, 0), 2, id="0 nodes"),
        pytest.param(4, [(1, 2), (2, 3), (INT32_MIN, 0)], 2, (INT32_MIN, 0), INT32_MIN, id="min"),
        pytest.param(4, [(0, INT32_MAX)], 0, (0, INT32_MAX), INT32_MAX, id="max"),
        pytest.param(3, [(0, 1), (1, 5), (9, 0), (0, -2)], 1, (1, 5), 5, id="first bad reported"),
        pytest.param(2, [b"\x00\x01", b"01"], 1, (48, 49), 48, id="bytes are byte values"),
        pytest.param(2, [(0, Decimal("2.5"))], 0, (0, 2), 2, id="Decimal truncated"),
        pytest.param(3, (e for e in [(0, 1), (1, 2), (2, 3)]), 2, (2, 3), 3, id="generator"),
    ],
)
def test_bad_node_id_message(node_count, edges, position, pair, bad):
    """The whole message: the position of the first pair with a bad id, the pair as read, the
    id and the valid range."""
    message = (
        f"edge {position} is ({pair[0]}, {pair[1]}): node id {bad} is out of range; "
        + valid_range(node_count)
    )
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        ORVI_Core(node_count, edges)


# --------------------------------------------------------------------------- fit_predict


def test_default_max_iter_is_50():
    core = ORVI_Core(6, BRIDGE_EDGES)
    results = [core.fit_predict(), core.fit_predict(50), core.fit_predict(max_iter=50)]
    assert results == [BRIDGE_FINAL] * 3
    assert core.fit_predict(max_iter=0) == BRIDGE_SEEDS


def test_each_call_returns_a_new_dict():
    core = ORVI_Core(4, STAR_EDGES)
    first, second = core.fit_predict(1), core.fit_predict(1)
    assert first is not second
    assert first == second == STAR_BY_MAX_ITER[1]
    assert all(type(key) is int and type(value) is int for key, value in first.items())
    first[0] = 99
    first[7] = 7
    del first[3]
    assert second == STAR_BY_MAX_ITER[1]
    assert core.fit_predict(1) == STAR_BY_MAX_ITER[1]
    second.clear()
    assert core.fit_predict(1) == STAR_BY_MAX_ITER[1]


@pytest.mark.parametrize("max_iter", [50, 0, 1, -1, INT32_MAX, INT32_MIN])
def test_empty_graph(max_iter):
    assert ORVI_Core(0, []).fit_predict(max_iter) == {}


# The dict's key order: test_propagation_rules.test_result_key_order_is_the_standard_librarys.


# --------------------------------------------------------------------------- object lifecycle


@pytest.mark.parametrize(
    "args",
    [
        pytest.param((6, BRIDGE_EDGES), id="different graph"),
        pytest.param((3, [(0, 1), (1, 2)]), id="smaller graph"),
        pytest.param((3.0, []), id="refused count"),
        pytest.param((-1, []), id="negative count"),
        pytest.param((2, [(0, 5)]), id="bad node id"),
        pytest.param((), id="no arguments"),
    ],
)
def test_second_init_changes_nothing(args):
    core = ORVI_Core(6, WORKED_EDGES)
    assert core.__init__(*args) is None
    assert core.fit_predict(0) == WORKED_SEEDS
    assert core.fit_predict() == WORKED_FINAL


def test_subclass_must_call_base_init():
    class Skips(ORVI_Core):
        def __init__(self, node_count, edges):
            pass

    with pytest.raises(TypeError) as caught:
        Skips(3, [(0, 1)])
    assert (
        str(caught.value)
        == "_orvi_core.ORVI_Core.__init__() must be called when overriding __init__"
    )


def test_subclass_calling_base_init_works():
    class Calls(ORVI_Core):
        def __init__(self, edges):
            super().__init__(6, edges)

    core = Calls(BRIDGE_EDGES)
    assert isinstance(core, ORVI_Core)
    assert core.fit_predict(0) == BRIDGE_SEEDS
    assert core.fit_predict() == BRIDGE_FINAL


@pytest.mark.parametrize("name", ["label_count", "fit_predict", "num_nodes"])
def test_no_new_attributes(name):
    core = ORVI_Core(2, [(0, 1)])
    with pytest.raises(AttributeError):
        setattr(core, name, 1)
    assert not hasattr(core, "__dict__")
    assert core.fit_predict(0) == {0: 0, 1: 1}
