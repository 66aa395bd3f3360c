"""Construction pass by pass: the engine's passes beside plain kernels of the same passes.

The benchmark-only extension `_orvi_construction` (benchmarks/construction/) builds the graph
model from a C-contiguous (m, 2) int32 array twice: through the engine's builder, timing each
pass by the progress report that ends it, and through the plain kernels of kernels.hpp, which
compute the same lists, weights, strengths and threshold with nothing but speed in mind. Every
run checks that both computed the same bits. Beside them, the whole construction through the
package's door, `orvi_core._engine.CommunityGraph(n, array, threads=t)`, is timed the same way.
The three are run side by side, in turn, in another order each run; each reports its run of
least total time out of `--runs`.

    python benchmarks/construction.py --sizes 1e6,1e7 --threads 1,4 --kinds uniform,skewed
    python benchmarks/construction.py --peak 1e8 --threads 1,4   # each build alone, its peak
    python benchmarks/construction.py --kernel transpose,marks_ahead=4   # the kernels' options

Pin it to the CPUs you may time on: `taskset -c 0-3 python benchmarks/construction.py ...`;
`--peak` runs every build in a fresh process of the one worker entry (worker.py build) on the
first CPUs it may use, one at a time.
"""

from __future__ import annotations

import argparse
import gc
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
import extensions
import graphs
import harness

sys.path.insert(0, str(extensions.BUILD_DIR))  # the benchmark-only extensions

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


def kernel_options(text: str) -> dict[str, int]:
    # "transpose,marks_ahead=4" -> {"transpose": 1, "marks_ahead": 4}: kernels.hpp's Options.
    options = {}
    for item in filter(None, text.split(",")):
        name, _, value = item.partition("=")
        options[name] = int(value) if value else 1
    return options


def measure(
    module, kind: str, m: int, threads: int, runs: int, seed: int, options: dict[str, int]
) -> dict:
    graph = graphs.make_graph(kind, m, seed)
    pairs = pairs_of(graph)
    n = graph.n
    del graph
    best: dict[str, dict[str, float]] = {"engine": {}, "kernel": {}}
    best_door = float("inf")
    steps = {
        "engine": lambda: module.engine_passes(n, pairs, threads),
        "kernel": lambda: module.kernel_passes(n, pairs, threads, **options),
        "door": lambda: door(n, pairs, threads),
    }
    for order in harness.rotations(steps, runs):
        done = {}
        for name in order:
            done[name] = steps[name]()
            gc.collect()
        engine, kernel = done["engine"], done["kernel"]
        best_door = min(best_door, done["door"])
        for name in BITS:
            if engine[name] != kernel[name]:
                raise SystemExit(f"{kind} {m} on {threads} threads: the {name} differ")
        # The run with the least total, pass by pass: a sum of every pass's best would be
        # lower than any run.
        for side, result in (("engine", engine), ("kernel", kernel)):
            if not best[side] or sum(result["seconds"].values()) < sum(best[side].values()):
                best[side] = dict(result["seconds"])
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
            lines.append(
                f"| {label} | {row['threads']} | {name} | {ns(e, m)} | {ns(k, m)} | {ratio} |"
            )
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


def peaks(m: int, kind: str, threads: list[int], seed: int, cpus: list[int]) -> list[str]:
    # One build per thread count, each alone in a fresh process (the one worker entry).
    lines = []
    for t in threads:
        command = harness.taskset(cpus) + harness.worker_command(
            "build", kind, m, t, "--seed", seed
        )
        record = harness.run_json(command, timeout=3600)
        if "error" in record:
            raise SystemExit(f"the build of {kind} {m} on {t} threads failed: {record['error']}")
        lines.append(
            f"| {kind} {graphs.size_label(m)} | {t} | {record['seconds']:.1f} | "
            f"{record['peak_growth_mib'] / 1024:.2f} | "
            f"{record['resident_before_bytes'] / 2**30:.2f} | {record['array_bytes'] / 2**30:.2f} |"
        )
        print(lines[-1], flush=True)
    return lines


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="1e6,1e7", help="edge counts, comma-separated")
    parser.add_argument("--kinds", default="uniform", help="graph kinds: " + ",".join(graphs.KINDS))
    parser.add_argument("--threads", default="1,4", help="thread counts, comma-separated")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--peak", help="an edge count: the peak memory of one build, alone")
    parser.add_argument(
        "--kernel",
        default="",
        help="the kernels' options, comma-separated: marks_ahead=N, presence_bits, transpose, "
        "merge_below=N, filter_below=N, mirror_ahead=N, gather_ahead=N",
    )
    args = parser.parse_args()
    threads = [int(t) for t in args.threads.split(",")]
    if args.peak is not None:
        print("| graph | threads | build s | peak growth GiB | resident before GiB | array GiB |")
        print("|---|---|---|---|---|---|")
        cpus = harness.first_cpus(max(threads))
        for kind in args.kinds.split(","):
            peaks(int(float(args.peak)), kind, threads, args.seed, cpus)
        return 0
    extensions.build("_orvi_construction")
    import _orvi_construction

    rows = []
    for m in (int(float(size)) for size in args.sizes.split(",")):
        runs = args.runs if m < 10**8 else 1
        for kind in args.kinds.split(","):
            for t in threads:
                row = measure(
                    _orvi_construction, kind, m, t, runs, args.seed, kernel_options(args.kernel)
                )
                rows.append(row)
                print(table([row]).split("\n", 2)[2], flush=True)
    print()
    print(table(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
