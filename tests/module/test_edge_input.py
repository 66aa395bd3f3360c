"""How the constructor reads its edge list: exact lists and tuples of exact int pairs and numpy
integer arrays are read directly, everything else by pybind11's standard conversion. Both
ways must give the same pairs, the same results and the same errors; `plain_core` (the plain
engine, bound with the standard conversion alone) is the reference for what the standard
conversion does."""

import subprocess
import sys
import tracemalloc

import numpy as np
import pytest
from _orvi_core import ORVI_Core
from spellings import SPELLINGS, Int

pytestmark = pytest.mark.libcxx

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1


class Rows(np.ndarray):
    pass


def random_pairs(seed, nodes, count):
    rng = np.random.default_rng(seed)
    return rng.integers(0, nodes, size=(count, 2)).tolist()


@pytest.mark.parametrize("spelling", SPELLINGS)
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_every_way_in_gives_the_same_result(spelling, seed):
    pairs = random_pairs(seed, 60, 400)
    expected = ORVI_Core(60, (tuple(p) for p in pairs)).fit_predict()
    result = ORVI_Core(60, SPELLINGS[spelling](pairs)).fit_predict()
    assert list(result.items()) == list(expected.items())


@pytest.mark.parametrize("spelling", SPELLINGS)
@pytest.mark.parametrize(
    "bad", [(0, INT32_MAX), (INT32_MIN, 1), (INT32_MAX, INT32_MIN), (-1, 2), (3, 0)]
)
def test_values_are_read_bit_for_bit(spelling, bad):
    """The engine names the first pair with an id out of range: every way in gives it the same
    values, up to the 32-bit limits."""
    pairs = [[0, 1], [1, 2], list(bad), [2, 0]]
    with pytest.raises(ValueError, match=r"^edge 2 is \(") as caught:
        ORVI_Core(3, SPELLINGS[spelling](pairs))
    assert str(caught.value).startswith(f"edge 2 is ({bad[0]}, {bad[1]}): ")


# Arguments that the direct readers must leave to the standard conversion, with what it does.
HANDED_ON = {
    "an int past 32 bits": lambda: [(0, 1), (0, 2**31)],
    "an int below 32 bits": lambda: [(0, 1), (-(2**31) - 1, 0)],
    "a bool": lambda: [(0, 1), (True, 0)],
    "a float": lambda: [(0, 1), (0, 1.0)],
    "a pair of three": lambda: [(0, 1), (0, 1, 2)],
    "a pair of one": lambda: [[0]],
    "a range pair": lambda: [(0, 1), range(1, 3)],
    "a str": lambda: [(0, 1), "01"],
    "None": lambda: [None],
    "a 64-bit value in an int64 array": lambda: np.array([[0, 1], [0, 2**31]], np.int64),
    "a uint64 value past 2**63": lambda: np.array([[0, 2**64 - 1]], np.uint64),
    "a bool array": lambda: np.array([[0, 1], [1, 1]], bool),
    "a float32 array": lambda: np.array([[0, 1.75], [1, 2.5]], np.float32),
    "a float64 array": lambda: np.array([[0, 1], [1, 2]], np.float64),
    "a float32 NaN": lambda: np.array([[0, np.nan]], np.float32),
    "an (m, 3) array": lambda: np.zeros((2, 3), np.int32),
    "an (m,) array": lambda: np.zeros(2, np.int32),
    "a (0, 3) array": lambda: np.zeros((0, 3), np.int32),
    "a 0-d array": lambda: np.array(5),
    "an object array": lambda: np.array([[0, 1], [Int(1), 2]], object),
    "a str array": lambda: np.array([["0", "1"]]),
    "an array subclass": lambda: np.array([[0, 1]], np.int32).view(Rows),
    "a list subclass": lambda: type("Pairs", (list,), {})([(0, 1)]),
}


def outcome(make, cls):
    try:
        return "ok", list(cls(3, make()).fit_predict().items())
    except Exception as error:  # noqa: BLE001 - the exceptions themselves are compared
        message = str(error).replace("_orvi_plain", "_orvi_core")
        return type(error), message, error.__context__ is None, error.__cause__ is None


@pytest.mark.parametrize("make", HANDED_ON.values(), ids=HANDED_ON)
def test_whatever_the_readers_do_not_take_converts_as_before(make, plain_core):
    """Acceptance or refusal, the result or the exception and its message: the same as from the
    standard conversion alone."""
    assert outcome(make, ORVI_Core) == outcome(make, plain_core)


