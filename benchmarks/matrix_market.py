"""Reading Matrix Market files: orvi_core.read_matrix_market against scipy.io.mmread.

Writes a real symmetric coordinate file of `entries` random entries (nodes = entries / 5, some
repeated and diagonal) once per size into a temporary folder, then reads it in turns with
read_matrix_market on each thread count and with scipy.io.mmread (which parses on every core
with fast_matrix_market), the tool that goes first alternating, and reports the best and the
median of the runs. The pattern that read_matrix_market gives is checked against sparse_edges
of scipy's matrix once per size.

    python benchmarks/matrix_market.py [--sizes 1e6,1e7] [--runs 3] [--threads 1,4,0]

A thread count of 0 means every CPU this process may use.
"""

from __future__ import annotations

import argparse
import inspect
import os
import statistics
import tempfile
from functools import partial
from pathlib import Path

import harness
import numpy as np
import scipy.io

import orvi_core

MMREAD_OPTIONS = (
    {"spmatrix": False} if "spmatrix" in inspect.signature(scipy.io.mmread).parameters else {}
)


def parse_args() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="1e6,1e7", help="entries per file, comma-separated")
    parser.add_argument("--runs", type=int, default=3, help="reads of each file per tool")
    parser.add_argument("--threads", default="1,4,0", help="thread counts of read_matrix_market")
    parser.add_argument("--seed", type=int, default=1)
    return parser.parse_args()


def write_file(path: Path, entries: int, seed: int) -> None:
    rng = np.random.default_rng(seed)
    nodes = max(entries // 5, 1)
    rows = rng.integers(1, nodes + 1, entries)
    columns = rng.integers(1, nodes + 1, entries)
    columns[: entries // 50] = rows[: entries // 50]  # some diagonal entries
    copies, originals = np.split(rng.integers(0, entries, 2 * (entries // 40)), 2)
    rows[copies], columns[copies] = rows[originals], columns[originals]  # repeated entries
    values = rng.random(entries) + 0.5
    with path.open("w", encoding="ascii") as stream:
        stream.write("%%MatrixMarket matrix coordinate real symmetric\n")
        stream.write(f"{nodes} {nodes} {entries}\n")
        np.savetxt(stream, np.column_stack((rows, columns, values)), fmt=["%d", "%d", "%.6f"])


def main() -> None:
    args = parse_args()
    cpus = len(os.sched_getaffinity(0))
    thread_counts = [int(t) or cpus for t in args.threads.split(",")]
    print(f"{'entries':>10} {'tool':<28} {'best s':>8} {'median s':>9}")
    with tempfile.TemporaryDirectory() as folder:
        for size in harness.sizes(args.sizes):
            path = Path(folder) / f"graph-{size}.mtx"
            write_file(path, size, args.seed)
            matrix = scipy.io.mmread(str(path), **MMREAD_OPTIONS)
            read = orvi_core.read_matrix_market(str(path), threads=thread_counts[-1])
            assert read.edges.tolist() == orvi_core.sparse_edges(matrix).tolist()
            del matrix, read
            tools = {
                f"read_matrix_market({t} threads)": partial(
                    orvi_core.read_matrix_market, str(path), threads=t
                )
                for t in thread_counts
            }
            tools["scipy.io.mmread"] = partial(scipy.io.mmread, str(path), **MMREAD_OPTIONS)
            times: dict[str, list[float]] = {name: [] for name in tools}
            for run in range(args.runs):
                order = list(tools) if run % 2 == 0 else list(reversed(tools))
                for name in order:
                    times[name].append(harness.timed(tools[name])[0])
            for name, seconds in times.items():
                print(
                    f"{size:>10} {name:<28} {min(seconds):>8.3f} {statistics.median(seconds):>9.3f}"
                )


if __name__ == "__main__":
    main()
