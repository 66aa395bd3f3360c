"""Edge-list files: one edge per line, two node names, read into node names and pairs.

A line holds two node names separated by whitespace (spaces or tabs) or by a comma (CSV, with
quotes where a name holds a comma). ``#`` starts a comment that runs to the end of the line, and
blank lines are skipped. A third column (a weight, say) is allowed and ignored. The first line
may be a header: with ``header="auto"`` it is one when none of its fields is an integer while
every later name is one (``source target`` above numbered edges); ``"yes"`` always skips the
first line, ``"no"`` never does.

If every name is a non-negative integer, the nodes are numbered in ascending numeric order (a
file numbered 0 to n - 1 keeps its numbering, gaps are closed up); otherwise in the order in
which their names first appear. Files ending in ``.gz``, ``.bz2`` or ``.xz`` are decompressed, and
so are files (standard input too) whose first bytes are those of gzip, bzip2 or xz; the text is
UTF-8, with ``\\n`` or ``\\r\\n`` line ends. A file of another graph format (GraphML, GEXF,
GML, Pajek, DOT) is refused with a message that names networkx's reader for it.

The lines are parsed by the engine's reader (``_engine.EdgeListReader``); this module opens the
file, reads it in large blocks on a thread of its own (decompression runs beside the parsing)
and turns the reader's complaints into messages that name the file and the line.
"""

from __future__ import annotations

import bz2
import contextlib
import gzip
import io
import lzma
import os
import queue
import sys
import threading
import zlib
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field
from typing import IO, TYPE_CHECKING, Any, Protocol

from . import _engine
from ._messages import (
    cannot_open,
    cannot_read,
    cannot_read_line,
    format_message,
    header_choice,
    memory_message,
    shown,
)
from ._optional import require
from ._threads import resolve_threads
from .formats import (
    MAGIC_BYTES,
    SNIFFED_BYTES,
    EdgeListLines,
    compression_of,
    compression_of_name,
    other_graph_format,
)

if TYPE_CHECKING:
    import numpy as np
    from numpy.typing import NDArray

HEADER_CHOICES = ("auto", "yes", "no")
STDIN = "-"
BLOCK_BYTES = 8 << 20  # large enough that a feed's cost dwarfs the hand-over between threads
BLOCKS = 3  # one being read, at most two waiting or being parsed
POLL_SECONDS = 0.1  # how long a wait goes on before Ctrl-C is looked at again
# One for each of formats.COMPRESSION_SUFFIXES.
_DECOMPRESSORS: dict[str, Callable[[IO[bytes]], io.BufferedIOBase]] = {
    ".gz": lambda raw: gzip.GzipFile(fileobj=raw, mode="rb"),
    ".bz2": lambda raw: bz2.BZ2File(raw, mode="rb"),
    ".xz": lambda raw: lzma.LZMAFile(raw, mode="rb"),  # noqa: SIM115 - closed by open_source
}
DECOMPRESSION_ERRORS = (EOFError, zlib.error, lzma.LZMAError, OSError)


class EdgeListError(ValueError):
    """A file that cannot be read as an edge list: the message names the file and the line."""


class Reader(Protocol):
    """What the pipeline needs of the engine's edge-list reader."""

    @property
    def lines(self) -> int: ...
    def feed(self, data: Any) -> None: ...
    def finish(self) -> Any: ...


@dataclass
class Source:
    """An opened edge-list file: a stream of its bytes, and how far into the file the reading is."""

    name: str
    stream: Any  # readinto1, as a binary buffered stream has
    position: Callable[[], int]  # bytes of the file read so far
    size: int | None  # the file's size in bytes, None for a pipe
    # Set when a read still blocks on the stream (a pipe, on Ctrl-C): closing it would wait
    # for that read, so it is left to the end of the process.
    abandoned: bool = field(default=False, repr=False)


