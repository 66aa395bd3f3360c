"""Communities among the characters of Les Miserables, a networkx graph with named nodes.

python examples/from_networkx.py        # needs: pip install "orvi-core[networkx]"
"""

import networkx as nx

import orvi_core


def main() -> list[set[str]]:
    graph = nx.les_miserables_graph()
    found = orvi_core.networkx_communities(graph)  # a list of sets of names, like networkx gives
    modularity = nx.community.modularity(graph, found, weight=None)
    print(f"Les Miserables: {len(graph)} characters, {graph.number_of_edges()} co-appearances")
    print(f"{len(found)} communities, modularity {modularity:.3f}")
    for number, group in enumerate(found):
        print(f"{number:>3}  {len(group):>2}  {', '.join(sorted(group))}")
    return found


if __name__ == "__main__":
    main()
