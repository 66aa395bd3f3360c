"""The module against the plain Python statement of its rules (tests/support/reference.py): full results,
items in order, on many small graphs, for every kind of max_iter.

The statement shares no code with either C++ engine, so a rule copied wrong into both is caught
here. Its one borrowed fact is the standard library's hash map order (bucket counts and
placement), which decides exact vote ties and the result's key order: libstdc++'s or libc++'s,
whichever the module is built against, and that model is checked against the real
std::unordered_map first.
"""

import random

import pytest
import reference
from _orvi_core import ORVI_Core
from graph_strategies import small_graphs
from graphs import hub_graph, petal_graph, random_multigraph, tie_rich_graph
from hypothesis import given
from probes import HashOrderProbe
from reference import (
    propagate,
    reference_fit_predict,
    reference_model,
    result_key_order,
    seed_labels,
)

pytestmark = pytest.mark.libcxx

MAX_ITERS = (-1, 0, 1, 2, 3, 50)
GRAPHS = {
    "multigraph": random_multigraph,
    "ties": tie_rich_graph,
    "hubs": hub_graph,
    "petals": petal_graph,
}


@pytest.fixture(scope="session")
def hash_order():
    return HashOrderProbe.build()


def modelled(keys):
    votes = reference.map_model()
    for key in keys:
        votes[key] = votes[key] + 1.0 if key in votes else 1.0
    return votes.bucket_count, list(votes)


def key_sequences(rng):
    """Insertion sequences that collide in buckets, repeat keys and grow through several counts."""
    for _ in range(300):
        length = rng.choice([rng.randint(0, 16), rng.randint(10, 70), rng.randint(50, 700)])
        span = rng.choice([length // 2 + 1, 4 * length + 1, 2**31])
        yield [rng.randrange(span) for _ in range(length)]
    for count in (13, 29, 59, 127, 257):  # multiples of a bucket count share its bucket 0
        yield [count * rng.randrange(50) + rng.randrange(3) for _ in range(3 * count)]
    yield list(range(5000, 0, -1))
    yield [rng.randrange(2**31) for _ in range(25000)]


@pytest.mark.map_model
def test_vote_map_order_is_the_standard_librarys(hash_order):
    sequences = list(key_sequences(random.Random(7)))
    assert [modelled(keys) for keys in sequences] == hash_order(sequences)


# Node counts on either side of the bucket counts that the result map grows through.
KEY_ORDER_COUNTS = [0, 1, 2, 3, 5, 12, 13, 14, 23, 29, 30, 40, 59, 60, 97, 98, 100, 128, 199, 200]
KEY_ORDER_COUNTS += [1000, 20000, 100_003, 1_000_000]


@pytest.mark.map_model
@pytest.mark.parametrize("count", KEY_ORDER_COUNTS)
def test_result_key_order_is_the_standard_librarys(model_probe, count):
    """The result's keys come in the iteration order of a std::unordered_map filled with the
    node ids in ascending order: the Python model of that order, the probe (built with the same
    standard library) and the module's results, with and without pairs, agree."""
    expected = result_key_order(count)
    assert expected == model_probe.key_order(count)
    alone = ORVI_Core(count, []).fit_predict(0)
    assert list(alone) == expected
    assert alone == {i: i for i in range(count)}
    paired = ORVI_Core(count, [(i, i + 1) for i in range(0, count - 1, 2)]).fit_predict()
    assert list(paired) == expected


PATH5 = [(0, 1), (1, 2), (2, 3), (3, 4)]
STAR_TRIANGLE = [(0, 1), (0, 2), (0, 3), (1, 2)]
SIX = [(0, 1), (0, 2), (1, 4), (2, 3), (3, 4), (3, 5)]
BRIDGED_TRIANGLES = [(0, 1), (1, 2), (0, 2), (3, 4), (4, 5), (3, 5), (2, 3)]
SWEEPS = [
    # node count, pairs, max_iter, sweeps run, labels after them (before compaction)
    (1, [(0, 0)], 50, 1, [0]),
    (2, [(0, 1)], 1, 1, [1, 1]),
    (2, [(0, 1)], 2**31 - 1, 2, [1, 1]),
    (5, PATH5, 50, 2, [1, 1, 3, 3, 3]),
    (4, STAR_TRIANGLE, 1, 1, [2, 2, 2, 0]),
    (4, STAR_TRIANGLE, 2, 2, [2, 2, 2, 2]),
    (4, STAR_TRIANGLE, 50, 3, [2, 2, 2, 2]),
    (4, [(0, 1), (0, 2), (2, 3), (2, 3)], 50, 2, [0, 0, 2, 2]),
    (6, BRIDGED_TRIANGLES, 50, 2, [1, 1, 1, 5, 5, 5]),
    (6, SIX, 50, 3, [1] * 6),
    (3, [], 50, 1, [0, 1, 2]),
    (3, PATH5[:2], 0, 0, [0, 1, 2]),
    (3, PATH5[:2], -5, 0, [0, 1, 2]),
]


@pytest.mark.parametrize(("node_count", "edges", "max_iter", "sweeps", "labels"), SWEEPS)
def test_python_rules_run_the_traced_sweeps(node_count, edges, max_iter, sweeps, labels):
    """The statement itself follows the hand-traced runs: how many sweeps, and where they end
    (test_detection holds the same runs' compact results for the module)."""
    model = reference_model(node_count, edges)
    traced = seed_labels(*model)
    assert propagate(model, traced, max_iter) == sweeps
    assert traced == labels


@pytest.mark.map_model
@pytest.mark.parametrize("kind", GRAPHS)
@pytest.mark.parametrize("block", range(4))
def test_module_follows_python_rules(kind, block):
    # 4 blocks x 15 seeds x 4 kinds: 240 graphs, each at every max_iter.
    for seed in range(block * 15, block * 15 + 15):
        node_count, edges = GRAPHS[kind](random.Random(f"rules-{kind}-{seed}"))
        core, model = ORVI_Core(node_count, edges), reference_model(node_count, edges)
        for max_iter in MAX_ITERS:
            expected = list(reference_fit_predict(node_count, edges, max_iter, model).items())
            assert list(core.fit_predict(max_iter).items()) == expected, (kind, seed, max_iter)


@pytest.mark.map_model
@given(small_graphs())
def test_module_follows_python_rules_on_tiny_graphs(graph):
    node_count, edges = graph
    core, model = ORVI_Core(node_count, edges), reference_model(node_count, edges)
    for max_iter in MAX_ITERS:
        expected = list(reference_fit_predict(node_count, edges, max_iter, model).items())
        assert list(core.fit_predict(max_iter).items()) == expected, max_iter
