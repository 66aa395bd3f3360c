"""The input of a distributed run: every rank reads its own part of the edge-list files or tables
and the ranks number the nodes together, so that the pairs of all ranks, in rank order, are those
that the one-machine reading of the same input gives, with the same node ids.

A single plain file is read in one byte range per rank, cut at line starts (a line belongs to the
range that holds its first byte). Several files are shards, read in the given order as if their
text were one after another (as ``cat a b c`` gives it; a shard's last line ends at the end of
the shard); they go to the ranks as contiguous groups balanced by size, and when there are
fewer shards than ranks the large plain ones are cut in byte ranges too, and Parquet files in row
groups. A compressed file cannot be cut: it is read whole by one rank; when such shards leave
ranks without a piece to read, the pairs are then handed out to every rank in equal slices.

The numbering is global: when every name of the whole input is an integer, the nodes are
numbered by value (then by text) through a sort of the distinct names over the ranks (each rank
gets one range of names, bounded by samples of all ranks' names), which merges the runs in
order that the ranks' readers give (a reader numbers a part of integers by value); otherwise by
first appearance: every name goes to the rank its hash picks, which sees it in input order (by
source rank, then in the order it first appears there), so the rank that first has a name in the
input learns that it does and gives it the next id of its own block of ids. No rank holds more
than its own pairs and names, and the share of the names it numbers.

Errors are collective: every rank raises the same EdgeListError, the first in input order, with
the message the one-machine command gives for that file (its line numbers count the lines of the
file, those of earlier ranges included).
"""

from __future__ import annotations

import contextlib
import io
import os
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
from mpi4py import MPI

from .. import _engine
from .._messages import (
    cannot_open,
    cannot_read,
    cannot_read_line,
    format_message,
    header_choice,
)
from ..edgelist import DECOMPRESSION_ERRORS, HEADER_CHOICES, STDIN, EdgeListError, open_source
from ..formats import (
    EDGES,
    MATRIX_MARKET,
    PARQUET_SUFFIXES,
    EdgeListLines,
    check_one_format,
    compression_of_file,
    is_table,
    other_graph_format,
)
from ..matrix_market import read_edge_file
from ..tables import (
    edge_columns_of_table,
    open_table,
    refuse_nulls,
    require_columns,
    require_pyarrow,
)
from ._exchange import exclusive_sum, owners_of
from ._names import Names, Route, concatenate, decimal_names, first_rows

BLOCK_BYTES = 8 << 20
SAMPLES_PER_RANK = 8  # names each rank offers for the bounds of the sort's ranges
MOST_NODES = 2**31 - 1


@dataclass
class RankEdges:
    """This rank's share of the graph: its pairs (global node ids) and what the whole input is
    (a formats.GraphRead). `header`, `third_column` and `header_like` are what the lines of an
    edge list showed: None, False and None for the formats without lines (tables, Matrix
    Market files), whose `lines` is None."""

    sources: np.ndarray
    targets: np.ndarray
    node_count: int
    edge_count: int
    header: list[str] | None  # the header line's fields, when the first line was one
    third_column: bool  # some line had a third column, which was ignored
    # The names this rank numbered, with their ids: what names_of hands to the nodes' owners.
    _ids: np.ndarray = field(repr=False)
    _names: Names = field(repr=False)
    # The first line's names when that line was read as an edge but looks like a header.
    header_like: list[str] | None = None
    # The input's format (formats.EDGES, MATRIX_MARKET, PARQUET or ARROW): read_rank_edges
    # sets it from the format it chose.
    input_format: str = EDGES

    @property
    def lines(self) -> EdgeListLines | None:
        if self.input_format != EDGES:
            return None
        return EdgeListLines(self.header, self.third_column)

    def first_name_tsv_cannot_hold(self, comm: MPI.Comm) -> str | None:
        """Collective: the name of the lowest node whose name holds a tab, a newline or a
        carriage return (the bytes that end a TSV field or row), None when no name does."""
        text, ends = self._names.text, self._names.ends
        breaking = np.flatnonzero((text == ord("\t")) | (text == ord("\n")) | (text == ord("\r")))
        found = None
        if len(breaking):
            holders = np.unique(np.searchsorted(ends, breaking, side="right"))
            lowest = int(holders[np.argmin(self._ids[holders])])
            start = int(ends[lowest - 1]) if lowest else 0
            name = bytes(text[start : int(ends[lowest])]).decode("utf-8")
            found = (int(self._ids[lowest]), name)
        every = [item for item in comm.allgather(found) if item is not None]
        return min(every)[1] if every else None

    def names_of(self, comm: MPI.Comm, first: int, last: int) -> _engine.NodeNames:
        """Collective: the names of nodes first..last-1 (this rank's range; the ranges of the
        ranks are contiguous, in rank order, and cover 0..node_count)."""
        starts = comm.allgather(int(first))
        bounds = np.array([*starts, self.node_count], dtype=np.int64)
        route = Route(comm, owners_of(self._ids, bounds))
        ids = route.send(self._ids)
        names = route.send_names(self._names)
        order = np.argsort(ids, kind="stable")
        if not np.array_equal(ids[order], np.arange(first, last, dtype=np.int64)):
            raise ValueError(
                f"the ranges of nodes must be contiguous and cover 0..{self.node_count}: "
                f"this rank's {first}..{last} got {len(ids)} names"
            )
        return names.take(order).node_names()


