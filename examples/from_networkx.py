"""Communities of a networkx graph whose nodes carry any labels (strings, tuples, ...).

ORVI_Core wants node ids 0 to n - 1, so the graph's nodes are numbered in the graph's own node
order (``list(graph)``), the edges are passed in ``graph.edges()`` order, and the result is
mapped back to the original labels. Edge weights are not used. In a MultiGraph every parallel
edge counts, and a self-loop counts as the pair (u, u); directed graphs are refused.

    python examples/from_networkx.py
"""

from collections.abc import Hashable

import networkx as nx
from _orvi_core import ORVI_Core


@nx.utils.not_implemented_for("directed")
def node_communities(graph: nx.Graph, max_iter: int = 50) -> dict[Hashable, int]:
    """Maps every node of `graph` (its own label) to a community number 0, 1, 2, ...

    The dict follows the graph's node order. Community 0 holds the first node.
    """
    nodes = list(graph)
    index = {node: i for i, node in enumerate(nodes)}
    edges = [(index[u], index[v]) for u, v in graph.edges()]
    labels = ORVI_Core(len(nodes), edges).fit_predict(max_iter)
    return {node: labels[i] for i, node in enumerate(nodes)}


def communities(graph: nx.Graph, max_iter: int = 50) -> list[set[Hashable]]:
    """The communities as a list of disjoint sets of node labels, like networkx's own
    community functions return them; set i is community i, so they cover every node once."""
    labels = node_communities(graph, max_iter)
    groups: list[set[Hashable]] = [set() for _ in range(max(labels.values(), default=-1) + 1)]
    for node, label in labels.items():
        groups[label].add(node)
    return groups


def main() -> list[set[Hashable]]:
    """Communities among the characters of Les Miserables, named by their names."""
    graph = nx.les_miserables_graph()
    found = communities(graph)
    modularity = nx.community.modularity(graph, found, weight=None)
    print(f"Les Miserables: {len(graph)} characters, {graph.number_of_edges()} co-appearances")
    print(f"{len(found)} communities, modularity {modularity:.3f}")
    for number, group in enumerate(found):
        print(f"{number:>3}  {len(group):>2}  {', '.join(sorted(group))}")
    return found


if __name__ == "__main__":
    main()
