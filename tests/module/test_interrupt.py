"""Ctrl-C: SIGINT during construction or fit_predict raises KeyboardInterrupt promptly.

A child process builds a graph large enough that each call runs for seconds, and announces each
call just before making it; the parent waits a moment so that the call is well under way, sends
SIGINT and measures how long the child takes to report the KeyboardInterrupt. The engine polls
for signals every few milliseconds of work, so the answer comes in a small fraction of a second;
without polling it would come only when the call had finished. The child then checks that an
object built before still works and that nothing was left half-built.
"""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

np = pytest.importorskip("numpy")

pytestmark = pytest.mark.skipif(
    bool(os.environ.get("ORVI_SANITIZER")), reason="instrumented builds are too slow to time"
)

# Nodes and pairs: each call takes a few seconds even on a fast machine.
NODES, PAIRS = 400_000, 4_000_000

CHILD = textwrap.dedent(f"""
    # A run started in the background hands its children an ignored SIGINT, which Python keeps
    # ignored: the child takes Ctrl-C as a terminal gives it.
    import signal
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import sys
    import numpy as np
    from _orvi_core import ORVI_Core

    small = ORVI_Core(3, [(0, 1), (1, 2)])
    edges = np.random.default_rng(7).integers(0, {NODES}, size=({PAIRS}, 2), dtype=np.int32)

    def announce(line):
        print(line, flush=True)

    announce("building")
    try:
        ORVI_Core({NODES}, edges)
        announce("finished")
    except KeyboardInterrupt:
        announce("interrupted")

    graph = ORVI_Core({NODES}, edges)
    announce("detecting")
    try:
        graph.fit_predict(2**31 - 1)
        announce("finished")
    except KeyboardInterrupt:
        announce("interrupted")

    seeds = graph.fit_predict(0)
    assert len(seeds) == {NODES} and graph.fit_predict(0) == seeds
    assert small.fit_predict() == {{0: 0, 1: 0, 2: 0}}
    announce("healthy")
""")


@pytest.mark.timing
def test_sigint_interrupts_construction_and_fit_predict():
    latencies = {}
    with subprocess.Popen(
        [sys.executable, "-c", CHILD], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    ) as child:
        try:
            for call in ("building", "detecting"):
                assert child.stdout.readline().strip() == call
                time.sleep(0.5)  # let the call get well under way
                sent = time.monotonic()
                child.send_signal(signal.SIGINT)
                outcome = child.stdout.readline().strip()
                latencies[call] = time.monotonic() - sent
                assert outcome == "interrupted", (call, outcome)
            assert child.stdout.readline().strip() == "healthy"
            assert child.wait(timeout=120) == 0, child.stderr.read()
        finally:
            if child.poll() is None:
                child.kill()
    # Generous for loaded machines: an unpolled call would run on for seconds.
    for call, latency in latencies.items():
        assert latency < 1.0, (call, latency)


CHANGING_CHILD = textwrap.dedent(f"""
    import json, signal
    import numpy as np
    from _orvi_core import ORVI_Core

    rng = np.random.default_rng(3)
    edges = rng.integers(0, {NODES}, size=({PAIRS} // 4, 2), dtype=np.int32)
    other = rng.integers(0, {NODES}, size=edges.shape, dtype=np.int32)
    changes = [  # each quick, so that the timer cannot fire again inside it
        lambda: edges.__setitem__(slice(None), other),
        lambda: edges.__setitem__((slice(None), 0), 0),
        lambda: edges.__setitem__((len(edges) // 2, 1), {NODES} + 5),
        lambda: edges.__setitem__((len(edges) - 1, 0), -1),
    ]
    outcomes = []
    for change in changes:
        original = edges.copy()
        signal.signal(signal.SIGALRM, lambda signum, frame: change())
        signal.setitimer(signal.ITIMER_REAL, 0.005, 0.005)
        try:
            ORVI_Core({NODES}, edges)
            outcomes.append("built")
        except ValueError as error:
            outcomes.append(str(error))
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
        edges[:] = original
    print(json.dumps(outcomes))
""")


def test_an_edge_list_changed_while_it_is_read_is_refused():
    """The engine reads the edge list several times, and a signal handler that runs in between
    may change a numpy array in place: a timer here changes it again and again during each
    construction. The build notices wherever the change lands and refuses the list, instead of
    writing outside its arrays."""
    proc = subprocess.run(
        [sys.executable, "-c", CHANGING_CHILD],
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )
    assert proc.returncode == 0, proc.stderr[-3000:]
    outcomes = json.loads(proc.stdout)
    refusal = "the edge list changed while the graph was built from it"
    # A change that puts an id out of range and lands before the pass that checks the ids has
    # read that edge is refused by that check: a refusal too, by the first reading.
    out_of_range = [outcome for outcome in outcomes if "is out of range" in outcome]
    assert set(outcomes) - set(out_of_range) <= {refusal, "built"}, outcomes
    assert all(change in outcomes[2:] for change in out_of_range), outcomes
    assert outcomes.count(refusal) + len(out_of_range) >= 3, outcomes