def read_rank_edges(
    paths: Sequence[str],
    comm: MPI.Comm,
    *,
    header: str = "auto",
    columns: Sequence[str] | None = None,
    threads: int = 1,
) -> RankEdges:
    """Collective: this rank's share of the graph of `paths` (one file, or shards in order).

    Raises EdgeListError on every rank when the input cannot be read or holds a bad line (the
    first fault in input order), ValueError for a bad `header`."""
    if header not in HEADER_CHOICES:
        raise ValueError(header_choice(header, HEADER_CHOICES))
    paths = list(paths) or [STDIN]
    # The same paths on every rank: a refusal is raised alike without a word.
    chosen = check_one_format(paths)
    if chosen == MATRIX_MARKET:
        found = _read_matrix_market(comm, paths[0], threads)
        found.input_format = chosen
        return found
    shards = _collective(comm, lambda: _shards(paths) if comm.Get_rank() == 0 else None)
    shards = comm.bcast(shards, root=0)
    pieces = _assign(shards, comm.Get_size())
    mine = pieces[comm.Get_rank()]
    if shards[0].kind == "table":
        found = _read_tables(comm, shards, mine, columns, threads)
    else:
        found = _read_text(comm, shards, mine, header, threads)
    if sum(map(len, pieces)) < comm.Get_size():  # shards that could not be cut: ranks idle
        found.sources, found.targets = _spread(comm, found.sources, found.targets)
    found.input_format = chosen
    return found


# Planning: which rank reads what.


@dataclass(frozen=True)
class _Shard:
    path: str
    kind: str  # "table", "whole" (compressed, standard input, not a regular file) or "plain"
    size: int  # bytes; 0 when unknown
    most_parts: int = 1  # the parts it can be read in: its bytes, or its Parquet row groups


@dataclass(frozen=True)
class _Piece:
    shard: int
    part: int  # byte range `part` of `parts` (0 of 1: the whole shard)
    parts: int


def _shards(paths: list[str]) -> list[_Shard]:
    shards = []
    for path in paths:
        if is_table(path):
            kind = "table"
        elif path == STDIN or compression_of_file(path) is not None:
            kind = "whole"
        else:
            kind = "plain" if os.path.isfile(path) else "whole"
        try:
            size = os.stat(path).st_size if path != STDIN else 0
        except OSError:  # refused when it is read, in its place in the input
            size = 0
        shards.append(_Shard(path, kind, size, _most_parts(path, kind, size)))
    return shards


def _most_parts(path: str, kind: str, size: int) -> int:
    """How many parts a shard can be read in: a plain file one per byte, a Parquet file one per
    row group, any other one."""
    if kind == "plain":
        return max(size, 1)
    if kind == "table" and os.path.splitext(path)[1].lower() in PARQUET_SUFFIXES:
        try:
            return max(int(require_pyarrow().parquet.ParquetFile(path).metadata.num_row_groups), 1)
        except Exception:  # noqa: BLE001 - refused when it is read, in its place in the input
            return 1
    return 1


