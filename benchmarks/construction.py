"""Construction pass by pass: the engine's passes beside plain kernels of the same passes.

The benchmark-only extension `_orvi_construction` (benchmarks/construction/) builds the graph
model from a C-contiguous (m, 2) int32 array twice: through the engine's builder, timing each
pass by the progress report that ends it, and through the plain kernels of kernels.hpp, which
compute the same lists, weights, strengths and threshold with nothing but speed in mind. Every
run checks that both computed the same bits. Beside them, the whole construction through the
package's door, `orvi_core._engine.CommunityGraph(n, array, threads=t)`, is timed the same way.
The three are run side by side, in turn, best of `--runs`.

    python benchmarks/construction.py --sizes 1e6,1e7 --threads 1,4 --kinds uniform,skewed
    python benchmarks/construction.py --peak 1e8   # peak RSS of one build from numpy, alone

Pin it to the CPUs you may time on: `taskset -c 0-3 python benchmarks/construction.py ...`.
"""

from __future__ import annotations

import argparse
import gc
import resource
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "build"))  # the benchmark-only extensions
import extensions
import graphs

PASSES = ("count", "lists", "weights", "strengths", "threshold")
BITS = ("offsets", "neighbours", "weights", "strengths", "threshold")


def pairs_of(graph: graphs.Graph) -> np.ndarray:
    return np.ascontiguousarray(np.stack([graph.u, graph.v], axis=1).astype(np.int32))


def door(n: int, pairs: np.ndarray, threads: int) -> float:
    from orvi_core._engine import CommunityGraph

    start = time.perf_counter()
    graph = CommunityGraph(n, pairs, threads=threads)
    seconds = time.perf_counter() - start
    del graph
    return seconds


def measure(module, kind: str, m: int, threads: int, runs: int, seed: int) -> dict:
    graph = graphs.make_graph(kind, m, seed)
    pairs = pairs_of(graph)
    n = graph.n
    del graph
    best: dict[str, dict[str, float]] = {"engine": {}, "kernel": {}}
    best_door = float("inf")
    steps = {
        "engine": lambda: module.engine_passes(n, pairs, threads),
        "kernel": lambda: module.kernel_passes(n, pairs, threads),
        "door": lambda: door(n, pairs, threads),
    }
    for run in range(runs):
        # Each run in another order, so that no one always follows the same other.
        done = {}
        for name in list(steps)[run % 3 :] + list(steps)[: run % 3]:
            done[name] = steps[name]()
            gc.collect()
        engine, kernel = done["engine"], done["kernel"]
        best_door = min(best_door, done["door"])
        for name in BITS:
            if engine[name] != kernel[name]:
                raise SystemExit(f"{kind} {m} on {threads} threads: the {name} differ")
        for side, result in (("engine", engine), ("kernel", kernel)):
            for name in PASSES:
                seconds = result["seconds"][name]
                best[side][name] = min(best[side].get(name, float("inf")), seconds)
    return {
        "kind": kind,
        "m": m,
        "threads": threads,
        "engine": best["engine"],
        "kernel": best["kernel"],
        "door": best_door,
    }


def ns(seconds: float, m: int) -> str:
    return f"{seconds * 1e9 / m:.0f}"


def table(rows: list[dict]) -> str:
    lines = [
        "| graph | threads | pass | engine ns/edge | kernel ns/edge | engine ÷ kernel |",
        "|---|---|---|---|---|---|",
    ]
    for row in rows:
        m = row["m"]
        label = f"{row['kind']} {graphs.size_label(m)}"
        for name in PASSES:
            e, k = row["engine"][name], row["kernel"][name]
            ratio = f"{e / k:.2f}" if k > 0 else "-"
            lines.append(f"| {label} | {row['threads']} | {name} | {ns(e, m)} | {ns(k, m)} | {ratio} |")
        e, k = sum(row["engine"].values()), sum(row["kernel"].values())
        lines.append(
            f"| {label} | {row['threads']} | **all passes** | {ns(e, m)} | {ns(k, m)} | "
            f"{e / k:.2f} |"
        )
        lines.append(
            f"| {label} | {row['threads']} | CommunityGraph from numpy | {ns(row['door'], m)} "
            f"| | {row['door'] / k:.2f} |"
        )
    return "\n".join(lines)


def peak(m: int, kind: str, threads: int, seed: int) -> None:
    # Run alone in a fresh process: the growth of the high-water mark over one build.
    graph = graphs.make_graph(kind, m, seed)
    pairs = pairs_of(graph)
    n = graph.n
    del graph
    gc.collect()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    from orvi_core._engine import CommunityGraph

    resident = int(Path("/proc/self/statm").read_text().split()[1]) * resource.getpagesize()
    built = CommunityGraph(n, pairs, threads=threads)
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    del built
    print(
        f"{kind} {graphs.size_label(m)}, {threads} threads: peak RSS {after / 2**20:.2f} GiB "
        f"(before the build {before / 2**20:.2f} GiB, resident {resident / 2**30:.2f} GiB; "
        f"the array {pairs.nbytes / 2**30:.2f} GiB)"
    )


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="1e6,1e7", help="edge counts, comma-separated")
    parser.add_argument("--kinds", default="uniform", help="graph kinds: " + ",".join(graphs.KINDS))
    parser.add_argument("--threads", default="1,4", help="thread counts, comma-separated")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--peak", default=None, help="edge count: peak RSS of one build, alone")
    args = parser.parse_args()
    if args.peak is not None:
        for threads in map(int, args.threads.split(",")):
            command = [sys.executable, __file__, "--peak-child", args.peak, args.kinds, str(threads)]
            subprocess.run(command, check=True)
        return 0
    extensions.build("_orvi_construction")
    import _orvi_construction

    rows = []
    for m in (int(float(size)) for size in args.sizes.split(",")):
        runs = args.runs if m < 10**8 else 1
        for kind in args.kinds.split(","):
            for threads in map(int, args.threads.split(",")):
                row = measure(_orvi_construction, kind, m, threads, runs, args.seed)
                rows.append(row)
                print(table([row]).split("\n", 2)[2], flush=True)
    print()
    print(table(rows))
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--peak-child":
        peak(int(float(sys.argv[2])), sys.argv[3], int(sys.argv[4]), 1)
        sys.exit(0)
    sys.exit(main())
