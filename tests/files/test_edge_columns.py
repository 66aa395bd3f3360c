"""Edge columns read in place: CommunityGraph.from_columns against the (m, 2) array of the same
pairs, on every integer item type, byte order and stride, its refusals, and number_columns
against numpy's own numbering of the distinct labels."""

import array
import re

import numpy as np
import pytest

from orvi_core._engine import CommunityGraph, LabelColumn, RankColumn, number_columns

INTEGER_DTYPES = ["i1", "u1", "i2", "u2", "i4", "u4", "i8", "u8"]
BYTE_ORDERS = ["<", ">"]


def random_pairs(seed, nodes, edges):
    return np.random.default_rng(seed).integers(0, nodes, size=(edges, 2))


def membership_of(graph, **detect):
    found, changes = graph.detect(**detect)
    return np.asarray(found).tolist(), changes


# How the two columns lie in memory, each made from an (m, 2) array of the pairs: the array
# path reads the same pairs from `pairs` itself.
LAYOUTS = {
    "contiguous": lambda pairs: (pairs[:, 0].copy(), pairs[:, 1].copy()),
    "columns of the (m, 2) array": lambda pairs: (pairs[:, 0], pairs[:, 1]),
    "of a Fortran-ordered array": lambda pairs: (
        np.asfortranarray(pairs)[:, 0],
        np.asfortranarray(pairs)[:, 1],
    ),
    "every third item": lambda pairs: (
        np.repeat(pairs[:, 0], 3)[::3],
        np.repeat(pairs[:, 1], 3)[::3],
    ),
}


@pytest.mark.parametrize("dtype", INTEGER_DTYPES)
@pytest.mark.parametrize("order", BYTE_ORDERS)
@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_columns_give_the_graph_of_the_array(dtype, order, layout):
    pairs = random_pairs(7, 100, 400).astype(order + dtype)
    sources, targets = LAYOUTS[layout](pairs)
    assert sources.dtype == np.dtype(order + dtype)
    from_array = CommunityGraph(100, pairs)
    from_columns = CommunityGraph.from_columns(100, sources, targets)
    assert (from_columns.node_count, from_columns.edge_count) == (100, 400)
    assert membership_of(from_columns) == membership_of(from_array)


@pytest.mark.parametrize("dtype", ["i1", "i4", "u8"])
def test_negative_strides_read_the_pairs_backwards(dtype):
    pairs = random_pairs(3, 60, 200).astype(dtype)
    backwards = pairs[::-1]
    graph = CommunityGraph.from_columns(60, pairs[::-1, 0], pairs[::-1, 1])
    assert membership_of(graph) == membership_of(CommunityGraph(60, backwards))


# Buffers that are not numpy arrays: the standard library's own.
PLAIN_BUFFERS = {
    "array.array of int32": lambda values: array.array("i", values),
    "array.array of uint16": lambda values: array.array("H", values),
    "array.array of int64": lambda values: array.array("q", values),
    "memoryview of bytes": lambda values: memoryview(bytes(values)),
    "strided memoryview": lambda values: memoryview(array.array("l", np.repeat(values, 2)))[::2],
}


@pytest.mark.parametrize("kind", list(PLAIN_BUFFERS))
def test_any_buffer_of_integers(kind):
    pairs = random_pairs(11, 50, 150)
    make = PLAIN_BUFFERS[kind]
    sources, targets = make(pairs[:, 0].tolist()), make(pairs[:, 1].tolist())
    graph = CommunityGraph.from_columns(50, sources, targets)
    assert membership_of(graph) == membership_of(CommunityGraph(50, pairs))


# pairs -> the node count the columns get by default: the largest id plus one, as for arrays
DEFAULT_COUNTS = [
    ([(0, 1), (2, 3)], 4),
    ([(5, 0)], 6),
    ([(0, 0)], 1),
    ([], 0),
]


@pytest.mark.parametrize("dtype", ["i1", "u4", "i8", "u8"])
@pytest.mark.parametrize(("pairs", "count"), DEFAULT_COUNTS)
def test_node_count_defaults_to_the_largest_id_plus_one(dtype, pairs, count):
    ends = np.array(pairs, dtype=dtype).reshape(-1, 2)
    graph = CommunityGraph.from_columns(None, ends[:, 0], ends[:, 1])
    assert graph.node_count == count
    assert membership_of(graph) == membership_of(CommunityGraph(count, ends))


