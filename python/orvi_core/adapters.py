"""Communities of the graphs of other libraries, in the form each of them expects.

Each function converts the graph into node ids 0 to n - 1 and an edge list, runs the engine once
and maps the result back; the conversion rules are in each docstring. Edge weights are never
used: the engine weighs every edge itself. `max_iter` and `threads` are those of
:func:`orvi_core.membership`.
"""

from __future__ import annotations

from collections.abc import Hashable
from typing import TYPE_CHECKING, Any

from ._core import membership
from ._optional import require

if TYPE_CHECKING:
    import igraph
    import networkx
    import numpy as np
    import pandas
    import scipy.sparse
    from numpy.typing import NDArray


def networkx_labels(
    graph: networkx.Graph[Any], *, max_iter: int = 50, threads: int | None = None
) -> dict[Any, int]:
    """Maps every node of a networkx graph (any node labels) to its community 0, 1, 2, ...

    The nodes are numbered in the graph's node order (``list(graph)``) and the edges passed in
    ``graph.edges()`` order; in a MultiGraph every parallel edge counts, and a self-loop is the
    pair (u, u). Directed graphs are refused with ``networkx.NetworkXNotImplemented``. The dict
    follows the graph's node order, and community 0 holds the first node. `threads` is that of
    :func:`orvi_core.membership`.
    """
    return _networkx_labels(graph, max_iter, threads, "networkx_labels")


def _networkx_labels(
    graph: networkx.Graph[Any], max_iter: int, threads: int | None, caller: str
) -> dict[Any, int]:
    nx = require("networkx", caller)
    if graph.is_directed():
        raise nx.NetworkXNotImplemented(
            "orvi_core works on undirected graphs; use graph.to_undirected() first"
        )
    nodes = list(graph)
    index = {node: i for i, node in enumerate(nodes)}
    edges = [(index[u], index[v]) for u, v in graph.edges()]
    labels = membership(edges, len(nodes), max_iter=max_iter, threads=threads)
    return dict(zip(nodes, labels, strict=True))


def networkx_communities(
    graph: networkx.Graph[Any], *, max_iter: int = 50, threads: int | None = None
) -> list[set[Any]]:
    """The communities of a networkx graph as a list of disjoint sets of nodes.

    This is the form that networkx's own community functions return (for example
    ``networkx.community.label_propagation_communities``): set i is community i of
    :func:`networkx_labels`, and together the sets hold every node once.
    """
    labels = _networkx_labels(graph, max_iter, threads, "networkx_communities")
    groups: list[set[Hashable]] = [set() for _ in range(max(labels.values(), default=-1) + 1)]
    for node, label in labels.items():
        groups[label].add(node)
    return groups


def igraph_clustering(
    graph: igraph.Graph, *, max_iter: int = 50, threads: int | None = None
) -> igraph.VertexClustering:
    """The communities of a python-igraph graph as an ``igraph.VertexClustering``.

    igraph numbers its vertices 0 to n - 1 already, so ``graph.get_edgelist()`` is the edge list,
    in igraph's edge order; multi-edges and loops count. Directed graphs are refused with
    ValueError (``graph.as_undirected()`` makes an undirected copy). The clustering's membership
    is the community of every vertex by index, as ``graph.community_label_propagation()`` gives.
    """
    ig = require("igraph", "igraph_clustering")
    if graph.is_directed():
        raise ValueError("orvi_core works on undirected graphs; use graph.as_undirected() first")
    found = membership(graph.get_edgelist(), graph.vcount(), max_iter=max_iter, threads=threads)
    return ig.VertexClustering(graph, found)


