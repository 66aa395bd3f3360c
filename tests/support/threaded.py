"""Checks of the threaded engine, orvi_core._engine, against the one-thread module: the labels
of every node by id, and the labels changed by each sweep, equal for every number of threads.

`threads_from=0` starts the threads however small the graph. `level_entries` picks the schedule
of the sweeps: 0 is the engine's own (on small graphs the one-thread fallback), 1 shares every
level out among the workers, and a middle value (the median of a graph's distinct level sizes)
mixes shared levels with runs of small levels merged onto one worker.
"""

import os
import threading

from _orvi_core import ORVI_Core
from reference import level_entries

from orvi_core import _engine

SANITIZER = os.environ.get("ORVI_SANITIZER")
UNDER_TSAN = SANITIZER == "tsan"
THREADS = sorted({1, 2, 3, 8, os.cpu_count() or 1})
MAX_ITERS = (0, 1, 2, 50)
SCHEDULES = ("own", "every level", "middle")


def labels_by_node(result):
    """fit_predict's dict as a list indexed by node id."""
    return [result[node] for node in range(len(result))]


def middle_level_entries(model):
    """A threshold that some levels of the model reach and others do not (when they differ)."""
    sizes = sorted(set(level_entries(model)))
    return sizes[len(sizes) // 2] if sizes else 1


class Expected:
    """What every run on `node_count` and `edges` must give: the one-thread module's labels, and
    the labels changed per sweep as the threaded engine on one thread reports them."""

    def __init__(self, node_count, edges, middle):
        core = ORVI_Core(node_count, edges)
        one_thread = _engine.CommunityGraph(node_count, edges)
        self.node_count, self.edges = node_count, edges
        self.level_entries = {"own": 0, "every level": 1, "middle": middle}
        self.labels = {m: labels_by_node(core.fit_predict(m)) for m in MAX_ITERS}
        self.changes = {m: one_thread.detect(m)[1] for m in MAX_ITERS}
        for max_iter in MAX_ITERS:
            membership = memoryview(one_thread.detect(max_iter)[0]).tolist()
            assert membership == self.labels[max_iter], ("one thread", max_iter)

    def check(self, graph, threads, schedule, max_iter, threads_from=0):
        level_entries = self.level_entries[schedule]
        membership, changes = graph.detect(
            max_iter, threads=threads, threads_from=threads_from, level_entries=level_entries
        )
        context = {"threads": threads, "level_entries": level_entries, "max_iter": max_iter}
        assert memoryview(membership).tolist() == self.labels[max_iter], context
        assert changes == self.changes[max_iter], context

    def check_all(self, combinations):
        """Builds the graph on every number of threads and runs combinations(threads), a list of
        (schedule, max_iter), on as many threads."""
        for threads in THREADS:
            graph = _engine.CommunityGraph(
                self.node_count, self.edges, threads=threads, threads_from=0
            )
            for schedule, max_iter in combinations(threads):
                self.check(graph, threads, schedule, max_iter)


def every_combination(threads):
    if threads == 1:  # one thread has no schedule: the one-thread sweep
        return [("own", m) for m in MAX_ITERS]
    return [(schedule, m) for schedule in SCHEDULES for m in MAX_ITERS]


def run_threads(targets, timeout=600):
    """Starts one thread per target behind a barrier, joins them and re-raises the first error."""
    barrier = threading.Barrier(len(targets))
    errors = []

    def wrap(target):
        try:
            barrier.wait(timeout=60)
            target()
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=wrap, args=(t,)) for t in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout)
    assert not any(thread.is_alive() for thread in threads), "a thread did not finish"
    if errors:
        raise errors[0]