def _assign(shards: list[_Shard], ranks: int) -> list[list[_Piece]]:
    """The pieces of every rank, in input order: contiguous groups of whole shards balanced by
    size, or, with fewer shards than ranks, every rank one piece, plain files cut in byte ranges
    and Parquet files in row groups."""
    assigned: list[list[_Piece]] = [[] for _ in range(ranks)]
    count = len(shards)
    if count >= ranks:
        sizes = np.array([max(shard.size, 1) for shard in shards], dtype=np.float64)
        middles = np.cumsum(sizes) - sizes / 2
        owners = np.minimum((middles * ranks / sizes.sum()).astype(np.int64), ranks - 1)
        for index, owner in enumerate(owners):
            assigned[int(owner)].append(_Piece(index, 0, 1))
        return assigned
    parts = [1] * count
    for _ in range(ranks - count):
        cuttable = [i for i, shard in enumerate(shards) if parts[i] < shard.most_parts]
        if not cuttable:
            break
        widest = max(cuttable, key=lambda i: (shards[i].size / parts[i], -i))
        parts[widest] += 1
    rank = 0
    for index, shard_parts in enumerate(parts):
        for part in range(shard_parts):
            assigned[rank].append(_Piece(index, part, shard_parts))
            rank += 1
    return assigned


# Errors raised the same on every rank.


class ReadingMemoryError(MemoryError):
    """Memory ran out on a rank while it read: raised alike on every rank, so that the job can
    end with one line and status 1 instead of an abort."""


class _Failure(Exception):
    """A piece that could not be read: its message once the lines before its range are known."""

    def __init__(self, piece: _Piece, message: Callable[[int], str]) -> None:
        super().__init__(piece)
        self.piece = piece
        self.message = message


def _collective(comm: MPI.Comm, work: Callable[[], Any]) -> Any:
    """Runs `work` on every rank; when it fails anywhere, every rank raises the failure of the
    first rank that failed (an EdgeListError stays one)."""
    try:
        result, failure = work(), None
    except Exception as error:  # noqa: BLE001 - handed to every rank below
        result, failure = None, error
    _raise_first(comm, failure)
    return result


def _raise_first(comm: MPI.Comm, failure: BaseException | None, lines_before: Any = None) -> None:
    failed = comm.allgather(failure is not None)
    if not any(failed):
        return
    first = failed.index(True)
    description = None
    if comm.Get_rank() == first:
        if isinstance(failure, _Failure):
            description = ("edges", failure.message(lines_before(failure.piece)))
        elif isinstance(failure, EdgeListError):
            description = ("edges", str(failure))
        elif isinstance(failure, MemoryError):
            description = ("memory", f"rank {first} of {comm.Get_size()} ran out reading its part")
        else:
            description = ("other", f"{type(failure).__name__}: {failure}")
    kind, message = comm.bcast(description, root=first)
    if kind == "edges":
        raise EdgeListError(message) from None
    if kind == "memory":
        raise ReadingMemoryError(message) from None
    raise RuntimeError(f"rank {first} failed: {message}") from None


# Edge-list text.


