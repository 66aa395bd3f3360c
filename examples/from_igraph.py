"""Communities in Zachary's karate club as an igraph VertexClustering.

python examples/from_igraph.py          # needs: pip install "orvi-core[igraph]"
"""

import igraph as ig

import orvi_core


def main() -> ig.VertexClustering:
    graph = ig.Graph.Famous("Zachary")
    found = orvi_core.igraph_clustering(graph)
    print(f"Zachary's karate club: {graph.vcount()} members, {graph.ecount()} friendships")
    print(f"{len(found)} communities, modularity {found.modularity:.3f}, sizes {found.sizes()}")
    print(found)
    return found


if __name__ == "__main__":
    main()
