"""Scores of a partition: its quality on the graph, and agreement with known groups (NMI and ARI).

- :func:`quality`: modularity, coverage and, per community, its size, internal edges, cut edges
  and conductance, computed by the engine in C++ on every core, with the same bits on any
  number of threads.
- :func:`score`: the number of communities, modularity (the engine's :func:`quality`) and the
  agreement with known groups:

  - NMI, normalized mutual information (arithmetic-mean normalisation, as scikit-learn's
    ``normalized_mutual_info_score`` and igraph's ``compare_communities(method="nmi")`` use),
    is 1 when the communities are the known groups and 0 when they are independent of them;
  - ARI, the adjusted Rand index (scikit-learn's ``adjusted_rand_score``), is 1 for the same
    partition and about 0 for a random one, and can be negative.

NMI and ARI compare partitions only: what the labels are called does not matter.
"""

from __future__ import annotations

import math
import sys
from collections.abc import Hashable, Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, cast

from . import _engine
from ._core import EdgeColumns, Pair, _check_array
from ._optional import require
from ._threads import resolve_threads

if TYPE_CHECKING:
    import networkx
    import numpy as np
    from numpy.typing import NDArray

    from .edgelist import EdgeList
    from .matrix_market import MatrixMarketGraph

Partition = Mapping[Any, Hashable] | Sequence[Hashable]


@dataclass(frozen=True, eq=False)
class Quality:
    """The quality of a partition of a graph, as :func:`quality` finds it.

    `modularity` (at `resolution`) and `coverage`, the share of the edges that lie inside
    communities, are NaN for a graph without edges. The communities are the distinct labels of
    the membership, in ascending order: `labels[c]` is the label of community c, and `sizes`,
    `internal` (edges with both ends in it), `cut` (edges with one end in it) and `conductance`
    hold its values, as read-only numpy arrays (int64, and float64 for conductance).
    """

    modularity: float
    coverage: float
    communities: int
    singletons: int
    resolution: float
    labels: NDArray[np.int64]
    sizes: NDArray[np.int64]
    internal: NDArray[np.int64]
    cut: NDArray[np.int64]
    conductance: NDArray[np.float64]


def quality(
    edges: NDArray[np.integer[Any]] | EdgeColumns | EdgeList | MatrixMarketGraph | Iterable[Pair],
    membership: Any,
    node_count: int | None = None,
    *,
    resolution: float = 1.0,
    threads: int | None = None,
    _threads_from: int = _engine.DEFAULT_THREADS_FROM,
) -> Quality:
    """The quality of the partition `membership` of an undirected, unweighted graph.

    `edges` is what :func:`membership` takes (an ``(m, 2)`` numpy integer array, an
    :class:`EdgeColumns`, an iterable of pairs of node ids 0 to n - 1), or the graph of a file as
    :func:`read_edge_list` or :func:`read_matrix_market` returns it; repeated pairs and loops
    ``(u, u)`` count as they stand. `membership` gives the community of every node by id (a 1-D
    numpy integer array, read in place, or a sequence of ints); any non-negative integers
    serve as labels. `node_count` is n: by default the length of the membership (the number of
    names, for the graph of a file).

    With m edges, the degree of a node counting a loop twice and vol(C) the degree sum of C:

    - modularity = sum over C of internal(C) / m - resolution * (vol(C) / 2m)^2, the definition
      of networkx's ``community.modularity`` and igraph's ``Graph.modularity`` (which agree on
      multigraphs with loops);
    - coverage = the internal edges of all communities over m;
    - conductance(C) = cut(C) / min(vol(C), 2m - vol(C)), and 0 when that minimum is 0 (no edge
      leaves C then either).

    `threads` is as for :func:`membership`: every number of threads gives the same bits. Cost:
    O((n + m) / threads) time, plus a sort of the labels on one thread when the largest label is
    more than about 4 n; memory beyond the inputs of about 4 bytes per node and 5 per label
    value, and 32 bytes per community (24 more per thread when communities are few). Raises
    ValueError for a membership of the wrong length or with a negative label, and for an edge
    with an id out of range.

    >>> found = quality([(0, 1), (1, 2), (2, 0), (3, 4)], [0, 0, 0, 1, 1])
    >>> round(found.modularity, 4), found.coverage, found.sizes.tolist(), found.cut.tolist()
    (0.375, 1.0, [3, 2], [0, 0])
    """
    numpy = require("numpy", "quality")
    count = resolve_threads(threads)
    labels = _labels(numpy, membership)
    graph_edges: Any = edges
    names = getattr(edges, "names", None)
    if names is not None and hasattr(edges, "edges"):  # the graph of a file
        graph_edges = edges.edges
        if node_count is None:
            node_count = len(names)
    if node_count is None:
        node_count = len(labels)
    options = {"resolution": resolution, "threads": count, "threads_from": _threads_from}
    if isinstance(graph_edges, EdgeColumns):
        found = _engine.quality_of_columns(
            node_count, graph_edges.sources, graph_edges.targets, labels, **options
        )
    else:
        if isinstance(graph_edges, numpy.ndarray):
            _check_array(numpy, graph_edges)
        elif not isinstance(graph_edges, (list, tuple)):
            graph_edges = list(graph_edges)
        found = _engine.quality(node_count, graph_edges, labels, **options)
    modularity, coverage, singletons, *columns = found
    arrays = [numpy.asarray(column) for column in columns]
    return Quality(
        float(modularity),
        float(coverage),
        len(arrays[0]),
        int(singletons),
        float(resolution),
        *arrays,
    )