def _read_text(
    comm: MPI.Comm, shards: list[_Shard], mine: list[_Piece], header: str, threads: int
) -> RankEdges:
    rank = comm.Get_rank()
    # Ranges before this one may be empty: the input starts where the first byte is read.
    starts_input = bool(mine) and mine[0].shard == 0 and _range_of(shards[0], mine[0])[0] == 0
    reader = _engine.EdgeListReader("no", threads=threads)
    # A range that does not start the input starts with a blank line, so the reader neither
    # drops a byte-order mark there nor counts its first line as the input's first.
    prefix = 0 if starts_input else 1
    piece_lines: list[tuple[int, int, int]] = []
    # The first block of standard input, which cannot be read again for its first line.
    opening: dict[_Piece, bytes] = {}
    failure: Exception | None = None
    file = None
    try:
        if prefix:
            reader.feed(b"\n")
        for piece in mine:
            before = reader.lines
            _feed_piece(reader, shards[piece.shard], piece, before, opening)
            piece_lines.append((piece.shard, piece.part, reader.lines - before))
        file = reader.finish()
    except _engine.EdgeListFormatError as error:  # too many names for one table
        failure = EdgeListError(format_message(shards[0].path, *error.args))
    except Exception as error:  # noqa: BLE001 - raised on every rank below
        failure = error
    all_lines = comm.allgather(piece_lines)

    def lines_before(piece: _Piece) -> int:
        return sum(
            lines
            for found in all_lines
            for shard, part, lines in found
            if shard == piece.shard and part < piece.part
        )

    _raise_first(comm, failure, lines_before)
    assert file is not None
    names = Names.of(file.names)
    edges = np.asarray(file.edges).reshape(-1, 2)
    integer = names.integer_flags()
    summary = comm.allgather(
        (len(edges), bool(file.third_column), bool(integer.all()), _later_integers(integer, edges))
    )
    del file
    with_edges = [r for r, (count, *_) in enumerate(summary) if count]
    first_rank = with_edges[0] if with_edges else None
    first_fields = None
    if first_rank is not None and header != "no":
        first_fields = _collective(
            comm,
            lambda: (
                _first_fields(shards, mine, starts_input, opening) if rank == first_rank else None
            ),
        )
        first_fields = comm.bcast(first_fields, root=first_rank)
    total_lines = sum(count for count, *_ in summary)
    later_integers = all(
        rest if r == first_rank else every for r, (_, _, every, rest) in enumerate(summary)
    )
    taken = first_fields is not None and _engine.takes_header(
        header, total_lines, later_integers, first_fields
    )
    if taken and rank == first_rank:
        edges = edges[1:]
    # The reader numbered this rank's names by value when all are integers, else by first
    # appearance; every name is on some pair, but for the header's line when it is dropped. The
    # names keep the reader's order where it serves: the sort over the ranks merges runs already
    # in order, and the numbering by first appearance takes them as they are. A dropped header's
    # names may appear again later, so their first appearance is found again.
    by_value = bool(integer.all())
    if taken and rank == first_rank:
        names, edges = names.used_by(edges, first_appearance=not by_value)
        integer = names.integer_flags()
    all_integers = all(comm.allgather(bool(integer.all())))
    if all_integers:
        ids, directory_ids, directory, node_count = _number_sorted(comm, _NameKeys(names))
    else:
        if by_value:
            names, edges = names.used_by(edges, first_appearance=True)
        ids, directory_ids, directory, node_count = _number_by_appearance(comm, names)
    _check_node_count(node_count, shards)
    ids = ids.astype(np.int32)  # below 2^31, checked above: the pairs gathered as they are kept
    sources, targets = ids[edges[:, 0]], ids[edges[:, 1]]
    header_like = None
    if header == "auto" and not taken and first_fields is not None and not all_integers:
        header_like = _header_like(comm, first_fields, sources, targets, rank == first_rank)
    return RankEdges(
        sources=sources,
        targets=targets,
        node_count=node_count,
        edge_count=comm.allreduce(len(edges)),
        header=list(first_fields) if taken and first_fields is not None else None,
        third_column=any(third for _, third, _, _ in summary),
        _ids=directory_ids,
        _names=directory,
        header_like=header_like,
    )


def _header_like(
    comm: MPI.Comm, fields: list[str], sources: np.ndarray, targets: np.ndarray, first: bool
) -> list[str] | None:
    """Collective: the first line's two names when they look like a header's, no integers and
    each on no other line. Names numbered by first appearance make them nodes 0 and 1, so no
    later pair may hold an id below 2 (the first rank with edges holds the first pair)."""
    names = fields[:2]
    fits = _engine.looks_like_header(names)
    skip = 0
    if first:
        fits = fits and len(sources) > 0 and (int(sources[0]), int(targets[0])) == (0, 1)
        skip = 1
    rest = (sources[skip:], targets[skip:])
    fits = fits and not any(len(part) and int(part.min()) < 2 for part in rest)
    return names if all(comm.allgather(fits)) else None


def _later_integers(integer: np.ndarray, edges: np.ndarray) -> bool:
    """Whether every name after the first pair is an integer (`integer`: whether each name is;
    every name is in some pair)."""
    others = np.flatnonzero(~integer)
    if len(others) > 2:  # more than the first pair can hold
        return False
    return not np.isin(edges[1:], others).any()


