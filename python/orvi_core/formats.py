"""The format of an input, and so its reader: by ``--input-format``, else by the name's suffix,
then by the file's first bytes (a compression, or another graph format that is refused).

Every door asks here: the ``orvi-core`` command, the package's readers and the distributed
command, so that one file is read the same way whichever reads it. A name ending in ``.mtx``
(``.mtx.gz``, ``.mtx.bz2``, ``.mtx.xz``) is a Matrix Market file, ``.parquet`` a Parquet table,
``.arrow`` or ``.feather`` an Arrow IPC table, whatever their case; anything else, standard input
included, is an edge list. Edge lists and Matrix Market files ending in ``.gz``, ``.bz2`` or
``.xz``, or starting with the bytes of gzip, bzip2 or xz, are decompressed. A file whose text
opens GraphML, GEXF, GML, Pajek or DOT is refused, naming networkx's reader for it.

:class:`GraphRead` is what a graph read from any of them is to its callers.
"""

from __future__ import annotations

import os
import re
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Protocol

from . import _engine, _messages

EDGES = "edges"
MATRIX_MARKET = "mtx"
PARQUET = "parquet"
ARROW = "arrow"
INPUT_FORMATS = (EDGES, MATRIX_MARKET, PARQUET, ARROW)  # the choices of --input-format
TABLE_FORMATS = (PARQUET, ARROW)
MATRIX_MARKET_SUFFIX = ".mtx"
PARQUET_SUFFIXES = (".parquet",)
ARROW_SUFFIXES = (".arrow", ".feather")
TABLE_SUFFIXES = PARQUET_SUFFIXES + ARROW_SUFFIXES
COMPRESSION_SUFFIXES = (".gz", ".bz2", ".xz")

# The first bytes of each compressed format, for files whose names do not say.
# bzip2's "BZh" is followed by the block size, a digit, and the magic of a first block or of the
# stream's end, so that a text that starts with "BZh" stays text.
_MAGIC = (
    (re.compile(rb"\x1f\x8b"), ".gz"),
    (re.compile(rb"BZh[1-9](?:1AY&SY|\x17rE8P\x90)"), ".bz2"),
    (re.compile(rb"\xfd7zXZ\x00"), ".xz"),
)
MAGIC_BYTES = 10  # enough of a file's start to tell every compression
SNIFFED_BYTES = 4096  # of the first block: enough for the opening of another graph format
# Graph formats that are not edge lists, told by their opening (lowercased, after a byte-order
# mark and white space): the format's name and networkx's reader of it.
_OTHER_FORMATS = (
    (re.compile(rb"<\?xml|<graphml|<gexf"), "GraphML (XML)", "networkx.read_graphml"),
    (re.compile(rb"(?:(?:creator|version)\b[^\n]*\n\s*)*graph\s*\["), "GML", "networkx.read_gml"),
    (re.compile(rb"(?:%[^\n]*\n\s*)*\*vertices\b"), "Pajek", "networkx.read_pajek"),
    (
        re.compile(rb"(?:strict\s+)?(?:di)?graph\b[^\n{]*\{"),
        "DOT (Graphviz)",
        "networkx.nx_pydot.read_dot",
    ),
)


def input_format(path: str, chosen: str | None = None) -> str:
    """The format `path` is read in: `chosen` (``--input-format``) when given, else the one its
    suffix names (EDGES when none does, standard input too). ValueError for a `chosen` that is
    none of INPUT_FORMATS."""
    if chosen is not None:
        if chosen not in INPUT_FORMATS:
            raise ValueError(_messages.input_format_choice(chosen, INPUT_FORMATS))
        return chosen
    suffix = os.path.splitext(path)[1].lower()
    if suffix in PARQUET_SUFFIXES:
        return PARQUET
    if suffix in ARROW_SUFFIXES:
        return ARROW
    lowered = path.lower()
    for compressed in COMPRESSION_SUFFIXES:
        lowered = lowered.removesuffix(compressed)
    return MATRIX_MARKET if lowered.endswith(MATRIX_MARKET_SUFFIX) else EDGES