def _labels(numpy: Any, membership: Any) -> Any:
    # An integer vector as it is; a sequence of ints made into one. Values are the engine's to check.
    if isinstance(membership, numpy.ndarray):
        labels = membership
    else:
        labels = numpy.asarray(membership)
        if labels.size == 0:
            labels = labels.astype(numpy.int64)
    if labels.ndim != 1:
        raise ValueError(f"expected a 1-D membership, one label per node, got shape {labels.shape}")
    if labels.dtype == numpy.bool_ or not numpy.issubdtype(labels.dtype, numpy.integer):
        raise TypeError(f"community labels must be integers, got {labels.dtype}")
    return labels


@dataclass(frozen=True)
class Scores:
    """How a partition of a graph scores: its number of communities, modularity, NMI and ARI."""

    communities: int
    modularity: float
    nmi: float
    ari: float


def score(
    graph: networkx.Graph[Any]
    | NDArray[np.integer[Any]]
    | EdgeColumns
    | EdgeList
    | MatrixMarketGraph
    | Sequence[Pair],
    labels: Partition,
    truth: Partition,
) -> Scores:
    """Scores the partition `labels` of a graph against the known groups `truth`.

    `graph` is a networkx graph, or the edges of one as :func:`quality` takes them. For a
    networkx graph, `labels` and `truth` give a community or group for every node: either a
    mapping from node to label (a dict such as :func:`orvi_core.networkx_labels` returns, a
    pandas Series), or a sequence in the graph's node order (``list(graph)``); this needs
    networkx and scikit-learn (``orvi-core[scoring]``). For edges, they are sequences by node id
    (numpy arrays, lists), and only numpy is needed: NMI and ARI are computed as scikit-learn
    computes them.

    The modularity is that of :func:`quality` (unweighted, resolution 1), on every thread;
    a directed networkx graph keeps networkx's directed modularity.
    """
    if _is_edges(graph):
        numpy = require("numpy", "score")
        predicted = numpy.asarray(labels)
        known = numpy.asarray(truth)
        if len(predicted) != len(known):
            raise ValueError(f"{len(predicted)} labels for {len(known)} known groups")
        codes = _codes(numpy, predicted)
        found = quality(graph, codes)
        return Scores(
            communities=found.communities,
            modularity=found.modularity,
            nmi=_normalized_mutual_info(known, predicted),
            ari=_adjusted_rand_index(known, predicted),
        )
    nx = require("networkx", "score", "scoring")
    metrics = require("sklearn.metrics", "score", "scoring")
    graph = cast("networkx.Graph[Any]", graph)
    predicted_list = _per_node(graph, labels)
    known_list = _per_node(graph, truth)
    communities = len(set(predicted_list))
    if graph.is_directed():
        groups: dict[Hashable, set[Any]] = {}
        for node, label in zip(graph, predicted_list, strict=True):
            groups.setdefault(label, set()).add(node)
        modularity = float(nx.community.modularity(graph, groups.values(), weight=None))
    else:
        modularity = _networkx_modularity(graph, predicted_list)
    return Scores(
        communities=communities,
        modularity=modularity,
        nmi=float(metrics.normalized_mutual_info_score(known_list, predicted_list)),
        ari=float(metrics.adjusted_rand_score(known_list, predicted_list)),
    )


def _is_edges(graph: Any) -> bool:
    # Edges as quality takes them; anything else is taken for a networkx graph.
    numpy = sys.modules.get("numpy")  # an array can only come from an imported numpy
    if numpy is not None and isinstance(graph, numpy.ndarray):
        return True
    if isinstance(graph, (EdgeColumns, list, tuple)):
        return True
    return hasattr(graph, "names") and hasattr(graph, "edges") and not hasattr(graph, "adj")


