"""The command's output: a membership file written by the engine's writer, block by block.

A file is written under a temporary name beside its target and renamed onto it once complete,
so that a failed or interrupted run leaves the target as it was; a target that is no regular
file (/dev/null, a pipe) is written in place. A name ending in ``.gz``, ``.bz2`` or ``.xz`` is
written compressed, in the format of the suffix before that one. An output that is one of the
inputs is refused before anything is read, as is a name whose suffix says a format that is
never written (Parquet, Arrow, Matrix Market).
"""

from __future__ import annotations

import bz2
import contextlib
import gzip
import io
import lzma
import os
import stat
import sys
import tempfile
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import IO, Any

from . import _engine

FORMATS = ("tsv", "csv", "json")
STDIN = "-"
DEFAULT_FORMAT = "tsv"
# Deterministic streams: no file name or time in a gzip header, so equal runs give equal bytes.
_COMPRESSORS: dict[str, Callable[[IO[bytes]], Any]] = {
    ".gz": lambda raw: gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0),
    ".bz2": lambda raw: bz2.BZ2File(raw, mode="wb"),
    ".xz": lambda raw: lzma.LZMAFile(raw, mode="wb"),  # noqa: SIM115 - closed by _compressed
}
_UNWRITABLE = {
    ".parquet": "Parquet",
    ".arrow": "Arrow",
    ".feather": "Arrow",
    ".mtx": "Matrix Market",
}


class OutputError(ValueError):
    """An output that must not be written: one of the inputs, or a format never written."""


def split_output_name(output: str | None) -> tuple[str, str | None]:
    """The format suffix (``.tsv``, ``.csv``, ...; lowercased, "" when none) and the
    compression suffix (``.gz``, ``.bz2``, ``.xz`` or None) of an output file's name."""
    stem, last = os.path.splitext(output or "")
    compression = last.lower() if last.lower() in _COMPRESSORS else None
    if compression is not None:
        stem, last = os.path.splitext(stem)
    return last.lower(), compression


def format_of(output: str | None) -> str:
    """The format an output file's name asks for: its suffix before any compression suffix when
    that is tsv, csv or json, else tsv."""
    suffix = split_output_name(output)[0].lstrip(".")
    return suffix if suffix in FORMATS else DEFAULT_FORMAT


def check_output_name(output: str | None) -> None:
    """OutputError when the output's suffix names a format that is never written."""
    kind = _UNWRITABLE.get(split_output_name(output)[0])
    if kind is not None:
        raise OutputError(
            f"cannot write {output}: {kind} output is not written; the output is tsv, csv or "
            "json (.tsv, .csv, .json), compressed when the name ends in .gz, .bz2 or .xz"
        )


def tsv_refusal(source: str, name: str) -> str:
    """The message that refuses TSV output for a node name holding a tab, a newline or a
    carriage return (from the input `source`)."""
    return (
        f"{source}: the node name {name!r} holds a tab, a newline or a carriage return, which "
        "TSV output cannot hold: write CSV or JSON (--format csv or --format json, or an output "
        "file ending in .csv or .json)"
    )


def check_not_an_input(output: str | None, inputs: Sequence[str]) -> None:
    """OutputError when the regular file `output` names (its links followed) is one of the
    `inputs` (``-``: the file that standard input reads), compared by device and inode; the run
    would replace what it reads."""
    if output is None:
        return
    try:
        written = os.stat(output)
    except OSError:  # nothing there yet, or nothing that can be looked at: no input either
        return
    if not stat.S_ISREG(written.st_mode):  # /dev/null, a pipe: written in place, nothing lost
        return
    for path in inputs:
        try:
            read = os.fstat(sys.stdin.fileno()) if path == STDIN else os.stat(path)
        except (OSError, ValueError, AttributeError):  # refused when read, or no stdin at all
            continue
        if (read.st_dev, read.st_ino) == (written.st_dev, written.st_ino):
            what = "standard input" if path == STDIN else f"the input {path}"
            raise OutputError(
                f"the output {output} is {what}: writing it would destroy the input; "
                "choose another output file"
            )


def write_membership(output: str | None, output_format: str, names: Any, labels: Any) -> None:
    """Writes the membership of `names` (the reader's NodeNames) and `labels` (an int32 buffer,
    one per name) in `output_format` to the file `output`, or to standard output for None."""
    blocks = _engine.MembershipWriter(names, labels, output_format)
    if output is None:
        _write_to_stdout(blocks)
        return
    write_file(output, blocks)


def write_file(output: str, blocks: Iterable[bytes]) -> None:
    """Writes the blocks to the file `output` (compressed as its name says) under a temporary
    name beside it, renamed onto it once complete; a target that is no regular file is written
    in place."""
    compress = _COMPRESSORS.get(split_output_name(output)[1] or "")
    target = os.path.realpath(output)  # a symbolic link stays one: what it names is replaced
    try:
        existing: os.stat_result | None = os.stat(target)
    except FileNotFoundError:
        existing = None
    if existing is not None and not stat.S_ISREG(existing.st_mode):
        with open(target, "wb") as stream, _compressed(stream, compress) as written:
            _write_blocks(written.write, blocks)
        return
    folder, name = os.path.split(target)
    handle, temporary = tempfile.mkstemp(dir=folder, prefix=f".{name}.", suffix=".tmp")
    try:
        # mkstemp makes the file private; it gets the mode that open() would have given.
        os.fchmod(handle, stat.S_IMODE(existing.st_mode) if existing else 0o666 & ~_umask())
        with open(handle, "wb") as stream, _compressed(stream, compress) as written:
            _write_blocks(written.write, blocks)
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


@contextlib.contextmanager
def _compressed(stream: IO[bytes], compress: Callable[[IO[bytes]], Any] | None) -> Iterator[Any]:
    """`stream`, or a compressor writing into it that is closed (its end written) on success."""
    if compress is None:
        yield stream
        return
    compressor = compress(stream)
    yield compressor
    compressor.close()


def compress_blocks(output: str, blocks: Iterable[bytes]) -> bytes:
    """The blocks as one compressed stream of the output's compression suffix (they joined,
    when it has none)."""
    compress = _COMPRESSORS.get(split_output_name(output)[1] or "")
    if compress is None:
        return b"".join(blocks)
    buffer = io.BytesIO()
    with _compressed(buffer, compress) as written:
        _write_blocks(written.write, blocks)
    return buffer.getvalue()


def _write_to_stdout(blocks: Iterable[bytes]) -> None:
    buffer = getattr(sys.stdout, "buffer", None)
    if buffer is None:  # a text stream alone, such as a StringIO put in its place
        _write_blocks(lambda block: sys.stdout.write(block.decode("utf-8")), blocks)
        sys.stdout.flush()
        return
    sys.stdout.flush()  # what was printed before goes first
    _write_blocks(buffer.write, blocks)
    buffer.flush()


def _write_blocks(write: Any, blocks: Iterable[bytes]) -> None:
    for block in blocks:
        write(block)


def _umask() -> int:
    # The only way to read it is to set it; the command has no other thread that makes files.
    mask = os.umask(0o022)
    os.umask(mask)
    return mask
