"""The threaded engine among other threads and processes: Python threads that each run a
detection on several threads at once, numpy arrays read by several threads while the graph is
built, a process forked after threaded calls, Ctrl-C and a failing progress function during
threaded work, and the refusal of fewer than one thread."""

import json
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
from _orvi_core import ORVI_Core
from graphs import clustered_graph
from threaded import SANITIZER, THREADS, UNDER_TSAN, Expected, labels_by_node, run_threads

from orvi_core import _engine

pytestmark = [pytest.mark.libcxx, pytest.mark.concurrent]

NODES, PAIRS = (1500, 8000) if UNDER_TSAN else (4000, 30000)
PYTHON_THREADS = 4 if UNDER_TSAN else 8
# (threads, schedule, max_iter) in the order each Python thread starts at its own place.
RUNS = [
    (t, s, m) for t in THREADS[1:] for s, m in [("own", 50), ("every level", 2), ("middle", 50)]
]


@pytest.fixture(scope="module")
def clustered():
    edges = clustered_graph(7, NODES, PAIRS)
    # Levels of a few hundred entries: the middle threshold shares some and merges others.
    return Expected(NODES, edges, middle=256)


def run_from(offset, count=4):
    return (RUNS[offset:] + RUNS[:offset])[:count]


def test_python_threads_detect_on_one_graph_at_once(clustered):
    """The graph is fresh, so the first runs also race to compute its schedule."""
    graph = _engine.CommunityGraph(NODES, clustered.edges, threads=2, threads_from=0)

    def worker(offset):
        def run():
            for threads, schedule, max_iter in run_from(offset):
                clustered.check(graph, threads, schedule, max_iter)

        return run

    run_threads([worker(i % len(RUNS)) for i in range(PYTHON_THREADS)])