@pytest.mark.parametrize("threads", [2, 4])
def test_every_thread_count_builds_the_same_graph(threads):
    pairs = random_pairs(5, 3000, 20000).astype(">u4")
    one = CommunityGraph.from_columns(3000, pairs[:, 0], pairs[:, 1], threads=1)
    many = CommunityGraph.from_columns(
        3000, pairs[:, 0], pairs[:, 1], threads=threads, threads_from=0
    )
    assert membership_of(many, threads=threads, threads_from=0) == membership_of(one)


def test_progress_is_called_with_the_stages_of_the_build():
    # Reports come by the clock: the columns double until a build is long enough for one.
    nodes, count = 100_000, 1_000_000
    while True:
        pairs = random_pairs(2, nodes, count)
        seen = []
        CommunityGraph.from_columns(
            nodes, pairs[:, 0], pairs[:, 1], progress=lambda *report, seen=seen: seen.append(report)
        )
        if seen or count >= 16_000_000:
            break
        count *= 2
    assert seen, f"no report even with {count} pairs"
    assert all(stage == "graph" and 1 <= done <= total == 5 for stage, done, total in seen), seen


# node count, sources, targets -> pairs whose (m, 2) array the engine refuses with the same text
OUT_OF_RANGE = [
    (3, [0, 1, 5], [1, 2, 0], "i1"),
    (3, [0, 1, 2], [1, -1, 0], "i2"),
    (0, [0], [0], "u1"),
    (4, [0, 3], [4, 2], "i4"),
    (4, [7, 3], [1, 2], "i8"),
    (4, [0, 3], [1, 9], "u8"),
    (4, [0, 1], [2**31 - 1, 0], "u4"),
]


@pytest.mark.parametrize(("count", "sources", "targets", "dtype"), OUT_OF_RANGE)
def test_ids_out_of_range_are_refused_as_for_an_array(count, sources, targets, dtype):
    pairs = np.column_stack((sources, targets)).astype(dtype)
    with pytest.raises(ValueError, match=" is out of range; ") as from_array:
        CommunityGraph(count, pairs.astype(np.int32))
    with pytest.raises(ValueError, match=" is out of range; ") as from_columns:
        CommunityGraph.from_columns(count, pairs[:, 0], pairs[:, 1])
    assert str(from_columns.value) == str(from_array.value)


def out_of_range(k, u, v, bad, count):
    return (
        f"edge {k} is ({u}, {v}): node id {bad} is out of range; "
        f"valid ids are 0 to {count - 1} for {count} nodes"
    )


# Values beyond 32 bits, which the (m, 2) array path does not take: named with their value
BEYOND_INT32 = [
    (10, [0, 2**32], [1, 2], "i8", out_of_range(1, 2**32, 2, 2**32, 10)),
    (10, [0, 1], [2**31, 2], "u4", out_of_range(0, 0, 2**31, 2**31, 10)),
    (10, [0, 1], [1, 2**64 - 1], "u8", out_of_range(1, 1, 2**64 - 1, 2**64 - 1, 10)),
    (10, [-(2**40), 1], [1, 2], "i8", out_of_range(0, -(2**40), 1, -(2**40), 10)),
    (10, [3, 2**33], [2**33, 2], ">i8", out_of_range(0, 3, 2**33, 2**33, 10)),
]


@pytest.mark.parametrize(("count", "sources", "targets", "dtype", "message"), BEYOND_INT32)
def test_ids_beyond_32_bits_are_named_with_their_value(count, sources, targets, dtype, message):
    with pytest.raises(ValueError, match=" is out of range; ") as refused:
        CommunityGraph.from_columns(
            count, np.array(sources, dtype=dtype), np.array(targets, dtype=dtype)
        )
    assert str(refused.value) == message


def test_an_id_beyond_32_bits_is_refused_without_a_node_count():
    with pytest.raises(ValueError, match=r"^edge 1 is \(1, 4294967296\): node id 4294967296 "):
        CommunityGraph.from_columns(None, np.array([0, 1]), np.array([1, 2**32]))


