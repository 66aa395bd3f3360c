"""A stand-in for the engine's edge-list reader (`_engine.EdgeListReader`), with its interface,
built on the plain Python reader (plain_edgelist), for the command and the pipeline to run on
until the extension has its own. `install()` puts it into `orvi_core._engine` when the
extension has none; a real reader is never replaced.

The reader is fed the bytes of a file in blocks of any size, checks every completed line as it
comes (raising EdgeListFormatError(kind, line, fields, text)) and reads the whole text with the
plain reader at the end.
"""

import array
import csv
import os
from dataclasses import dataclass

import plain_edgelist
import pytest

from orvi_core import _engine

HEADER_CHOICES = ("auto", "yes", "no")
LONGEST_LINE = 1 << 20
SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "standin_site")


class EdgeListFormatError(ValueError):
    """A malformed line: args == (kind, line, fields, text)."""


@dataclass
class StandInEdgeFile:
    names: object  # _engine.NodeNames
    edges: "Pairs"
    pairs: list  # the same edges as tuples, for the engine's graph
    header: list[str] | None
    third_column: bool

    @property
    def node_count(self):
        return len(self.names)

    @property
    def edge_count(self):
        return len(self.edges)


class Pairs:
    """An (m, 2) int32 buffer of node ids, as the extension's EdgeArray: a buffer and a length,
    no sequence."""

    def __init__(self, flat, count):
        # memoryview has no shape with a zero in it: no edges lend a flat empty buffer.
        view = memoryview(flat)
        self._view = view.cast("B").cast("i", (count, 2)) if count else view
        self._count = count

    def __buffer__(self, flags):
        return self._view.toreadonly()

    def __len__(self):
        return self._count


class EdgeListReader:
    def __init__(self, header="auto", *, threads=1):
        if header not in HEADER_CHOICES:
            raise ValueError(f"header must be one of {HEADER_CHOICES}, not {header!r}")
        if threads < 1:
            raise ValueError("threads must be positive")
        self.header = header
        self.lines = 0
        self._pending = b""
        self._complete = []

    def feed(self, data):
        pieces = (self._pending + bytes(data)).split(b"\n")
        self._pending = pieces.pop()
        for piece in pieces:
            self._check(piece + b"\n")
        if len(self._pending) > LONGEST_LINE:
            raise EdgeListFormatError("line_too_long", self.lines + 1, 0, self._pending[:100])

    def finish(self):
        if self._pending:
            self._check(self._pending)
            self._pending = b""
        graph = plain_edgelist.read_edge_list(self._complete, "<stand-in>", self.header)
        # No numpy: the command runs without it.
        flat = array.array("i", [end for edge in graph.edges for end in edge])
        edges = Pairs(flat, len(graph.edges))
        return StandInEdgeFile(
            _engine.NodeNames(graph.names), edges, graph.edges, graph.header, graph.third_column
        )

    def _check(self, line):
        number = self.lines + 1
        if len(line.rstrip(b"\n")) > LONGEST_LINE:
            raise EdgeListFormatError("line_too_long", number, 0, line[:100])
        try:
            text = line.decode("utf-8")
        except UnicodeDecodeError:
            raise EdgeListFormatError("utf8", number, 0, line) from None
        if number == 1:
            text = text.removeprefix("\ufeff")
        body = text.split("#", 1)[0]
        try:
            if "," in body:
                fields = [f.strip() for f in next(csv.reader([body], skipinitialspace=True))]
            else:
                fields = body.split()
        except csv.Error:
            raise EdgeListFormatError("carriage_return", number, 0, line) from None
        if fields and not 2 <= len(fields) <= 3:
            raise EdgeListFormatError("field_count", number, len(fields), line)
        if fields and not (fields[0] and fields[1]):
            raise EdgeListFormatError("empty_name", number, len(fields), line)
        self._complete.append(line)
        self.lines = number


def install():
    """Puts the stand-in into orvi_core._engine unless the extension has a reader of its own;
    returns whether it did."""
    if hasattr(_engine, "EdgeListReader"):
        return False
    _engine.EdgeListReader = EdgeListReader
    _engine.EdgeListFormatError = EdgeListFormatError
    graph = _engine.CommunityGraph
    from_real_file = graph.from_edge_file

    def from_edge_file(
        file, *, threads=1, progress=None, threads_from=_engine.DEFAULT_THREADS_FROM
    ):
        if isinstance(file, StandInEdgeFile):
            return graph(
                file.node_count,
                file.pairs,
                threads=threads,
                progress=progress,
                threads_from=threads_from,
            )
        return from_real_file(file, threads=threads, progress=progress, threads_from=threads_from)

    graph.from_edge_file = staticmethod(from_edge_file)
    return True


@pytest.fixture(autouse=True)
def edge_list_reader(monkeypatch):
    """The reader of every test of its folder, and of the commands it starts: the stand-in while
    the extension has no reader, by PYTHONPATH with its sitecustomize."""
    install()
    if _engine.EdgeListReader is EdgeListReader:
        paths = [SITE, os.path.dirname(SITE), os.environ.get("PYTHONPATH", "")]
        monkeypatch.setenv("PYTHONPATH", os.pathsep.join(filter(None, paths)))
    return _engine.EdgeListReader
