"""The threaded engine against the one-thread module on the differential corpus: the graphs that
the module is checked on against the plain engine and against the Python statement of its rules
give the same labels and the same per-sweep changes on every number of threads, built and
detected on that many, with every schedule of the sweeps (threaded.py).

A team's start and barriers cost far more than these small graphs' sweeps, the more so when
the threads outnumber the cores, so every graph runs every (schedule, max_iter) on 1 and 2
threads, each schedule at one max_iter on 3 threads, and one of the twelve combinations on
each larger count: a different one for each graph and count, so that the corpus covers every
combination on every count many times over.
"""

import random

import pytest
from _orvi_core import ORVI_Core
from graph_strategies import small_graphs
from graphs import (
    hub_graph,
    petal_graph,
    random_multigraph,
    repeated_pairs_graph,
    skewed_graph,
    tie_rich_graph,
)
from hypothesis import given
from hypothesis import strategies as st
from reference import propagate, reference_model, seed_labels
from threaded import (
    MAX_ITERS,
    SANITIZER,
    SCHEDULES,
    THREADS,
    UNDER_TSAN,
    Expected,
    every_combination,
    labels_by_node,
    middle_level_entries,
)

from orvi_core import _engine

pytestmark = [pytest.mark.libcxx, pytest.mark.concurrent]

COMBINATIONS = [(schedule, m) for schedule in SCHEDULES for m in MAX_ITERS]
# The sanitizers' builds look for memory and thread faults, which every code path reached by a
# slice of the corpus shows; the results of the whole corpus are checked on the plain build.
SEEDS_PER_BLOCK = {"plain": 4 if SANITIZER else 40, "rules": 2 if SANITIZER else 15}


def rotating_combinations(graph_index):
    def combinations(threads):
        if threads <= 2:
            return every_combination(threads)
        turn = graph_index + threads
        if threads == 3:  # each schedule, at one of the max_iter values
            return [(s, MAX_ITERS[(turn + k) % len(MAX_ITERS)]) for k, s in enumerate(SCHEDULES)]
        return [COMBINATIONS[turn % len(COMBINATIONS)]]

    return combinations


def check_corpus_graph(node_count, edges, graph_index, count_sweeps=False):
    model = reference_model(node_count, edges)
    expected = Expected(node_count, edges, middle_level_entries(model))
    if count_sweeps:  # the sweeps reported are those that the Python rules run
        sweeps = propagate(model, seed_labels(*model), max(MAX_ITERS))
        for max_iter in MAX_ITERS:
            assert len(expected.changes[max_iter]) == min(max_iter, sweeps), max_iter
    expected.check_all(rotating_combinations(graph_index))


PLAIN_GRAPHS = {"multigraph": random_multigraph, "ties": tie_rich_graph, "hubs": hub_graph}
RULES_GRAPHS = {**PLAIN_GRAPHS, "petals": petal_graph}


@pytest.mark.parametrize("kind", PLAIN_GRAPHS)
@pytest.mark.parametrize("block", range(10))
def test_plain_corpus_on_every_number_of_threads(kind, block):
    """The graphs of test_plain_differential, with their seeds."""
    count = SEEDS_PER_BLOCK["plain"]
    for seed in range(block * 40, block * 40 + count):
        node_count, edges = PLAIN_GRAPHS[kind](random.Random(f"{kind}-{seed}"))
        check_corpus_graph(node_count, edges, seed)


@pytest.mark.parametrize("kind", RULES_GRAPHS)
@pytest.mark.parametrize("block", range(4))
def test_rules_corpus_on_every_number_of_threads(kind, block, map_order_modelled):
    """The graphs of test_propagation_rules, with their seeds; the sweeps counted as the Python
    rules count them where their model of the hash map order is the module's."""
    count = SEEDS_PER_BLOCK["rules"]
    for seed in range(block * 15, block * 15 + count):
        node_count, edges = RULES_GRAPHS[kind](random.Random(f"rules-{kind}-{seed}"))
        check_corpus_graph(node_count, edges, seed, count_sweeps=map_order_modelled)


LARGER = [("skewed", seed) for seed in range(1 if UNDER_TSAN else 3)]
LARGER += [("repeats", repeats) for repeats in ([255] if UNDER_TSAN else [254, 255, 256, 700])]


@pytest.mark.parametrize(("kind", "seed"), LARGER)
def test_larger_corpus_graphs_in_every_combination(kind, seed):
    """The hub-forming graphs and the heavily repeated pairs of test_plain_differential, on
    every number of threads with every schedule and max_iter."""
    rng = random.Random(seed)
    node_count, edges = skewed_graph(rng) if kind == "skewed" else repeated_pairs_graph(rng, seed)
    model = reference_model(node_count, edges)
    Expected(node_count, edges, middle_level_entries(model)).check_all(every_combination)


@given(
    small_graphs(),
    st.sampled_from(THREADS),
    st.integers(0, 40),
    st.sampled_from([-1, *MAX_ITERS, 3, 2**31 - 1]),
)
def test_tiny_graphs_with_any_threshold(graph, threads, level_entries, max_iter):
    """Any level threshold, not only the three of the corpus, and any max_iter."""
    node_count, edges = graph
    expected = labels_by_node(ORVI_Core(node_count, edges).fit_predict(max_iter))
    _, one_thread_changes = _engine.CommunityGraph(node_count, edges).detect(max_iter)
    graph_object = _engine.CommunityGraph(node_count, edges, threads=threads, threads_from=0)
    membership, changes = graph_object.detect(
        max_iter, threads=threads, threads_from=0, level_entries=level_entries
    )
    assert memoryview(membership).tolist() == expected
    assert changes == one_thread_changes
