"""Memory: allocation failures surface as MemoryError and leave the interpreter working, and
nothing leaks, neither memory nor references, on the success paths or the failure paths.

Allocation failures run in a child interpreter that limits its own address space (RLIMIT_AS), so
that the huge requests fail at once whatever the kernel's overcommit policy, and no run can take
the machine's memory: without the limit, 2**31 - 1 nodes fail only because the 48 GiB of
neighbour lists exceed what the kernel's heuristic overcommit grants, while 2**28 nodes would be
granted and then written, node by node, until the machine runs out of memory.
"""

import ctypes
import gc
import json
import os
import random
import subprocess
import sys
import textwrap
import tracemalloc

import pytest
from _orvi_core import ORVI_Core
from argtypes import Index, IndexRaises, LenRaises

SANITIZER = os.environ.get("ORVI_SANITIZER", "")
no_sanitizer = pytest.mark.skipif(
    SANITIZER != "",
    reason=f"{SANITIZER} owns the heap: its allocator, quarantine and shadow memory make heap and "
    "RSS figures meaningless (the engine's own leaks are checked by LeakSanitizer in "
    "`make sanitize`)",
)
can_fail_allocations = pytest.mark.skipif(
    SANITIZER != "",
    reason=f"{SANITIZER}: its shadow memory needs far more address space than RLIMIT_AS could "
    "leave, and its operator new reports an allocation that it cannot serve and aborts instead "
    "of throwing std::bad_alloc (allocator_may_return_null covers malloc only)",
)

# The Overview's example: a path of three nodes ends as one community.
PATH_EDGES = [(0, 1), (1, 2)]
PATH_RESULT = {0: 0, 1: 0, 2: 0}

CHILD_PRELUDE = textwrap.dedent("""
    import json, resource, sys
    from _orvi_core import ORVI_Core

    def vm_size():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    def limit_address_space(extra):
        if extra is not None:
            resource.setrlimit(resource.RLIMIT_AS, (vm_size() + extra, resource.RLIM_INFINITY))

    def unlimit():
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

    def attempt(call):
        try:
            call()
        except BaseException as exc:
            return [type(exc).__name__, str(exc)]
        return None
""")


def run_child(body):
    """Runs `body` after the prelude in a fresh interpreter; returns the JSON it prints."""
    proc = subprocess.run(
        [sys.executable, "-c", CHILD_PRELUDE + textwrap.dedent(body)],
        capture_output=True,
        text=True,
        timeout=240,
        check=False,
    )
    assert proc.returncode == 0, f"child failed ({proc.returncode}):\n{proc.stderr[-4000:]}"
    return json.loads(proc.stdout.strip().splitlines()[-1])


@can_fail_allocations
def test_unallocatable_node_count_raises_memory_error():
    """Node counts whose graph cannot fit in the child's 1 GiB of address space: 2**31 - 1, 2**28
    and 10**8 (12 bytes per node, 1.2 GiB). Each raises MemoryError before anything is
    allocated, naming what the graph needs, also with pairs given; nothing stays allocated; and
    the interpreter, an object built before and new objects keep working."""
    out = run_child(f"""
        kept = ORVI_Core(3, {PATH_EDGES!r})
        before = vm_size()
        limit_address_space(2**30)
        errors = {{}}
        for n in (2**31 - 1, 2**28, 10**8):
            errors[n] = [attempt(lambda: ORVI_Core(n, [])),
                         attempt(lambda: ORVI_Core(n, [(0, 1), (1, 2)]))]
        grown = vm_size() - before
        unlimit()
        print(json.dumps({{
            "errors": errors,
            "grown": grown,
            "kept": sorted(kept.fit_predict().items()),
            "new": sorted(ORVI_Core(3, {PATH_EDGES!r}).fit_predict().items()),
            "python": sum(list(range(10**6))),
        }}))
    """)
    for n, errors in out["errors"].items():
        for (kind, message), pairs in zip(errors, (0, 2), strict=True):
            assert kind == "MemoryError", n
            assert message.startswith(f"a graph of {n} nodes and {pairs} pairs needs about "), n
            assert "GiB of memory, more than the" in message, n
    assert out["kept"] == [list(item) for item in sorted(PATH_RESULT.items())]
    assert out["new"] == out["kept"]
    assert out["python"] == sum(range(10**6))
    assert out["grown"] < 64 * 2**20, "a refused graph left memory allocated"


@can_fail_allocations
def test_fit_predict_out_of_memory_leaves_the_object_usable():
    """fit_predict on 10**6 nodes needs working arrays and a dict of about 100 MB; with only
    8 MiB of address space to spare it raises MemoryError naming the need, and the same object
    then returns its full result (isolated nodes: node i has label i)."""
    out = run_child("""
        engine = ORVI_Core(10**6, [])
        first = []
        for _ in range(3):
            limit_address_space(8 * 2**20)
            first.append(attempt(lambda: engine.fit_predict(0)))
            first.append(attempt(lambda: engine.fit_predict(5)))
            unlimit()
        result = engine.fit_predict(0)
        identity = len(result) == 10**6 and all(result[i] == i for i in range(10**6))
        print(json.dumps({"first": first, "identity": identity}))
    """)
    for kind, message in out["first"]:
        assert kind == "MemoryError"
        assert message.startswith("a dict of 1000000 nodes needs about 122 MiB of memory")
    assert out["identity"]