def _range_of(shard: _Shard, piece: _Piece) -> tuple[int, int | None]:
    """The bytes [start, end) of a piece; end None: to the end of the stream."""
    if piece.parts == 1:
        return 0, None
    return (
        _line_start(shard, shard.size * piece.part // piece.parts),
        _line_start(shard, shard.size * (piece.part + 1) // piece.parts),
    )


def _line_start(shard: _Shard, position: int) -> int:
    """The first line start at or after `position` of a plain file."""
    if position <= 0:
        return 0
    if position >= shard.size:
        return shard.size
    with open_source(shard.path) as source:
        source.stream.seek(position - 1)
        at = position - 1
        while True:
            block = source.stream.read(1 << 16)
            if not block:
                return at
            found = block.find(b"\n")
            if found >= 0:
                return int(at + found + 1)
            at += len(block)


def _feed_piece(
    reader: Any, shard: _Shard, piece: _Piece, before: int, opening: dict[_Piece, bytes]
) -> None:
    """Feeds the bytes of `piece` to `reader`, whose `before` lines came before it; a bad line
    or a read error raises _Failure with the line counted in the file."""

    def line_in_file(line: int) -> Callable[[int], int]:
        return lambda lines_before: lines_before + line - before

    start, end = _range_of(shard, piece)
    if end is not None and end <= start:
        return
    with open_source(shard.path) as source:
        if start:
            source.stream.seek(start)
        left = None if end is None else end - start
        last = b"\n"
        opens_shard = start == 0
        while left is None or left > 0:
            try:
                data = source.stream.read(BLOCK_BYTES if left is None else min(left, BLOCK_BYTES))
            except DECOMPRESSION_ERRORS as error:
                raise _Failure(
                    piece, _read_error(source.name, line_in_file(reader.lines + 1), error)
                ) from None
            if not data:
                break
            if opens_shard:
                opens_shard = False
                refusal = other_graph_format(source.name, data)
                if refusal is not None:
                    raise EdgeListError(refusal)
            _feed(reader, data, piece, source.name, line_in_file)
            last = data[-1:]
            if shard.path == STDIN and piece not in opening:
                opening[piece] = bytes(data)
            if left is not None:
                left -= len(data)
        if last != b"\n":  # the shard's last line ends with the shard
            _feed(reader, b"\n", piece, source.name, line_in_file)


def _read_error(name: str, at: Callable[[int], int], error: BaseException) -> Callable[[int], str]:
    def message(lines_before: int) -> str:
        return cannot_read_line(name, at(lines_before), error)

    return message


def _feed(
    reader: Any, data: bytes, piece: _Piece, name: str, line_in_file: Callable[..., Any]
) -> None:
    try:
        reader.feed(data)
    except _engine.EdgeListFormatError as error:
        kind, line, fields, text = error.args
        at = line_in_file(line)
        raise _Failure(
            piece, lambda lines: format_message(name, kind, at(lines), fields, text)
        ) from None


def _first_fields(
    shards: list[_Shard], mine: list[_Piece], starts_input: bool, opening: dict[_Piece, bytes]
) -> list[str]:
    """The fields of the first line with fields among this rank's pieces (read again: a few
    lines, those before it blank or comments)."""
    first_line = starts_input
    for piece in mine:
        shard = shards[piece.shard]
        start, end = _range_of(shard, piece)
        with _reopened(shard, opening.get(piece, b"")) as stream:
            if start:
                stream.seek(start)
            position = start
            while end is None or position < end:
                line = stream.readline()
                if not line:
                    break
                position += len(line)
                probe = _engine.EdgeListReader("yes")
                if not first_line:
                    probe.feed(b"\n")
                first_line = False
                probe.feed(line)
                found = probe.finish().header
                if found is not None:
                    return list(found)
    raise RuntimeError("no line with fields where the reading found one")


@contextlib.contextmanager
def _reopened(shard: _Shard, opening: bytes) -> Iterator[Any]:
    """The shard's bytes from the start again: standard input's first block, kept."""
    if shard.path == STDIN:
        yield io.BytesIO(opening)
        return
    with open_source(shard.path) as source:
        yield source.stream


def _check_node_count(node_count: int, shards: list[_Shard]) -> None:
    if node_count > MOST_NODES:
        raise EdgeListError(f"{shards[0].path}: more than {MOST_NODES} node names")


# Numbering.


class _NameKeys:
    """Integer names as sort keys: by value, then by text."""

    def __init__(self, names: Names) -> None:
        self.items = names

    def __len__(self) -> int:
        return len(self.items)

    def ranks(self, items: Names) -> tuple[np.ndarray, int]:
        return items.integer_ranks()

    def take(self, items: Names, order: np.ndarray) -> Names:
        return items.take(order)

    def concatenate(self, parts: list[Names]) -> Names:
        return concatenate(parts)

    def ranges(self, bounds: Names, items: Names) -> np.ndarray:
        return items.integer_ranges(bounds)

    def send(self, route: Route, items: Names) -> Names:
        return route.send_names(items)

    def names(self, items: Names) -> Names:
        return items


class _ValueKeys:
    """Integer values of table columns, signed or not, as (high, low) keys in numeric order."""

    dtype = np.dtype([("high", np.uint8), ("low", np.uint64)])

    def __init__(self, keys: np.ndarray) -> None:
        self.items = keys

    @classmethod
    def of(cls, values: np.ndarray) -> np.ndarray:
        keys = np.empty(len(values), dtype=cls.dtype)
        flip = np.uint64(1 << 63)
        if values.dtype.kind == "u":
            wide = values.astype(np.uint64)
            high = wide >> np.uint64(63)
            keys["high"] = high
            keys["low"] = np.where(high == 1, wide, wide ^ flip)
        else:
            keys["high"] = 0
            keys["low"] = values.astype(np.int64).view(np.uint64) ^ flip
        return keys

    @staticmethod
    def values_text(keys: np.ndarray) -> Names:
        flip = np.uint64(1 << 63)
        if len(keys) and keys["high"].any():
            texts = [
                str(int(low) if high else _signed(int(low ^ flip)))
                for high, low in zip(keys["high"], keys["low"], strict=True)
            ]
            lengths = np.array([len(text) for text in texts], dtype=np.int64)
            text = np.frombuffer("".join(texts).encode(), dtype=np.uint8)
            return Names.from_lengths(text, lengths)
        return decimal_names((keys["low"] ^ flip).view(np.int64))

    def __len__(self) -> int:
        return len(self.items)

    def ranks(self, items: np.ndarray) -> tuple[np.ndarray, int]:
        distinct, inverse = np.unique(items, return_inverse=True)
        return inverse.reshape(-1).astype(np.int64), len(distinct)

    def take(self, items: np.ndarray, order: np.ndarray) -> np.ndarray:
        return np.asarray(items[order])

    def concatenate(self, parts: list[np.ndarray]) -> np.ndarray:
        return np.concatenate(parts) if parts else np.empty(0, dtype=self.dtype)

    def ranges(self, bounds: np.ndarray, items: np.ndarray) -> np.ndarray:
        return np.searchsorted(bounds, items, side="right").astype(np.int64)

    def send(self, route: Route, items: np.ndarray) -> np.ndarray:
        return route.send(items)

    def names(self, items: np.ndarray) -> Names:
        return self.values_text(items)


def _signed(word: int) -> int:
    return word - (1 << 64) if word >= 1 << 63 else word


def _number_sorted(comm: MPI.Comm, keys: Any) -> tuple[np.ndarray, np.ndarray, Names, int]:
    """Ids of distinct sortable items by their order over all ranks: (the id of every local
    item, the ids and names of the items this rank numbered, the node count). The local items
    are distinct."""
    size = comm.Get_size()
    items = keys.items
    ranks, distinct = keys.ranks(items)
    in_order = np.empty(distinct, dtype=np.int64)
    in_order[ranks] = np.arange(len(ranks), dtype=np.int64)
    offered = min(distinct, SAMPLES_PER_RANK * size)
    samples = keys.take(items, in_order[(np.arange(offered) * distinct) // max(offered, 1)])
    every_sample = keys.concatenate(comm.allgather(samples))
    sample_ranks, sample_count = keys.ranks(every_sample)
    if sample_count:
        sorted_samples = np.empty(sample_count, dtype=np.int64)
        sorted_samples[sample_ranks] = np.arange(len(sample_ranks), dtype=np.int64)
        picks = sorted_samples[(np.arange(1, size) * sample_count) // size]
        bounds = keys.take(every_sample, picks)
    else:
        bounds = keys.take(every_sample, np.empty(0, dtype=np.int64))
    route = Route(comm, keys.ranges(bounds, items))
    arrived = keys.send(route, items)
    arrived_ranks, arrived_distinct = keys.ranks(arrived)
    offset = exclusive_sum(comm, arrived_distinct)
    ids = route.reply(arrived_ranks + offset)
    first = first_rows(arrived_ranks, arrived_distinct)
    directory_ids = np.arange(offset, offset + arrived_distinct, dtype=np.int64)
    directory = keys.names(keys.take(arrived, first))
    return ids, directory_ids, directory, comm.allreduce(arrived_distinct)


def _number_by_appearance(
    comm: MPI.Comm, names: Names
) -> tuple[np.ndarray, np.ndarray, Names, int]:
    """Ids by first appearance over all ranks, for local names distinct and in order of first
    appearance: (the id of every local name, the ids and names this rank numbered, the node
    count)."""
    size = comm.Get_size()
    route = Route(comm, (names.hashes() % np.uint64(size)).astype(np.int64))
    arrived = route.send_names(names)
    owned, distinct = arrived.first_appearance()
    first = first_rows(owned, distinct)
    is_first = np.zeros(len(owned), dtype=np.int8)
    is_first[first] = 1
    new = route.reply(is_first).astype(bool)
    new_count = int(new.sum())
    offset = exclusive_sum(comm, new_count)
    given = np.full(len(names), -1, dtype=np.int64)
    given[new] = offset + np.arange(new_count, dtype=np.int64)
    owned_ids = route.send(given)[first]
    ids = route.reply(owned_ids[owned])
    return ids, owned_ids, arrived.take(first), comm.allreduce(new_count)


def _spread(
    comm: MPI.Comm, sources: np.ndarray, targets: np.ndarray
) -> tuple[np.ndarray, np.ndarray]:
    """The pairs handed out in equal contiguous slices in rank order, their order kept."""
    size = comm.Get_size()
    total = comm.allreduce(len(sources))
    start = exclusive_sum(comm, len(sources))
    positions = np.arange(start, start + len(sources), dtype=np.int64)
    bounds = (np.arange(size + 1, dtype=np.int64) * total) // size
    route = Route(comm, owners_of(positions, bounds))
    return route.send(sources), route.send(targets)


# Matrix Market files.


def _read_matrix_market(comm: MPI.Comm, path: str, threads: int) -> RankEdges:
    """The graph of a Matrix Market file, read whole on rank 0 by the one-machine reader (on
    `threads` threads), its pairs handed out in equal slices in file order. While it reads and
    hands them out, rank 0 holds every pair twice (the reader's and the two columns sent, 16
    bytes a pair) and the names of every row, and the other ranks wait: the price of reading
    the format with the one reader that states it. Node k is named k + 1, so every rank names
    its equal share of the ids alike, without a name read or sent."""
    rank, size = comm.Get_rank(), comm.Get_size()
    columns = [np.empty(0, dtype=np.int32)] * 2

    def read() -> int:
        if rank != 0:
            return 0
        file = read_edge_file(path, threads)
        pairs = np.asarray(file.edges).reshape(-1, 2)
        columns[:] = [np.ascontiguousarray(pairs[:, end], dtype=np.int32) for end in (0, 1)]
        return len(file.names)

    node_count = comm.bcast(_collective(comm, read), root=0)
    sources, targets = _spread(comm, *columns)
    columns.clear()
    ids = np.arange(node_count * rank // size, node_count * (rank + 1) // size, dtype=np.int64)
    return RankEdges(
        sources=sources,
        targets=targets,
        node_count=node_count,
        edge_count=comm.allreduce(len(sources)),
        header=None,
        third_column=False,
        _ids=ids,
        _names=decimal_names(ids + 1),
    )


# Tables.


def _read_tables(
    comm: MPI.Comm,
    shards: list[_Shard],
    mine: list[_Piece],
    columns: Sequence[str] | None,
    threads: int,
) -> RankEdges:
    ends: list[list[Any]] = []

    def read() -> bool:
        pa = require_pyarrow()
        for piece in mine:
            path = shards[piece.shard].path
            table, rows_before = _open_part(pa, path, columns, piece)
            source, target = edge_columns_of_table(table, path, columns)
            pair = [table.column(source), table.column(target)]
            if any(column.null_count for column in pair):
                refuse_nulls(pa, path, table, source, target, rows_before=rows_before)
            ends.append(pair)
        return all(pa.types.is_integer(column.type) for pair in ends for column in pair)

    integer = all(comm.allgather(_collective(comm, read)))
    edge_count = comm.allreduce(sum(len(pair[0]) for pair in ends))
    if integer:
        keys = []
        for pair in ends:
            arrays = [column.combine_chunks().to_numpy(zero_copy_only=False) for column in pair]
            keys.append(np.stack([_ValueKeys.of(array) for array in arrays], axis=1))
        both = np.concatenate(keys) if keys else np.empty((0, 2), _ValueKeys.dtype)
        distinct, inverse = _numbered_keys(both, threads)
        ids, directory_ids, directory, node_count = _number_sorted(comm, _ValueKeys(distinct))
        pairs = ids[inverse]
    else:
        names, pairs = _text_pairs(ends)
        ids, directory_ids, directory, node_count = _number_by_appearance(comm, names)
        pairs = ids[pairs]
    ends.clear()  # the columns read are no longer needed
    _check_node_count(node_count, shards)
    return RankEdges(
        sources=pairs[:, 0].astype(np.int32),
        targets=pairs[:, 1].astype(np.int32),
        node_count=node_count,
        edge_count=edge_count,
        header=None,
        third_column=False,
        _ids=directory_ids,
        _names=directory,
    )


def _numbered_keys(both: np.ndarray, threads: int) -> tuple[np.ndarray, np.ndarray]:
    """The distinct keys of the pairs `both` (two columns of keys) in ascending order, and the
    pairs as their ranks among them. Numbered as one machine numbers a table's two columns
    (number_columns), on the low words, which order as the keys do when no value is 2^63 or
    more, and on no more rows than 32-bit ranks count; beyond either, by numpy's sort."""
    if len(both) > MOST_NODES or both["high"].any():
        distinct, inverse = np.unique(both.reshape(-1), return_inverse=True)
        return distinct, inverse.reshape(-1, 2)
    lows = [np.ascontiguousarray(both["low"][:, end]) for end in (0, 1)]
    labels, sources, targets = _engine.number_columns(*lows, threads=threads)
    distinct = np.zeros(len(labels), dtype=_ValueKeys.dtype)
    distinct["low"] = np.frombuffer(labels, dtype=np.uint64)
    ranks = [np.frombuffer(column, dtype=np.int32) for column in (sources, targets)]
    return distinct, np.stack(ranks, axis=1)


def _open_part(pa: Any, path: str, columns: Sequence[str] | None, piece: _Piece) -> Any:
    """The edge columns of the piece's row groups (the whole table for a whole shard), and the
    rows of the file before them."""
    if piece.parts == 1:
        return open_table(pa, path, columns), 0
    wanted = list(columns) if columns is not None else None
    try:
        file = pa.parquet.ParquetFile(path)
        names = file.schema_arrow.names
        require_columns(names, path, wanted)
        groups = file.metadata.num_row_groups
        first = groups * piece.part // piece.parts
        last = groups * (piece.part + 1) // piece.parts
        rows_before = sum(file.metadata.row_group(g).num_rows for g in range(first))
        chosen = wanted or names[:2]
        if first == last:
            return file.schema_arrow.empty_table().select(chosen), rows_before
        return file.read_row_groups(list(range(first, last)), columns=chosen), rows_before
    except FileNotFoundError:
        raise EdgeListError(cannot_open(path, "No such file or directory")) from None
    except IsADirectoryError:
        raise EdgeListError(cannot_open(path, "Is a directory")) from None
    except (OSError, pa.ArrowException) as error:
        raise EdgeListError(cannot_read(path, str(error))) from None


def _text_pairs(ends: list[list[Any]]) -> tuple[Names, np.ndarray]:
    """Names of text (integers in decimal) in order of first appearance, row by row, source
    before target, and the pairs as ids of them."""
    if not ends:
        return Names.empty(), np.empty((0, 2), dtype=np.int64)
    pa = require_pyarrow()
    interleaved = []
    for pair in ends:
        texts = [pa.compute.cast(column, pa.large_string()).combine_chunks() for column in pair]
        rows = len(texts[0])
        both = pa.concat_arrays(texts)
        order = np.arange(2 * rows, dtype=np.int64).reshape(2, rows).T.reshape(-1)
        interleaved.append(both.take(pa.array(order)))
    encoded = pa.concat_arrays(interleaved).dictionary_encode()
    ids = encoded.indices.to_numpy(zero_copy_only=False).astype(np.int64)
    return _arrow_names(encoded.dictionary), ids.reshape(-1, 2)


def _arrow_names(array: Any) -> Names:
    """The strings of a large_string array as Names, read from its buffers in place."""
    _, offsets_buffer, data_buffer = array.buffers()
    offsets = np.frombuffer(offsets_buffer, dtype=np.int64)[
        array.offset : array.offset + len(array) + 1
    ]
    data = (
        np.frombuffer(data_buffer, dtype=np.uint8)
        if data_buffer is not None
        else np.empty(0, np.uint8)
    )
    text = data[offsets[0] : offsets[-1]]
    return Names(np.ascontiguousarray(text), (offsets[1:] - offsets[0]).astype(np.uint64))
