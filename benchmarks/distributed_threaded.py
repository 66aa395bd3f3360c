"""The threaded engine on one graph folder of the distributed benchmark, in a process of its own,
for the comparison beside each rank count: `python distributed_threaded.py FOLDER THREADS
MAX_ITER` prints one line of JSON with the construct and detect seconds, the peak memory and the
resident set just before construction (the edges already read), and the digest of the membership
in node order, computed as the distributed worker computes its own."""

from __future__ import annotations

import gc
import hashlib
import json
import resource
import sys
import time

import numpy as np

from orvi_core import _engine


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * resource.getpagesize()


def main() -> None:
    folder, threads, max_iter = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    n = int(np.load(f"{folder}/n.npy"))
    pairs = np.column_stack((np.load(f"{folder}/u.npy"), np.load(f"{folder}/v.npy")))
    pairs = np.ascontiguousarray(pairs, dtype=np.int32)
    resident_before = resident_bytes()
    gc.disable()
    start = time.perf_counter()
    graph = _engine.CommunityGraph(n, pairs, threads=threads)
    built = time.perf_counter()
    found, changes = graph.detect(max_iter, threads=threads)
    membership = np.asarray(found)
    done = time.perf_counter()
    gc.enable()
    record = {
        "threads": threads,
        "construct": built - start,
        "detect": done - built,
        "changes": list(changes),
        "communities": len(np.unique(membership)),
        "peak_bytes": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024,
        "resident_before_bytes": resident_before,
        "digest": hashlib.sha256(membership.astype("<i4").tobytes()).hexdigest(),
    }
    print(json.dumps(record))


if __name__ == "__main__":
    main()