def test_python_threads_build_and_detect_graphs_of_their_own(clustered):
    others = [clustered_graph(100 + i, NODES // 2, PAIRS // 2) for i in range(PYTHON_THREADS // 2)]
    expected = [Expected(NODES // 2, edges, middle=128) for edges in others]

    def builder(i):
        def run():
            for threads, schedule, max_iter in run_from(i, 2):
                graph = _engine.CommunityGraph(
                    NODES // 2, others[i], threads=threads, threads_from=0
                )
                expected[i].check(graph, threads, schedule, max_iter)

        return run

    shared = _engine.CommunityGraph(NODES, clustered.edges, threads=3, threads_from=0)

    def caller(offset):
        def run():
            for threads, schedule, max_iter in run_from(offset, 3):
                clustered.check(shared, threads, schedule, max_iter)

        return run

    run_threads([builder(i) for i in range(len(others))] + [caller(i) for i in range(len(others))])


ARRAY_LAYOUTS = {
    "int32": lambda pairs: np.array(pairs, dtype=np.int32),
    "int64 column-major": lambda pairs: np.asfortranarray(np.array(pairs, dtype=np.int64)),
    "uint16": lambda pairs: np.array(pairs, dtype=np.uint16),
    "big-endian int32": lambda pairs: np.array(pairs, dtype=">i4"),
    "every other row": lambda pairs: np.repeat(np.array(pairs, dtype=np.int64), 2, axis=0)[::2],
    "rows reversed": lambda pairs: np.array(pairs[::-1], dtype=np.int32)[::-1],
    "transposed": lambda pairs: np.array(pairs, dtype=np.uint32).T.copy().T,
}


@pytest.mark.parametrize("layout", ARRAY_LAYOUTS)
def test_numpy_arrays_read_by_several_threads(clustered, layout):
    """Each building thread scans the whole array for the pairs of its own nodes, decoding the
    array's type, byte order and strides as it goes."""
    edges = ARRAY_LAYOUTS[layout](clustered.edges)
    assert edges.shape == (PAIRS + PAIRS // 50, 2)
    for threads in THREADS[1:]:
        graph = _engine.CommunityGraph(NODES, edges, threads=threads, threads_from=0)
        clustered.check(graph, threads, "middle", 50)
        membership, _ = graph.detect(50, threads=threads, threads_from=0)
        assert np.asarray(membership).dtype == np.int32


FORKING_CHILD = textwrap.dedent("""
    import json, os, sys, threading, time
    from orvi_core import _engine

    node_count, edges = int(sys.argv[1]), json.load(sys.stdin)

    def labels(graph):
        return memoryview(graph.detect(50, threads=4, threads_from=0, level_entries=1)[0]).tolist()

    def running_threads():
        # A joined thread leaves /proc/self/task a moment after the join returns: the count is
        # taken once two looks 10 ms apart agree.
        count = len(os.listdir("/proc/self/task"))
        for _ in range(300):
            time.sleep(0.01)
            now, count = count, len(os.listdir("/proc/self/task"))
            if now == count:
                break
        return count

    # ThreadSanitizer starts a thread of its own with the first thread that the process starts.
    first = threading.Thread(target=lambda: None)
    first.start()
    first.join()
    alone = running_threads()
    graph = _engine.CommunityGraph(node_count, edges, threads=4, threads_from=0)
    before = labels(graph)
    # No thread of the engine outlives its call, so the fork copies this thread alone.
    assert running_threads() == alone, (running_threads(), alone)
    pid = os.fork()
    if pid == 0:
        try:
            fresh = _engine.CommunityGraph(node_count, edges, threads=4, threads_from=0)
            same = labels(graph) == before and labels(fresh) == before
            os._exit(0 if same else 3)
        except BaseException:
            os._exit(4)
    status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    print(json.dumps(before))
    sys.exit(status)
""")


def test_a_forked_child_runs_threaded_calls(clustered):
    """The parent runs threaded calls, then forks; the child runs them on the inherited graph and
    on a graph of its own, with the same results (no hang: a dead lock fails the timeout)."""
    node_count, edges = 600, clustered_graph(3, 600, 4000)
    proc = subprocess.run(
        [sys.executable, "-c", FORKING_CHILD, str(node_count)],
        input=json.dumps(edges),
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-3000:])
    expected = labels_by_node(ORVI_Core(node_count, edges).fit_predict(50))
    assert json.loads(proc.stdout) == expected


# Parallel paths: every level holds one node of each path, and a path of 400 nodes takes about
# 400 sweeps; the engine's own schedule sweeps them on one worker of the team, level_entries=1
# shares every level out. Random pairs for the construction.
# Instrumented builds are slow enough with a tenth of each.
PATHS, PATH_LENGTH = (300 if SANITIZER else 3000), 400
BUILD_NODES, BUILD_PAIRS = (40_000, 400_000) if SANITIZER else (400_000, 4_000_000)


def parallel_paths(scale=1):
    """The paths, `scale` times as long: twice as long takes twice the sweeps."""
    length = PATH_LENGTH * scale
    ids = np.arange(PATHS * length, dtype=np.int32).reshape(PATHS, length)
    return PATHS * length, np.column_stack([ids[:, :-1].ravel(), ids[:, 1:].ravel()])


# Reports come by the clock, so a call on a fast machine may end before its first one: a test
# that needs a report makes the call again on twice the work, and then twice again.
SCALES = (1, 2, 4, 8)


SIGINT_CHILD = textwrap.dedent(f"""
    # A run started in the background hands its children an ignored SIGINT, which Python keeps
    # ignored: the child takes Ctrl-C as a terminal gives it.
    import signal
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import numpy as np
    from orvi_core import _engine

    small = _engine.CommunityGraph(3, [(0, 1), (1, 2)], threads=2, threads_from=0)
    rng = np.random.default_rng(7)

    def announce(line):
        print(line, flush=True)

    def wait_for_ctrl_c(stage, done, total):
        # The first report: the call is under way. It goes on only once SIGINT has come, so the
        # signal always lands inside the call, however fast the machine.
        announce("under way")
        while True:
            signal.pause()  # SIGINT's KeyboardInterrupt leaves it

    def attempt(call):
        # Reports come by the clock: a call too short to make one is made again on twice the
        # work, until one reports.
        for scale in (1, 2, 4, 8, 16):
            try:
                call(scale)
            except KeyboardInterrupt:
                announce("interrupted")
                return
        announce("finished")

    def build(scale):
        pairs = rng.integers(0, {BUILD_NODES}, size=({BUILD_PAIRS} * scale, 2), dtype=np.int32)
        _engine.CommunityGraph({BUILD_NODES}, pairs, threads=2, progress=wait_for_ctrl_c)

    def parallel_paths(scale):
        # Longer paths take more sweeps.
        ids = np.arange({PATHS * PATH_LENGTH} * scale, dtype=np.int32).reshape({PATHS}, -1)
        paths = np.column_stack([ids[:, :-1].ravel(), ids[:, 1:].ravel()])
        return _engine.CommunityGraph(ids.size, paths, threads=4)

    graphs = {{}}

    def detect(level_entries):
        def call(scale):
            if scale not in graphs:
                graphs[scale] = parallel_paths(scale)
            graphs[scale].detect(
                2**31 - 1, threads=4, level_entries=level_entries, progress=wait_for_ctrl_c
            )

        return call

    announce("building")
    attempt(build)
    for level_entries in (0, 1):
        announce("detecting")
        attempt(detect(level_entries))

    for graph in graphs.values():
        seeds = memoryview(graph.detect(0, threads=4)[0]).tolist()
        assert seeds == memoryview(graph.detect(0)[0]).tolist()
    assert memoryview(small.detect(threads=2, threads_from=0)[0]).tolist() == [0, 0, 0]
    announce("healthy")
""")


@pytest.mark.skipif(bool(SANITIZER), reason="instrumented builds are too slow to time")
@pytest.mark.timing
def test_sigint_interrupts_threaded_construction_and_detection():
    """Each call's first report says it is under way; the child then waits inside the call
    until the parent's SIGINT has come, and the call must end with KeyboardInterrupt, soon."""
    latencies = []
    with subprocess.Popen(
        [sys.executable, "-c", SIGINT_CHILD],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    ) as child:
        try:
            for call in ("building", "detecting", "detecting"):
                assert child.stdout.readline().strip() == call
                assert child.stdout.readline().strip() == "under way", child.stderr.read()
                sent = time.monotonic()
                child.send_signal(signal.SIGINT)
                outcome = child.stdout.readline().strip()
                latencies.append((call, time.monotonic() - sent))
                assert outcome == "interrupted", (call, outcome)
            assert child.stdout.readline().strip() == "healthy"
            assert child.wait(timeout=120) == 0, child.stderr.read()
        finally:
            if child.poll() is None:
                child.kill()
    # Generous for loaded machines: workers that went on after the stop would run for seconds.
    for call, latency in latencies:
        assert latency < 1.0, (call, latency)


class Refused(Exception):
    pass


def refusing_progress(calls, stage_to_refuse=None):
    """A progress function that raises at its first report (of the given stage, if one is)."""

    def progress(stage, done, total):
        calls.append((stage, done, total))
        if stage_to_refuse in (None, stage):
            raise Refused(stage)

    return progress


def first_report_refused(call, stage_to_refuse=None):
    """Runs call(scale, progress) on growing work until a report is refused; the reports made."""
    for scale in SCALES:
        calls = []
        try:
            call(scale, refusing_progress(calls, stage_to_refuse))
        except Refused:
            return scale, calls
    pytest.fail(f"no report even on {SCALES[-1]} times the work: {calls}")


def test_a_progress_function_that_raises_stops_threaded_construction():
    rng = np.random.default_rng(7)

    def build(scale, progress):
        pairs = rng.integers(0, BUILD_NODES, size=(BUILD_PAIRS * scale, 2))
        _engine.CommunityGraph(BUILD_NODES, pairs, threads=2, progress=progress)

    _, calls = first_report_refused(build)
    assert len(calls) == 1


def assert_threaded_runs_still_match(graph):
    membership, changes = graph.detect(2, threads=4, level_entries=1)
    one_membership, one_changes = graph.detect(2)
    assert np.array_equal(np.asarray(membership), np.asarray(one_membership))
    assert changes == one_changes


# More sweeps than the longest paths need to converge.
MAX_SWEEPS = 4 * PATH_LENGTH * SCALES[-1]


def stopped_on_paths(stage_to_refuse=None):
    graphs = {}

    def detect(scale, progress):
        graphs[scale] = _engine.CommunityGraph(*parallel_paths(scale), threads=4)
        graphs[scale].detect(MAX_SWEEPS, threads=4, level_entries=1, progress=progress)

    scale, calls = first_report_refused(detect, stage_to_refuse)
    return scale, graphs[scale], calls


def test_a_progress_function_that_raises_stops_threaded_sweeps():
    scale, graph, calls = stopped_on_paths("sweeps")
    stage, done, total = calls[-1]
    assert (stage, total) == ("sweeps", MAX_SWEEPS)
    assert done < PATH_LENGTH * scale  # long before the sweeps would have converged
    assert_threaded_runs_still_match(graph)


def test_a_run_stopped_before_its_sweeps_leaves_the_graph_whole():
    """The first threaded run on a graph also computes its levels; stopped at its first report,
    during them or the seeding, it leaves the graph for the next run to complete."""
    _, graph, calls = stopped_on_paths()
    assert len(calls) == 1
    assert_threaded_runs_still_match(graph)


@pytest.mark.parametrize("threads", [1, 4])
def test_detection_reports_its_stage_from_the_first_report(threads):
    """The seeding and one sweep: every report, the first included, names the sweeps. Reports
    come at most every 100 ms, so the graph doubles its pairs until a run is long enough."""
    pairs = np.random.default_rng(7).integers(0, BUILD_NODES, size=(BUILD_PAIRS, 2))
    while True:
        graph = _engine.CommunityGraph(BUILD_NODES, pairs, threads=4)
        calls = []
        graph.detect(1, threads=threads, progress=lambda *call, seen=calls: seen.append(call))
        if calls or len(pairs) >= 16 * BUILD_PAIRS:
            break
        pairs = np.concatenate([pairs, pairs[:, ::-1]])
    assert calls, f"no report even with {len(pairs)} pairs"
    assert all(stage == "sweeps" and 0 <= done <= total == 1 for stage, done, total in calls)


@pytest.mark.parametrize("threads", [0, -1, -(2**31)])
def test_fewer_than_one_thread_is_refused(threads):
    message = f"threads must be at least 1, got {threads}"
    with pytest.raises(ValueError, match=message):
        _engine.CommunityGraph(3, [(0, 1)], threads=threads)
    graph = _engine.CommunityGraph(3, [(0, 1)])
    with pytest.raises(ValueError, match=message):
        graph.detect(threads=threads)
