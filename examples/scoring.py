"""Scoring communities: modularity, and agreement with known groups (NMI and ARI).

- Modularity (networkx.community.modularity, unweighted, resolution 1) measures how much more
  densely the communities are linked inside than a random graph with the same degrees would be.
- NMI, normalized mutual information (scikit-learn, arithmetic-mean normalisation, as igraph's
  compare_communities(method="nmi") also uses), is 1 when the communities are the known groups
  and 0 when they are independent of them.
- ARI, the adjusted Rand index (scikit-learn), is 1 for the same partition and about 0 for a
  random one, and can be negative.
NMI and ARI compare partitions only: label names and numbering do not matter.

    python examples/scoring.py
"""

from collections.abc import Hashable, Mapping
from dataclasses import dataclass

import networkx as nx
from _orvi_core import ORVI_Core
from sklearn.metrics import adjusted_rand_score, normalized_mutual_info_score


@dataclass(frozen=True)
class Scores:
    communities: int
    modularity: float
    nmi: float
    ari: float


def score(
    graph: nx.Graph, labels: Mapping[Hashable, Hashable], truth: Mapping[Hashable, Hashable]
) -> Scores:
    """Scores the partition `labels` (node -> community) of `graph` against `truth` (node -> group)."""
    groups: dict[Hashable, set[Hashable]] = {}
    for node in graph:
        groups.setdefault(labels[node], set()).add(node)
    predicted = [labels[node] for node in graph]
    known = [truth[node] for node in graph]
    return Scores(
        communities=len(groups),
        modularity=nx.community.modularity(graph, groups.values(), weight=None),
        nmi=normalized_mutual_info_score(known, predicted),
        ari=adjusted_rand_score(known, predicted),
    )


def main() -> Scores:
    """ORVI_Core's communities of the karate club against the two factions of the split."""
    graph = nx.karate_club_graph()  # nodes 0..33; node attribute "club" is the faction
    labels = ORVI_Core(len(graph), list(graph.edges())).fit_predict()
    factions = nx.get_node_attributes(graph, "club")
    ours = score(graph, labels, factions)
    theirs = score(graph, factions, factions)  # the factions themselves, for comparison

    print("karate club        communities  modularity    NMI    ARI")
    for name, s in (("ORVI_Core", ours), ("the two factions", theirs)):
        print(f"{name:<18} {s.communities:>11}  {s.modularity:>10.3f}  {s.nmi:.3f}  {s.ari:.3f}")
    return ours


if __name__ == "__main__":
    main()
