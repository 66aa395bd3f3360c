"""Scores of a partition: modularity, and agreement with known groups (NMI and ARI).

- Modularity (``networkx.community.modularity``, unweighted, resolution 1) measures how much more
  densely the communities are linked inside than a random graph with the same degrees would be.
- NMI, normalized mutual information (scikit-learn, arithmetic-mean normalisation, as igraph's
  ``compare_communities(method="nmi")`` also uses), is 1 when the communities are the known
  groups and 0 when they are independent of them.
- ARI, the adjusted Rand index (scikit-learn), is 1 for the same partition and about 0 for a
  random one, and can be negative.

NMI and ARI compare partitions only: what the labels are called does not matter.
"""

from __future__ import annotations

import sys
from collections.abc import Hashable, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from ._optional import require

if TYPE_CHECKING:
    import networkx

Partition = Mapping[Any, Hashable] | Sequence[Hashable]


@dataclass(frozen=True)
class Scores:
    """How a partition of a graph scores: its number of communities, modularity, NMI and ARI."""

    communities: int
    modularity: float
    nmi: float
    ari: float


def score(graph: networkx.Graph[Any], labels: Partition, truth: Partition) -> Scores:
    """Scores the partition `labels` of a networkx graph against the known groups `truth`.

    `labels` and `truth` give a community or group for every node: either a mapping from node to
    label (a dict such as :func:`orvi_core.networkx_labels` returns, a pandas Series), or a
    sequence in the graph's node order (``list(graph)``), such as the membership vector of a
    graph numbered 0 to n - 1. Needs networkx and scikit-learn (``orvi-core[scoring]``).
    """
    nx = require("networkx", "score", "scoring")
    metrics = require("sklearn.metrics", "score", "scoring")
    predicted = _per_node(graph, labels)
    known = _per_node(graph, truth)
    groups: dict[Hashable, set[Any]] = {}
    for node, label in zip(graph, predicted, strict=True):
        groups.setdefault(label, set()).add(node)
    return Scores(
        communities=len(groups),
        modularity=float(nx.community.modularity(graph, groups.values(), weight=None)),
        nmi=float(metrics.normalized_mutual_info_score(known, predicted)),
        ari=float(metrics.adjusted_rand_score(known, predicted)),
    )


def _per_node(graph: networkx.Graph[Any], partition: Partition) -> list[Hashable]:
    # A mapping (or Series) is read by node, anything else by position in the graph's node order.
    pandas = sys.modules.get("pandas")  # a Series can only come from an imported pandas
    if pandas is not None and isinstance(partition, pandas.Series):
        return [partition.loc[node] for node in graph]
    if isinstance(partition, Mapping):
        return [partition[node] for node in graph]
    values = list(partition)
    if len(values) != len(graph):
        raise ValueError(f"{len(values)} labels for a graph of {len(graph)} nodes")
    return values