INT_COLUMN = np.array([0, 1])
BUFFERS = "a numpy array, array.array, memoryview"
# sources, targets -> the error and its message
REFUSED = [
    (
        np.array([0.0, 1.0]),
        INT_COLUMN,
        TypeError,
        "node ids must be integers, got a buffer of format 'd' for sources",
    ),
    (
        INT_COLUMN,
        np.array([True, False]),
        TypeError,
        "node ids must be integers, got a buffer of format '?' for targets",
    ),
    (
        INT_COLUMN,
        np.array([1, 2], dtype=np.float16),
        TypeError,
        "node ids must be integers, got a buffer of format 'e' for targets",
    ),
    (
        [0, 1],
        INT_COLUMN,
        TypeError,
        f"sources must be a 1-D buffer of integers ({BUFFERS}), got list",
    ),
    (
        INT_COLUMN,
        "01",
        TypeError,
        f"targets must be a 1-D buffer of integers ({BUFFERS}), got str",
    ),
    (
        np.array([[0, 1]]),
        INT_COLUMN,
        ValueError,
        "expected a 1-D column of node ids for sources, got shape (1, 2)",
    ),
    (
        INT_COLUMN,
        np.array(1),
        ValueError,
        "expected a 1-D column of node ids for targets, got shape ()",
    ),
    (INT_COLUMN, np.array([0, 1, 2]), ValueError, "sources and targets differ in length: 2 and 3"),
]


# Both functions take the columns alike.
CALLS = {
    "from_columns": lambda sources, targets, **options: CommunityGraph.from_columns(
        None, sources, targets, **options
    ),
    "number_columns": number_columns,
}


@pytest.mark.parametrize(("sources", "targets", "error", "message"), REFUSED)
@pytest.mark.parametrize("call", list(CALLS))
def test_refusals(sources, targets, error, message, call):
    with pytest.raises(error) as refused:
        CALLS[call](sources, targets)
    assert str(refused.value) == message


@pytest.mark.parametrize("call", list(CALLS))
def test_thread_count_below_one_is_refused(call):
    with pytest.raises(ValueError, match=r"^threads must be at least 1, got 0$"):
        CALLS[call](INT_COLUMN, INT_COLUMN, threads=0)


def numbered_by_numpy(sources, targets):
    """The oracle: numpy's sorted distinct labels of both columns and each label's index."""
    both = np.concatenate((sources.astype(object), targets.astype(object)))
    labels, inverse = np.unique(both, return_inverse=True)
    return labels.tolist(), inverse[: len(sources)].tolist(), inverse[len(sources) :].tolist()


def numbered(sources, targets, threads=1):
    labels, ranked_sources, ranked_targets = number_columns(sources, targets, threads=threads)
    return (
        np.asarray(labels).tolist(),
        np.asarray(ranked_sources).tolist(),
        np.asarray(ranked_targets).tolist(),
    )


# name -> (sources, targets) of labels of every kind of range
def labels_in(dtype, low, high, rows=500, seed=1):
    values = np.random.default_rng(seed).integers(
        low, high, size=(2, rows), endpoint=True, dtype=np.dtype(dtype).newbyteorder("=")
    )
    return values[0].astype(dtype), values[1].astype(dtype)


LABELLED = {
    "int8 of the whole range": labels_in("i1", -128, 127),
    "uint8 of the whole range": labels_in("u1", 0, 255),
    "int16 around zero": labels_in("i2", -300, 300),
    "uint16 sparse": labels_in("u2", 0, 65535, rows=50),
    "int32 negative": labels_in("i4", -(2**31), -(2**31) + 900),
    "uint32 of the whole range": labels_in("u4", 0, 2**32 - 1),
    "int64 of the whole range": labels_in("i8", -(2**63), 2**63 - 1),
    "int64 dense far from zero": labels_in("i8", 10**15, 10**15 + 700),
    "big-endian int64": labels_in(">i8", -(10**12), 10**12),
    "uint64 beyond int64": labels_in("u8", 2**63 - 100, 2**64 - 1),
    "uint64 small": labels_in("u8", 0, 1000),
    "one label": labels_in("i4", 7, 7),
}


@pytest.mark.parametrize("case", list(LABELLED))
def test_labels_are_numbered_in_ascending_order(case):
    sources, targets = LABELLED[case]
    assert numbered(sources, targets) == numbered_by_numpy(sources, targets)


# two columns of different types, compared as integers
MIXED = {
    "int8 and uint64": (np.array([-5, 3, 0], dtype="i1"), np.array([3, 2**62, 1], dtype="u8")),
    "uint8 and int64": (np.array([255, 0], dtype="u1"), np.array([-(2**40), 255], dtype="i8")),
    "uint16 and uint32": (np.array([7, 65535], dtype="u2"), np.array([2**32 - 1, 7], dtype="u4")),
    "strided int16 and reversed int32": (
        np.arange(-10, 10, dtype="i2")[::2],
        np.arange(0, 30, 3, dtype="i4")[::-1],
    ),
}


