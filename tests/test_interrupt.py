"""Ctrl-C: SIGINT during construction or fit_predict raises KeyboardInterrupt promptly.

A child process builds a graph large enough that each call runs for seconds, and announces each
call just before making it; the parent waits a moment so that the call is well under way, sends
SIGINT and measures how long the child takes to report the KeyboardInterrupt. The engine polls
for signals every few milliseconds of work, so the answer comes in a small fraction of a second;
without polling it would come only when the call had finished. The child then checks that an
object built before still works and that nothing was left half-built.
"""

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