@dataclass(frozen=True)
class EdgeList:
    """The graph of an edge-list file: ``names[i]`` is the name of node i, ``edges`` an ``(m, 2)``
    int32 numpy array of node ids, one edge per row in file order. A formats.GraphRead, whose
    ``lines`` hold ``header`` and ``third_column``."""

    names: Sequence[str]
    edges: NDArray[np.int32]
    third_column: bool  # some line had a third column, which was ignored
    header: list[str] | None  # the header line's fields, when the first line was one

    @property
    def node_count(self) -> int:
        return len(self.names)

    @property
    def edge_count(self) -> int:
        return len(self.edges)

    @property
    def lines(self) -> EdgeListLines:
        return EdgeListLines(self.header, self.third_column)


def read_edge_list(path: str, *, header: str = "auto", threads: int | None = None) -> EdgeList:
    """Reads the edge-list file `path` (``-`` for standard input) into names and an edge array.

    `header` is "auto", "yes" or "no", as described in this module's docstring; `threads` is the
    number of threads the reader may use (by default ORVI_CORE_THREADS, else every CPU this
    process may use; the result is the same for every number). Needs numpy (the ``numpy`` extra).
    Raises EdgeListError, naming the file and the line, for a file that cannot be opened or read
    or that holds a malformed line.

    >>> found = read_edge_list("graph.txt")  # doctest: +SKIP
    >>> list(found.names), found.edges.tolist()  # doctest: +SKIP
    (['ann', 'bob', 'cid'], [[0, 1], [1, 2]])
    """
    numpy = require("numpy", "read_edge_list")
    if header not in HEADER_CHOICES:
        raise ValueError(header_choice(header, HEADER_CHOICES))
    reader = _engine.EdgeListReader(header, threads=resolve_threads(threads))
    with open_source(path) as source:
        file = feed_reader(source, reader)
    edges: NDArray[np.int32] = numpy.asarray(file.edges)
    return EdgeList(file.names, edges, file.third_column, file.header)


@contextlib.contextmanager
def open_source(path: str) -> Iterator[Source]:
    """Opens the edge-list file `path` (``-`` for standard input), decompressed by its suffix or,
    when its name does not say, by its first bytes."""
    if path == STDIN:
        stdin = _unbuffered_stdin()
        try:
            head = _read_head(stdin)
        except OSError as error:
            raise EdgeListError(cannot_read(shown(STDIN), error)) from None
        opened: Any = _Prefixed(head, stdin)
        decompress = _DECOMPRESSORS.get(compression_of(head) or "")
        yield Source(shown(STDIN), decompress(opened) if decompress else opened, lambda: 0, None)
        return
    try:
        # Unbuffered: a buffered file's close waits for a read that another thread is in.
        raw = open(path, "rb", buffering=0)  # noqa: SIM115 - closed below, after the decompressor
    except OSError as error:
        raise EdgeListError(cannot_open(path, error)) from None
    size = os.fstat(raw.fileno()).st_size if os.path.isfile(path) else None
    decompress = _DECOMPRESSORS.get(compression_of_name(path) or "")
    stream: Any = raw
    if decompress is None:
        try:
            head = _read_head(raw)
            if size is not None:
                raw.seek(0)
            else:  # a pipe: what was read comes first
                stream = _Prefixed(head, raw)
        except OSError as error:
            raw.close()
            raise EdgeListError(cannot_read(path, error)) from None
        decompress = _DECOMPRESSORS.get(compression_of(head) or "")
    stream = decompress(stream) if decompress else stream
    source = Source(path, stream, raw.tell, size)
    try:
        yield source
    finally:
        if not source.abandoned:
            stream.close()
            raw.close()


def _read_head(stream: Any) -> bytes:
    """The first bytes of a stream, as many as tell a compression (fewer at its end)."""
    head = b""
    while len(head) < MAGIC_BYTES:
        more = stream.read(MAGIC_BYTES - len(head))
        if not more:
            break
        head += more
    return head


class _Prefixed(io.RawIOBase):
    """A stream's bytes with those already read from it put back in front."""

    def __init__(self, head: bytes, stream: Any) -> None:
        super().__init__()
        self.head, self.stream = head, stream

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        if self.head:
            count = min(len(buffer), len(self.head))
            buffer[:count] = self.head[:count]
            self.head = self.head[count:]
            return count
        return int(self.stream.readinto(buffer) or 0)


