"""The graphs of the distributed tests and the ways their edge lists are cut among ranks; the
jobs and the tests build them alike from a (kind, seed) pair."""

import random

import numpy as np
from graphs import (
    clustered_graph,
    hub_graph,
    petal_graph,
    random_multigraph,
    repeated_pairs_graph,
    tie_rich_graph,
)

CUTS = ("even", "random", "last", "single")


def _tiny(rng):
    """Fewer nodes than ranks, some isolated, or no pair at all."""
    node_count = rng.randint(0, 5)
    pairs = rng.randint(0, 4) if node_count else 0
    return node_count, [
        (rng.randrange(node_count), rng.randrange(node_count)) for _ in range(pairs)
    ]


def _clustered(rng):
    n = rng.randint(300, 1500)
    return n, clustered_graph(rng.random(), n, 4 * n)


def _paths(rng):
    """Long paths and a grid on consecutive ids: hundreds of levels, few of them meeting
    another rank's, so that runs of levels make one superstep each."""
    edges, node_count = [], 0
    for _ in range(rng.randint(1, 3)):
        length = rng.randint(50, 300)
        edges += [(node_count + i, node_count + i + 1) for i in range(length - 1)]
        node_count += length
    side = rng.randint(3, 12)
    grid = [(r * side + c, r * side + c + 1) for r in range(side) for c in range(side - 1)]
    grid += [(r * side + c, (r + 1) * side + c) for r in range(side - 1) for c in range(side)]
    edges += [(node_count + a, node_count + b) for a, b in grid]
    return node_count + side * side, edges


KINDS = {
    "multigraph": random_multigraph,
    "ties": tie_rich_graph,
    "hubs": hub_graph,
    "petals": petal_graph,
    "repeats": lambda rng: repeated_pairs_graph(rng, rng.randint(100, 300)),
    "clustered": _clustered,
    "tiny": _tiny,
    "paths": _paths,
}


def make_case(kind, seed):
    """(node_count, edges as an (m, 2) int32 array) of a corpus graph."""
    node_count, edges = KINDS[kind](random.Random(f"{kind}-{seed}"))
    return node_count, np.array(edges, dtype=np.int32).reshape(-1, 2)


def cut_edges(edges, ranks, rank, cut, rng):
    """Rank `rank`'s contiguous slice of the edge list under a way of cutting it: in equal parts,
    at random places (a node's pairs then fall to several ranks), all on the last rank, or one
    pair per rank (the rest on the last)."""
    m = len(edges)
    if cut == "even":
        bounds = [m * r // ranks for r in range(ranks + 1)]
    elif cut == "random":
        bounds = [0, *sorted(rng.randint(0, m) for _ in range(ranks - 1)), m]
    elif cut == "last":
        bounds = [0] * ranks + [m]
    else:
        bounds = [min(r, m) for r in range(ranks)] + [m]
    return np.ascontiguousarray(edges[bounds[rank] : bounds[rank + 1]])
