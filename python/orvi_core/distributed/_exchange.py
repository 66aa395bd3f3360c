"""The collective steps that every phase of a distributed run is made of: sending arrays to
their owners (one all-to-all of counts, one of values), and the prefix sums that hand a count
from rank to rank. Every value moves as it is, so integers stay exact and doubles keep their bits.
"""

from __future__ import annotations

import time
from collections.abc import Sequence
from typing import Any, cast

import numpy as np
from mpi4py import MPI

from .. import _engine


class Traffic:
    """The bytes this rank has sent to other ranks and the seconds it spent in all-to-alls (of
    counts and of values, waiting for the slowest rank included), for the benchmarks' account of
    each phase."""

    sent = 0
    seconds = 0.0


def exchange(comm: MPI.Comm, destination: np.ndarray, *columns: np.ndarray) -> tuple[Any, ...]:
    """Sends row i of every column to rank destination[i]; returns the rows received, as columns
    of the same dtypes, ordered by source rank and, within a source, in the sender's order, then
    the number received from each rank. Cost: one sort of the rows and two all-to-alls."""
    size = comm.Get_size()
    order = group_order(destination, size)
    counts = np.bincount(destination, minlength=size).astype(np.int64)
    received_counts = exchange_counts(comm, counts)
    received = tuple(
        send_by_counts(comm, column[order], counts, received_counts) for column in columns
    )
    return (*received, received_counts)


def group_order(keys: np.ndarray, key_count: int) -> np.ndarray:
    """The stable order that groups items by key (each in [0, key_count)), in O(n + key_count)."""
    keys = np.ascontiguousarray(keys)
    if keys.dtype != np.int32:
        keys = keys.astype(np.int64, copy=False)
    order: np.ndarray = _engine.rank_part.group_order(keys, key_count)
    return order


def exchange_counts(comm: MPI.Comm, counts: np.ndarray) -> np.ndarray:
    """The counts that every rank sends this one, given what this one sends to each rank."""
    received = np.empty(comm.Get_size(), dtype=np.int64)
    start = time.perf_counter()
    comm.Alltoall(np.ascontiguousarray(counts, dtype=np.int64), received)
    Traffic.seconds += time.perf_counter() - start
    return received


def send_by_counts(
    comm: MPI.Comm, values: np.ndarray, counts: np.ndarray, received_counts: np.ndarray
) -> np.ndarray:
    """Sends values grouped by destination (counts[r] rows to rank r, in rank order); returns
    what arrives, grouped by source. Rows may be wider than one item (a 2-D array)."""
    values = np.ascontiguousarray(values)
    row = int(np.prod(values.shape[1:], dtype=np.int64))
    out = np.empty((int(received_counts.sum()), *values.shape[1:]), dtype=values.dtype)
    send_counts = counts * row
    receive_counts = received_counts * row
    Traffic.sent += (int(send_counts.sum()) - int(send_counts[comm.Get_rank()])) * values.itemsize
    start = time.perf_counter()
    comm.Alltoallv(
        [values, (send_counts, _starts(send_counts)), _mpi_type(values.dtype)],
        [out, (receive_counts, _starts(receive_counts)), _mpi_type(values.dtype)],
    )
    Traffic.seconds += time.perf_counter() - start
    return out


def exclusive_sum(comm: MPI.Comm, value: int) -> int:
    """The sum of `value` over the ranks before this one (0 on rank 0), exactly."""
    before = cast(MPI.Intracomm, comm).exscan(int(value), op=MPI.SUM)
    return 0 if before is None else int(before)


def owners_of(ids: np.ndarray, starts: Sequence[int] | np.ndarray) -> np.ndarray:
    """The rank that owns each node id, given where every rank's range of ids starts (one more
    entry at the end: the node count)."""
    bounds = np.ascontiguousarray(starts, dtype=np.int64)
    ids = np.ascontiguousarray(ids)
    if ids.dtype != np.int32:
        ids = ids.astype(np.int64, copy=False)
    owners: np.ndarray = _engine.rank_part.owners_of(ids, bounds)
    return owners


def _starts(counts: np.ndarray) -> np.ndarray:
    return np.concatenate(([0], np.cumsum(counts)[:-1])).astype(np.int64)


def _mpi_type(dtype: np.dtype) -> MPI.Datatype:
    return MPI._typedict[np.dtype(dtype).char]