def _unbuffered_stdin() -> Any:
    # Nothing has read standard input yet, so its raw file holds every byte; reading that spares
    # a copy, and its buffer's lock, which interpreter shutdown would wait for.
    buffer = sys.stdin.buffer
    raw = getattr(buffer, "raw", None)
    return raw if isinstance(raw, io.FileIO) else buffer


def feed_reader(
    source: Source, reader: Reader, progress: Callable[[int, int], object] | None = None
) -> Any:
    """Feeds the bytes of `source` to `reader` in blocks, read on a thread of its own, and returns
    what ``reader.finish()`` returns. `progress(position, lines)`, when given, is called after
    every block with the bytes of the file read and the lines parsed so far. A read error or a
    malformed line raises EdgeListError; Ctrl-C stops the reading within POLL_SECONDS."""
    blocks = _BlockReader(source)
    blocks.start()
    first = True
    try:
        for data, position in blocks:
            if first:
                first = False
                refusal = other_graph_format(source.name, bytes(data[:SNIFFED_BYTES]))
                if refusal is not None:
                    raise EdgeListError(refusal)
            reader.feed(data)
            if progress is not None:
                progress(position, reader.lines)
        failure = blocks.failure
        if failure is not None:
            raise EdgeListError(cannot_read_line(source.name, reader.lines + 1, failure)) from None
        return reader.finish()
    except _engine.EdgeListFormatError as error:
        raise EdgeListError(format_message(source.name, *error.args)) from None
    except MemoryError as error:
        raise MemoryError(memory_message(source.name, reader.lines, error)) from None
    finally:
        if not blocks.stop():
            source.abandoned = True


_END = object()


class _BlockReader:
    """The blocks of a source, read into BLOCKS reused buffers on a thread of its own and handed
    out in order as (memoryview, position); `failure` is the read error that ended them, if any.
    """

    def __init__(self, source: Source) -> None:
        self.source = source
        self.free: queue.Queue[bytearray] = queue.Queue()
        for _ in range(BLOCKS):
            self.free.put(bytearray(BLOCK_BYTES))
        self.ready: queue.Queue[Any] = queue.Queue()
        self.stopping = threading.Event()
        self.failure: BaseException | None = None
        self.thread = threading.Thread(target=self._run, name="orvi-core reader", daemon=True)

    def start(self) -> None:
        self.thread.start()

    def __iter__(self) -> Iterator[tuple[memoryview, int]]:
        while True:
            item = _wait_for(self.ready)
            if item is _END:
                return
            if isinstance(item, BaseException):
                if isinstance(item, DECOMPRESSION_ERRORS):
                    self.failure = item
                    return
                raise item
            block, length, position = item
            yield memoryview(block)[:length], position
            # Resumed once the block has been fed: the reader keeps no view of it.
            self.free.put(block)

    def stop(self) -> bool:
        """Ends the reading thread; False when it is still stuck in a read of the stream."""
        self.stopping.set()
        if self.thread.is_alive():
            self.thread.join(POLL_SECONDS * 2)
        return not self.thread.is_alive()

    def _run(self) -> None:
        stream, position = self.source.stream, self.source.position
        # A buffered stream's readinto1 returns what one read of the file or decompressor gave,
        # so a read error loses nothing read before it; a raw file reads once per call anyway.
        read_into = getattr(stream, "readinto1", None) or stream.readinto
        while not self.stopping.is_set():
            try:
                block = self.free.get(timeout=POLL_SECONDS)
            except queue.Empty:
                continue
            view = memoryview(block)
            length = 0
            try:
                while length < len(block):
                    count = read_into(view[length:])
                    if not count:
                        break
                    length += count
            except BaseException as error:  # noqa: BLE001 - handed to the feeding thread
                if length:
                    self.ready.put((block, length, position()))
                self.ready.put(error)
                return
            if length:
                self.ready.put((block, length, position()))
            if length < len(block):
                self.ready.put(_END)
                return


def _wait_for(waiting: queue.Queue[Any]) -> Any:
    # A wait in short steps: Ctrl-C raises KeyboardInterrupt between two of them.
    while True:
        try:
            return waiting.get(timeout=POLL_SECONDS)
        except queue.Empty:
            continue
