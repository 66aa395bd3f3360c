"""The graph model built by the constructor: neighbour lists, weights, strengths, threshold.

The engine probe prints the model with every double in hexadecimal, so these checks are exact.
"""

import math
import random
from fractions import Fraction

import pytest
from graphs import random_multigraph
from reference import reference_model

pytestmark = [pytest.mark.libcxx, pytest.mark.uninstrumented]

UP = math.inf


def test_empty_graphs(model_probe):
    assert model_probe.graph(0, []) == {
        "adjacency": [], "degree": [], "weights": [], "strength": [],
        "num_nodes": 0, "num_edges": 0, "threshold": 0.0,
    }  # fmt: skip
    model = model_probe.graph(3, [])
    assert model["adjacency"] == [[], [], []]
    assert model["degree"] == [0, 0, 0]
    assert model["weights"] == [{}, {}, {}]
    assert model["strength"] == [0.0, 0.0, 0.0]
    assert model["threshold"] == 0.0


SMALL_GRAPHS = {
    "one edge": (2, [(0, 1)], [{1: 1 / 3}, {0: 1 / 3}], [1 / 3, 1 / 3], 1 / 3),
    "path": (3, [(0, 1), (1, 2)], [{1: 0.25}, {0: 0.25, 2: 0.25}, {1: 0.25}], [0.25, 0.5, 0.25], 0.25),
    "triangle": (3, [(0, 1), (1, 2), (0, 2)],
                 [{1: 0.5, 2: 0.5}, {0: 0.5, 2: 0.5}, {0: 0.5, 1: 0.5}], [1.0, 1.0, 1.0], 0.5),
    "repeated pair": (2, [(0, 1), (0, 1)], [{1: 0.2}, {0: 0.2}], [0.4, 0.4], 0.2),
    "repeated reversed": (2, [(0, 1), (1, 0)], [{1: 0.2}, {0: 0.2}], [0.4, 0.4], 0.2),
    "loop": (1, [(0, 0)], [{0: 1.0}], [2.0], 1.0),
    "loop and edge": (2, [(0, 0), (0, 1)], [{0: 1.0, 1: 0.5}, {0: 0.5}], [2.5, 0.5],
                      (1 - math.exp(-(0.25 / 0.75))) * 0.25 + 0.75),
}  # fmt: skip


@pytest.mark.parametrize(
    ("node_count", "edges", "weights", "strength", "threshold"),
    SMALL_GRAPHS.values(),
    ids=SMALL_GRAPHS.keys(),
)
def test_small_graph_models(model_probe, node_count, edges, weights, strength, threshold):
    model = model_probe.graph(node_count, edges)
    assert model["weights"] == weights
    assert model["strength"] == strength
    assert model["threshold"] == threshold
    assert model["num_edges"] == len(edges)


@pytest.mark.parametrize(
    ("node_count", "edges", "adjacency", "degree"),
    [
        (2, [(0, 1), (1, 0)], [[1, 1], [0, 0]], [2, 2]),
        (1, [(0, 0)], [[0, 0]], [2]),
        (2, [(0, 0), (0, 1)], [[0, 0, 1], [0]], [3, 1]),
        (4, [(3, 0), (0, 2), (1, 0), (2, 0)], [[1, 2, 2, 3], [0], [0, 0], [0]], [4, 1, 2, 1]),
    ],
)
def test_neighbour_lists_keep_every_occurrence_sorted(
    model_probe, node_count, edges, adjacency, degree
):
    model = model_probe.graph(node_count, edges)
    assert model["adjacency"] == adjacency
    assert model["degree"] == degree


def test_star_with_triangle_only_heaviest_edge_beats_threshold(model_probe):
    model = model_probe.graph(4, [(0, 1), (0, 2), (0, 3), (1, 2)])
    assert model["weights"][0] == {1: 0.4, 2: 0.4, 3: 0.2}
    assert model["weights"][1] == {0: 0.4, 2: 0.5}
    assert model["strength"] == [1.0, 0.4 + 0.5, 0.4 + 0.5, 0.2]
    assert 0.4 < model["threshold"] < 0.41


def test_summation_order_separates_equal_strengths(model_probe):
    triangles = [(0, 1), (1, 2), (0, 2), (3, 4), (4, 5), (3, 5), (2, 3)]
    model = model_probe.graph(6, triangles)
    strength = model["strength"]
    assert strength[2] == (0.4 + 0.4) + 1 / 7
    assert strength[3] == (1 / 7 + 0.4) + 0.4
    assert strength[3] == math.nextafter(strength[2], UP)
    assert 0.4 < model["threshold"] < 0.5  # about 0.42: no weight of 0.4 passes, 0.5 does


def test_one_pass_variance_lifts_cycle_threshold(model_probe):
    six = model_probe.graph(6, [(i, (i + 1) % 6) for i in range(6)])
    assert all(w == 0.2 for row in six["weights"] for w in row.values())
    assert six["threshold"] == math.nextafter(0.2, UP)
    five = model_probe.graph(5, [(i, (i + 1) % 5) for i in range(5)])
    assert five["threshold"] == 0.2


def test_complete_graph_threshold_above_every_weight(model_probe):
    model = model_probe.graph(5, [(i, j) for i in range(5) for j in range(i + 1, 5)])
    weight = 2 / 3
    assert Fraction(weight) < Fraction(2, 3)
    assert all(w == weight for row in model["weights"] for w in row.values())
    assert model["threshold"] == math.nextafter(weight, UP)


def heavy_repeats(seed):
    """Pairs and loops repeated past 255 times, where multiplicity marks widen, among others."""
    rng = random.Random(seed)
    times = rng.choice([254, 255, 256, 600])
    edges = [(0, 1)] * times + [(2, 2)] * (times // 2) + [(1, 0)] * 3 + [(0, 2)] * (times - 100)
    edges += [(rng.randrange(30), rng.randrange(30)) for _ in range(100)]
    rng.shuffle(edges)
    return 30, edges


@pytest.mark.parametrize("seed", range(48))
def test_model_matches_plain_rules(model_probe, seed):
    rng = random.Random(seed)
    node_count, edges = heavy_repeats(seed) if seed >= 40 else random_multigraph(rng)
    adjacency, weights, strength, threshold = reference_model(node_count, edges)
    model = model_probe.graph(node_count, edges)
    assert model["adjacency"] == adjacency
    assert model["degree"] == [len(a) for a in adjacency]
    assert model["weights"] == weights
    assert model["strength"] == strength
    assert model["threshold"] == threshold
