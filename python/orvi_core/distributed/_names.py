"""Node names as two arrays, the text of every name one after the other and where each ends, so
that a rank moves and reorders millions of names without making one Python object per name; and
the routes by which rows go to other ranks and answers come back."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
from mpi4py import MPI

from .. import _engine
from ._exchange import exchange_counts, send_by_counts


@dataclass(frozen=True)
class Names:
    """Names as `text` (uint8) and `ends` (uint64): name i is text[ends[i - 1]:ends[i]]."""

    text: np.ndarray
    ends: np.ndarray

    @staticmethod
    def of(names: _engine.NodeNames) -> Names:
        text, ends = _engine.names_buffer(names)
        return Names(np.frombuffer(text, dtype=np.uint8), np.frombuffer(ends, dtype=np.uint64))

    @staticmethod
    def empty() -> Names:
        return Names(np.empty(0, dtype=np.uint8), np.empty(0, dtype=np.uint64))

    @staticmethod
    def from_lengths(text: np.ndarray, lengths: np.ndarray) -> Names:
        ends = np.cumsum(lengths, dtype=np.uint64) if len(lengths) else np.empty(0, np.uint64)
        return Names(np.ascontiguousarray(text, dtype=np.uint8), ends)

    def __len__(self) -> int:
        return len(self.ends)

    def lengths(self) -> np.ndarray:
        return np.diff(self.ends, prepend=np.uint64(0)).astype(np.int64)

    def take(self, order: np.ndarray) -> Names:
        """The names at `order`, in that order."""
        text, ends = _engine.take_names(
            self.text, self.ends, np.ascontiguousarray(order, dtype=np.int64)
        )
        return Names(np.frombuffer(text, dtype=np.uint8), np.frombuffer(ends, dtype=np.uint64))

    def node_names(self) -> _engine.NodeNames:
        return _engine.names_from_buffer(
            np.ascontiguousarray(self.text), np.ascontiguousarray(self.ends)
        )

    def hashes(self) -> np.ndarray:
        return np.frombuffer(_engine.name_hashes(self.text, self.ends), dtype=np.uint64)

    def integer_flags(self) -> np.ndarray:
        flags = _engine.integer_name_flags(self.text, self.ends)
        return np.frombuffer(flags, dtype=np.uint8).astype(bool)

    def first_appearance(self) -> tuple[np.ndarray, int]:
        ids, distinct = _engine.first_appearance_ids(self.text, self.ends)
        return np.frombuffer(ids, dtype=np.int64), distinct

    def integer_ranks(self) -> tuple[np.ndarray, int]:
        ranks, distinct = _engine.integer_name_ranks(self.text, self.ends)
        return np.frombuffer(ranks, dtype=np.int64), distinct

    def used_by(self, edges: np.ndarray, first_appearance: bool) -> tuple[Names, np.ndarray]:
        """The names that the pairs (ids of these names) use, in their order here or in order
        of first appearance, and the pairs renumbered among them."""
        flat = np.ascontiguousarray(edges, dtype=np.int32).reshape(-1)
        order, renumbered = _engine.used_names(flat, len(self), first_appearance)
        pairs = np.frombuffer(renumbered, dtype=np.int64).reshape(-1, 2)
        return self.take(np.frombuffer(order, dtype=np.int64)), pairs

    def integer_ranges(self, bounds: Names) -> np.ndarray:
        found = _engine.integer_name_ranges(bounds.text, bounds.ends, self.text, self.ends)
        return np.frombuffer(found, dtype=np.int64)


def first_rows(ids: np.ndarray, distinct: int) -> np.ndarray:
    """The first row of every id 0..distinct-1 among `ids` (each of them present)."""
    ids = np.ascontiguousarray(ids, dtype=np.int64)
    return np.frombuffer(_engine.first_rows(ids, distinct), dtype=np.int64)


def concatenate(parts: list[Names]) -> Names:
    if not parts:
        return Names.empty()
    text = np.concatenate([part.text for part in parts])
    lengths = np.concatenate([part.lengths() for part in parts])
    return Names.from_lengths(text, lengths)


def decimal_names(values: np.ndarray) -> Names:
    """The decimal text of integers (any numpy integer type)."""
    if len(values) == 0:
        return Names.empty()
    texts = values.astype("S21")
    lengths = np.char.str_len(texts).astype(np.int64)
    table = texts.view(np.uint8).reshape(len(values), 21)
    keep = np.arange(21) < lengths[:, None]
    return Names.from_lengths(table[keep], lengths)


class Route:
    """Where rows go: row i to rank destination[i]. Rows arrive grouped by source rank, each
    source's in its own order; `reply` sends one value per arrived row back to where it came
    from, answers landing in the order of the rows first sent."""

    def __init__(self, comm: MPI.Comm, destination: np.ndarray) -> None:
        self.comm = comm
        destination = np.asarray(destination, dtype=np.int64)
        self.order = _engine.rank_part.group_order(destination, comm.Get_size())
        self.counts = np.bincount(destination, minlength=comm.Get_size()).astype(np.int64)
        self.received = exchange_counts(comm, self.counts)

    def send(self, column: np.ndarray) -> np.ndarray:
        return _as_records(
            send_by_counts(self.comm, _as_bytes(column)[self.order], self.counts, self.received),
            column,
        )

    def send_names(self, names: Names) -> Names:
        ordered = names.take(self.order)
        lengths = ordered.lengths()
        arrived_lengths = send_by_counts(self.comm, lengths, self.counts, self.received)
        text_counts = _group_sums(lengths, self.counts)
        arrived_text_counts = exchange_counts(self.comm, text_counts)
        text = send_by_counts(self.comm, ordered.text, text_counts, arrived_text_counts)
        return Names.from_lengths(text, arrived_lengths)

    def reply(self, answers: np.ndarray) -> np.ndarray:
        back = _as_records(
            send_by_counts(self.comm, _as_bytes(answers), self.received, self.counts), answers
        )
        out = np.empty_like(back)
        out[self.order] = back
        return out


def _group_sums(values: np.ndarray, counts: np.ndarray) -> np.ndarray:
    running = np.concatenate(([0], np.cumsum(values, dtype=np.int64)))
    bounds = np.concatenate(([0], np.cumsum(counts)))
    sums: np.ndarray = (running[bounds[1:]] - running[bounds[:-1]]).astype(np.int64)
    return sums


def _as_bytes(column: np.ndarray) -> np.ndarray:
    """A column of records (which MPI has no type for) as rows of bytes; others as they are."""
    column = np.ascontiguousarray(column)
    if column.dtype.kind != "V":
        return column
    return column.view(np.uint8).reshape(len(column), column.dtype.itemsize)


def _as_records(arrived: np.ndarray, like: np.ndarray) -> np.ndarray:
    if np.asarray(like).dtype.kind != "V":
        return arrived
    return np.ascontiguousarray(arrived).view(like.dtype).reshape(-1)
