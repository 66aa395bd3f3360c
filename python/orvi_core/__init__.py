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
from .scoring import Scores, score

__version__ = "0.1.0"

__all__ = [
    "Detection",
    "EdgeColumns",
    "Scores",
    "__version__",
    "dataframe_communities",
    "detect",
    "igraph_clustering",
    "membership",
    "networkx_communities",
    "networkx_labels",
    "score",
    "sparse_edges",
    "sparse_membership",
]
