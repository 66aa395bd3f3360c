"""One peer of the file benchmark on one input, in a fresh process started by files.py.

    python benchmarks/files_worker.py TOOL PATH --threads N [--nodes n]

Imports the tool's library, then times only its one call (reading the file, or finding the
communities of a frame built beforehand from the graph's `(m, 2)` int32 `.npy` array) and prints
one JSON line: {"seconds": ..., "count": ...}, the edges that the tool read (for a frame or
the array: the nodes given a community), so that the driver can check that it had the whole
graph. The driver takes the peak memory of the
process from the kernel; the thread pools are limited to N here and by the environment the
driver sets (POLARS_MAX_THREADS must be set before polars is imported).
"""

from __future__ import annotations

import argparse
import gc
import json
import sys
import time
from collections.abc import Callable
from pathlib import Path


def limit_arrow(threads: int) -> None:
    import pyarrow

    pyarrow.set_cpu_count(threads)
    pyarrow.set_io_thread_count(threads)


def polars_csv(path: Path, threads: int, nodes: int) -> Callable[[], int]:
    import polars

    def read() -> int:
        return polars.read_csv(path, separator=" ", has_header=False).height

    return read


def pyarrow_csv(path: Path, threads: int, nodes: int) -> Callable[[], int]:
    from pyarrow import csv

    limit_arrow(threads)
    options = csv.ReadOptions(autogenerate_column_names=True)
    parse = csv.ParseOptions(delimiter=" ")

    def read() -> int:
        return csv.read_csv(path, read_options=options, parse_options=parse).num_rows

    return read


def pandas_csv(path: Path, threads: int, nodes: int) -> Callable[[], int]:
    import pandas

    def read() -> int:
        return len(pandas.read_csv(path, sep=" ", header=None, engine="c"))

    return read


def scipy_mmread(path: Path, threads: int, nodes: int) -> Callable[[], int]:
    import scipy.io

    # scipy's Matrix Market reader runs on a thread pool of its own, every core by default.
    fast = getattr(scipy.io, "_fast_matrix_market", None)
    if fast is not None and hasattr(fast, "PARALLELISM"):
        fast.PARALLELISM = threads

    def read() -> int:
        matrix = scipy.io.mmread(path).tocoo()
        # A symmetric file may come back mirrored or as stored: count each edge once.
        return int((matrix.row >= matrix.col).sum())

    return read


def polars_parquet(path: Path, threads: int, nodes: int) -> Callable[[], int]:
    import polars

    def read() -> int:
        return polars.read_parquet(path).height

    return read


def pyarrow_parquet(path: Path, threads: int, nodes: int) -> Callable[[], int]:
    import pyarrow.dataset
    import pyarrow.parquet

    limit_arrow(threads)

    def read() -> int:
        return pyarrow.parquet.read_table(path).num_rows

    return read


def _edge_columns(path: Path) -> tuple[object, object]:
    import numpy

    pairs = numpy.load(path)
    return numpy.ascontiguousarray(pairs[:, 0]), numpy.ascontiguousarray(pairs[:, 1])


def _communities_of(frame: object, threads: int) -> Callable[[], int]:
    import orvi_core

    def run() -> int:
        found = orvi_core.dataframe_communities(frame, threads=threads)
        return len(found)

    return run


def pandas_frame(path: Path, threads: int, nodes: int) -> Callable[[], int]:
    import pandas

    source, target = _edge_columns(path)
    return _communities_of(pandas.DataFrame({"source": source, "target": target}), threads)


def polars_frame(path: Path, threads: int, nodes: int) -> Callable[[], int]:
    import polars

    source, target = _edge_columns(path)
    return _communities_of(polars.DataFrame({"source": source, "target": target}), threads)


def pyarrow_frame(path: Path, threads: int, nodes: int) -> Callable[[], int]:
    import pyarrow

    limit_arrow(threads)
    source, target = _edge_columns(path)
    return _communities_of(pyarrow.table({"source": source, "target": target}), threads)


def membership_array(path: Path, threads: int, nodes: int) -> Callable[[], int]:
    import numpy

    import orvi_core

    pairs = numpy.ascontiguousarray(numpy.load(path), dtype=numpy.int32)

    def run() -> int:
        return len(orvi_core.membership(pairs, nodes, threads=threads))

    return run


# Each makes the tool ready (imports, frame) and returns the one call that is timed; the call
# returns the edges read, or for the frames and the array the nodes given a community.
TOOLS: dict[str, Callable[[Path, int, int], Callable[[], int]]] = {
    "polars": polars_csv,
    "pyarrow": pyarrow_csv,
    "pandas": pandas_csv,
    "scipy.io.mmread": scipy_mmread,
    "polars parquet": polars_parquet,
    "pyarrow parquet": pyarrow_parquet,
    "pandas frame": pandas_frame,
    "polars frame": polars_frame,
    "pyarrow frame": pyarrow_frame,
    "membership": membership_array,
}


def main(argv: list[str]) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("tool", choices=sorted(TOOLS))
    parser.add_argument("path", type=Path)
    parser.add_argument("--threads", type=int, required=True)
    parser.add_argument("--nodes", type=int, default=0, help="node count, for membership")
    args = parser.parse_args(argv)
    call = TOOLS[args.tool](args.path, args.threads, args.nodes)
    gc.collect()
    gc.disable()  # as timeit does: a collection is not the tool's cost
    start = time.perf_counter()
    count = call()
    seconds = time.perf_counter() - start
    gc.enable()
    print(json.dumps({"seconds": seconds, "count": count}))


if __name__ == "__main__":
    main(sys.argv[1:])