def sparse_edges(
    matrix: scipy.sparse.sparray | scipy.sparse.spmatrix, *, self_loops: bool = False
) -> NDArray[np.int64]:
    """The ``(m, 2)`` edge array of a symmetric scipy.sparse adjacency matrix.

    The matrix (any format) is read by its pattern, not its values: duplicate entries are summed
    first (scipy's rule) and explicit zeros dropped, then every stored entry (i, j) with i < j is
    one edge, in row-major order, so an edge stored at both (i, j) and (j, i) counts once. The
    diagonal is ignored unless `self_loops` is true, when each nonzero A[i, i] is a pair (i, i).
    A matrix that is not square, or whose pattern is not symmetric, is refused with ValueError.
    """
    return _sparse_edges(matrix, self_loops, "sparse_edges")


def _sparse_edges(
    matrix: scipy.sparse.sparray | scipy.sparse.spmatrix, self_loops: bool, caller: str
) -> NDArray[np.int64]:
    numpy = require("numpy", caller, "scipy")
    sparse = require("scipy.sparse", caller, "scipy")
    if matrix.ndim != 2 or matrix.shape[0] != matrix.shape[1]:
        raise ValueError(f"expected a square adjacency matrix, got shape {matrix.shape}")
    csr = sparse.csr_array(matrix)  # sums duplicate entries
    csr.eliminate_zeros()
    pattern = csr.astype(bool)
    if (pattern != pattern.T).nnz:
        raise ValueError("the adjacency matrix is not symmetric")
    upper = sparse.triu(pattern, k=0 if self_loops else 1).tocoo()
    order = numpy.lexsort((upper.col, upper.row))
    edges: NDArray[np.int64] = numpy.column_stack((upper.row[order], upper.col[order]))
    return edges.astype(numpy.int64).reshape(-1, 2)


def sparse_membership(
    matrix: scipy.sparse.sparray | scipy.sparse.spmatrix,
    *,
    self_loops: bool = False,
    max_iter: int = 50,
    threads: int | None = None,
) -> NDArray[np.int32]:
    """The community of every node of a symmetric scipy.sparse adjacency matrix, one per row.

    The edges are those of :func:`sparse_edges` (values are not weights); the result is a numpy
    int32 array as :func:`membership` gives for them, with one node per row of the matrix.
    """
    edges = _sparse_edges(matrix, self_loops, "sparse_membership")
    return membership(edges, matrix.shape[0], max_iter=max_iter, threads=threads)


def dataframe_communities(
    frame: pandas.DataFrame,
    source: Hashable | None = None,
    target: Hashable | None = None,
    *,
    max_iter: int = 50,
    threads: int | None = None,
) -> pandas.Series[int]:
    """The communities of the graph whose edges are the rows of a pandas DataFrame.

    The two columns `source` and `target` (by default the frame's only two columns) hold the
    ends of one edge per row; node labels may be of any kind. If both columns hold integers, the
    nodes are numbered in ascending order of their labels, otherwise in the order in which they
    first appear, row by row. Returns a Series named "community", indexed by node label in that
    order. A missing label (NaN, None) is refused with ValueError.
    """
    pd = require("pandas", "dataframe_communities")
    numpy = require("numpy", "dataframe_communities", "pandas")
    if (source is None) != (target is None):
        raise ValueError("name both edge columns, source= and target=, or neither")
    if source is None:
        if frame.shape[1] != 2:
            raise ValueError(
                f"the frame has {frame.shape[1]} columns: name the two that hold the edges "
                "with source= and target="
            )
        source, target = frame.columns
    ends = frame[[source, target]]
    if ends.isna().to_numpy().any():
        raise ValueError(f"missing node labels in columns {source!r} and {target!r}")
    numeric = all(pd.api.types.is_integer_dtype(dtype) for dtype in ends.dtypes)
    # One label per edge end, row by row: the order in which nodes first appear.
    interleaved = ends.to_numpy(dtype=numpy.int64 if numeric else object).reshape(-1)
    codes, nodes = pd.factorize(interleaved, sort=numeric)
    edges = codes.reshape(-1, 2).astype(numpy.int64)
    found = membership(edges, len(nodes), max_iter=max_iter, threads=threads)
    return pd.Series(found, index=pd.Index(nodes, name="node"), name="community")
