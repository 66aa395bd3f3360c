"""Matrix Market coordinate files (``.mtx``): the graph of a sparse adjacency matrix.

The file starts with the header ``%%MatrixMarket matrix coordinate <field> <symmetry>`` (its
words in any case), where the field is ``pattern``, ``integer``, ``unsigned-integer``, ``real``
or ``complex`` and the symmetry ``general``, ``symmetric``, ``skew-symmetric`` or
``hermitian``, as ``scipy.io.mmwrite`` writes them; dense ``array`` files are refused. Comment
lines (``%``) and blank lines may follow, then the size line ``rows columns entries`` of a
square matrix and exactly ``entries`` entry lines ``i j [value]`` (two values in a complex file)
with indices from 1 to n, comments and blank lines allowed among them.

Node k (from 0) is named ``str(k + 1)``, its row and column in the file, and every row is a
node, those without entries too. The edges are those of :func:`orvi_core.sparse_edges`: the
stored pattern's entries (i, j) with i < j, each once, in row-major order, the diagonal left
out. In a ``symmetric``, ``skew-symmetric`` or ``hermitian`` file each entry stands for itself
and its mirror; a ``general`` file must store both halves of a symmetric pattern (an entry
without its mirror is refused, by its line). One difference from sparse_edges: values are never
read, so every field is a pattern and an entry whose value is 0 is an edge like any other. Files
ending in ``.gz``, ``.bz2`` or ``.xz`` are decompressed.

The size line is checked before anything is allocated for it: a file that declares more
entries than this process can hold raises MemoryError, naming the file, at once. The rows cost
nothing until their names are used: ``names`` spells ``str(k + 1)`` when asked for it.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import TYPE_CHECKING

from . import _engine
from ._messages import matrix_market_message
from ._optional import require
from ._threads import resolve_threads
from .edgelist import EdgeListError, Source, feed_reader, open_source
from .formats import is_matrix_market

__all__ = [
    "MatrixMarketFileError",
    "MatrixMarketGraph",
    "is_matrix_market",  # the rule is formats'; named here too, beside the reader
    "read_edge_file",
    "read_matrix_market",
    "read_matrix_market_source",
]

if TYPE_CHECKING:
    import numpy as np
    from numpy.typing import NDArray


class MatrixMarketFileError(EdgeListError):
    """A Matrix Market file that cannot be read: the message names the file and the line."""


@dataclass(frozen=True)
class MatrixMarketGraph:
    """The graph of a Matrix Market file: ``names[k]`` is ``str(k + 1)``, the name of node k,
    made when asked for, and ``edges`` an ``(m, 2)`` numpy int32 array of node ids, a view of the
    reader's pairs. A formats.GraphRead without ``lines``."""

    names: _engine.NodeNames
    edges: NDArray[np.int32]
    file: _engine.EdgeFile  # what the engine builds its graph from, in place

    @property
    def node_count(self) -> int:
        return len(self.names)

    @property
    def edge_count(self) -> int:
        return len(self.edges)

    @property
    def lines(self) -> None:
        """None: a Matrix Market file has no header line or third column."""
        return None


def read_matrix_market(path: str, *, threads: int | None = None) -> MatrixMarketGraph:
    """Reads the Matrix Market coordinate file `path` (``-``: standard input) into its graph.

    Node k is named ``str(k + 1)``; the edges are the upper triangle of the stored pattern as
    the module describes. `threads` parse the lines (by default ORVI_CORE_THREADS, else every
    CPU this process may use); every number gives the same result. Raises
    :class:`MatrixMarketFileError` (a ValueError) naming the file and the line at fault, and
    MemoryError naming the file when it cannot be held.

    Needs numpy, for the edge array.
    """
    numpy = require("numpy", "read_matrix_market", "numpy")
    file = read_edge_file(path, resolve_threads(threads))
    return MatrixMarketGraph(file.names, numpy.asarray(file.edges), file)


def read_edge_file(path: str, threads: int) -> _engine.EdgeFile:
    """The EdgeFile of the Matrix Market file `path`, read on `threads` threads."""
    with open_source(path) as source:
        return read_matrix_market_source(source, threads)


def read_matrix_market_source(
    source: Source, threads: int, progress: Callable[[int, int], object] | None = None
) -> _engine.EdgeFile:
    """The EdgeFile of the opened Matrix Market file `source`, fed to the reader in blocks as
    edge-list files are (the next block is read and decompressed while this one is parsed)."""
    reader = _engine.MatrixMarketReader(threads=threads)
    try:
        file: _engine.EdgeFile = feed_reader(source, reader, progress)
    except _engine.MatrixMarketError as error:
        line, message = error.args
        raise MatrixMarketFileError(matrix_market_message(source.name, line, message)) from None
    except EdgeListError as error:  # the file itself could not be read
        raise MatrixMarketFileError(str(error)) from None
    return file
