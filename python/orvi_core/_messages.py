"""The words of every reader's refusal and of the commands' notes and summary, for the
``orvi-core`` command, the package's readers and the distributed command alike.

The Matrix Market reader's complaints about a line's content are worded in C++, beside the
checks they explain (src/files/matrix_market.hpp); here they get the file and the line in front,
as every other reader's do.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from .formats import GraphRead

PROG = "orvi-core"
LONGEST_LINE = 1 << 20  # bytes of one edge-list line, the engine's bound
MOST_NODES = 2**31 - 1
LARGEST_SHOWN = 5  # community sizes named in the summary
PYARROW_INSTALL = 'pip install "orvi-core[parquet]"'


def shown(path: str) -> str:
    """The input as messages name it: standard input (``-``) is ``<stdin>``."""
    return "<stdin>" if path == "-" else path


def _reason(error: BaseException | str) -> object:
    return getattr(error, "strerror", None) or error


def error_line(text: str) -> str:
    """An error as both commands tell it on stderr."""
    return f"{PROG}: error: {text}"


def note_line(text: str) -> str:
    """A note as both commands tell it on stderr."""
    return f"{PROG}: note: {text}"


def cannot_write(path: str | None, error: BaseException | str) -> str:
    return f"cannot write {path}: {_reason(error)}"


# Opening and reading a file.


def cannot_open(name: str, error: BaseException | str) -> str:
    return f"cannot open {name}: {_reason(error)}"


def cannot_read(name: str, error: BaseException | str) -> str:
    return f"cannot read {name}: {_reason(error)}"


def cannot_read_line(name: str, line: int, error: BaseException) -> str:
    """A read that failed in the middle of the file, at `line`."""
    return f"{name}, line {line}: cannot read the file: {_reason(error)}"


def memory_message(source: str, lines: int, error: MemoryError) -> str:
    """The message of memory running out while `source` was read, after `lines` lines: the
    reader's own account of what could not fit when it checked before allocating, else the
    lines it reached (an allocation that failed says nothing more than std::bad_alloc)."""
    said = str(error)
    if said and not said.startswith("std::"):
        return f"{source}: {said}"
    return f"{source}: not enough memory to read the file ({lines} lines read)"


def header_choice(header: object, choices: Sequence[str]) -> str:
    return f"header must be one of {tuple(choices)}, not {header!r}"


def input_format_choice(chosen: object, choices: Sequence[str]) -> str:
    return f"input format must be one of {tuple(choices)}, not {chosen!r}"


# Which reader reads a file.


def other_graph_format(name: str, kind: str, reader: str) -> str:
    return (
        f"{name}: a {kind} file, not an edge list: read it with {reader}, then find its "
        "communities with orvi_core.networkx_communities"
    )


def matrix_market_not_alone() -> str:
    return "a Matrix Market file (.mtx) is read alone: give it as the only input"


def tables_beside_edge_lists() -> str:
    return "cannot read tables (.parquet, .arrow, .feather) and edge-list files in one run"


def columns_without_a_table(name: str, matrix_market: bool, *, input_format: bool) -> str:
    """The usage error of --columns on an input that is no table; `input_format`: the command
    has --input-format, which can make any file a table."""
    tables = ".parquet, .arrow, .feather" + (
        ", or --input-format parquet or arrow" if input_format else ""
    )
    read_as = (
        "a Matrix Market file"
        if matrix_market
        else "an edge list, whose edges are the first two fields of each line"
    )
    return f"argument --columns: only tables ({tables}) have named columns; {name} is read as " + (
        read_as
    )


# The edge-list reader's complaints, from the kind the engine names.


def format_message(source: str, kind: str, line: int, fields: int, text: bytes) -> str:
    """The message of the reader's complaint `kind` about line `line` of `source`, which had
    `fields` fields and the bytes `text`."""
    if kind == "too_many_nodes":
        return f"{source}: more than {MOST_NODES} node names"
    if kind == "utf8":
        return f"{source}, line {line}: not UTF-8 text"
    if kind == "line_too_long":
        return f"{source}, line {line}: the line is longer than 1 MiB ({LONGEST_LINE} bytes)"
    decoded = text.decode("utf-8", "replace")  # the reader has dropped line 1's BOM already
    line_text = decoded.rstrip("\r\n")
    if kind == "field_count":
        return (
            f"{source}, line {line}: expected 2 node names and at most one more column, "
            f"found {fields} field{'s' * (fields != 1)}: {line_text!r}"
        )
    if kind == "empty_name":
        return f"{source}, line {line}: empty node name: {decoded.rstrip()!r}"
    if kind == "carriage_return":
        return f"{source}, line {line}: a carriage return inside a CSV line: {line_text!r}"
    return f"{source}, line {line}: {kind}: {line_text!r}"


def matrix_market_message(source: str, line: int, message: str) -> str:
    """The Matrix Market reader's complaint `message` about line `line` of `source`."""
    return f"{source}, line {line}: {message}"


