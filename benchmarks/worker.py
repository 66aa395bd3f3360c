"""Measures one tool on one graph in a process of its own and prints the result as JSON.

Memory is the growth of the resident set: the current RSS once the edge list is built and the
library imported, against the peak RSS (VmHWM, reset just before) during the first run.
Times are wall-clock per phase, with Python's cyclic garbage collector paused like timeit does.

    python benchmarks/worker.py GRAPH.npz TOOL --runs 3 --seed 1 [--labels OUT.npy] [--input numpy]

The edges are built in every form the tool may take before the baseline is read: the Python
list of tuples (not with --input numpy) and the (m, 2) int32 and int64 arrays.
"""

from __future__ import annotations

import argparse
import contextlib
import ctypes
import gc
import hashlib
import json
import resource
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "build"))  # the benchmark-only extensions

import graphs
from tools import TOOLS


def status_kib(field: str) -> int:
    # A VmRSS / VmHWM line of /proc/self/status, in KiB.
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def reset_peak() -> bool:
    # Make VmHWM start again from the current RSS (Linux: write 5 to clear_refs).
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        return True
    except OSError:
        return False


class Clock:
    # The `timed` callback: records seconds per phase for the current run.
    def __init__(self):
        self.times: dict[str, float] = {}

    def __call__(self, phase, fn):
        gc.disable()
        start = time.perf_counter()
        try:
            return fn()
        finally:
            self.times[phase] = time.perf_counter() - start
            gc.enable()


def trim_heap() -> None:
    # Hand freed heap memory back to the system, so the baseline RSS holds only live data.
    with contextlib.suppress(OSError):
        ctypes.CDLL("libc.so.6").malloc_trim(0)


def measured_first_run(tool, context, edges, seed):
    # The first run, with the growth of the resident set over the current RSS.
    gc.collect()
    trim_heap()
    baseline = status_kib("VmRSS")
    via_hwm = reset_peak()
    before_max = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    clock = Clock()
    result = tool.run(context, edges, seed, clock)
    if via_hwm:
        peak = status_kib("VmHWM") - baseline
    else:  # only growth beyond the earlier peak is visible this way
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before_max
    return result, clock.times, peak / 1024, "VmHWM" if via_hwm else "ru_maxrss"


def fingerprint(result: dict) -> str:
    # Digest of the dict's items in their order: equal digests mean identical results.
    items = np.fromiter((x for item in result.items() for x in item), np.int64, 2 * len(result))
    return hashlib.sha256(items.tobytes()).hexdigest()[:16]


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("graph")
    parser.add_argument("tool", choices=sorted(TOOLS))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--labels", help="write the first run's membership here (.npy)")
    parser.add_argument("--input", choices=("list", "numpy"), default="list")
    args = parser.parse_args()

    tool = TOOLS[args.tool]
    if args.input == "numpy" and not tool.takes_arrays:
        sys.exit(f"{tool.name} needs the Python list")
    graph = graphs.load(args.graph)
    n = graph.n
    edges = graphs.edge_input(graph.u, graph.v, n, with_list=args.input == "list")
    del graph
    context = tool.setup()

    result, first_times, peak_mib, memory_method = measured_first_run(
        tool, context, edges, args.seed
    )
    runs = [first_times]
    digests = [fingerprint(result)] if tool.digest else []
    communities = None
    if tool.membership is not None:
        labels = tool.membership(result, n)
        communities = len(np.unique(labels))
        if args.labels:
            np.save(args.labels, labels)
    del result
    for _ in range(args.runs - 1):
        clock = Clock()
        result = tool.run(context, edges, args.seed, clock)
        runs.append(clock.times)
        if tool.digest:
            digests.append(fingerprint(result))
        del result

    best = {phase: min(run[phase] for run in runs) for phase in runs[0]}
    print(
        json.dumps(
            {
                "tool": tool.name,
                "runs": runs,
                "best": best,
                "peak_mib": peak_mib,
                "memory_method": memory_method,
                "digests": digests,
                "communities": communities,
                "threads": threads(context),
            }
        )
    )


def threads(context) -> int | None:
    # NetworKit's thread count, where the context is NetworKit.
    getter = getattr(context, "getMaxNumberOfThreads", None)
    return getter() if getter else None


if __name__ == "__main__":
    main()
