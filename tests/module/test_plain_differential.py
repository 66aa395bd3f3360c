"""The module against the plain reference engine: full results, items in order, on many graphs.

The module takes faster paths (flat per-call arrays, skipping nodes whose neighbourhood did not
change, vote maps from a pool, no map for one- or two-label neighbourhoods, weights computed per
distinct pair); each must give the same bits as the plain rules on every input.
"""

import random

import pytest
from _orvi_core import ORVI_Core
from graphs import hub_graph, random_multigraph, repeated_pairs_graph, skewed_graph, tie_rich_graph

pytestmark = [pytest.mark.older, pytest.mark.libcxx]

MAX_ITERS = (-1, 0, 1, 2, 3, 50)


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
    node_count, edges = skewed_graph(random.Random(seed))
    fast, plain = ORVI_Core(node_count, edges), plain_core(node_count, edges)
    for max_iter in MAX_ITERS:
        assert list(fast.fit_predict(max_iter).items()) == list(plain.fit_predict(max_iter).items())


@pytest.mark.parametrize("repeats", [254, 255, 256, 700])
def test_heavily_repeated_pairs_match_plain_engine(plain_core, repeats):
    """Multiplicities are counted in bytes while they stay below 255 and in 32-bit counts past
    that; a pair repeated across that limit, a loop repeated as often, and lists with and
    without repeats side by side must weigh exactly as the plain rules say."""
    node_count, edges = repeated_pairs_graph(random.Random(repeats), repeats)
    fast, plain = ORVI_Core(node_count, edges), plain_core(node_count, edges)
    for max_iter in MAX_ITERS:
        assert list(fast.fit_predict(max_iter).items()) == list(plain.fit_predict(max_iter).items())
