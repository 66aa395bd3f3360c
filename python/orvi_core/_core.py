"""Membership vectors from edge lists and edge arrays, on as many threads as the caller gives."""

from __future__ import annotations

import operator
import sys
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Generic, SupportsIndex, TypeVar, overload

from . import _engine
from ._optional import require
from ._threads import resolve_threads

if TYPE_CHECKING:
    import numpy as np
    from numpy.typing import NDArray

Pair = Sequence[SupportsIndex]
Progress = Callable[[str, int, int], object]
"""``progress(stage, done, total)``: "graph" (done of its 5 passes, each in turn), then "sweeps"
(done of max_iter, and at last done of done when they converge before it)."""

_Membership = TypeVar("_Membership")


@dataclass(frozen=True)
class EdgeColumns:
    """The edges of a graph as two 1-D integer columns: edge k is ``(sources[k], targets[k])``.

    Each column is any object with the buffer protocol (a numpy array of any integer dtype and
    stride, ``array.array``, a memoryview), read in place by the engine: no ``(m, 2)`` array is
    made. The columns have one length; their values are node ids 0 to n - 1. :func:`membership`
    and :func:`detect` take it wherever they take an ``(m, 2)`` array, with the same result (a
    numpy int32 array) as the array ``numpy.column_stack((sources, targets))``.

    >>> import numpy
    >>> membership(EdgeColumns(numpy.array([0, 1, 3]), numpy.array([1, 2, 4])))
    array([0, 0, 0, 1, 1], dtype=int32)
    """

    sources: Any
    targets: Any

    def __len__(self) -> int:
        return len(memoryview(self.sources))


@dataclass(frozen=True)
class Detection(Generic[_Membership]):
    """One run of the engine: the communities and how the propagation went.

    `membership` is the community of every node by id (a list, or a numpy int32 array for numpy
    input); `changes` the number of labels that each propagation sweep changed, one entry per
    sweep run; `threads` the number of threads the run was given (a graph of fewer than 524288
    neighbour entries runs on the calling thread alone, whatever it is).
    """

    membership: _Membership = field(repr=False)
    changes: tuple[int, ...]
    threads: int

    @property
    def sweeps(self) -> int:
        """The propagation sweeps run: at most max_iter, 0 when max_iter is 0 or less."""
        return len(self.changes)

    @property
    def converged(self) -> bool:
        """Whether the last sweep changed nothing, so more sweeps would change nothing either."""
        return bool(self.changes) and self.changes[-1] == 0


@overload
def membership(
    edges: NDArray[np.integer[Any]] | EdgeColumns,
    node_count: int | None = None,
    *,
    max_iter: int = 50,
    threads: int | None = None,
    _threads_from: int = _engine.DEFAULT_THREADS_FROM,
) -> NDArray[np.int32]: ...
@overload
def membership(
    edges: Iterable[Pair],
    node_count: int | None = None,
    *,
    max_iter: int = 50,
    threads: int | None = None,
    _threads_from: int = _engine.DEFAULT_THREADS_FROM,
) -> list[int]: ...
def membership(
    edges: NDArray[np.integer[Any]] | EdgeColumns | Iterable[Pair],
    node_count: int | None = None,
    *,
    max_iter: int = 50,
    threads: int | None = None,
    _threads_from: int = _engine.DEFAULT_THREADS_FROM,
) -> NDArray[np.int32] | list[int]:
    """The community of every node of an undirected graph, as a vector ordered by node id.

    `edges` is an iterable of pairs of node ids 0 to n - 1 (a list or tuple goes to the engine as
    it is, any other iterable is read into a list first), or a numpy integer array of shape
    ``(m, 2)``, one edge per row, read in place, or an :class:`EdgeColumns` of two 1-D integer
    columns, also read in place. Repeated pairs and pairs ``(u, u)`` count as
    they stand. `node_count` is n; by default the largest id plus one (0 for no edges).
    `max_iter` caps the propagation sweeps (0 or less: the seed communities alone).

    `threads` is the number of threads to run on; by default the ORVI_CORE_THREADS environment
    variable when it is set, else the CPUs this process may use. Every number of threads gives
    the same result, and ``threads=1`` runs on the calling thread alone.

    Returns a numpy int32 array when `edges` is a numpy array or an EdgeColumns, else a list of
    ints: entry i is the community 0, 1, 2, ... of node i, node 0 in community 0. The
    communities are exactly those of ``ORVI_Core(node_count, edges).fit_predict(max_iter)``.

    >>> membership([(0, 1), (1, 2), (3, 4)])
    [0, 0, 0, 1, 1]
    """
    found = detect(
        edges, node_count, max_iter=max_iter, threads=threads, _threads_from=_threads_from
    )
    return found.membership


