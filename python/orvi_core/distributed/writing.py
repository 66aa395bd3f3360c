"""The output of a distributed run: every rank formats the rows of its own nodes and writes them
into one membership file at its place, so the file is byte for byte the one that the one-machine
command writes; or every rank writes a file of its own.

The file is written under a temporary name beside its target, made by rank 0, and renamed by
rank 0 once every rank has written its rows: a run that fails leaves the target as it was (and
no temporary file), never a partial file under its name. A target that is no regular file
(/dev/null, a pipe) is written in place, the ranks one after another.

A name ending in ``.gz``, ``.bz2`` or ``.xz`` is written compressed: every rank compresses its
own rows into one stream of that format, and the file is those streams one after another, which
gzip, bzip2 and xz (and Python's readers of them) read as one.
"""

from __future__ import annotations

import contextlib
import errno
import os
import stat
import tempfile
from typing import Any

import numpy as np
from mpi4py import MPI

from .. import _engine
from .._membership_output import _umask, compress_blocks, split_output_name, write_membership
from ._exchange import exclusive_sum

CSV_HEADER = b"node,community\n"


def write_rank_membership(
    comm: MPI.Comm, path: str, format: str, names: _engine.NodeNames, labels: np.ndarray
) -> None:
    """Collective: writes the membership of every rank's nodes (`names` and their int32
    `labels`, this rank's contiguous range of nodes, the ranges in rank order) into the one
    file `path` in `format` ("tsv", "csv" or "json"). OSError naming `path`, on every rank,
    when any rank cannot write."""
    labels = np.ascontiguousarray(labels, dtype=np.int32)
    plain = _Rows(comm, names, labels, format)
    compressed = split_output_name(path)[1] is not None
    rows: _Rows | _CompressedRows = _CompressedRows(path, plain) if compressed else plain
    target = os.path.realpath(path)
    try:
        existing: os.stat_result | None = os.stat(target)
    except FileNotFoundError:
        existing = None
    except OSError:
        existing = None  # the writing says why
    if existing is not None and not stat.S_ISREG(existing.st_mode):
        _write_in_turn(comm, path, target, rows)
        return
    rank = comm.Get_rank()
    temporary, failure = None, None
    if rank == 0:
        try:
            temporary = _temporary_beside(target, existing)
        except OSError as error:
            failure = error
    temporary = _agreed(comm, path, failure, temporary)
    failure = None
    offset = exclusive_sum(comm, rows.byte_count)
    try:
        handle = os.open(temporary, os.O_WRONLY)
        try:
            for block in rows.blocks():
                while block:
                    written = os.pwrite(handle, block, offset)
                    block = block[written:]
                    offset += written
        finally:
            os.close(handle)
    except OSError as error:
        failure = error
    try:
        _agreed(comm, path, failure, None)
        failure = None
        if rank == 0:
            try:
                os.replace(temporary, target)
            except OSError as error:
                failure = error
        _agreed(comm, path, failure, None)
    except OSError:
        if rank == 0:
            with contextlib.suppress(OSError):
                os.unlink(temporary)
        raise


def write_rank_shards(
    comm: MPI.Comm, path: str, format: str, names: _engine.NodeNames, labels: np.ndarray
) -> None:
    """Collective: every rank writes its own nodes' membership, a complete file in `format`, to
    `path` with the rank's number before the suffix (``out.tsv`` -> ``out.03.tsv`` among 12
    ranks). OSError naming the shard's path, on every rank, when any rank cannot write."""
    shard = shard_path(path, comm.Get_rank(), comm.Get_size())
    failure = None
    try:
        write_membership(shard, format, names, np.ascontiguousarray(labels, dtype=np.int32))
    except OSError as error:
        failure = error
    _agreed(comm, shard, failure, None)


def shard_path(path: str, rank: int, ranks: int) -> str:
    """`path` with `rank` inserted before the suffix (before the format's suffix and the
    compression's: out.03.tsv.gz), padded to the width of the last rank."""
    stem, suffix = os.path.splitext(path)
    if split_output_name(path)[1] is not None:
        stem, inner = os.path.splitext(stem)
        suffix = inner + suffix
    return f"{stem}.{rank:0{len(str(max(ranks - 1, 0)))}d}{suffix}"


