"""Parquet and Arrow files of edges, read through pyarrow: one edge per row, two columns.

The edge columns are the table's first two, or the two named by the caller. Integer columns
keep their numeric order, as the integer names of an edge-list file do (node i is the i-th
smallest label, named in decimal); any other column, or an integer column beside one of
another type, is read as text (integers in decimal), the nodes numbered in order of first
appearance row by row, source before target. A missing value (null) is refused.

Files are told apart by their suffix, whatever its case: ``.parquet`` for Parquet, ``.arrow``
and ``.feather`` for Arrow IPC files (Feather version 2), unless the caller names the kind
("parquet" or "arrow": a file of another name, or standard input, ``-``). pyarrow comes with
the extra ``parquet``.
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

from . import _engine
from ._messages import (
    cannot_open,
    cannot_read,
    missing_node_name,
    no_such_column,
    pyarrow_missing,
    shown,
    too_few_columns,
    two_column_names,
)
from .edgelist import STDIN, EdgeListError
from .formats import PARQUET, input_format, is_table

__all__ = [
    "TableGraph",
    "edge_columns_of_table",
    "is_table",  # the rule is formats'; named here too, beside the reader
    "open_table",
    "parse_columns",
    "read_table",
    "read_table_graph",
    "refuse_nulls",
    "require_columns",
    "require_pyarrow",
]


def parse_columns(text: str) -> tuple[str, str]:
    """The SOURCE,TARGET of --columns as two column names (a usage error when it is not two)."""
    names = text.split(",")
    if len(names) != 2 or not all(names):
        raise argparse.ArgumentTypeError(two_column_names(text))
    return names[0], names[1]


def read_table(
    path: str, columns: Sequence[str] | None = None, threads: int = 1, kind: str | None = None
) -> tuple[_engine.NodeNames, Any, Any]:
    """The graph of a Parquet or Arrow file: (names, sources, targets).

    `names[i]` is the name of node i; `sources` and `targets` are 1-D int32 buffers of node ids,
    edge k being (sources[k], targets[k]), ready for ``CommunityGraph.from_columns``.
    `columns` names the source and target columns (default: the first two). The numbering
    runs on `threads` threads; `kind` ("parquet" or "arrow") is the file's format when its
    suffix does not say. EdgeListError, naming the file, for a file that cannot be read, a
    missing column, a null value, or pyarrow not installed.
    """
    pa = require_pyarrow()
    table = open_table(pa, path, columns, kind)
    name = shown(path)
    source, target = edge_columns_of_table(table, name, columns)
    ends = [table.column(source), table.column(target)]
    if any(column.null_count for column in ends):
        refuse_nulls(pa, name, table, source, target)
    if all(pa.types.is_integer(column.type) for column in ends):
        arrays = [column.combine_chunks().to_numpy(zero_copy_only=False) for column in ends]
        labels, sources, targets = _engine.number_columns(*arrays, threads=threads)
        names = labels.names()
        return names, sources, targets
    return _text_names(pa, ends)


@dataclass(frozen=True)
class TableGraph:
    """The graph of a Parquet or Arrow file as the command runs it: the names and the two
    columns of node ids of :func:`read_table`. A formats.GraphRead without ``lines``: a table's
    rows hold no header line or third column."""

    names: _engine.NodeNames
    sources: Any
    targets: Any

    @property
    def node_count(self) -> int:
        return len(self.names)

    @property
    def edge_count(self) -> int:
        return len(self.sources)

    @property
    def lines(self) -> None:
        """None: a table's rows hold no header line or third column."""
        return None


def read_table_graph(
    path: str, columns: Sequence[str] | None, threads: int, kind: str | None = None
) -> TableGraph:
    """The :func:`read_table` of `path` as a TableGraph."""
    return TableGraph(*read_table(path, columns, threads, kind))


def require_pyarrow() -> Any:
    try:
        import pyarrow
        import pyarrow.compute
        import pyarrow.feather
        import pyarrow.parquet
    except ModuleNotFoundError as error:
        if error.name is None or error.name.partition(".")[0] != "pyarrow":
            raise
        raise EdgeListError(pyarrow_missing()) from None
    return pyarrow


