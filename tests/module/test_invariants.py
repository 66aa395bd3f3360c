"""Properties that every labelling must have, checked on random multigraphs (repeated pairs,
loops, isolated nodes) and random max_iter values.

Each property follows from the rules of the engine, not from a recorded result:

* the result has one entry per node id, with labels 0, 1, 2, ... numbered in order of first
  appearance by ascending id, and its key order depends on the node count alone (the result map
  is filled with the ids 0..n-1 in ascending order);
* labels only ever travel along edges (a node attaches to a neighbour, a sweep copies a
  neighbour's label), so two nodes with one label lie in one connected component, and a label
  set never grows: more sweeps never give more communities;
* the graph model only sees the pairs' values and their order, so any accepted container, any
  spelling of a pair and either orientation of a pair give an identical result;
* nodes without pairs change nothing for the others and each get a community of their own;
* a max_iter of 0 or less runs no sweep, so every such value gives the same result.
"""

import random

import pytest
from _orvi_core import ORVI_Core
from hypothesis import given, settings
from hypothesis import strategies as st
from spellings import CONTAINERS, pair_spellings

pytestmark = pytest.mark.libcxx

# ---------------------------------------------------------------------------------------------
# Graphs.


@st.composite
def small_graphs(draw, max_nodes=24, max_pairs=50):
    """Any multigraph on few nodes: repeated pairs and loops come up often."""
    n = draw(st.integers(0, max_nodes))
    if n == 0:
        return 0, []
    ids = st.integers(0, n - 1)
    pairs = draw(st.lists(st.tuples(ids, ids), max_size=max_pairs))
    # repeat some pairs, in either orientation, and add some loops
    for _ in range(draw(st.integers(0, 4))):
        if pairs:
            u, v = pairs[draw(st.integers(0, len(pairs) - 1))]
            pairs.insert(
                draw(st.integers(0, len(pairs))), (v, u) if draw(st.booleans()) else (u, v)
            )
    for _ in range(draw(st.integers(0, 2))):
        w = draw(ids)
        pairs.insert(draw(st.integers(0, len(pairs))), (w, w))
    return n, pairs


@st.composite
def clustered_graphs(draw):
    """A seeded random graph of dense groups with a few links between them, some isolated nodes,
    repeated pairs and loops: large enough for the seeding and the sweeps to have work to do."""
    rng = random.Random(draw(st.integers(0, 2**32 - 1)))
    groups = rng.randint(1, 6)
    size = rng.randint(2, 12)
    isolated = rng.randint(0, 3)
    n = groups * size + isolated
    members = list(range(n))
    rng.shuffle(members)  # groups are not blocks of consecutive ids
    pairs = []
    for g in range(groups):
        block = members[g * size : (g + 1) * size]
        for _ in range(rng.randint(size, 3 * size)):
            pairs.append((rng.choice(block), rng.choice(block)))
    connected = members[: groups * size]
    for _ in range(rng.randint(0, groups * 2)):
        pairs.append((rng.choice(connected), rng.choice(connected)))
    rng.shuffle(pairs)
    return n, pairs


graphs = st.one_of(small_graphs(), clustered_graphs())
max_iters = st.one_of(st.integers(-3, 3), st.integers(4, 60))


def labelling(n, pairs, max_iter=50):
    return ORVI_Core(n, pairs).fit_predict(max_iter)


def components(n, pairs):
    """Connected component of every node, by union-find."""
    parent = list(range(n))

    def find(x):
        while parent[x] != x:
            parent[x] = parent[parent[x]]
            x = parent[x]
        return x

    for u, v in pairs:
        parent[find(u)] = find(v)
    return [find(x) for x in range(n)]


# ---------------------------------------------------------------------------------------------
# The shape of every result.


@given(graph=graphs, max_iter=max_iters)
def test_labels_are_compact_and_stay_inside_components(graph, max_iter):
    n, pairs = graph
    result = labelling(n, pairs, max_iter)
    assert type(result) is dict
    assert sorted(result) == list(range(n))
    assert all(type(k) is int and type(v) is int for k, v in result.items())
    # compact, in order of first appearance by ascending id: node 0 has label 0, and label c + 1
    # appears only after label c
    first_seen = []
    for node in range(n):
        if result[node] not in first_seen:
            first_seen.append(result[node])
    assert first_seen == list(range(len(first_seen)))
    # one label, one component (labels travel only along edges)
    component = components(n, pairs)
    owner = {}
    for node in range(n):
        assert owner.setdefault(result[node], component[node]) == component[node], (
            f"label {result[node]} spans two components"
        )
    # the key order is that of the result map filled with 0..n-1: the same for every graph
    assert list(result) == list(labelling(n, []))


