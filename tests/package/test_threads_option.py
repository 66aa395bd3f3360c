"""threads= in the package: how the number is chosen, that every number gives ORVI_Core's result,
what detect() says about the sweeps, and the progress function.

The package runs graphs of fewer than 524288 neighbour entries on the calling thread, whatever
the number of threads; the private keyword `_threads_from=0` (THREADED) lowers that bound to 0,
so that the small graphs here go through the engine's threads as large ones do.
"""

import os
import random
import re
import subprocess
import sys
import textwrap
import threading

import pytest
from _orvi_core import ORVI_Core
from graphs import hub_graph, petal_graph, random_multigraph, tie_rich_graph
from reference import propagate, reference_model, seed_labels

import orvi_core
from orvi_core import _core, _engine, _threads

pytestmark = pytest.mark.libcxx

nx = pytest.importorskip("networkx")
np = pytest.importorskip("numpy")

VARIABLE = "ORVI_CORE_THREADS"
CPUS = len(os.sched_getaffinity(0))
THREAD_COUNTS = sorted({1, 2, 3, 8, CPUS})
THREADED = {"_threads_from": 0}  # threads however small the graph


def _numbered(graph):
    index = {node: i for i, node in enumerate(graph)}
    return len(index), [(index[u], index[v]) for u, v in graph.edges()]


def _reference(make, seed):
    return lambda: make(random.Random(seed))


GRAPHS = {
    "karate": lambda: _numbered(nx.karate_club_graph()),
    "les_miserables": lambda: _numbered(nx.les_miserables_graph()),
    "planted": lambda: _numbered(nx.planted_partition_graph(6, 12, 0.6, 0.02, seed=5)),
    "random": lambda: _numbered(nx.gnm_random_graph(300, 900, seed=3)),
    "path": lambda: (200, [(i, i + 1) for i in range(199)]),
    "star": lambda: (60, [(0, i) for i in range(1, 60)]),
    "multigraph": _reference(random_multigraph, 11),
    "ties": _reference(tie_rich_graph, 4),
    "hubs": _reference(hub_graph, 8),
    "petals": _reference(petal_graph, 2),
}


@pytest.fixture(params=GRAPHS, scope="module")
def graph(request):
    return GRAPHS[request.param]()


@pytest.fixture
def no_variable(monkeypatch):
    monkeypatch.delenv(VARIABLE, raising=False)


def by_id(node_count, edges, max_iter=50):
    labels = ORVI_Core(node_count, edges).fit_predict(max_iter)
    return [labels[node] for node in range(node_count)]


class TestResolution:
    def test_default_is_the_affinity_mask(self, no_variable, monkeypatch):
        assert _threads.resolve_threads(None) == CPUS
        monkeypatch.setattr(os, "sched_getaffinity", lambda pid: {0, 3, 5})
        assert _threads.resolve_threads(None) == 3
        assert orvi_core.detect([(0, 1)]).threads == 3

    @pytest.mark.parametrize(("cpu_count", "expected"), [(6, 6), (None, 1)])
    def test_without_affinity_the_cpu_count(self, no_variable, monkeypatch, cpu_count, expected):
        monkeypatch.delattr(os, "sched_getaffinity")
        monkeypatch.setattr(os, "cpu_count", lambda: cpu_count)
        assert _threads.resolve_threads(None) == expected

    def test_affinity_of_a_restricted_process(self, no_variable):
        if CPUS < 2:
            pytest.skip("this process may use one CPU only")
        script = textwrap.dedent("""
            import os, orvi_core
            os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
            print(orvi_core.detect([(0, 1)]).threads)
        """)
        env = {k: v for k, v in os.environ.items() if k != VARIABLE}
        run = subprocess.run(
            [sys.executable, "-c", script], capture_output=True, text=True, check=True, env=env
        )
        assert run.stdout == "2\n"

    @pytest.mark.parametrize(("text", "expected"), [("1", 1), ("3", 3), (" 12\n", 12)])
    def test_variable_overrides_the_cpus(self, monkeypatch, text, expected):
        monkeypatch.setenv(VARIABLE, text)
        assert _threads.resolve_threads(None) == expected
        assert orvi_core.detect([(0, 1)]).threads == expected
        assert _threads.resolve_threads(2) == 2, "an explicit number wins"

    @pytest.mark.parametrize(
        "text", ["", "0", "-2", "+4", "2.5", "4_0", "four", "\u0663", str(2**31), "1e3"]
    )
    def test_bad_variable(self, monkeypatch, text):
        monkeypatch.setenv(VARIABLE, text)
        with pytest.raises(ValueError, match=f"^{VARIABLE} must be "):
            orvi_core.membership([(0, 1)])
        assert orvi_core.membership([(0, 1)], threads=2) == [0, 0], "not read when not needed"

    @pytest.mark.parametrize(
        ("threads", "error", "message"),
        [
            (0, ValueError, "threads must be at least 1, got 0"),
            (-3, ValueError, "threads must be at least 1, got -3"),
            (2**31, ValueError, f"threads must be at most {2**31 - 1}, got {2**31}"),
            (True, TypeError, "threads must be an integer, got bool"),
            (2.0, TypeError, "threads must be an integer, got float"),
            ("4", TypeError, "threads must be an integer, got str"),
        ],
    )
    def test_bad_threads(self, threads, error, message):
        with pytest.raises(error, match=f"^{message}$"):
            orvi_core.membership([(0, 1)], threads=threads)

    def test_any_integer_type(self):
        found = orvi_core.detect(np.array([[0, 1]]), threads=np.int64(2))
        assert (found.threads, type(found.threads)) == (2, int)


