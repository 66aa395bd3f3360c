"""Membership vectors from edge lists and edge arrays: the engine's dict, ordered by node id."""

from __future__ import annotations

import operator
import sys
from collections.abc import Iterable, Iterator, Sequence
from typing import TYPE_CHECKING, Any, SupportsIndex, overload

from _orvi_core import ORVI_Core

if TYPE_CHECKING:
    import numpy as np
    from numpy.typing import NDArray

Pair = Sequence[SupportsIndex]


def detect(node_count: int, edges: Any, max_iter: int) -> dict[int, int]:
    """The engine's result for the graph: a dict from node id to community, in its own order."""
    return ORVI_Core(node_count, edges).fit_predict(max_iter)


@overload
def membership(
    edges: NDArray[np.integer[Any]], node_count: int | None = None, *, max_iter: int = 50
) -> NDArray[np.int32]: ...
@overload
def membership(
    edges: Iterable[Pair], node_count: int | None = None, *, max_iter: int = 50
) -> list[int]: ...
def membership(
    edges: NDArray[np.integer[Any]] | Iterable[Pair],
    node_count: int | None = None,
    *,
    max_iter: int = 50,
) -> NDArray[np.int32] | list[int]:
    """The community of every node of an undirected graph, as a vector ordered by node id.

    `edges` is an iterable of pairs of node ids 0 to n - 1 (a list or tuple goes to the engine as
    it is, any other iterable is read into a list first), or a numpy integer array of shape
    ``(m, 2)``, one edge per row. Repeated pairs and pairs ``(u, u)`` count as they stand.
    `node_count` is n; by default the largest id plus one (0 for no edges). `max_iter` caps the
    propagation sweeps (0 or less: the seed communities alone).

    Returns a numpy int32 array when `edges` is a numpy array, else a list of ints: entry i is the
    community 0, 1, 2, ... of node i, node 0 in community 0. The communities are exactly those of
    ``ORVI_Core(node_count, edges).fit_predict(max_iter)``.

    >>> membership([(0, 1), (1, 2), (3, 4)])
    [0, 0, 0, 1, 1]
    """
    numpy = sys.modules.get("numpy")  # an array can only come from an imported numpy
    if numpy is not None and isinstance(edges, numpy.ndarray):
        return _array_membership(numpy, edges, node_count, max_iter)
    pairs = edges if isinstance(edges, (list, tuple)) else list(edges)
    if node_count is None:
        node_count = _largest_id(pairs) + 1
    labels = detect(node_count, pairs, max_iter)
    return [labels[node] for node in range(node_count)]


def _largest_id(pairs: Sequence[Pair]) -> int:
    # A malformed pair is left for the engine to refuse with its own message.
    ends: Iterator[Any] = (end for pair in pairs if isinstance(pair, Sequence) for end in pair)
    return operator.index(max(ends, default=-1))


def _array_membership(
    numpy: Any, edges: NDArray[Any], node_count: int | None, max_iter: int
) -> NDArray[np.int32]:
    if edges.ndim != 2 or edges.shape[1] != 2:
        raise ValueError(f"expected an (m, 2) array of node ids, got shape {edges.shape}")
    if edges.size and not numpy.issubdtype(edges.dtype, numpy.integer):
        raise TypeError(f"node ids must be integers, got an array of {edges.dtype}")
    if node_count is None:
        node_count = int(edges.max()) + 1 if edges.size else 0
    labels = detect(node_count, edges, max_iter)
    vector: NDArray[np.int32] = numpy.empty(node_count, dtype=numpy.int32)
    vector[numpy.fromiter(labels.keys(), numpy.int64, node_count)] = numpy.fromiter(
        labels.values(), numpy.int32, node_count
    )
    return vector
