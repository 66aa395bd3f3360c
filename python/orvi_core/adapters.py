"""Communities of the graphs of other libraries, in the form each of them expects.

Each function converts the graph into node ids 0 to n - 1 and an edge list, runs the engine once
and maps the result back; the conversion rules are in each docstring. Edge weights are never
used: the engine weighs every edge itself. `max_iter` and `threads` are those of
:func:`orvi_core.membership`.
"""

from __future__ import annotations

from collections.abc import Hashable
from typing import TYPE_CHECKING, Any

from . import _engine
from ._core import EdgeColumns, membership
from ._optional import require
from ._threads import resolve_threads

if TYPE_CHECKING:
    import igraph
    import networkx
    import numpy as np
    import pandas
    import polars
    import pyarrow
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
    frame: pandas.DataFrame | polars.DataFrame | pyarrow.Table,
    source: Hashable | None = None,
    target: Hashable | None = None,
    *,
    max_iter: int = 50,
    threads: int | None = None,
) -> pandas.Series[int]:
    """The communities of the graph whose edges are the rows of a DataFrame or a Table.

    `frame` is a pandas DataFrame, a polars DataFrame or a pyarrow Table. The two columns
    `source` and `target` (by default the frame's only two columns) hold the ends of one edge
    per row; node labels may be of any kind. If both columns hold integers, the nodes are
    numbered in ascending order of their labels, otherwise in the order in which they first
    appear, row by row. Returns a Series named "community", indexed by node label in that order.
    A missing label (NaN, None, null) is refused with ValueError, a column that the frame does
    not have with a KeyError that names the frame's columns.

    Integer columns reach the engine through their buffers, numbered on `threads` threads: no
    Python work per row. The result is a pandas Series whatever the frame, so polars and pyarrow
    frames need pandas installed too (the "pandas" extra).
    """
    pd = require("pandas", "dataframe_communities")
    numpy = require("numpy", "dataframe_communities", "pandas")
    kind = _frame_kind(frame)
    any_frame: Any = frame  # the three libraries name their columns differently
    names = list(any_frame.column_names if kind == "pyarrow" else any_frame.columns)
    if (source is None) != (target is None):
        raise ValueError("name both edge columns, source= and target=, or neither")
    if source is None:
        if len(names) != 2:
            raise ValueError(
                f"the frame has {len(names)} columns: name the two that hold the edges "
                "with source= and target="
            )
        source, target = names
    for column in (source, target):
        if column not in names:
            raise MissingColumnError(
                f"no column named {column!r}; the columns are " + ", ".join(map(repr, names))
            )
    ends = _integer_ends(frame, kind, source, target, numpy)
    if ends is None:  # labels of other kinds: numbered by first appearance
        pandas_frame = frame if kind == "pandas" else frame.to_pandas()
        return _labelled_communities(pd, numpy, pandas_frame, source, target, max_iter, threads)
    count = resolve_threads(threads)
    labels, sources, targets = _engine.number_columns(*ends, threads=count)
    found = membership(EdgeColumns(sources, targets), len(labels), max_iter=max_iter, threads=count)
    nodes = numpy.asarray(labels)  # a view of the engine's labels
    return pd.Series(found, index=pd.Index(nodes, name="node"), name="community")


class MissingColumnError(KeyError):
    """An edge column that the frame does not have: a KeyError, as the frame's own lookup
    raises, whose message names the frame's columns."""

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""


def _frame_kind(frame: Any) -> str:
    """Which library the frame is of, told without importing any of them."""
    module = type(frame).__module__.partition(".")[0]
    if module in ("polars", "pyarrow"):
        return module
    return "pandas"


def _missing_labels(source: Hashable, target: Hashable) -> ValueError:
    return ValueError(f"missing node labels in columns {source!r} and {target!r}")


def _integer_ends(
    frame: Any, kind: str, source: Hashable, target: Hashable, numpy: Any
) -> tuple[Any, Any] | None:
    """The two edge columns as 1-D integer arrays (views where the frame allows), or None when
    one of them holds something else than integers. Missing labels are refused."""
    if kind == "pandas":
        columns = [frame[source], frame[target]]
        if any(column.isna().to_numpy().any() for column in columns):
            raise _missing_labels(source, target)
        import pandas  # already imported: the frame is one of its objects

        if not all(pandas.api.types.is_integer_dtype(column.dtype) for column in columns):
            return None
        # numpy dtypes give views; nullable and Arrow-backed ones give their values' array.
        arrays = [
            column.to_numpy(dtype=getattr(column.dtype, "numpy_dtype", column.dtype))
            for column in columns
        ]
        return arrays[0], arrays[1]
    if kind == "polars":
        series = [frame.get_column(str(source)), frame.get_column(str(target))]
        if any(column.null_count() for column in series):
            raise _missing_labels(source, target)
        if not all(column.dtype.is_integer() for column in series):
            return None
        return series[0].to_numpy(), series[1].to_numpy()
    import pyarrow  # already imported: the frame is one of its objects

    chunked = [frame.column(source), frame.column(target)]
    if any(column.null_count for column in chunked):
        raise _missing_labels(source, target)
    if not all(pyarrow.types.is_integer(column.type) for column in chunked):
        return None
    # One array per column; its values' buffer is viewed in place.
    arrays = [column.combine_chunks().to_numpy(zero_copy_only=False) for column in chunked]
    return arrays[0], arrays[1]


def _labelled_communities(
    pd: Any,
    numpy: Any,
    frame: pandas.DataFrame,
    source: Hashable,
    target: Hashable,
    max_iter: int,
    threads: int | None,
) -> pandas.Series[int]:
    ends = frame[[source, target]]
    if ends.isna().to_numpy().any():
        raise _missing_labels(source, target)
    # One label per edge end, row by row: the order in which nodes first appear.
    interleaved = ends.to_numpy(dtype=object).reshape(-1)
    codes, nodes = pd.factorize(interleaved, sort=False)
    edges = codes.reshape(-1, 2).astype(numpy.int64)
    found = membership(edges, len(nodes), max_iter=max_iter, threads=threads)
    return pd.Series(found, index=pd.Index(nodes, name="node"), name="community")