def _sparse(edges, node_count):
    sp = pytest.importorskip("scipy.sparse")
    rows, cols = zip(*edges, strict=True)
    return sp.coo_array((np.ones(len(edges)), (rows, cols)), shape=(node_count, node_count))


# Every function that runs the engine, on the triangle 0-1-2 and the edge 3-4.
FIVE = [(0, 1), (1, 2), (0, 2), (3, 4)]
FUNCTIONS = {
    "membership": lambda **kw: orvi_core.membership(FIVE, **kw),
    "membership-numpy": lambda **kw: orvi_core.membership(np.array(FIVE), **kw),
    "detect": lambda **kw: orvi_core.detect(FIVE, **kw),
    "networkx_labels": lambda **kw: orvi_core.networkx_labels(nx.Graph(FIVE), **kw),
    "networkx_communities": lambda **kw: orvi_core.networkx_communities(nx.Graph(FIVE), **kw),
    "igraph_clustering": lambda **kw: orvi_core.igraph_clustering(
        pytest.importorskip("igraph").Graph(edges=FIVE), **kw
    ),
    "sparse_membership": lambda **kw: orvi_core.sparse_membership(
        _sparse(FIVE + [(v, u) for u, v in FIVE], 5), **kw
    ),
    "dataframe_communities": lambda **kw: orvi_core.dataframe_communities(
        pytest.importorskip("pandas").DataFrame(FIVE), **kw
    ),
}


@pytest.mark.parametrize("function", FUNCTIONS)
class TestEveryFunction:
    def test_passes_its_threads_to_the_engine(self, monkeypatch, function):
        given = []
        run = _core._run

        def spy(node_count, edges, max_iter, threads, progress=None, **engine):
            given.append(threads)
            return run(node_count, edges, max_iter, threads, progress, **engine)

        monkeypatch.setattr(_core, "_run", spy)
        monkeypatch.setenv(VARIABLE, "5")
        one, four, default = (FUNCTIONS[function](threads=t) for t in (1, 4, None))
        assert given == [1, 4, 5]
        assert _same(one, four)
        assert _same(one, default)

    def test_refuses_bad_threads(self, function):
        with pytest.raises(ValueError, match="threads must be at least 1"):
            FUNCTIONS[function](threads=0)
        with pytest.raises(TypeError, match="threads must be an integer"):
            FUNCTIONS[function](threads=False)


@pytest.mark.parametrize("function", ["membership", "membership-numpy", "detect"])
def test_the_one_thread_bound_reaches_the_engine(function):
    # Every bound gives the same labels, so they cannot show that the keyword got through; the
    # engine's refusal of a negative one (it takes an unsigned count) does.
    with pytest.raises(TypeError, match="threads_from"):
        FUNCTIONS[function](_threads_from=-1)