@pytest.mark.parametrize("case", list(LABELLED))
def test_label_names_are_the_labels_in_decimal(case):
    labels, _, _ = number_columns(*LABELLED[case])
    assert labels.names().tolist() == [str(label) for label in memoryview(labels).tolist()]


@pytest.mark.parametrize("case", list(MIXED))
def test_columns_of_different_types(case):
    sources, targets = MIXED[case]
    assert numbered(sources, targets) == numbered_by_numpy(sources, targets)


@pytest.mark.parametrize(
    ("sources", "targets", "dtype"),
    [
        (np.array([-1, 5], dtype="i8"), np.array([2**63, 0], dtype="u8"), "int64"),
        (np.array([2**63 + 1, 5], dtype="u8"), np.array([1, -1], dtype="i2"), "int64"),
        (np.array([3, 2**64 - 2], dtype=">u8"), np.array([1, -1], dtype="i1"), "int64"),
    ],
)
def test_labels_beyond_int64_beside_signed_labels_are_refused(sources, targets, dtype):
    column, values = ("sources", sources) if sources.dtype.kind == "u" else ("targets", targets)
    first = next(k for k, value in enumerate(values.tolist()) if value >= 2**63)
    message = (
        f"{column}[{first}] is {values[first]}, beyond the {dtype} range of the signed labels "
        "of the other column"
    )
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        number_columns(sources, targets)


@pytest.mark.parametrize(
    ("sources", "targets", "format"),
    [
        (np.array([1], dtype="u8"), np.array([2**64 - 1], dtype="u8"), "Q"),
        (np.array([1], dtype="u8"), np.array([2**63 - 1], dtype="u8"), "q"),
        (np.array([-1], dtype="i1"), np.array([5], dtype="u4"), "q"),
    ],
)
def test_labels_are_int64_unless_a_label_is_beyond_it(sources, targets, format):
    labels, _, _ = number_columns(sources, targets)
    assert memoryview(labels).format == format
    assert memoryview(labels).tolist() == sorted({*sources.tolist(), *targets.tolist()})


def test_empty_columns_have_no_labels():
    empty = np.array([], dtype="i8")
    labels, sources, targets = number_columns(empty, empty)
    assert (len(labels), len(sources), len(targets)) == (0, 0, 0)


# labels spread so that both the table of a dense range and the sort of a sparse one are used,
# large enough to run on several threads
SPREADS = {"dense": 1, "sparse": 10**9 + 7, "negative sparse": -(10**11)}


@pytest.mark.parametrize("spread", list(SPREADS))
@pytest.mark.parametrize("threads", [1, 3, 4])
def test_numbering_is_the_same_on_every_thread_count(spread, threads):
    rows = 150_000
    values = np.random.default_rng(4).integers(0, 40_000, size=(2, rows)) * SPREADS[spread]
    expected = numbered_by_numpy(values[0], values[1])
    assert numbered(values[0], values[1], threads=threads) == expected


def test_ranks_feed_from_columns():
    sources, targets = labels_in("i8", -(10**12), 10**12, rows=300, seed=9)
    labels, ranked_sources, ranked_targets = number_columns(sources, targets)
    assert memoryview(ranked_sources).format == memoryview(ranked_targets).format == "i"
    graph = CommunityGraph.from_columns(len(labels), ranked_sources, ranked_targets)
    _, inverse_sources, inverse_targets = numbered_by_numpy(sources, targets)
    pairs = np.column_stack((inverse_sources, inverse_targets))
    assert membership_of(graph) == membership_of(CommunityGraph(len(labels), pairs))


@pytest.mark.parametrize("cls", [LabelColumn, RankColumn])
def test_columns_are_made_by_number_columns_alone(cls):
    with pytest.raises(TypeError):
        cls()
    hollow = cls.__new__(cls)
    message = f"{cls.__name__} object is not initialised: it is made by number_columns()"
    # pybind11 refuses a buffer request with a BufferError; the TypeError is its cause.
    with pytest.raises(BufferError) as caught:
        memoryview(hollow)
    assert isinstance(caught.value.__cause__, TypeError)
    assert str(caught.value.__cause__) == message
    with pytest.raises(TypeError) as refused:
        len(hollow)
    assert str(refused.value) == message
