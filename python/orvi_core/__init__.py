"""Communities in undirected graphs, from the data people have, in the form they expect.

Every function here is a thin layer over the engine of ``_orvi_core.ORVI_Core``, run on several
threads (``threads=``; by default ORVI_CORE_THREADS, else every CPU this process may use), and
gives exactly its result, ordered the way its ecosystem orders results:

- :func:`membership`: an edge list, an ``(m, 2)`` numpy array or an :class:`EdgeColumns` of two
  1-D integer columns -> one community per node id;
- :func:`detect`: the same, with the labels that each sweep changed, as a :class:`Detection`;
- :func:`networkx_communities`, :func:`networkx_labels`: a networkx graph -> a list of sets, or
  a ``{node: community}`` dict;
- :func:`igraph_clustering`: a python-igraph graph -> an ``igraph.VertexClustering``;
- :func:`sparse_membership`: a scipy.sparse adjacency matrix -> one community per row
  (:func:`sparse_edges`: its edge array);
- :func:`dataframe_communities`: a pandas or polars DataFrame, or a pyarrow Table, of edges ->
  a ``pandas.Series`` by node;
- :func:`read_edge_list`: an edge-list file (plain or .gz/.bz2/.xz) -> its node names and an
  ``(m, 2)`` int32 numpy array of edges, read by the engine's reader;
- :func:`read_matrix_market`: a Matrix Market file (``.mtx``) -> its node names and edges;
- :func:`quality`: an edge list, array or file graph and a membership -> modularity, coverage
  and every community's size, internal and cut edges and conductance, as a :class:`Quality`,
  computed in C++ on every core (O((n + m) / threads)), the same bits on any number of threads;
- :func:`score`: modularity, NMI and ARI against known groups.

Importing the package needs none of numpy, networkx, igraph, scipy, pandas or scikit-learn;
each function imports what it uses and names the extra to install when it is missing.
"""

from ._core import Detection, EdgeColumns, detect, membership
from .adapters import (
    dataframe_communities,
    igraph_clustering,
    networkx_communities,
    networkx_labels,
    sparse_edges,
    sparse_membership,
)
from .edgelist import EdgeListError, read_edge_list
from .matrix_market import read_matrix_market
from .scoring import Quality, Scores, quality, score

__version__ = "0.1.0"

__all__ = [
    "Detection",
    "EdgeColumns",
    "EdgeListError",
    "Quality",
    "Scores",
    "__version__",
    "dataframe_communities",
    "detect",
    "igraph_clustering",
    "membership",
    "networkx_communities",
    "networkx_labels",
    "quality",
    "read_edge_list",
    "read_matrix_market",
    "score",
    "sparse_edges",
    "sparse_membership",
]
