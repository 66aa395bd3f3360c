"""Communities of a python-igraph Graph, as a membership list and as an igraph VertexClustering.

igraph already numbers its vertices 0 to n - 1, so ``graph.get_edgelist()`` is the edge list
ORVI_Core takes, in igraph's edge order; multi-edges and loops count as they stand. Edge weights
are not used, and directed graphs are refused (``graph.as_undirected()`` makes one undirected).

    python examples/from_igraph.py
"""

import igraph as ig
from _orvi_core import ORVI_Core


def membership(graph: ig.Graph, max_iter: int = 50) -> list[int]:
    """The community number of every vertex, by vertex index (igraph's membership vector)."""
    if graph.is_directed():
        raise ValueError("ORVI_Core works on undirected graphs; use graph.as_undirected() first")
    labels = ORVI_Core(graph.vcount(), graph.get_edgelist()).fit_predict(max_iter)
    return [labels[v] for v in range(graph.vcount())]


def clustering(graph: ig.Graph, max_iter: int = 50) -> ig.VertexClustering:
    """The communities as an igraph VertexClustering, like graph.community_label_propagation()."""
    return ig.VertexClustering(graph, membership(graph, max_iter))


def main() -> ig.VertexClustering:
    """Communities in Zachary's karate club, which igraph ships as a famous graph."""
    graph = ig.Graph.Famous("Zachary")
    found = clustering(graph)
    print(f"Zachary's karate club: {graph.vcount()} members, {graph.ecount()} friendships")
    print(f"{len(found)} communities, modularity {found.modularity:.3f}, sizes {found.sizes()}")
    print(found)
    return found


if __name__ == "__main__":
    main()