@overload
def detect(
    edges: NDArray[np.integer[Any]] | EdgeColumns,
    node_count: int | None = None,
    *,
    max_iter: int = 50,
    threads: int | None = None,
    progress: Progress | None = None,
    _threads_from: int = _engine.DEFAULT_THREADS_FROM,
) -> Detection[NDArray[np.int32]]: ...
@overload
def detect(
    edges: Iterable[Pair],
    node_count: int | None = None,
    *,
    max_iter: int = 50,
    threads: int | None = None,
    progress: Progress | None = None,
    _threads_from: int = _engine.DEFAULT_THREADS_FROM,
) -> Detection[list[int]]: ...
def detect(
    edges: NDArray[np.integer[Any]] | EdgeColumns | Iterable[Pair],
    node_count: int | None = None,
    *,
    max_iter: int = 50,
    threads: int | None = None,
    progress: Progress | None = None,
    _threads_from: int = _engine.DEFAULT_THREADS_FROM,
) -> Detection[NDArray[np.int32]] | Detection[list[int]]:
    """Runs the engine once: the :func:`membership` of the graph, with the sweeps it took.

    The arguments are those of :func:`membership`, and the result's membership is the one it
    gives. `progress`, when given, is called as ``progress(stage, done, total)`` from the
    calling thread, at most every 0.1 s and only once the run has taken that long: stage
    "graph" while the graph is built (done of its 5 passes), then "sweeps" (done of at most
    max_iter). An exception that it raises stops the run and passes on to the caller.

    >>> found = detect([(0, 1), (1, 2), (3, 4)], threads=1)
    >>> found.membership, found.changes, found.sweeps, found.converged
    ([0, 0, 0, 1, 1], (2, 0), 2, True)
    """
    count = resolve_threads(threads)
    if isinstance(edges, EdgeColumns):
        columns_numpy = require("numpy", "detect")
        found, changes = _run(
            node_count, edges, max_iter, count, progress, threads_from=_threads_from
        )
        columns_vector: NDArray[np.int32] = columns_numpy.asarray(found)
        return Detection(columns_vector, tuple(changes), count)
    numpy = sys.modules.get("numpy")  # an array can only come from an imported numpy
    if numpy is not None and isinstance(edges, numpy.ndarray):
        _check_array(numpy, edges)
        if node_count is None:
            node_count = int(edges.max()) + 1 if edges.size else 0
        found, changes = _run(
            node_count, edges, max_iter, count, progress, threads_from=_threads_from
        )
        vector: NDArray[np.int32] = numpy.asarray(found)  # a view of the engine's labels
        return Detection(vector, tuple(changes), count)
    pairs = edges if isinstance(edges, (list, tuple)) else list(edges)
    if node_count is None:
        node_count = _largest_id(pairs) + 1
    found, changes = _run(node_count, pairs, max_iter, count, progress, threads_from=_threads_from)
    return Detection(memoryview(found).tolist(), tuple(changes), count)


# Graphs with fewer neighbour entries (two per edge) than _engine.DEFAULT_THREADS_FROM run on the
# calling thread: a team's start and barriers would cost more than they save. membership and
# detect take that bound as the private keyword `_threads_from`, which the tests set to 0 to run
# the threaded code on small graphs.
def _build(
    node_count: int | None,
    edges: Any,
    threads: int,
    progress: Progress | None = None,
    *,
    threads_from: int = _engine.DEFAULT_THREADS_FROM,
) -> _engine.CommunityGraph:
    """The engine's graph, built on `threads` threads (already resolved); `node_count` None is
    only for EdgeColumns, whose largest id plus one the engine finds."""
    if isinstance(edges, EdgeColumns):
        return _engine.CommunityGraph.from_columns(
            node_count,
            edges.sources,
            edges.targets,
            threads=threads,
            progress=progress,
            threads_from=threads_from,
        )
    assert node_count is not None, "only EdgeColumns find their node count"
    return _engine.CommunityGraph(
        node_count, edges, threads=threads, progress=progress, threads_from=threads_from
    )


def _run_on(
    graph: _engine.CommunityGraph,
    max_iter: int,
    threads: int,
    progress: Progress | None = None,
    *,
    threads_from: int = _engine.DEFAULT_THREADS_FROM,
) -> tuple[_engine.Membership, list[int]]:
    """One detection run on a built graph: the membership buffer and the changes per sweep."""
    return graph.detect(max_iter, threads=threads, progress=progress, threads_from=threads_from)


def _run(
    node_count: int | None,
    edges: Any,
    max_iter: int,
    threads: int,
    progress: Progress | None = None,
    *,
    threads_from: int = _engine.DEFAULT_THREADS_FROM,
) -> tuple[_engine.Membership, list[int]]:
    """Builds the graph and runs the detection once, both on `threads` threads."""
    graph = _build(node_count, edges, threads, progress, threads_from=threads_from)
    return _run_on(graph, max_iter, threads, progress, threads_from=threads_from)


def _largest_id(pairs: Sequence[Pair]) -> int:
    # A malformed pair is left for the engine to refuse with its own message.
    ends: Iterator[Any] = (end for pair in pairs if isinstance(pair, Sequence) for end in pair)
    return operator.index(max(ends, default=-1))


def _check_array(numpy: Any, edges: NDArray[Any]) -> None:
    if edges.ndim != 2 or edges.shape[1] != 2:
        raise ValueError(f"expected an (m, 2) array of node ids, got shape {edges.shape}")
    if edges.size and not numpy.issubdtype(edges.dtype, numpy.integer):
        raise TypeError(f"node ids must be integers, got an array of {edges.dtype}")
