"""Quality of the found communities: NMI and ARI against a known partition, and modularity.

Also makes seeded LFR benchmark graphs with networkx. Their generator can be slow or fail to
converge, so each one is made in a child process with a time limit:

    python benchmarks/quality.py lfr OUT.npz --n 5000 --mu 0.1 --seed 1
"""

from __future__ import annotations

import argparse
import subprocess
import sys
from pathlib import Path

import graphs
import numpy as np

HERE = Path(__file__).resolve().parent
LFR_PARAMETERS = {
    "tau1": 3,
    "tau2": 1.5,
    "average_degree": 10,
    "max_degree": 50,
    "min_community": 20,
    "max_community": 100,
}


def scores(truth: np.ndarray | None, labels: np.ndarray, graph) -> dict:
    # NMI and ARI against truth (when known), modularity on the igraph graph, community count.
    from sklearn.metrics import adjusted_rand_score, normalized_mutual_info_score

    found = {"communities": len(np.unique(labels)), "modularity": graph.modularity(labels.tolist())}
    if truth is not None:
        found["nmi"] = normalized_mutual_info_score(truth, labels)
        found["ari"] = adjusted_rand_score(truth, labels)
    return found


def igraph_graph(graph: graphs.Graph):
    import igraph

    return igraph.Graph(graph.n, graphs.edge_list(graph.u, graph.v))


def make_lfr(path: Path, n: int, mu: float, seed: int, timeout: float) -> str | None:
    # Make one LFR graph file in a child process; None on success, else why it was skipped.
    command = [
        sys.executable,
        str(HERE / "quality.py"),
        "lfr",
        str(path),
        "--n",
        str(n),
        "--mu",
        str(mu),
        "--seed",
        str(seed),
    ]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=timeout, check=False)
    except subprocess.TimeoutExpired:
        return f"generator did not finish within {timeout:g} s"
    if done.returncode != 0:
        lines = done.stderr.strip().splitlines() or ["no message"]
        return f"generator failed: {lines[-1]}"
    return None


def lfr_graph(n: int, mu: float, seed: int) -> graphs.Graph:
    # networkx's LFR graph with its planted communities; self-loops dropped.
    import networkx as nx
    from networkx.generators.community import LFR_benchmark_graph

    g = LFR_benchmark_graph(n, mu=mu, seed=seed, **LFR_PARAMETERS)
    g.remove_edges_from(list(nx.selfloop_edges(g)))
    community_id: dict[frozenset, int] = {}
    truth = np.array(
        [
            community_id.setdefault(frozenset(g.nodes[v]["community"]), len(community_id))
            for v in range(n)
        ]
    )
    ends = np.array(list(g.edges()), dtype=np.int64).reshape(-1, 2)
    return graphs.Graph(
        f"LFR n={n} mu={mu:g}", "lfr", n, ends[:, 0].copy(), ends[:, 1].copy(), truth
    )


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("what", choices=["lfr"])
    parser.add_argument("out")
    parser.add_argument("--n", type=int, default=5000)
    parser.add_argument("--mu", type=float, default=0.1)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    graphs.save(lfr_graph(args.n, args.mu, args.seed), args.out)


if __name__ == "__main__":
    main()