# ---------------------------------------------------------------------------------------------
# Leaks over many calls.


def raising_generator():
    yield (0, 1)
    raise KeyError("midway")


def every_path(engine, n, edges):
    """One round of the success paths and every failure path of both members."""
    engine.fit_predict()
    engine.fit_predict(0)
    engine.fit_predict(max_iter=3)
    ORVI_Core(n, edges).fit_predict(2)
    failures = [
        (TypeError, lambda: ORVI_Core(5, [(0, 1), (0, 1.5)])),  # refused element
        (TypeError, lambda: ORVI_Core(5.0, [(0, 1)])),  # refused node count
        (TypeError, lambda: ORVI_Core(5, [(0, 1), (0, 1, 2)])),  # pair of three
        (ValueError, lambda: ORVI_Core(5, [(0, 1), (3, 7)])),  # bad id
        (ValueError, lambda: ORVI_Core(-1, [(0, 1)])),  # negative count
        (KeyError, lambda: ORVI_Core(5, raising_generator())),  # passes through
        (LookupError, lambda: ORVI_Core(5, LenRaises())),
        (TypeError, lambda: engine.fit_predict(1.5)),
        (TypeError, lambda: engine.fit_predict(max_iter=None)),
    ]
    for error, call in failures:
        try:
            call()
        except error:
            pass
        else:
            raise AssertionError(f"{call} did not fail")


class MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
        )
    ]


def malloc_in_use():
    """Bytes that glibc's malloc has handed out and not got back (heap and mmap chunks)."""
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = MallInfo2  # glibc 2.33 and later
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def leak_graph():
    rng = random.Random(20240611)
    n = 40
    edges = [(rng.randrange(n), rng.randrange(n)) for _ in range(120)]
    return n, edges, ORVI_Core(n, edges)


def measure_python_heap(warm_up=200, settle=1500, window=1000, windows=3):
    """The least growth of tracemalloc's traced total over `windows` windows of `window` rounds
    of every path, after `settle` rounds: the interpreter's own caches and free lists may still
    grow now and then (a few kB, in one window or another), while a leak grows in every window."""
    n, edges, engine = leak_graph()
    for _ in range(warm_up):
        every_path(engine, n, edges)
    gc.collect()
    tracemalloc.start()
    try:
        for _ in range(settle):
            every_path(engine, n, edges)
        growth = []
        for _ in range(windows):
            gc.collect()
            start = tracemalloc.get_traced_memory()[0]
            for _ in range(window):
                every_path(engine, n, edges)
            gc.collect()
            growth.append(tracemalloc.get_traced_memory()[0] - start)
        return min(growth)
    finally:
        tracemalloc.stop()


def measure_native_heap(warm_up=500, rounds=10000):
    """Growth of malloc's bytes in use and of the RSS over `rounds` rounds of every path."""
    n, edges, engine = leak_graph()
    for _ in range(warm_up):
        every_path(engine, n, edges)
    gc.collect()
    heap, rss = malloc_in_use(), resident()
    for _ in range(rounds):
        every_path(engine, n, edges)
    gc.collect()
    return malloc_in_use() - heap, resident() - rss