class _CompressedRows:
    """This rank's rows compressed into one stream of the output's compression, held in memory
    (its size must be known before any rank writes)."""

    def __init__(self, path: str, rows: _Rows) -> None:
        self.data = compress_blocks(path, rows.blocks())
        self.byte_count = len(self.data)

    def blocks(self) -> Any:
        yield self.data


class _Rows:
    """The bytes of this rank's rows in the whole file: the CSV header on rank 0 only, and for
    JSON the braces on the first and last rank and a separator before every rank's rows but
    the first rows of the file."""

    def __init__(
        self, comm: MPI.Comm, names: _engine.NodeNames, labels: np.ndarray, format: str
    ) -> None:
        self.names, self.labels, self.format = names, labels, format
        refusal = None
        try:
            _engine.MembershipWriter(names, labels, format)  # the format and lengths are checked
        except (TypeError, ValueError) as error:
            refusal = f"{type(error).__name__}: {error}"
        refusals = comm.allgather(refusal)
        for rank, found in enumerate(refusals):
            if found is not None:
                raise ValueError(f"rank {rank}: {found}")
        rank, size = comm.Get_rank(), comm.Get_size()
        self.first, self.last = rank == 0, rank == size - 1
        self.rows_before = exclusive_sum(comm, len(names)) > 0
        self.byte_count = sum(len(block) for block in self.blocks())

    def blocks(self) -> Any:
        formatted = _engine.MembershipWriter(self.names, self.labels, self.format)
        if self.format == "tsv":
            yield from formatted
            return
        if self.format == "csv":
            skip = 0 if self.first else len(CSV_HEADER)
            for block in formatted:
                cut = min(skip, len(block))
                skip -= cut
                if cut < len(block):
                    yield block[cut:]
            return
        # JSON: the rows between the writer's "{" and "}\n".
        opening = b"{" if self.first else b""
        if self.rows_before and len(self.names):
            opening += b", "
        if opening:
            yield opening
        held = b""
        skip = 1
        for block in formatted:
            block = held + block[skip:]
            skip = 0
            held = block[-2:]
            if len(block) > 2:
                yield block[:-2]
        if self.last:
            yield b"}\n"


def _temporary_beside(target: str, existing: os.stat_result | None) -> str:
    folder, name = os.path.split(target)
    handle, temporary = tempfile.mkstemp(dir=folder, prefix=f".{name}.", suffix=".tmp")
    try:
        # mkstemp makes the file private; it gets the mode that open() would have given.
        os.fchmod(handle, stat.S_IMODE(existing.st_mode) if existing else 0o666 & ~_umask())
    except OSError:
        os.close(handle)
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
    os.close(handle)
    return temporary


def _agreed(comm: MPI.Comm, path: str | None, failure: OSError | None, value: Any) -> Any:
    """Rank 0's `value` on every rank, or, when any rank failed, the first failure raised on
    every rank as an OSError naming `path` (its own file when `path` is None)."""
    failed = comm.allgather(
        None if failure is None else (failure.errno, failure.strerror or str(failure), path)
    )
    for found in failed:
        if found is not None:
            number, reason, named = found
            raise OSError(number or errno.EIO, reason, named if named is not None else path)
    return comm.bcast(value, root=0)


def _write_in_turn(comm: MPI.Comm, path: str, target: str, rows: _Rows | _CompressedRows) -> None:
    """Writes the rows into a target that is no regular file, rank after rank."""
    rank, size = comm.Get_rank(), comm.Get_size()
    failure = None
    failure_before = comm.recv(source=rank - 1) if rank > 0 else None
    if failure_before is None:
        try:
            with open(target, "wb" if rank == 0 else "ab") as stream:
                stream.writelines(rows.blocks())
        except OSError as error:
            failure = (error.errno, error.strerror or str(error), path)
    else:
        failure = failure_before
    if rank + 1 < size:
        comm.send(failure, dest=rank + 1)
    failure = comm.bcast(failure, root=size - 1)
    if failure is not None:
        number, reason, named = failure
        raise OSError(number or errno.EIO, reason, named)
