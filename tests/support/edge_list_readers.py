"""Both edge-list readers behind one face, for the differential tests of tests/files: the C++
reader of orvi_core._engine fed in pieces, and the plain statement of the format
(plain_edgelist.py) reading the same bytes as the lines of a binary file.

Each returns an `Outcome`: the graph read, or the refusal as (kind, line, message). The C++
reader's refusal carries data only; `message` words it as the plain reader does, so that the two
outcomes compare whole.
"""

from __future__ import annotations

import csv
import io
from collections.abc import Iterator
from dataclasses import dataclass

import numpy as np
import plain_edgelist

SOURCE = "graph.txt"


@dataclass(frozen=True)
class Outcome:
    names: tuple[str, ...] = ()
    edges: tuple[tuple[int, int], ...] = ()
    header: tuple[str, ...] | None = None
    third_column: bool = False
    refusal: tuple[str, int, str] | None = None  # (kind, line, message)


def message(kind: str, line: int, fields: int, text: bytes, source: str = SOURCE) -> str:
    """The plain reader's message for a refusal of the C++ reader."""
    where = f"{source}, line {line}"
    if kind == "utf8":
        return f"{where}: not UTF-8 text"
    shown = text.decode("utf-8")
    if kind == "field_count":
        return (
            f"{where}: expected 2 node names and at most one more column, "
            f"found {fields} field{'s' * (fields != 1)}: {shown.rstrip(chr(13) + chr(10))!r}"
        )
    if kind == "empty_name":
        return f"{where}: empty node name: {shown.rstrip()!r}"
    return f"{where}: {kind}"


def pieces(data: bytes, size: int | None) -> Iterator[bytes]:
    """`data` in pieces of `size` bytes (whole for None)."""
    if size is None:
        yield data
        return
    for start in range(0, len(data), size):
        yield data[start : start + size]


def read_fast(data: bytes, header: str = "auto", threads: int = 1, size: int | None = None):
    from orvi_core import _engine

    reader = _engine.EdgeListReader(header, threads=threads)
    try:
        for piece in pieces(data, size):
            reader.feed(piece)
        file = reader.finish()
    except _engine.EdgeListFormatError as error:
        kind, line, fields, text = error.args
        return Outcome(refusal=(kind, line, message(kind, line, fields, text)))
    edges = np.asarray(file.edges)
    assert edges.shape == (file.edge_count, 2)
    assert edges.dtype == np.int32
    header_fields = None if file.header is None else tuple(file.header)
    return Outcome(
        tuple(file.names.tolist()),
        tuple(map(tuple, edges.tolist())),
        header_fields,
        file.third_column,
    )


class _Counted:
    """The lines of a binary file, counting how many were taken."""

    def __init__(self, data: bytes):
        self.lines = iter(io.BytesIO(data))
        self.taken = 0

    def __iter__(self):
        return self

    def __next__(self) -> bytes:
        line = next(self.lines)
        self.taken += 1
        return line


def read_plain(data: bytes, header: str = "auto") -> Outcome:
    """The plain reader's outcome. A line on which Python's csv module fails (a carriage return
    inside an unquoted CSV field) is the refusal of kind "carriage_return"."""
    lines = _Counted(data)
    try:
        graph = plain_edgelist.read_edge_list(lines, SOURCE, header)
    except plain_edgelist.EdgeListError as error:
        text = str(error)
        line = int(text.split(", line ", 1)[1].split(":", 1)[0])
        kinds = {"not UTF-8": "utf8", "expected 2": "field_count", "empty node": "empty_name"}
        detail = text.split(": ", 1)[1]
        kind = next(k for start, k in kinds.items() if detail.startswith(start))
        return Outcome(refusal=(kind, line, text))
    except csv.Error as error:
        if "new-line character" not in str(error):
            raise
        return Outcome(
            refusal=(
                "carriage_return",
                lines.taken,
                f"{SOURCE}, line {lines.taken}: carriage_return",
            )
        )
    header_fields = None if graph.header is None else tuple(graph.header)
    return Outcome(tuple(graph.names), tuple(graph.edges), header_fields, graph.third_column)