def is_table(path: str, chosen: str | None = None) -> bool:
    """Whether `path` is read as a Parquet or Arrow table."""
    return input_format(path, chosen) in TABLE_FORMATS


def is_matrix_market(path: str, chosen: str | None = None) -> bool:
    """Whether `path` is read as a Matrix Market file: ``.mtx``, possibly compressed."""
    return input_format(path, chosen) == MATRIX_MARKET


def check_one_format(paths: Sequence[str]) -> str:
    """The one format of the inputs of a distributed run (their suffixes say it): a Matrix Market
    file is read alone, and tables are not read with edge lists. EdgeListError otherwise."""
    from .edgelist import EdgeListError  # the readers' error, whose module needs this one

    found = [input_format(path) for path in paths]
    if MATRIX_MARKET in found and len(found) > 1:
        raise EdgeListError(_messages.matrix_market_not_alone())
    if len({kind in TABLE_FORMATS for kind in found}) > 1:
        raise EdgeListError(_messages.tables_beside_edge_lists())
    return found[0]


def compression_of_name(path: str) -> str | None:
    """The compression (".gz", ".bz2", ".xz") that the suffix of `path` names, or None."""
    suffix = os.path.splitext(path)[1].lower()
    return suffix if suffix in COMPRESSION_SUFFIXES else None


def compression_of(head: bytes) -> str | None:
    """The compression suffix (".gz", ".bz2", ".xz") that a file's first bytes say, or None."""
    for magic, suffix in _MAGIC:
        if magic.match(head):
            return suffix
    return None


def compression_of_file(path: str) -> str | None:
    """The compression of the file `path`: by its suffix, else by its first bytes (None for
    plain text or a file that cannot be read, which its reading refuses)."""
    named = compression_of_name(path)
    if named is not None:
        return named
    try:
        with open(path, "rb") as file:
            return compression_of(file.read(MAGIC_BYTES))
    except OSError:
        return None


def other_graph_format(name: str, head: bytes) -> str | None:
    """The refusal of a file whose first bytes `head` open another graph format (GraphML, GEXF,
    GML, Pajek, DOT): its message names networkx's reader. None for anything else."""
    opening = head[:SNIFFED_BYTES].removeprefix(b"\xef\xbb\xbf").lstrip().lower()
    for pattern, kind, reader in _OTHER_FORMATS:
        if pattern.match(opening):
            if kind.startswith("GraphML") and b"<gexf" in opening:
                kind, reader = "GEXF", "networkx.read_gexf"
            return _messages.other_graph_format(name, kind, reader)
    return None


@dataclass(frozen=True)
class EdgeListLines:
    """What the lines of an edge list showed beside its edges."""

    header: list[str] | None  # the header line's fields, when the first line was one
    third_column: bool  # some line had a third column, which was ignored


class GraphRead(Protocol):
    """A graph read from any input, by any reader: an edge list (:class:`~orvi_core.EdgeList`,
    the engine's EdgeFile behind ``FileGraph``), a Matrix Market file
    (:class:`~orvi_core.matrix_market.MatrixMarketGraph`), a table
    (:class:`~orvi_core.tables.TableGraph`) or a rank's share of a distributed input
    (``RankEdges``). `lines` is what an edge list's lines showed, None for the formats that have
    no lines (tables, Matrix Market files, whose rows and entries hold no header or third
    column)."""

    @property
    def node_count(self) -> int: ...
    @property
    def edge_count(self) -> int: ...
    @property
    def lines(self) -> EdgeListLines | None: ...


@dataclass(frozen=True)
class FileGraph:
    """The graph that the engine's file readers make of an edge list or a Matrix Market file:
    the EdgeFile that the engine builds its graph from in place, and `lines`, what an edge
    list's lines showed (None for a Matrix Market file)."""

    file: _engine.EdgeFile
    lines: EdgeListLines | None

    @classmethod
    def of_edge_list(cls, file: _engine.EdgeFile) -> FileGraph:
        return cls(file, EdgeListLines(file.header, file.third_column))

    @property
    def names(self) -> _engine.NodeNames:
        return self.file.names

    @property
    def node_count(self) -> int:
        return self.file.node_count

    @property
    def edge_count(self) -> int:
        return self.file.edge_count