@pytest.mark.parametrize("spelling", SPELLINGS)
def test_reading_keeps_no_reference(spelling):
    pairs = random_pairs(4, 20, 30)
    edges = SPELLINGS[spelling](pairs)
    items = list(edges) if isinstance(edges, list | tuple) else []
    before = [sys.getrefcount(edges), *map(sys.getrefcount, items)]
    engine = ORVI_Core(20, edges)
    engine.fit_predict()
    del engine
    assert [sys.getrefcount(edges), *map(sys.getrefcount, items)] == before


def test_a_refused_array_keeps_no_reference():
    array = np.array([[0, 1], [0, 2**40]], np.int64)
    before = sys.getrefcount(array)
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        ORVI_Core(3, array)
    assert sys.getrefcount(array) == before


def test_an_array_is_read_where_it_lies():
    """Neither the binding nor numpy makes a copy of a non-contiguous array: memory that Python
    and numpy allocate while the graph is built stays far below the array's size. (A copy into
    a contiguous array, into Python objects or through tolist() would show up here.)"""
    rows = 500_000
    larger = np.random.default_rng(5).integers(0, 1000, size=(rows, 6), dtype=np.int64)
    array = larger[:, 1:5:3]  # columns 1 and 4, rows 48 bytes apart
    assert not array.flags.c_contiguous
    expected = ORVI_Core(1000, np.ascontiguousarray(array)).fit_predict(0)
    tracemalloc.start()
    try:
        engine = ORVI_Core(1000, array)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < array.nbytes // 100, f"{peak} bytes allocated for a {array.nbytes}-byte array"
    assert engine.fit_predict(0) == expected


# int32 arrays near the layout that is copied a chunk at a time (rows of two native int32 back
# to back), and the layouts beside it that must still be decoded item by item. The engine reads
# its list in chunks of 4096 pairs, three times: 10000 pairs end in a partial chunk.
INT32_LAYOUTS = {
    "C-contiguous": lambda a: np.ascontiguousarray(a, np.int32),
    "C-contiguous from an offset": lambda a: np.concatenate([[[7, 7]] * 3, a]).astype(np.int32)[3:],
    "Fortran order": lambda a: np.asfortranarray(a, np.int32),
    "the columns swapped in place": lambda a: np.ascontiguousarray(a[:, ::-1], np.int32)[:, ::-1],
    "rows 16 bytes apart": lambda a: np.repeat(np.asarray(a, np.int32), 2, axis=1)[:, ::2],
    "big-endian": lambda a: np.ascontiguousarray(a, ">i4"),
}


@pytest.mark.parametrize("layout", INT32_LAYOUTS.values(), ids=INT32_LAYOUTS)
def test_int32_arrays_of_every_layout_give_the_pairs_of_the_list(layout):
    pairs = random_pairs(7, 3000, 10_000)
    array = layout(np.array(pairs))
    assert array.tolist() == pairs
    expected = ORVI_Core(3000, [tuple(p) for p in pairs]).fit_predict()
    assert list(ORVI_Core(3000, array).fit_predict().items()) == list(expected.items())


def test_a_second_init_reads_nothing(plain_core):
    """__init__ on an object that is already built does nothing, as pybind11 has it: its edge
    list is not read, even when it would be refused."""
    for cls in (ORVI_Core, plain_core):
        engine = cls(3, np.array([[0, 1], [1, 2]]))
        edges = ((0, x) for x in (1, 1.5))
        assert engine.__init__(3, edges) is None
        assert list(edges) == [(0, 1), (0, 1.5)]
        assert engine.fit_predict() == {0: 0, 1: 0, 2: 0}


def test_a_subclass_reads_the_same(plain_core):
    results = []
    for cls in (ORVI_Core, plain_core):
        subclass = type(
            "Sub", (cls,), {"__init__": lambda self, *a, base=cls: base.__init__(self, *a)}
        )
        results.append(subclass(40, np.array(random_pairs(6, 40, 90), ">i2")).fit_predict())
        with pytest.raises(TypeError, match=r"Invoked with: 3, \[\(0, 1\.5\)\]$"):
            subclass(3, [(0, 1.5)])
    assert list(results[0].items()) == list(results[1].items())


NO_NUMPY = """
import sys
from _orvi_core import ORVI_Core
assert ORVI_Core(3, [(0, 1), (1, 2)]).fit_predict() == {0: 0, 1: 0, 2: 0}
assert ORVI_Core(3, ((0, 1), [1, 2])).fit_predict(0)
try:
    ORVI_Core(3, [(0, 1.5)])
except TypeError:
    pass
else:
    raise AssertionError("a float was accepted")
assert "numpy" not in sys.modules, "the module imported numpy"
"""


def test_the_module_never_imports_numpy():
    subprocess.run([sys.executable, "-P", "-c", NO_NUMPY], check=True, timeout=60)
