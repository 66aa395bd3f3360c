"""Edge-list files: one edge per line, two node names, read into node ids and pairs.

A line holds two node names separated by whitespace (spaces or tabs) or by a comma (CSV, with
quotes where a name holds a comma). ``#`` starts a comment that runs to the end of the line, and
blank lines are skipped. A third column (a weight, say) is allowed and ignored. The first line
may be a header: with ``header="auto"`` it is one when none of its fields is an integer while
every later name is one (``source target`` above numbered edges); ``"yes"`` always skips the
first line, ``"no"`` never does.

If every name is a non-negative integer, the nodes are numbered in ascending numeric order (a
file numbered 0 to n - 1 keeps its numbering, gaps are closed up); otherwise in the order in
which their names first appear. Files ending in ``.gz``, ``.bz2`` or ``.xz`` are decompressed;
the text is UTF-8, with ``\n`` or ``\r\n`` line ends.
"""

from __future__ import annotations

import bz2
import contextlib
import csv
import gzip
import io
import lzma
import os
import sys
import zlib
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass
from typing import IO

HEADER_CHOICES = ("auto", "yes", "no")
STDIN = "-"
_DECOMPRESSORS: dict[str, Callable[[IO[bytes]], io.BufferedIOBase]] = {
    ".gz": lambda raw: gzip.GzipFile(fileobj=raw, mode="rb"),
    ".bz2": lambda raw: bz2.BZ2File(raw, mode="rb"),
    ".xz": lambda raw: lzma.LZMAFile(raw, mode="rb"),  # noqa: SIM115 - closed by open_source
}
_DECOMPRESSION_ERRORS = (EOFError, zlib.error, lzma.LZMAError, OSError)


class EdgeListError(ValueError):
    """A file that cannot be read as an edge list: the message names the file and the line."""


@dataclass
class EdgeList:
    """The graph of an edge-list file: ``names[i]`` is the name of node i."""

    names: list[str]
    edges: list[tuple[int, int]]
    third_column: bool  # some line had a third column, which was ignored
    header: list[str] | None  # the header line's fields, when the first line was one


@dataclass
class Source:
    """An opened edge-list file: its lines as bytes, and how far into the file the reading is."""

    name: str
    lines: Iterable[bytes]
    position: Callable[[], int]  # bytes of the file read so far
    size: int | None  # the file's size in bytes, None for a pipe


@contextlib.contextmanager
def open_source(path: str) -> Iterator[Source]:
    """Opens the edge-list file `path` (``-`` for standard input), decompressed by its suffix."""
    if path == STDIN:
        yield Source("<stdin>", sys.stdin.buffer, lambda: 0, None)
        return
    try:
        raw = open(path, "rb")  # noqa: SIM115 - closed below, after the decompressor
    except OSError as error:
        raise EdgeListError(f"cannot open {path}: {error.strerror or error}") from None
    with raw:
        size = os.fstat(raw.fileno()).st_size if os.path.isfile(path) else None
        decompress = _DECOMPRESSORS.get(os.path.splitext(path)[1].lower())
        stream = decompress(raw) if decompress else raw
        with stream:
            yield Source(path, stream, raw.tell, size)


def read_edge_list(lines: Iterable[bytes | str], source: str, header: str = "auto") -> EdgeList:
    """Reads the lines of an edge-list file named `source` (for messages) into an EdgeList.

    Lines given as bytes are decoded as UTF-8, line by line, so that a bad byte is reported with
    the number of its line; a byte-order mark at the start is dropped.
    """
    if header not in HEADER_CHOICES:
        raise ValueError(f"header must be one of {HEADER_CHOICES}, not {header!r}")
    index: dict[str, int] = {}
    flat: list[int] = []  # the two ends of every edge, one after the other
    third_column = False
    first: list[str] | None = None  # the first line's fields, a header candidate
    integers_after_first = True
    for number, line in _numbered(lines, source):
        fields = _fields(line, source, number)
        if not fields:
            continue
        third_column |= len(fields) == 3
        if first is None:
            first = fields
            if header == "yes":
                continue
        elif integers_after_first:
            integers_after_first = _is_integer(fields[0]) and _is_integer(fields[1])
        for name in fields[:2]:
            flat.append(index.setdefault(name, len(index)))

    names = list(index)
    has_header = header == "yes" and first is not None
    if header == "auto" and first is not None and len(flat) > 2 and integers_after_first:
        has_header = not any(_is_integer(field) for field in first)
        if has_header:  # its names are used nowhere else: every later name is an integer
            del flat[:2]
            names = [name for name in names if _is_integer(name)]
    if all(_is_integer(name) for name in names):
        names.sort(key=lambda name: (int(name), name))
    if names != list(index):
        renumber = {index[name]: i for i, name in enumerate(names)}
        flat = [renumber[node] for node in flat]
    edges = list(zip(flat[::2], flat[1::2], strict=True))
    return EdgeList(names, edges, third_column, first if has_header else None)


def _numbered(lines: Iterable[bytes | str], source: str) -> Iterator[tuple[int, str]]:
    # The reading itself fails on bad bytes or a damaged archive; say where.
    iterator = iter(lines)
    number = 0
    while True:
        try:
            line: bytes | str = next(iterator)
        except StopIteration:
            return
        except _DECOMPRESSION_ERRORS as error:
            reason = getattr(error, "strerror", None) or error
            raise EdgeListError(
                f"{source}, line {number + 1}: cannot read the file: {reason}"
            ) from None
        number += 1
        try:
            text = line.decode("utf-8") if isinstance(line, bytes) else line
        except UnicodeDecodeError:
            raise EdgeListError(f"{source}, line {number}: not UTF-8 text") from None
        yield number, text.removeprefix("\ufeff") if number == 1 else text


def _fields(line: str, source: str, number: int) -> list[str]:
    text = line.split("#", 1)[0]
    if "," in text:
        fields = [field.strip() for field in next(csv.reader([text], skipinitialspace=True))]
    else:
        fields = text.split()
    if fields and not 2 <= len(fields) <= 3:
        shown = line.rstrip("\r\n")
        raise EdgeListError(
            f"{source}, line {number}: expected 2 node names and at most one more column, "
            f"found {len(fields)} field{'s' * (len(fields) != 1)}: {shown!r}"
        )
    if fields and not (fields[0] and fields[1]):
        raise EdgeListError(f"{source}, line {number}: empty node name: {line.rstrip()!r}")
    return fields


def _is_integer(name: str) -> bool:
    return name.isascii() and name.isdigit()