def test_the_one_thread_bound_reaches_both_steps():
    with pytest.raises(TypeError, match="threads_from"):
        _core._build(5, FIVE, 2, threads_from=-1)
    graph = _core._build(5, FIVE, 2, threads_from=0)
    with pytest.raises(TypeError, match="threads_from"):
        _core._run_on(graph, 50, 2, threads_from=-1)
    membership, changes = _core._run_on(graph, 50, 2, threads_from=0)
    assert (memoryview(membership).tolist(), tuple(changes)) == (
        by_id(5, FIVE),
        orvi_core.detect(FIVE, threads=1).changes,
    )


def _same(a, b):
    if isinstance(a, orvi_core.Detection):
        return a.changes == b.changes and _same(a.membership, b.membership)
    if hasattr(a, "membership"):  # an igraph clustering
        return a.membership == b.membership
    if hasattr(a, "equals"):  # a pandas Series
        return a.equals(b)
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and a.tolist() == b.tolist()
    return a == b


class TestSameResultOnEveryNumberOfThreads:
    @pytest.mark.parametrize("max_iter", [0, 1, 50])
    def test_membership_is_the_engine_result(self, graph, max_iter):
        node_count, edges = graph
        expected = by_id(node_count, edges, max_iter)
        array = np.array(edges, dtype=np.int64).reshape(-1, 2)
        one = orvi_core.detect(edges, node_count, max_iter=max_iter, threads=1)
        assert one.membership == expected
        for threads in THREAD_COUNTS:
            kwargs = {"max_iter": max_iter, "threads": threads, **THREADED}
            found = orvi_core.detect(edges, node_count, **kwargs)
            assert (found.membership, found.changes) == (expected, one.changes), threads
            assert orvi_core.membership(edges, node_count, **kwargs) == expected, threads
            vector = orvi_core.membership(array, node_count, **kwargs)
            assert vector.tolist() == expected, threads

    def test_adapters(self):
        # The adapters hand their threads to membership, whose threaded runs on the forms they
        # pass (pairs, an int64 array) are checked above on this graph; they run threads of
        # their own on the graph above the one-thread bound below.
        graph = nx.les_miserables_graph()
        node_count, edges = _numbered(graph)
        expected = by_id(node_count, edges)
        for threads in THREAD_COUNTS:
            labels = orvi_core.networkx_labels(graph, threads=threads)
            assert list(labels.values()) == expected, threads
            frame = pytest.importorskip("pandas").DataFrame(edges)
            found = orvi_core.dataframe_communities(frame, threads=threads)
            assert found.tolist() == by_id(len(found), _first_seen(edges)), threads


def _first_seen(edges):
    # The numbering of a DataFrame whose nodes are integers: ascending, gaps closed up.
    ids = sorted({end for edge in edges for end in edge})
    index = {node: i for i, node in enumerate(ids)}
    return [(index[u], index[v]) for u, v in edges]