def _networkx_modularity(graph: networkx.Graph[Any], predicted: list[Hashable]) -> float:
    numpy = require("numpy", "score", "scoring")
    index = {node: i for i, node in enumerate(graph)}
    ends = numpy.fromiter(
        (index[end] for edge in graph.edges() for end in edge[:2]),
        dtype=numpy.int64,
        count=2 * graph.number_of_edges(),
    )
    array = numpy.asarray(predicted) if predicted else numpy.zeros(0, dtype=numpy.int64)
    try:  # numbered in ascending order of label, as the same labels in an array would be
        if array.ndim != 1 or array.dtype == object:
            raise TypeError("labels that numpy does not hold as one column")
        membership = _codes(numpy, array)
    except TypeError:  # numbered in order of first appearance instead
        codes: dict[Hashable, int] = {}
        membership = numpy.fromiter(
            (codes.setdefault(label, len(codes)) for label in predicted),
            dtype=numpy.int64,
            count=len(predicted),
        )
    return quality(ends.reshape(-1, 2), membership).modularity


def _codes(numpy: Any, labels: Any) -> Any:
    # Any labels as community numbers 0..k-1.
    if labels.size == 0:
        return numpy.zeros(0, dtype=numpy.int64)
    return numpy.unique(labels, return_inverse=True)[1].reshape(-1)


def _contingency(known: Any, predicted: Any) -> tuple[Any, Any, Any, Any, Any]:
    # The non-zero cells of the contingency table in row-major order, as scikit-learn's sparse
    # table lists them, with their rows and columns and the row and column sums.
    import numpy

    classes = _codes(numpy, numpy.asarray(known))
    clusters = _codes(numpy, numpy.asarray(predicted))
    columns = int(clusters.max()) + 1 if clusters.size else 0
    cells, counts = numpy.unique(classes * columns + clusters, return_counts=True)
    rows = numpy.bincount(classes)
    column_sums = numpy.bincount(clusters)
    return cells // max(columns, 1), cells % max(columns, 1), counts, rows, column_sums


def _adjusted_rand_index(known: Any, predicted: Any) -> float:
    """The adjusted Rand index of two labellings, computed as scikit-learn's
    ``adjusted_rand_score`` computes it (integer pair counts, then one division)."""
    import numpy

    cell_rows, cell_columns, counts, rows, column_sums = _contingency(known, predicted)
    n_samples = numpy.int64(len(known))
    sum_squares = (counts**2).sum()
    fp = int((counts * column_sums[cell_columns]).sum() - sum_squares)
    fn = int((counts * rows[cell_rows]).sum() - sum_squares)
    tp = int(sum_squares - n_samples)
    tn = int(n_samples**2 - fp - fn - sum_squares)
    if fn == 0 and fp == 0:
        return 1.0
    return 2.0 * (tp * tn - fn * fp) / ((tp + fn) * (fn + tn) + (tp + fp) * (fp + tn))


def _normalized_mutual_info(known: Any, predicted: Any) -> float:
    """The normalized mutual information of two labellings, arithmetic-mean normalisation,
    computed as scikit-learn's ``normalized_mutual_info_score`` computes it."""
    import numpy

    rows, columns, counts, row_sums, column_sums = _contingency(known, predicted)
    classes, clusters = len(row_sums), len(column_sums)
    if classes == clusters == 1 or classes == clusters == 0:
        return 1.0
    if classes == 1 or clusters == 1:
        return 0.0
    values = counts.astype(numpy.float64)
    total = values.sum()
    pi = row_sums.astype(numpy.float64)
    pj = column_sums.astype(numpy.float64)
    log_values = numpy.log(values)
    share = values / total
    outer = pi.take(rows).astype(numpy.int64) * pj.take(columns).astype(numpy.int64)
    log_outer = -numpy.log(outer) + math.log(pi.sum()) + math.log(pj.sum())
    terms = share * (log_values - math.log(total)) + share * log_outer
    terms = numpy.where(numpy.abs(terms) < numpy.finfo(terms.dtype).eps, 0.0, terms)
    mutual = float(numpy.clip(terms.sum(), 0.0, None))
    if mutual == 0:
        return 0.0
    mean = numpy.mean([_entropy(numpy, pi), _entropy(numpy, pj)])
    return float(mutual / mean)


def _entropy(numpy: Any, counts: Any) -> float:
    if counts.size == 1:
        return 0.0
    total = numpy.sum(counts)
    return float(-numpy.sum((counts / total) * (numpy.log(counts) - math.log(total))))


def _per_node(graph: networkx.Graph[Any], partition: Partition) -> list[Hashable]:
    # A mapping (or Series) is read by node, anything else by position in the graph's node order.
    pandas = sys.modules.get("pandas")  # a Series can only come from an imported pandas
    if pandas is not None and isinstance(partition, pandas.Series):
        return [partition.loc[node] for node in graph]
    if isinstance(partition, Mapping):
        return [partition[node] for node in graph]
    values = list(partition)
    if len(values) != len(graph):
        raise ValueError(f"{len(values)} labels for a graph of {len(graph)} nodes")
    return values
