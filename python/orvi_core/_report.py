"""The report of a run (--report PATH.json): what was read, how the sweeps went, the communities
and their quality, and apart from those the run's own figures (times, threads, ranks).

The fields are described in docs/report.md. The result part (``"result"``) depends on the input
and the options alone: orvi-core on any number of threads and the distributed command on any
number of ranks write it byte for byte alike. Keys are sorted, the indentation fixed, every
double written as Python's repr, which reads back to the same bits.
"""

from __future__ import annotations

import errno
import heapq
import json
import math
import os
import stat
from collections.abc import Iterable, Sequence
from typing import Any

from ._membership_output import OutputError, check_not_an_input, write_file

REPORT_FORMAT = "orvi-core report"
REPORT_VERSION = 1
LARGEST_REPORTED = 10  # community sizes listed in the report
# Size bins: bin j holds the communities of 2**j to 2**(j+1) - 1 nodes; 63 bins hold any count.
BIN_COUNT = 63


def check_written_paths(
    written: Sequence[tuple[str, str | None]], output: str | None, inputs: Sequence[str]
) -> None:
    """OutputError for a file that the run would write after all its work but cannot: one of
    the `inputs`, the `output`, another of `written` ((option, path) pairs), or a path whose
    folder is missing or not writable, or that is a folder. Cheap: nothing is read or made."""
    taken: list[tuple[str, str]] = [("the output", output)] if output is not None else []
    for option, path in written:
        if path is None:
            continue
        check_not_an_input(path, inputs)
        for what, other in taken:
            if _same_file(path, other):
                raise OutputError(f"{option} {path} is {what} too: choose another file")
        taken.append((f"the file of {option}", path))
        problem = _unwritable(path)
        if problem is not None:
            raise OutputError(f"cannot write {path}: {os.strerror(problem)}")


def _same_file(a: str, b: str) -> bool:
    if os.path.realpath(a) == os.path.realpath(b):
        return True
    try:
        return os.path.samefile(a, b)
    except OSError:  # one of them is not there yet: two names of one new file are equal paths
        return False


def _unwritable(path: str) -> int | None:
    """The errno that writing `path` (under a temporary name in its folder) would fail with."""
    target = os.path.realpath(path)
    try:
        found = os.stat(target)
    except FileNotFoundError:
        found = None
    except OSError as error:
        return error.errno or errno.EACCES
    if found is not None and stat.S_ISDIR(found.st_mode):
        return errno.EISDIR
    if found is not None and not stat.S_ISREG(found.st_mode):  # /dev/null: written in place
        return None if os.access(target, os.W_OK) else errno.EACCES
    folder = os.path.dirname(target)
    if not os.path.isdir(folder):
        return errno.ENOENT
    if not os.access(folder, os.W_OK | os.X_OK):
        return errno.EACCES
    return None


def bin_counts(sizes: Any) -> tuple[list[int], list[int]]:
    """Per size bin j (2**j to 2**(j+1) - 1 nodes), the communities of `sizes` (a buffer or
    sequence of positive sizes) and their nodes: two lists of BIN_COUNT integers."""
    communities, nodes = [0] * BIN_COUNT, [0] * BIN_COUNT
    try:
        import numpy
    except ModuleNotFoundError:
        for size in memoryview(sizes) if not isinstance(sizes, Sequence) else sizes:
            j = int(size).bit_length() - 1
            communities[j] += 1
            nodes[j] += int(size)
        return communities, nodes
    values = numpy.asarray(sizes, dtype=numpy.int64)
    bins = numpy.searchsorted(2 ** numpy.arange(BIN_COUNT, dtype=numpy.int64), values, "right") - 1
    found = numpy.bincount(bins, minlength=BIN_COUNT)
    # Each bin's node count is below 2**53, so the sum of doubles is exact.
    total = numpy.bincount(bins, weights=values.astype(numpy.float64), minlength=BIN_COUNT)
    return [int(c) for c in found], [int(t) for t in total]


def size_distribution(communities: Sequence[int], nodes: Sequence[int]) -> list[dict[str, int]]:
    """The size bins from the first to the last one that holds a community."""
    last = max((j for j, count in enumerate(communities) if count), default=-1)
    return [
        {
            "smallest": 2**j,
            "largest": 2 ** (j + 1) - 1,
            "communities": int(communities[j]),
            "nodes": int(nodes[j]),
        }
        for j in range(last + 1)
    ]


def largest_sizes(sizes: Iterable[int], count: int = LARGEST_REPORTED) -> list[int]:
    """The `count` largest of the sizes, largest first."""
    return [int(size) for size in heapq.nlargest(count, sizes)]


def result_fields(
    *,
    nodes: int,
    edges: int,
    changes: Sequence[int],
    max_iter: int,
    communities: int,
    singletons: int,
    largest: Sequence[int],
    distribution: list[dict[str, int]],
    modularity: float,
    coverage: float,
    internal_edges: int,
    resolution: float = 1.0,
) -> dict[str, Any]:
    """The result part of a report, the same for every door, thread count and rank count."""
    return {
        "graph": {"nodes": int(nodes), "edges": int(edges)},
        "sweeps": {
            "count": len(changes),
            "changes": [int(c) for c in changes],
            "converged": bool(changes) and changes[-1] == 0,
            "max_iter": int(max_iter),
        },
        "communities": {
            "count": int(communities),
            "singletons": int(singletons),
            "largest": [int(s) for s in largest],
            "sizes": distribution,
        },
        "quality": {
            "modularity": _number(modularity),
            "coverage": _number(coverage),
            "internal_edges": int(internal_edges),
            "resolution": float(resolution),
        },
    }


def _number(value: float) -> float | None:
    # JSON has no NaN: a graph without edges has no modularity, written null.
    return None if math.isnan(value) else float(value)


def report_text(result: dict[str, Any], run: dict[str, Any]) -> str:
    """The report's JSON text: sorted keys, two spaces of indentation, doubles by repr."""
    document = {
        "format": REPORT_FORMAT,
        "version": REPORT_VERSION,
        "result": result,
        "run": run,
    }
    return json.dumps(document, sort_keys=True, indent=2, allow_nan=False) + "\n"


def write_report(path: str, result: dict[str, Any], run: dict[str, Any]) -> None:
    """Writes the report to `path` as the output is written: under a temporary name, renamed."""
    write_file(path, [report_text(result, run).encode("utf-8")])
