"""The module against the plain reference engine: full results, items in order, on many graphs.

The module takes faster paths (flat per-call arrays, skipping nodes whose neighbourhood did not
change, vote maps from a pool, no map for one- or two-label neighbourhoods, weights computed per
distinct pair); each must give the same bits as the plain rules on every input.
"""

import random

import pytest
from _orvi_core import ORVI_Core
from reference import random_multigraph

MAX_ITERS = (-1, 0, 1, 2, 3, 50)


def relabelled(rng, node_count, edges):
    """The same graph under a random permutation of ids, pairs in random order and orientation."""
    ids = list(range(node_count))
    rng.shuffle(ids)
    edges = [(ids[u], ids[v]) if rng.random() < 0.5 else (ids[v], ids[u]) for u, v in edges]
    rng.shuffle(edges)
    return node_count, edges


def tie_rich_graph(rng):
    """Regular pieces (cycles, grids, complete bipartite graphs, cliques) full of exact ties."""
    edges, node_count = [], 0
    for _ in range(rng.randint(1, 4)):
        shape, size = rng.choice(["cycle", "grid", "bipartite", "clique"]), rng.randint(2, 7)
        if shape == "cycle":
            piece = [(i, (i + 1) % (size + 1)) for i in range(size + 1)]
            span = size + 1
        elif shape == "grid":
            piece = [(r * size + c, r * size + c + 1) for r in range(size) for c in range(size - 1)]
            piece += [
                (r * size + c, (r + 1) * size + c) for r in range(size - 1) for c in range(size)
            ]
            span = size * size
        elif shape == "bipartite":
            other = rng.randint(1, 6)
            piece = [(i, size + j) for i in range(size) for j in range(other)]
            span = size + other
        else:
            piece = [(i, j) for i in range(size) for j in range(i + 1, size)]
            span = size
        edges += [(u + node_count, v + node_count) for u, v in piece]
        node_count += span
    if edges and rng.random() < 0.5:  # a few bridges and repeats between the pieces
        edges += [(rng.randrange(node_count), rng.randrange(node_count)) for _ in range(3)]
        edges += rng.sample(edges, 2)
    node_count += rng.randint(0, 2)  # isolated nodes
    return relabelled(rng, node_count, edges)


def hub_graph(rng):
    """A few hubs with many neighbours: vote maps with many labels that grow past their buckets."""
    node_count = rng.randint(30, 250)
    hubs = rng.sample(range(node_count), rng.randint(1, 4))
    edges = [(h, rng.randrange(node_count)) for h in hubs for _ in range(rng.randint(15, 120))]
    edges += [(rng.randrange(node_count), rng.randrange(node_count)) for _ in range(node_count)]
    edges += [(h, h) for h in hubs if rng.random() < 0.3]
    rng.shuffle(edges)
    return node_count, edges


GRAPHS = [("multigraph", random_multigraph), ("ties", tie_rich_graph), ("hubs", hub_graph)]


@pytest.mark.parametrize(("kind", "make"), GRAPHS, ids=[kind for kind, _ in GRAPHS])
@pytest.mark.parametrize("block", range(10))
def test_module_matches_plain_engine(plain_core, kind, make, block):
    # 10 blocks x 40 seeds x 3 kinds: 1200 graphs, each at every max_iter.
    for seed in range(block * 40, block * 40 + 40):
        node_count, edges = make(random.Random(f"{kind}-{seed}"))
        fast, plain = ORVI_Core(node_count, edges), plain_core(node_count, edges)
        for max_iter in MAX_ITERS:
            expected = list(plain.fit_predict(max_iter).items())
            assert list(fast.fit_predict(max_iter).items()) == expected, (kind, seed, max_iter)


@pytest.mark.parametrize("seed", range(3))
def test_larger_graphs_match_plain_engine(plain_core, seed):
    rng = random.Random(seed)
    node_count = 3000
    ends = []
    edges = []
    for _ in range(20000):  # half of the ends by degree, so hubs form
        u = rng.randrange(node_count)
        v = rng.choice(ends) if ends and rng.random() < 0.5 else rng.randrange(node_count)
        ends += (u, v)
        edges.append((u, v))
    fast, plain = ORVI_Core(node_count, edges), plain_core(node_count, edges)
    for max_iter in MAX_ITERS:
        assert list(fast.fit_predict(max_iter).items()) == list(plain.fit_predict(max_iter).items())
