"""Frames of integer edges against the (m, 2) int32 array of the same graph.

    python benchmarks/frames.py --edges 1e7 --threads 4 --runs 3

Times `orvi_core.membership` of the (m, 2) int32 array, then `dataframe_communities` of a
pandas frame, a polars frame and a pyarrow Table whose two int64 columns hold the same edges
with labels spread out (id * 3, so that the numbering has gaps to close), and `membership` of
the EdgeColumns of the array's two columns. The runs of all of them alternate, so that the
load of a shared machine falls on every tool alike; the best run of each is reported with its
ratio to the array's. The aim: frames within 1.3 times the array.
"""

from __future__ import annotations

import argparse
from collections.abc import Callable

import harness
import numpy as np

import orvi_core


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--edges", type=float, default=1e7, help="edges (default 1e7)")
    parser.add_argument("--threads", type=int, default=4, help="threads (default 4)")
    parser.add_argument("--runs", type=int, default=3, help="runs of each tool (default 3)")
    args = parser.parse_args()
    edges = int(args.edges)
    rng = np.random.default_rng(0)
    pairs = rng.integers(0, max(edges // 10, 1), size=(edges, 2)).astype(np.int32)
    spread = {"s": pairs[:, 0].astype(np.int64) * 3, "t": pairs[:, 1].astype(np.int64) * 3}
    tools: dict[str, Callable[[], object]] = {
        "(m, 2) int32 array": lambda: orvi_core.membership(pairs, threads=args.threads),
        "EdgeColumns of its columns": lambda: orvi_core.membership(
            orvi_core.EdgeColumns(pairs[:, 0], pairs[:, 1]), threads=args.threads
        ),
    }
    frames = {}
    try:
        import pandas

        frames["pandas DataFrame"] = pandas.DataFrame(spread)
    except ModuleNotFoundError:
        pass
    try:
        import polars

        frames["polars DataFrame"] = polars.DataFrame(spread)
    except ModuleNotFoundError:
        pass
    try:
        import pyarrow

        frames["pyarrow Table"] = pyarrow.table(spread)
    except ModuleNotFoundError:
        pass
    for name, frame in frames.items():
        tools[name] = lambda frame=frame: orvi_core.dataframe_communities(
            frame, threads=args.threads
        )
    best = dict.fromkeys(tools, float("inf"))
    for _ in range(args.runs):
        for name, tool in tools.items():
            best[name] = min(best[name], harness.timed(tool)[0])
    base = best["(m, 2) int32 array"]
    print(f"{edges:,} edges, {args.threads} threads, best of {args.runs} runs")
    for name, seconds in best.items():
        print(f"  {name:28} {seconds:7.3f} s  {seconds / base:5.2f}x")


if __name__ == "__main__":
    main()
