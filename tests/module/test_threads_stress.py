"""Threads: fit_predict runs without the GIL and only reads its object, so many threads may call
it on one object at once, while others build and drop objects of their own, and every call
returns exactly what a lone call returns (same items in the same order)."""

import os
import sys
import threading
import time

import pytest
from _orvi_core import ORVI_Core
from graphs import clustered_graph
from threaded import run_threads

pytestmark = pytest.mark.concurrent

UNDER_TSAN = os.environ.get("ORVI_SANITIZER") == "tsan"
THREADS = 12
# Large enough for calls to overlap in time (a call takes tens of milliseconds on a plain build);
# ThreadSanitizer makes the engine many times slower, so it gets a smaller graph.
NODES, PAIRS = (1500, 8000) if UNDER_TSAN else (4000, 30000)
MAX_ITERS = [50, 0, 1, 3, -7, 2, 2**31 - 1, 10]


@pytest.fixture(scope="module")
def shared():
    edges = clustered_graph(7, NODES, PAIRS)
    engine = ORVI_Core(NODES, edges)
    expected = {m: list(engine.fit_predict(m).items()) for m in MAX_ITERS}
    # the references themselves must be sound: one entry per node, and not all one community
    assert all(sorted(k for k, _ in items) == list(range(NODES)) for items in expected.values())
    assert len({label for _, label in expected[50]}) > 1
    return engine, expected


def test_many_threads_share_one_object(shared):
    """THREADS threads call fit_predict on one object at the same time, each going through the
    max_iter values in its own order; every call gives the lone call's items."""
    engine, expected = shared
    done = []

    def worker(offset):
        def run():
            for m in MAX_ITERS[offset:] + MAX_ITERS[:offset]:
                assert list(engine.fit_predict(max_iter=m).items()) == expected[m], m
                done.append(m)

        return run

    run_threads([worker(i % len(MAX_ITERS)) for i in range(THREADS)])
    assert len(done) == THREADS * len(MAX_ITERS)


def test_threads_mix_calls_with_building_other_objects(shared):
    """While half of the threads run fit_predict on the shared object, the others build objects
    of their own graphs (with the GIL held), run them and drop them; everybody gets the results
    of lone calls."""
    engine, expected = shared
    own_graphs = [clustered_graph(100 + i, NODES // 2, PAIRS // 2) for i in range(THREADS // 2)]
    own_expected = [list(ORVI_Core(NODES // 2, g).fit_predict().items()) for g in own_graphs]

    def caller(offset):
        def run():
            for m in (MAX_ITERS[offset:] + MAX_ITERS[:offset])[:4]:
                assert list(engine.fit_predict(m).items()) == expected[m], m

        return run

    def builder(i):
        def run():
            for _ in range(3):
                own = ORVI_Core(NODES // 2, own_graphs[i])
                assert list(own.fit_predict().items()) == own_expected[i]
                del own

        return run

    targets = [caller(i) for i in range(THREADS // 2)] + [builder(i) for i in range(THREADS // 2)]
    run_threads(targets)


def test_fit_predict_releases_the_gil():
    """A Python thread counts while the main thread runs fit_predict. The switch interval is set
    to a minute, so the main thread is never asked to hand the GIL over: the counter can advance
    during the calls only if fit_predict releases the GIL itself. (The counter waits briefly
    between ticks, which releases the GIL, so the main thread gets it back at once.)"""
    n = 800 if UNDER_TSAN else 2000
    engine = ORVI_Core(n, clustered_graph(11, n, 20 * n))
    ticks = 0
    running, stop = threading.Event(), threading.Event()

    def count():
        nonlocal ticks
        running.set()
        while not stop.is_set():
            ticks += 1
            stop.wait(0.0005)

    old_interval = sys.getswitchinterval()
    counter = threading.Thread(target=count)
    counter.start()
    try:
        assert running.wait(60)
        sys.setswitchinterval(60)
        # Let the counter tick once more, so that its next wait for the GIL already uses the
        # long interval (a wait begun under the old interval could still interrupt us).
        seen = ticks
        while ticks == seen:
            stop.wait(0.001)
        before = ticks
        # Calls until one has let the counter in: a short call may end before the counter
        # wakes. Without the release none can, however many are made before the minute of the
        # switch interval is up.
        deadline = time.monotonic() + 20
        while ticks == before and time.monotonic() < deadline:
            engine.fit_predict(50)
        during = ticks - before
    finally:
        sys.setswitchinterval(old_interval)
        stop.set()
        counter.join()
    assert during > 0, "no other Python thread ran while fit_predict computed"