def measure_in_child(function):
    """Runs a measure_* function of this file in a fresh interpreter, away from whatever the
    test session itself allocates and caches meanwhile (pytest's and Hypothesis' hooks)."""
    here = os.path.dirname(os.path.abspath(__file__))
    support = os.path.join(os.path.dirname(here), "support")
    code = (
        f"import json, sys; sys.path[:0] = [{here!r}, {support!r}]; import test_memory; "
        f"print(json.dumps(test_memory.{function}()))"
    )
    proc = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=240, check=False
    )
    assert proc.returncode == 0, proc.stderr[-4000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


@no_sanitizer
def test_no_python_objects_leak():
    """tracemalloc follows every Python allocation: after a warm-up, at least one of three
    windows of 1000 rounds of all paths must leave the traced total where it was (a dict, int
    or tuple leaked per round would add 28 kB at least to every window)."""
    grown = measure_in_child("measure_python_heap")
    assert grown < 16 * 1024, f"the Python heap grew by {grown} bytes"


@no_sanitizer
def test_no_native_memory_leaks():
    """glibc's count of bytes in use and the process RSS stay flat over 10000 rounds of all
    paths after a warm-up; a leak of 200 bytes per round would add 2 MB to either."""
    heap_grown, rss_grown = measure_in_child("measure_native_heap")
    assert heap_grown < 256 * 1024, f"malloc'd memory grew by {heap_grown} bytes"
    assert rss_grown < 2**20, f"RSS grew by {rss_grown} bytes"


# ---------------------------------------------------------------------------------------------
# References to the arguments.


class Pairs:
    """A sequence of pairs by __len__ and __getitem__."""

    def __init__(self, pairs):
        self.pairs = pairs

    def __len__(self):
        return len(self.pairs)

    def __getitem__(self, i):
        return self.pairs[i]


def counts(objs):
    return [sys.getrefcount(o) for o in objs]


def fresh(value):
    """An int object of its own (not a cached small int), so that its count means something."""
    return int(str(value))


class RaisingItem:
    """A pair that claims two elements and fails to produce the second."""

    def __len__(self):
        return 2

    def __getitem__(self, i):
        if i == 1:
            raise IndexError("no second element")
        return 0


def generator_then(error, pairs):
    yield from pairs
    raise error


PATHS = {
    # name: (make node count, make edge list from the shared pairs, expected exception or None)
    "built": (lambda: 400, list, None),
    "refused element": (lambda: 400, lambda p: [*p, (0, 1.5)], TypeError),
    "refused pair length": (lambda: 400, lambda p: [*p, (0, 1, 2)], TypeError),
    "refused node count": (IndexRaises, list, TypeError),
    "bad id": (lambda: 400, lambda p: [*p, (0, 2**31 - 1)], ValueError),
    "negative count": (lambda: -400, list, ValueError),
    "raising generator": (lambda: 400, lambda p: generator_then(KeyError("midway"), p), KeyError),
    "raising __len__": (lambda: 400, lambda p: LenRaises(), LookupError),
    "raising item": (lambda: 400, lambda p: Pairs([*p, RaisingItem()]), IndexError),
}


@pytest.mark.parametrize("path", list(PATHS))
def test_constructor_keeps_no_reference(path):
    """After 200 calls, on success or on a failure path, the node count, the edge list, its pairs
    and their elements have the reference counts they had before."""
    make_count, make_edges, expected = PATHS[path]
    a, b, index = fresh(300), fresh(301), Index(fresh(302))
    pairs = [(a, b), (b, a), [a, a], (index, a), Pairs([b, index])]
    count = make_count()
    count = fresh(count) if isinstance(count, int) else count
    lists = [make_edges(pairs) for _ in range(200)]  # a generator serves one call
    watched = [count, a, b, index, *pairs, *lists]
    before = counts(watched)
    raised = []
    for edges in lists:
        try:
            ORVI_Core(count, edges).fit_predict(1)
        except BaseException as exc:  # noqa: BLE001 - the type is checked below
            exc.__traceback__ = None  # drop the frames, which refer to the arguments
            raised.append(type(exc))
        else:
            raised.append(None)
    del edges
    assert raised == [expected] * len(lists)
    assert counts(watched) == before


@pytest.mark.parametrize(
    "max_iter",
    [
        pytest.param(lambda: fresh(1000), id="int"),
        pytest.param(lambda: Index(fresh(1000)), id="__index__"),
        pytest.param(lambda: fresh(-1000), id="negative"),
        pytest.param(lambda: 2.5, id="refused float"),
        pytest.param(lambda: IndexRaises(), id="refused, __index__ raises"),
        pytest.param(lambda: fresh(2**40), id="refused, out of range"),
    ],
)
def test_fit_predict_keeps_no_reference(max_iter):
    engine = ORVI_Core(6, [(0, 1), (1, 2), (0, 2), (3, 4), (4, 5), (3, 5), (2, 3)])
    value = max_iter()
    before = sys.getrefcount(value), sys.getrefcount(engine)
    for _ in range(200):
        for call in (lambda: engine.fit_predict(value), lambda: engine.fit_predict(max_iter=value)):
            try:
                result = call()
            except TypeError:
                pass
            else:
                assert sys.getrefcount(result) == 2  # ours alone: the object keeps no copy
                del result
    assert (sys.getrefcount(value), sys.getrefcount(engine)) == before


@can_fail_allocations
def test_running_out_of_memory_while_the_dict_is_built_raises_memory_error():
    """Python's allocator is made to fail once, at its k-th allocation from the call on, for k
    from the start of fit_predict to past the end of its dict: wherever memory runs out, the
    call raises MemoryError (never a TypeError or RuntimeError about the result), and the same
    object then returns its full result."""
    out = run_child("""
        import _testcapi
        engine = ORVI_Core(3000, [(i, i + 1) for i in range(0, 2999, 2)])
        expected = list(engine.fit_predict().items())
        outcomes = {}
        for k in range(0, 9000, 97):
            _testcapi.set_nomemory(k, k + 1)
            try:
                engine.fit_predict()
                outcome = "finished"
            except BaseException as exc:
                outcome = type(exc).__name__
            finally:
                _testcapi.remove_mem_hooks()
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
        print(json.dumps({"outcomes": outcomes,
                          "after": list(engine.fit_predict().items()) == expected}))
    """)
    assert set(out["outcomes"]) == {"MemoryError", "finished"}, out["outcomes"]
    assert out["outcomes"]["MemoryError"] > 30  # the dict's items are most of the allocations
    assert out["after"]
