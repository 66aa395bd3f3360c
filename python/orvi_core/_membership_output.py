"""The command's output: a membership file written by the engine's writer, block by block.

A file is written under a temporary name beside its target and renamed onto it once complete,
so that a failed or interrupted run leaves the target as it was; a target that is no regular
file (/dev/null, a pipe) is written in place.
"""

from __future__ import annotations

import contextlib
import os
import stat
import sys
import tempfile
from collections.abc import Iterable
from typing import Any

from . import _engine


def write_membership(output: str | None, output_format: str, names: Any, labels: Any) -> None:
    """Writes the membership of `names` (the reader's NodeNames) and `labels` (an int32 buffer,
    one per name) in `output_format` to the file `output`, or to standard output for None."""
    blocks = _engine.MembershipWriter(names, labels, output_format)
    if output is None:
        _write_to_stdout(blocks)
        return
    target = os.path.realpath(output)  # a symbolic link stays one: what it names is replaced
    try:
        existing: os.stat_result | None = os.stat(target)
    except FileNotFoundError:
        existing = None
    if existing is not None and not stat.S_ISREG(existing.st_mode):
        with open(target, "wb") as stream:
            _write_blocks(stream.write, blocks)
        return
    folder, name = os.path.split(target)
    handle, temporary = tempfile.mkstemp(dir=folder, prefix=f".{name}.", suffix=".tmp")
    try:
        # mkstemp makes the file private; it gets the mode that open() would have given.
        os.fchmod(handle, stat.S_IMODE(existing.st_mode) if existing else 0o666 & ~_umask())
        with open(handle, "wb") as stream:
            _write_blocks(stream.write, blocks)
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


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