def open_table(pa: Any, path: str, columns: Sequence[str] | None, kind: str | None = None) -> Any:
    """The table in the file (`kind`: its format when its suffix does not say), with only the
    named columns when they are named."""
    wanted = list(columns) if columns is not None else None
    readable: Callable[[], Any] = lambda: path
    if path == STDIN:  # read whole: a table's footer comes last
        data = pa.py_buffer(sys.stdin.buffer.read())
        readable = lambda: pa.BufferReader(data)
        path = shown(STDIN)
    parquet = (kind or input_format(path)) == PARQUET
    try:
        if parquet:
            schema = pa.parquet.read_schema(readable())
            require_columns(schema.names, path, wanted)
            chosen = wanted or schema.names[:2]
            if path == shown(STDIN):
                # read_table of a buffer goes through pyarrow's datasets, whose threads can still
                # be running when the interpreter ends: the process then aborts ("terminate called
                # without an active exception") in about one run of ten under load; one file's
                # own reader does not
                return pa.parquet.ParquetFile(readable()).read(columns=chosen)
            return pa.parquet.read_table(readable(), columns=chosen)
        table = pa.feather.read_table(readable())
    except FileNotFoundError:
        raise EdgeListError(cannot_open(path, "No such file or directory")) from None
    except IsADirectoryError:
        raise EdgeListError(cannot_open(path, "Is a directory")) from None
    except (OSError, pa.ArrowException) as error:  # a file of neither format, cut short, ...
        raise EdgeListError(cannot_read(path, str(error))) from None
    require_columns(table.column_names, path, wanted)
    return table


def require_columns(present: Sequence[str], path: str, wanted: list[str] | None) -> None:
    for name in wanted or ():
        if name not in present:
            raise EdgeListError(no_such_column(path, name, present))
    if wanted is None and len(present) < 2:
        raise EdgeListError(too_few_columns(path, len(present)))


def edge_columns_of_table(table: Any, path: str, columns: Sequence[str] | None) -> tuple[str, str]:
    if columns is not None:
        return columns[0], columns[1]
    names = table.column_names
    if len(names) < 2:
        raise EdgeListError(too_few_columns(path, len(names)))
    return names[0], names[1]


def refuse_nulls(
    pa: Any, path: str, table: Any, source: str, target: str, rows_before: int = 0
) -> None:
    """Names the first row (counting from 1) with a missing value, in its first such column;
    the table's rows come after `rows_before` rows of the file."""
    found: list[tuple[int, int, str]] = []
    for place, column_name in enumerate((source, target)):
        nulls = pa.compute.is_null(table.column(column_name))
        row = pa.compute.index(nulls, True).as_py()
        if row >= 0:
            found.append((row, place, column_name))
    row, _, column_name = min(found)
    raise EdgeListError(missing_node_name(path, rows_before + row + 1, column_name))


def _text_names(pa: Any, ends: list[Any]) -> tuple[_engine.NodeNames, Any, Any]:
    """Nodes named by text, numbered by first appearance row by row, source before target."""
    numpy = _numpy()
    texts = [pa.compute.cast(column, pa.large_string()) for column in ends]
    rows = len(texts[0])
    both = pa.concat_arrays([text.combine_chunks() for text in texts])
    # Row k's source at 2k, its target at 2k + 1: the order in which the names appear.
    order = numpy.arange(2 * rows, dtype=numpy.int64).reshape(2, rows).T.reshape(-1)
    encoded = both.take(pa.array(order)).dictionary_encode()
    ids = encoded.indices.to_numpy(zero_copy_only=False).astype(numpy.int32, copy=False)
    names = _engine.NodeNames(encoded.dictionary.to_pylist())
    return names, ids[0::2], ids[1::2]


def _numpy() -> Any:
    import numpy  # pyarrow needs numpy for to_numpy: it is there when pyarrow is

    return numpy
