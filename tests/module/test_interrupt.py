"""Ctrl-C: SIGINT during construction or fit_predict raises KeyboardInterrupt promptly.

A child process makes each call on a graph large enough that it runs for a while, and the
parent sends SIGINT once it sees that the call is under way, then measures how long the child
takes to report the KeyboardInterrupt. No pause guesses how long a call takes; the evidence is
an event:

- construction holds the GIL, so no Python code of the child can run inside it; but only the
  build allocates once the child has said "building", so the parent waits until the child's
  resident memory has grown by more than a few MiB (``/proc/PID/statm``);
- fit_predict releases the GIL, and the child's switch interval is raised so that nothing else
  releases it: a thread of the child that wakes after the call was begun runs only while the call
  is under way, and prints "under way".

Should a call still end before the signal lands ("finished"), the child tries again on a graph
twice as large. The engine polls for signals every few milliseconds of work, so the answer comes
in a small fraction of a second; without polling it would come only when the call had finished.
The child then checks that an object built before still works and that nothing was left
half-built.
"""

import json
import os
import select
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

# Nodes and pairs of the first try: each call takes a good part of a second on a fast machine.
NODES, PAIRS = 400_000, 4_000_000
TRIES = 3  # the graph doubles from one try to the next
GROWTH = 8 << 20  # bytes of resident memory that only the build allocates

CHILD = textwrap.dedent(f"""
    # A run started in the background hands its children an ignored SIGINT, which Python keeps
    # ignored: the child takes Ctrl-C as a terminal gives it, as KeyboardInterrupt, while a call
    # runs. A signal that comes once the call has ended (it ended first) is let pass: the parent
    # then reads "finished" and waits for the next try.
    import signal
    in_call = False

    def interrupt(signum, frame):
        if in_call:
            raise KeyboardInterrupt

    signal.signal(signal.SIGINT, interrupt)
    import os
    import sys
    import threading
    import numpy as np
    from _orvi_core import ORVI_Core

    PAGE = os.sysconf("SC_PAGE_SIZE")

    def resident():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * PAGE

    def announce(*words):
        print(*words, flush=True)

    # nothing but a call that releases the GIL lets the thread below run
    sys.setswitchinterval(1000.0)

    def under_way(calling):
        calling.wait()
        announce("under way")

    small = ORVI_Core(3, [(0, 1), (1, 2)])
    for call in ("building", "detecting"):
        for scale in (2**k for k in range({TRIES})):
            nodes, pairs = {NODES} * scale, {PAIRS} * scale
            edges = np.random.default_rng(7).integers(0, nodes, size=(pairs, 2), dtype=np.int32)
            if call == "detecting":
                graph = ORVI_Core(nodes, edges)
                calling = threading.Event()
                thread = threading.Thread(target=under_way, args=(calling,))
                thread.start()
            announce(call, resident())
            try:
                in_call = True
                if call == "building":
                    ORVI_Core(nodes, edges)
                else:
                    calling.set()
                    graph.fit_predict(2**31 - 1)
                outcome = "finished"
                in_call = False
            except KeyboardInterrupt:
                in_call = False
                outcome = "interrupted"
            if call == "detecting":
                thread.join()  # its line comes before the outcome
            announce(outcome)
            if outcome == "interrupted":
                break

    seeds = graph.fit_predict(0)
    assert len(seeds) == nodes and graph.fit_predict(0) == seeds
    assert small.fit_predict() == {{0: 0, 1: 0, 2: 0}}
    announce("healthy")
""")


def _resident(pid: int) -> int:
    with open(f"/proc/{pid}/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def _wait_until_building(child, before: int) -> bool:
    """Whether the child's build has allocated; False once the child has said something instead
    (the build ended first: its line is for the caller to read)."""
    while _resident(child.pid) - before <= GROWTH:
        if select.select([child.stdout], [], [], 0.001)[0]:
            return False
    return True


@pytest.mark.timing
def test_sigint_interrupts_construction_and_fit_predict():
    latencies = {}
    with subprocess.Popen(
        [sys.executable, "-c", CHILD], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        bufsize=1,
    ) as child:  # fmt: skip
        try:
            for call in ("building", "detecting"):
                for _ in range(TRIES):
                    said, before = child.stdout.readline().split()
                    assert said == call, (said, child.stderr.read())
                    if call == "building":
                        under_way = _wait_until_building(child, int(before))
                    else:
                        under_way = child.stdout.readline().strip() == "under way"
                    sent = time.monotonic()
                    if under_way:
                        child.send_signal(signal.SIGINT)
                    outcome = child.stdout.readline().strip()
                    latencies[call] = time.monotonic() - sent
                    if outcome != "finished":
                        break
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
    changes = [  # each quick, so that the timer cannot fire again inside it
        lambda edges, other: edges.__setitem__(slice(None), other),
        lambda edges, other: edges.__setitem__((slice(None), 0), 0),
        lambda edges, other: edges.__setitem__((len(edges) // 2, 1), {NODES} + 5),
        lambda edges, other: edges.__setitem__((len(edges) - 1, 0), -1),
    ]
    outcomes = []
    for change in changes:
        # a build that ends before the timer first fires says nothing: it goes again on twice
        # the pairs, so that a fast machine tests what a slow one does
        for scale in (1, 2, 4, 8, 16):
            edges = rng.integers(0, {NODES}, size=({PAIRS} // 4 * scale, 2), dtype=np.int32)
            other = rng.integers(0, {NODES}, size=edges.shape, dtype=np.int32)
            fired = 0

            def on_timer(signum, frame):
                global fired
                fired += 1
                change(edges, other)

            signal.signal(signal.SIGALRM, on_timer)
            signal.setitimer(signal.ITIMER_REAL, 0.005, 0.005)
            try:
                ORVI_Core({NODES}, edges)
                outcome = "built"
            except ValueError as error:
                outcome = str(error)
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
            if fired:
                break
        outcomes.append(outcome)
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
