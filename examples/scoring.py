"""Scores of the karate club's communities against the two factions the club split into:
modularity, NMI and ARI (see orvi_core.score).

    python examples/scoring.py              # needs: pip install "orvi-core[scoring]"
"""

import networkx as nx

import orvi_core


def main() -> orvi_core.Scores:
    graph = nx.karate_club_graph()  # nodes 0..33; the node attribute "club" is the faction
    factions = nx.get_node_attributes(graph, "club")
    ours = orvi_core.score(graph, orvi_core.networkx_labels(graph), factions)
    theirs = orvi_core.score(graph, factions, factions)  # the factions themselves

    print("karate club        communities  modularity    NMI    ARI")
    for name, s in (("orvi_core", ours), ("the two factions", theirs)):
        print(f"{name:<18} {s.communities:>11}  {s.modularity:>10.3f}  {s.nmi:.3f}  {s.ari:.3f}")
    return ours


if __name__ == "__main__":
    main()