@settings(max_examples=max(20, settings.default.max_examples // 3))
@given(graph=graphs)
def test_more_sweeps_never_give_more_communities(graph):
    """A sweep only copies labels that neighbours hold at that moment, so the set of labels can
    only shrink from one max_iter to the next."""
    n, pairs = graph
    engine = ORVI_Core(n, pairs)
    counts = [len(set(engine.fit_predict(m).values())) for m in range(12)]
    assert counts == sorted(counts, reverse=True)
    assert counts[0] >= len(set(components(n, pairs)))


@given(graph=graphs, max_iter=max_iters)
def test_calls_repeat_exactly_and_return_fresh_dicts(graph, max_iter):
    n, pairs = graph
    engine = ORVI_Core(n, pairs)
    first = engine.fit_predict(max_iter)
    expected = list(first.items())
    first.clear()  # the caller owns the dict; the object does not keep it
    second = engine.fit_predict(max_iter)
    third = engine.fit_predict(max_iter=max_iter)
    assert second is not third
    assert list(second.items()) == expected
    assert list(third.items()) == expected
    assert list(labelling(n, pairs, max_iter).items()) == expected  # and so does a new object


@given(graph=graphs, low=st.integers(-(2**31), -1))
def test_every_nonpositive_max_iter_runs_no_sweep(graph, low):
    n, pairs = graph
    engine = ORVI_Core(n, pairs)
    assert list(engine.fit_predict(low).items()) == list(engine.fit_predict(0).items())
    assert list(engine.fit_predict().items()) == list(engine.fit_predict(50).items())


# ---------------------------------------------------------------------------------------------
# What the graph model does not see.


@given(
    graph=graphs,
    max_iter=max_iters,
    kind=st.sampled_from(sorted(CONTAINERS)),
    choice=st.randoms(use_true_random=False),
)
def test_containers_and_pair_spellings_agree(graph, max_iter, kind, choice):
    n, pairs = graph
    expected = list(labelling(n, pairs, max_iter).items())
    spelled = [choice.choice(pair_spellings(u, v, n)) for u, v in pairs]
    if kind == "zip":
        spelled = [tuple(p) for p in spelled]
    edges = CONTAINERS[kind](spelled)
    assert list(ORVI_Core(n, edges).fit_predict(max_iter).items()) == expected


@given(graph=graphs, max_iter=max_iters, flips=st.randoms(use_true_random=False))
def test_orientation_of_pairs_is_invisible(graph, max_iter, flips):
    """(u, v) and (v, u) add the same entries to the same two neighbour lists, get the same
    common count and, since deg u + deg v is the same integer either way, the same weight in
    both directions, placed at the same position of the weight list; strengths sum sorted lists.
    So flipping any pairs in place leaves every double of the model, and the result, identical."""
    n, pairs = graph
    expected = list(labelling(n, pairs, max_iter).items())
    everything = [(v, u) for u, v in pairs]
    some = [(v, u) if flips.random() < 0.5 else (u, v) for u, v in pairs]
    assert list(labelling(n, everything, max_iter).items()) == expected
    assert list(labelling(n, some, max_iter).items()) == expected


@given(graph=graphs, max_iter=max_iters, extra=st.integers(1, 20))
def test_added_isolated_nodes_change_nothing_else(graph, max_iter, extra):
    """Nodes without pairs add no weight, so the threshold and every strength stay; they are
    skipped by the seeding and the sweeps, and nobody can take their labels. The first n nodes
    keep their labels, and the new ones get the next labels in ascending order."""
    n, pairs = graph
    before = labelling(n, pairs, max_iter)
    after = labelling(n + extra, pairs, max_iter)
    count = len(set(before.values()))
    assert {i: after[i] for i in range(n)} == before
    assert [after[n + i] for i in range(extra)] == list(range(count, count + extra))