# Tables.


def pyarrow_missing() -> str:
    return f"Parquet and Arrow files need pyarrow, which is not installed: {PYARROW_INSTALL}"


def no_such_column(name: str, column: str, present: Sequence[str]) -> str:
    return f"{name}: no column named {column!r}; the columns are " + ", ".join(map(repr, present))


def too_few_columns(name: str, count: int) -> str:
    return f"{name}: an edge table needs two columns, it has {count}"


def missing_node_name(name: str, row: int, column: str) -> str:
    """A null in `column` at `row`, counting from 1."""
    return f"{name}: row {row} (counting from 1): missing node name in column {column!r}"


def two_column_names(text: str) -> str:
    return f"expected two column names as SOURCE,TARGET, got {text!r}"


# What the commands tell: notes on the reading, and the summary.


def terminal_note() -> str:
    return "reading edges from the terminal; Ctrl-D ends them"


def reading_notes(
    name: str, graph: GraphRead, header_like: Sequence[str] | None = None, *, empty: bool = True
) -> list[str]:
    """The notes on what the reading of `name` found: its header line, a third column, a first
    line that looks like a header (`header_like`, its names) and, with `empty`, a graph without
    edges."""
    found = []
    lines = graph.lines
    if lines is not None and lines.header is not None:
        found.append(f"{name}: the first line is a header: {' '.join(lines.header)!r}")
    if lines is not None and lines.third_column:
        found.append(f"{name}: the third column is ignored (edges have no weights)")
    if header_like is not None:
        found.append(header_like_note(name, header_like))
    if empty and graph.edge_count == 0:
        found.append(no_edge_note(name))
    return found


def header_like_note(name: str, fields: Sequence[str]) -> str:
    """The note on a first line that was read as an edge but looks like a header."""
    return (
        f"{name}: line 1 ({' '.join(fields)!r}) was read as an edge but looks like a header: "
        "its names occur nowhere else; --header yes skips it"
    )


def no_edge_note(name: str) -> str:
    return f"{name}: the input holds no edge"


def summary_line(result: Mapping[str, Any]) -> str:
    """The summary's first line, from a report's result part: the graph, the communities with
    the largest sizes and the singletons, and the modularity."""
    graph, communities = result["graph"], result["communities"]
    sizes = communities["largest"][:LARGEST_SHOWN]
    largest = f" (largest: {', '.join(map(str, sizes))})" if sizes else ""
    singletons = communities["singletons"]
    modularity = result["quality"]["modularity"]
    value = "undefined (no edges)" if modularity is None else f"{modularity:.3f}"
    return (
        f"{PROG}: {graph['nodes']} nodes, {graph['edges']} edges, "
        f"{communities['count']} communities{largest}, "
        f"{singletons} singleton{'s' * (singletons != 1)}, modularity {value}"
    )


def sweeps(changes: Sequence[int], workers: int, unit: str) -> str:
    """What the propagation did: its sweeps, whether it settled, and the `workers` it ran on
    (`unit`: "thread" or "rank")."""
    count = f"{len(changes)} sweep{'s' * (len(changes) != 1)}"
    if changes:
        count += " (converged)" if changes[-1] == 0 else " (stopped by --max-iter)"
    return f"{count} on {workers} {unit}{'s' * (workers != 1)}"


def summary(result: Mapping[str, Any], sweeps_done: str, timings: Mapping[str, float]) -> list[str]:
    """The summary's lines: the graph and its communities, the sweeps, the time of each phase."""
    phases = ", ".join(f"{phase} {seconds:.3f} s" for phase, seconds in timings.items())
    return [summary_line(result), f"{PROG}: {sweeps_done}", f"{PROG}: time: {phases}"]