@pytest.fixture(scope="module")
def above_the_bound():
    # Enough edges that the package's default bound starts threads of its own.
    rng = np.random.default_rng(6)
    node_count = 20_000
    return node_count, rng.integers(
        0, node_count, size=(_engine.DEFAULT_THREADS_FROM // 2 + 1000, 2)
    )


def _multigraph_run(node_count, edges, threads):
    graph = nx.MultiGraph(edges.tolist())  # every edge counts: the graph stays above the bound
    found = list(orvi_core.networkx_labels(graph, threads=threads).values())
    return found, by_id(*_numbered(graph))


def _frame_run(node_count, edges, threads):
    frame = pytest.importorskip("pandas").DataFrame(edges)
    found = orvi_core.dataframe_communities(frame, threads=threads).tolist()
    return found, by_id(len(found), _first_seen(edges.tolist()))


ABOVE_THE_BOUND = {
    "membership": lambda node_count, edges, threads: (
        orvi_core.membership(edges, node_count, threads=threads).tolist(),
        by_id(node_count, edges),
    ),
    "networkx_labels": _multigraph_run,
    "dataframe_communities": _frame_run,
}


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("function", ABOVE_THE_BOUND)
def test_a_graph_above_the_one_thread_bound(above_the_bound, function, threads):
    found, expected = ABOVE_THE_BOUND[function](*above_the_bound, threads)
    assert found == expected


class TestDetection:
    def test_membership_is_a_view_of_the_engine_buffer(self):
        found = orvi_core.detect(np.array(FIVE, dtype=np.int32), 7, threads=2)
        vector = found.membership
        assert (vector.dtype, vector.shape, vector.flags.owndata) == (np.int32, (7,), False)
        assert vector.tolist() == [0, 0, 0, 1, 1, 2, 3]
        assert type(orvi_core.detect(FIVE).membership) is list

    @pytest.mark.parametrize("max_iter", [1, 2, 50])
    def test_changes_are_those_of_the_propagation_rules(self, graph, max_iter):
        # A node is visited once per sweep, so the labels that sweep k changed are the nodes
        # whose label after k sweeps differs from their label after k - 1.
        node_count, edges = graph
        found = orvi_core.detect(edges, node_count, max_iter=max_iter)
        model = reference_model(node_count, edges)
        before = seed_labels(*model)
        expected = []
        for sweeps in range(1, max_iter + 1):
            after = seed_labels(*model)
            propagate(model, after, sweeps)
            expected.append(sum(a != b for a, b in zip(after, before, strict=True)))
            if expected[-1] == 0:  # the propagation stops after a sweep that changed nothing
                break
            before = after
        assert found.changes == tuple(expected)
        assert found.sweeps == len(expected) <= max_iter
        assert found.converged == (expected[-1] == 0)

    def test_sweeps_stop_at_the_first_that_changes_nothing(self, graph):
        node_count, edges = graph
        full = orvi_core.detect(edges, node_count, max_iter=50)
        assert all(full.changes[:-1]), "only the last sweep may change nothing"
        assert all(0 <= changed <= node_count for changed in full.changes)
        if full.converged:
            again = orvi_core.detect(edges, node_count, max_iter=full.sweeps)
            assert (again.changes, again.membership) == (full.changes, full.membership)
        for max_iter in range(1, full.sweeps):
            cut = orvi_core.detect(edges, node_count, max_iter=max_iter)
            assert cut.changes == full.changes[:max_iter]
            assert not cut.converged
        if full.changes == (0,):
            assert full.membership == orvi_core.membership(edges, node_count, max_iter=0)

    @pytest.mark.parametrize("max_iter", [0, -1, -(2**31)])
    def test_no_sweeps(self, max_iter):
        found = orvi_core.detect(FIVE, max_iter=max_iter, threads=3)
        assert (found.changes, found.sweeps, found.converged) == ((), 0, False)
        assert found.membership == by_id(5, FIVE, 0)

    def test_frozen_and_short_repr(self):
        found = orvi_core.detect(FIVE, threads=2)
        with pytest.raises(AttributeError):
            found.threads = 3
        assert repr(found) == f"Detection(changes={found.changes}, threads=2)"


def _random_edges(node_count, edge_count, seed):
    return np.random.default_rng(seed).integers(0, node_count, size=(edge_count, 2))


@pytest.fixture(scope="module")
def long_run():
    """A graph whose run takes long enough that the engine calls its progress function: it is
    doubled until a one-thread run has called it four times, whatever the speed of the machine.
    The calls come by the clock, so a later run on a less loaded machine may make fewer: a test
    that needs a call grows the graph until it has one."""
    edge_count = 250_000
    while True:
        edges = _random_edges(edge_count // 4, edge_count, 9)
        found, calls = _recorded(edges)
        if len(calls) >= 4 or edge_count >= 16_000_000:
            return edges, found, calls
        edge_count *= 2


def _recorded(edges):
    calls = []
    found = orvi_core.detect(edges, threads=1, progress=lambda *call: calls.append(call))
    return found, calls


def _grown(edges):
    """The graph and a shifted, reversed copy of it: twice the edges, on one more node."""
    return np.concatenate([edges, edges[::-1, ::-1] + 1])


def _tasks_while_running(edges, threads):
    """The run, and the threads of this process at each report: while the sweeps run, and at
    any report."""
    sweeping, running = [], []

    def progress(stage, done, total):
        tasks = len(os.listdir("/proc/self/task"))
        running.append(tasks)
        # The other reports may come as the work ends (the last pass of the graph, the end of
        # the sweeps, and the passes before them when the first report comes that late), when
        # the workers may have left already.
        if stage == "sweeps" and done < total:
            sweeping.append(tasks)

    found = orvi_core.detect(edges, threads=threads, progress=progress)
    return found, sweeping, running


def _assert_well_formed(calls, changes, max_iter=50):
    stages = [stage for stage, _, _ in calls]
    assert stages == sorted(stages, key=["graph", "sweeps"].index), "graph first, then sweeps"
    assert all(type(d) is int and type(t) is int for _, d, t in calls)
    # The graph reports each pass it has finished, every one in turn once it reports at all.
    graph = [(done, total) for stage, done, total in calls if stage == "graph"]
    assert graph in ([], [(done, 5) for done in range(1, 6)]), calls
    # The sweeps start at 0 done, while the seeding and the first sweep run, count towards
    # max_iter, and end at the sweep where they converged.
    sweeps = [(done, total) for stage, done, total in calls if stage == "sweeps"]
    running = sweeps
    if sweeps and changes[-1] == 0 and len(changes) < max_iter:
        *running, last = sweeps
        assert last == (len(changes), len(changes)), calls
    assert all(total == max_iter for _, total in running), calls
    done = [d for d, _ in sweeps]
    assert done == sorted(done), f"not monotone: {calls}"
    assert all(0 <= d <= len(changes) for d in done), calls


class TestProgress:
    def test_calls_are_well_formed(self, long_run):
        edges, found, calls = long_run
        assert calls, "no call even on the largest graph"
        _assert_well_formed(calls, found.changes)
        assert found.membership.tolist() == orvi_core.membership(edges, threads=1).tolist()

    @pytest.mark.parametrize("threads", [2, CPUS])
    def test_on_threads_from_the_calling_thread(self, long_run, threads):
        edges, expected, _ = long_run
        callers, calls = set(), []

        def progress(stage, done, total):
            callers.add(threading.get_ident())
            calls.append((stage, done, total))

        found = orvi_core.detect(edges, threads=threads, progress=progress, **THREADED)
        assert found.membership.tolist() == expected.membership.tolist()
        assert found.changes == expected.changes
        _assert_well_formed(calls, found.changes)
        assert callers <= {threading.get_ident()}

    @pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc")
    def test_threads_run_only_when_asked_for(self, long_run):
        # The engine's workers are threads of this process while it runs, seen from the
        # progress function; one thread alone starts none. The graph grows until a run on four
        # threads, faster than one, is long enough to call it.
        edges, expected, _ = long_run
        for threads in (1, 4):
            # Several threads run only on a graph of the engine's bound and more; under a
            # sanitizer a smaller graph may already run long enough to report.
            least = 1 if threads == 1 else _engine.DEFAULT_THREADS_FROM // 2
            while True:
                before = len(os.listdir("/proc/self/task"))
                found, sweeping, running = _tasks_while_running(edges, threads)
                if (sweeping and len(edges) >= least) or len(edges) >= 16_000_000:
                    break
                edges = _grown(edges)
            assert sweeping, f"no call on {threads} threads even with {len(edges)} edges"
            if threads == 1:
                assert set(running) == {before}
                one = expected if edges is long_run[0] else orvi_core.detect(edges, threads=1)
                assert found.membership.tolist() == one.membership.tolist()
            else:
                # Workers run at every report while the sweeps run; the sweeps may use fewer
                # than asked for (at most one per 4096 entries of the graph's mean level), and
                # no report sees more.
                assert min(sweeping) > before, sweeping
                assert max(running) <= before + threads - 1, running
                one = orvi_core.detect(edges, threads=1)
                assert found.changes == one.changes
                assert found.membership.tolist() == one.membership.tolist()

    def test_an_exception_stops_the_run(self, long_run):
        edges, _, _ = long_run

        def stop(stage, done, total):
            raise RuntimeError(f"stopped at {stage} {done}/{total}")

        def raised(edges):
            try:
                orvi_core.detect(edges, threads=1, progress=stop)
            except RuntimeError as error:
                return str(error)
            return None

        while (message := raised(edges)) is None:
            assert len(edges) < 16_000_000, f"no call even with {len(edges)} edges"
            edges = _grown(edges)
        assert re.match(r"^stopped at (graph|sweeps) ", message), message
