"""The kernels of a rank's part (orvi_core._engine.rank_part) against plain Python statements of
what each computes, in one process: the multiset intersections, the grouping order, the weights
found and filled in a node's list, the strengths' sums in list order, the threshold's sums
carried from rank to rank, and the refusal of arrays of the wrong kind."""

import math
import random
from collections import Counter

import numpy as np
import pytest
from reference import E, winning_label

from orvi_core import _engine

kernels = _engine.rank_part


def sorted_lists(rng, count, longest, values):
    lists = [
        sorted(rng.randrange(values) for _ in range(rng.randint(0, longest))) for _ in range(count)
    ]
    offsets = np.zeros(count + 1, dtype=np.int64)
    offsets[1:] = np.cumsum([len(x) for x in lists])
    flat = np.array([v for x in lists for v in x], dtype=np.int32)
    return lists, offsets, flat


# Short lists of few values (repeats), longer ones, long ones of a value repeated past what a
# byte's marks hold (600 entries of 2 values), few values among many.
@pytest.mark.parametrize(("longest", "values"), [(6, 4), (40, 30), (400, 50), (600, 2), (3, 1000)])
def test_common_counts_are_multiset_intersections(longest, values):
    rng = random.Random(longest * values)
    a, a_offsets, a_flat = sorted_lists(rng, 30, longest, values)
    b, b_offsets, b_flat = sorted_lists(rng, 30, rng.choice([3, longest]), values)
    pairs = [(rng.randrange(30), rng.randrange(30)) for _ in range(200)]
    i = np.array([p[0] for p in pairs], dtype=np.int64)
    j = np.array([p[1] for p in pairs], dtype=np.int64)
    found = kernels.common_counts(a_offsets, a_flat, b_offsets, b_flat, i, j)
    expected = [sum((Counter(a[x]) & Counter(b[y])).values()) for x, y in pairs]
    assert found.tolist() == expected


def test_common_counts_refuse_negative_values():
    offsets = np.array([0, 1], dtype=np.int64)
    node = np.zeros(1, dtype=np.int64)
    good, bad = np.array([1], dtype=np.int32), np.array([-1], dtype=np.int32)
    for a, b in [(bad, good), (good, bad)]:
        with pytest.raises(ValueError, match="negative"):
            kernels.common_counts(offsets, a, offsets, b, node, node)


@pytest.mark.parametrize("dtype", [np.int32, np.int64])
@pytest.mark.parametrize("key_count", [1, 3, 1000])
def test_group_order_is_the_stable_sort(dtype, key_count):
    keys = np.random.default_rng(key_count).integers(0, key_count, 5000).astype(dtype)
    order = kernels.group_order(keys, key_count)
    assert order.tolist() == np.argsort(keys, kind="stable").tolist()


@pytest.mark.parametrize("bad", [-1, 3])
def test_group_order_refuses_keys_out_of_range(bad):
    with pytest.raises(ValueError, match="outside"):
        kernels.group_order(np.array([0, bad, 1], dtype=np.int64), 3)


@pytest.mark.parametrize("dtype", [np.int32, np.int64])
@pytest.mark.parametrize(
    "starts",
    [[0, 10], [0, 3, 3, 7, 10], [0, 0, 0, 10], [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10], [0, 10, 10]],
    ids=["one rank", "an empty rank", "empty first ranks", "one id each", "empty last rank"],
)
def test_owners_are_the_last_ranks_starting_at_or_before_each_id(dtype, starts):
    bounds = np.array(starts, dtype=np.int64)
    ids = np.random.default_rng(len(starts)).integers(0, 10, 500).astype(dtype)
    expected = [max(r for r in range(len(starts) - 1) if starts[r] <= i) for i in ids.tolist()]
    assert kernels.owners_of(ids, bounds).tolist() == expected


def test_owners_of_positions_past_the_int32_range():
    bounds = np.array([0, 2**31, 2**33, 2**34], dtype=np.int64)
    ids = np.array([0, 2**31 - 1, 2**31, 2**33 - 1, 2**33, 2**34 - 1], dtype=np.int64)
    assert kernels.owners_of(ids, bounds).tolist() == [0, 0, 1, 1, 2, 2]


@pytest.mark.parametrize(
    ("ids", "starts", "words"),
    [
        ([5, 10], [0, 4, 10], "outside"),
        ([-1], [0, 4, 10], "outside"),
        ([2], [3, 4, 10], "outside"),
        ([1], [0, 5, 4, 10], "ascending"),
    ],
    ids=["past the last range", "negative", "before the first range", "descending starts"],
)
def test_owners_of_refuses_ids_outside_the_ranges(ids, starts, words):
    with pytest.raises(ValueError, match=words):
        kernels.owners_of(np.array(ids, dtype=np.int64), np.array(starts, dtype=np.int64))


@pytest.mark.parametrize(("nodes", "ghosts", "labels"), [(30, 0, 3), (40, 25, 4), (12, 60, 40)])
def test_inside_entries_count_the_neighbours_of_the_own_label(nodes, ghosts, labels):
    rng = random.Random(nodes * 100 + ghosts)
    lists, offsets, slots = sorted_lists(rng, nodes, 9, nodes + ghosts)  # loops included
    slot_labels = np.array([rng.randrange(labels) for _ in range(nodes + ghosts)], dtype=np.int32)
    expected = [sum(slot_labels[r] == slot_labels[u] for r in x) for u, x in enumerate(lists)]
    assert kernels.inside_entries(offsets, slots, slot_labels).tolist() == expected


@pytest.mark.parametrize(
    ("offsets", "slots", "labels", "words"),
    [
        ([0, 2], [0, 2], [0, 0], "a slot has no label"),
        ([0, 1, 3], [0, 1, 0], [0], "every owned node needs a label"),
        ([0, 3], [0, 1], [0, 0], "the number of slots"),
        ([1, 2], [0, 0], [0, 0], "from 0"),
        ([0, 2, 1, 2], [0, 0], [0, 0, 0], "ascending"),
    ],
    ids=[
        "a slot without a label",
        "a node without a label",
        "offsets past the slots",
        "offsets not from 0",
        "descending offsets",
    ],
)
def test_inside_entries_refuses_lists_that_do_not_fit(offsets, slots, labels, words):
    with pytest.raises(ValueError, match=words):
        kernels.inside_entries(
            np.array(offsets, dtype=np.int64),
            np.array(slots, dtype=np.int32),
            np.array(labels, dtype=np.int32),
        )


def test_pair_weights_are_one_division():
    common = np.array([0, 2, 5, 0], dtype=np.int64)
    du = np.array([1, 3, 5, 2**31 - 1], dtype=np.int64)
    dv = np.array([1, 4, 5, 2**31 - 1], dtype=np.int64)
    found = kernels.pair_weights(common, du, dv)
    expected = [(c + 1) / (x + y - c + 1) for c, x, y in zip(common, du, dv, strict=True)]
    assert found.tolist() == [float(e) for e in expected]


def test_weights_filled_and_found_in_the_lists():
    rng = random.Random(5)
    lists, offsets, flat = sorted_lists(rng, 40, 12, 8)
    entry_weight = np.zeros(len(flat))
    nodes, ids, weights = [], [], []
    for u, values in enumerate(lists):
        for v in sorted(set(values)):
            nodes.append(u)
            ids.append(v)
            weights.append(rng.random())
    nodes_a = np.array(nodes, dtype=np.int64)
    ids_a = np.array(ids, dtype=np.int32)
    kernels.fill_weights(offsets, flat, nodes_a, ids_a, np.array(weights), entry_weight)
    expected = [
        {v: w for u2, v, w in zip(nodes, ids, weights, strict=True) if u2 == u}
        for u in range(len(lists))
    ]
    assert entry_weight.tolist() == [expected[u][v] for u, x in enumerate(lists) for v in x]
    found = kernels.weights_at(offsets, flat, entry_weight, nodes_a, ids_a)
    assert found.tolist() == weights


def test_vote_factors_are_the_logarithms():
    strengths = np.random.default_rng(6).random(300) * 50.0
    expected = [math.log(2.718281828459045 + s) for s in strengths.tolist()]
    assert kernels.vote_factors(strengths).tolist() == expected


def test_strengths_sum_each_list_in_order():
    rng = np.random.default_rng(3)
    degree = rng.integers(0, 9, 50)
    offsets = np.concatenate(([0], np.cumsum(degree))).astype(np.int64)
    weights = rng.random(int(offsets[-1])) * 10.0 ** rng.integers(-8, 8, int(offsets[-1]))
    expected = []
    for u in range(50):
        total = 0.0
        for w in weights[offsets[u] : offsets[u + 1]].tolist():
            total = total + w
        expected.append(total)
    assert kernels.strengths(offsets, weights).tolist() == expected


def test_threshold_sums_carried_across_ranks_equal_one_pass():
    """Cut anywhere, the chain of partial sums gives the one-pass sums, bit for bit."""
    weights = np.random.default_rng(4).random(1000) ** 3
    whole = kernels.add_weights(weights, 0.0, 0.0)
    total, squares = 0.0, 0.0
    for part in np.split(weights, [0, 10, 11, 500, 999]):
        total, squares = kernels.add_weights(np.ascontiguousarray(part), total, squares)
    assert (total, squares) == whole
    plain_total = plain_squares = 0.0
    for w in weights.tolist():
        plain_total, plain_squares = plain_total + w, plain_squares + w * w
    assert whole == (plain_total, plain_squares)
    m = len(weights)
    mean = plain_total / m
    sd = math.sqrt(plain_squares / m - mean * mean)
    expected = (1.0 - math.exp(-(sd / mean))) * sd + mean
    assert kernels.weight_threshold(total, squares, m) == expected
    assert kernels.weight_threshold(0.0, 0.0, 0) == 0.0


@pytest.mark.parametrize(
    "call",
    [
        lambda: kernels.strengths(np.array([0, 1], dtype=np.int32), np.zeros(1)),
        lambda: kernels.strengths(np.array([0, 2], dtype=np.int64), np.zeros(1)),
        lambda: kernels.group_order(np.zeros(3, dtype=np.float64), 2),
        lambda: kernels.vote_factors(np.zeros(4)[::2]),
    ],
    ids=["dtype", "length", "float keys", "strided"],
)
def test_arrays_of_the_wrong_kind_are_refused(call):
    with pytest.raises((TypeError, ValueError)):
        call()


@pytest.mark.parametrize(
    ("first", "owned", "node_count", "entries"),
    # Ghosts counted in a bitmap of their ids (few ids beside the entries), the fourth among
    # many words; then found through the table of blocks (ids many beside the entries), the
    # last in many blocks.
    [
        (0, 30, 30, 400),
        (40, 25, 3000, 400),
        (7, 0, 90, 0),
        (5000, 300, 10**6, 60_000),
        (100, 20, 10**6, 2000),
        (5000, 300, 10**7, 60_000),
    ],
)
def test_lists_slots_runs_and_ghosts_of_a_rank(first, owned, node_count, entries):
    """A rank's part built from its entries in any order, against sorting and searching."""
    rng = np.random.default_rng(first + owned)
    u = rng.integers(first, first + max(owned, 1), entries).astype(np.int32)
    v = rng.integers(0, node_count, entries).astype(np.int32)
    v[::7] = u[::7]  # loops, and repeats below
    v[1::5] = v[0:-1:5][: len(v[1::5])]
    offsets, neighbours = kernels.build_lists(u, v, first, owned)
    order = np.lexsort((v, u))
    assert neighbours.tolist() == v[order].tolist()
    assert offsets.tolist() == [0, *np.cumsum(np.bincount(u - first, minlength=owned)).tolist()]
    outside = (neighbours < first) | (neighbours >= first + owned)
    ghosts = np.unique(neighbours[outside]).astype(np.int32)
    slots = kernels.slots_of(neighbours, first, owned, ghosts)
    expected = np.where(outside, owned + np.searchsorted(ghosts, neighbours), neighbours - first)
    assert slots.tolist() == expected.tolist()
    node_of = np.repeat(np.arange(owned), np.diff(offsets))
    ghost_offsets, ghost_neighbours = kernels.ghost_lists(offsets, slots, len(ghosts))
    ghost_of = slots[outside] - owned
    counts = np.bincount(ghost_of, minlength=len(ghosts))
    assert ghost_offsets.tolist() == [0, *np.cumsum(counts).tolist()]
    # Each ghost's owned neighbours in node order, one per entry.
    by_ghost = np.argsort(ghost_of, kind="stable")
    assert ghost_neighbours.tolist() == node_of[outside][by_ghost].tolist()


@pytest.mark.parametrize(
    "starts",
    # Empty ranks, at the ends and between.
    [[0, 50], [0, 10, 10, 37, 50], [0, 0, 25, 50, 50], [0, 1, 2, 3, 4, 5, 6, 7, 50]],
)
def test_entries_by_owner_go_to_the_ranks_of_their_nodes(starts):
    rng = np.random.default_rng(len(starts))
    u = rng.integers(0, 50, 3000).astype(np.int32)
    v = rng.integers(0, 50, 3000).astype(np.int32)
    bounds = np.array(starts, dtype=np.int64)
    nodes, neighbours, counts = kernels.entries_by_owner(u, v, bounds)
    ranks = len(starts) - 1
    expected = [[] for _ in range(ranks)]
    for a, b in zip(u.tolist(), v.tolist(), strict=True):
        for node, neighbour in ((a, b), (b, a)):
            owner = max(r for r in range(ranks) if starts[r] <= node)
            expected[owner].append((node, neighbour))
    assert counts.tolist() == [len(part) for part in expected]
    found = list(zip(nodes.tolist(), neighbours.tolist(), strict=True))
    assert found == [entry for part in expected for entry in part]


def test_entries_of_nodes_not_owned_are_refused():
    with pytest.raises(ValueError, match="not an owned node"):
        kernels.build_lists(np.array([5, 9], np.int32), np.array([1, 2], np.int32), 5, 4)


def tiny_sweeps():
    """Owned nodes 0 and 1, ghost slots 2 and 3; node 0 hears only ghost 2, node 1 only
    ghost 3. Peer 0 holds both owned nodes as ghosts, peer 1 node 1."""
    labels = np.array([0, 1, 7, 9], dtype=np.int32)
    stale = np.ones(2, dtype=np.uint8)
    sweeps = kernels.Sweeps(
        np.array([0, 1, 2], dtype=np.int64),
        np.array([2, 3], dtype=np.int32),
        np.ones(2),
        np.array([0, 1, 2], dtype=np.int64),
        np.array([0, 1], dtype=np.int64),
        labels,
        stale,
    )
    return sweeps, labels, stale


def test_only_labels_changed_since_sent_are_sent_with_their_places():
    sweeps, labels, _ = tiny_sweeps()
    send, parts = np.array([0, 1, 1], dtype=np.int64), np.array([2, 1], dtype=np.int64)
    pairs, counts = sweeps.changed_labels(send, parts)
    assert (pairs.tolist(), counts.tolist()) == ([], [0, 0])
    assert sweeps.visit(np.array([0], dtype=np.int64)) == 1
    pairs, counts = sweeps.changed_labels(send, parts)
    assert (pairs.tolist(), counts.tolist()) == ([[0, 7]], [1, 0])
    assert sweeps.visit(np.array([1], dtype=np.int64)) == 1
    pairs, counts = sweeps.changed_labels(send, parts)
    # Node 1 is second in peer 0's part and first in peer 1's.
    assert (pairs.tolist(), counts.tolist()) == ([[1, 9], [0, 9]], [1, 1])
    pairs, counts = sweeps.changed_labels(send, parts)
    assert (pairs.tolist(), counts.tolist()) == ([], [0, 0])
    assert labels[:2].tolist() == [7, 9]


def test_received_labels_go_to_their_places_and_flag_the_neighbours():
    sweeps, labels, stale = tiny_sweeps()
    sweeps.visit(np.array([0, 1], dtype=np.int64))
    assert stale.tolist() == [0, 0]
    slots, slot_counts = np.array([2, 3], dtype=np.int64), np.array([1, 1], dtype=np.int64)
    # Peer 1 sends a new label for its one slot (3); peer 0 an unchanged one for slot 2.
    pairs = np.array([0, 7, 0, 5], dtype=np.int32)
    sweeps.receive_changed(slots, slot_counts, pairs, np.array([1, 1], dtype=np.int64))
    assert labels.tolist() == [7, 9, 7, 5]
    assert stale.tolist() == [0, 1]


def plain_visits(order, lists, weights, strength, labels, stale):
    """The visits of a rank's sweeps as the rules state them: each node of the order in turn, if
    flagged, is unflagged and, if it has neighbours, takes the label its votes elect; a change
    flags its owned neighbours. Returns the number of changes."""
    changed = 0
    for u in order:
        if not stale[u]:
            continue
        stale[u] = 0
        if not lists[u]:
            continue
        winner = winning_label(lists[u], weights[u], strength, labels)
        if winner != labels[u]:
            labels[u] = winner
            changed += 1
            for r in lists[u]:
                if r < len(stale):
                    stale[r] = 1
    return changed


def owned_lists_of_ghosts(lists, owned, ghosts):
    """Per ghost slot (owned + g), the owned nodes whose lists name it, as lists and as the
    offsets and flat array the sweeps take."""
    ghost_lists = [[u for u, x in enumerate(lists) if g + owned in x] for g in range(ghosts)]
    offsets = np.zeros(ghosts + 1, dtype=np.int64)
    offsets[1:] = np.cumsum([len(x) for x in ghost_lists])
    return ghost_lists, offsets, np.array([u for x in ghost_lists for u in x], dtype=np.int64)


# Few labels and few distinct votes make exact ties; long orders (nodes visited again too) pass
# the distances ahead at which the loop fetches; lists long and short, and empty ones.
@pytest.mark.parametrize(
    ("owned", "ghosts", "longest", "label_count", "order_length", "seed"),
    [
        (60, 20, 8, 3, 300, 1),
        (200, 100, 60, 5, 200, 2),
        (30, 0, 4, 2, 90, 3),
        (5, 40, 30, 40, 7, 4),
    ],
)
def test_visits_elect_the_labels_the_rules_elect(
    owned, ghosts, longest, label_count, order_length, seed
):
    rng = random.Random(seed)
    slots = owned + ghosts
    lists, offsets, flat = sorted_lists(rng, owned, longest, slots)
    strength = [rng.choice([0.5, 1.0, 2.0, 3.5]) for _ in range(slots)]
    weights = [{r: rng.choice([0.25, 0.5, 1.0]) for r in x} for x in lists]
    votes = np.array(
        [math.log(E + strength[r]) * weights[u][r] for u, x in enumerate(lists) for r in x]
    )
    labels = [rng.randrange(label_count) for _ in range(slots)]
    stale = [int(rng.random() < 0.8) for _ in range(owned)]
    order = [rng.randrange(owned) for _ in range(order_length)]
    _, ghost_offsets, ghost_flat = owned_lists_of_ghosts(lists, owned, ghosts)
    got_labels, got_stale = np.array(labels, dtype=np.int32), np.array(stale, dtype=np.uint8)
    sweeps = kernels.Sweeps(
        offsets,
        flat,
        votes,
        ghost_offsets,
        ghost_flat,
        got_labels,
        got_stale,
    )
    changed = sweeps.visit(np.array(order, dtype=np.int64))
    expected = plain_visits(order, lists, weights, strength, labels, stale)
    assert (changed, got_labels.tolist(), got_stale.tolist()) == (expected, labels, stale)
    assert expected > 0


@pytest.mark.parametrize(("owned", "ghosts", "peers", "seed"), [(40, 90, 3, 1), (10, 200, 1, 2)])
def test_many_received_labels_take_their_slots_and_flag_as_the_rules_say(
    owned, ghosts, peers, seed
):
    # Enough pairs per peer to pass the distances ahead at which their slots are fetched.
    rng = random.Random(seed)
    lists, offsets, flat = sorted_lists(rng, owned, 12, owned + ghosts)
    labels = [rng.randrange(4) for _ in range(owned + ghosts)]
    ghost_lists, ghost_offsets, ghost_flat = owned_lists_of_ghosts(lists, owned, ghosts)
    got_labels, got_stale = np.array(labels, dtype=np.int32), np.zeros(owned, dtype=np.uint8)
    sweeps = kernels.Sweeps(
        offsets,
        flat,
        np.ones(len(flat)),
        ghost_offsets,
        ghost_flat,
        got_labels,
        got_stale,
    )
    # Each peer sends to its share of the ghost slots, in a shuffled order of its own.
    slots = list(range(owned, owned + ghosts))
    rng.shuffle(slots)
    cut = sorted(rng.sample(range(1, ghosts), peers - 1))
    parts = [slots[a:b] for a, b in zip([0, *cut], [*cut, ghosts], strict=True)]
    pairs, pair_counts, stale = [], [], [0] * owned
    for part in parts:
        places = sorted(rng.sample(range(len(part)), rng.randint(len(part) // 2, len(part))))
        for place in places:
            label = rng.randrange(4)
            pairs += [place, label]
            r = part[place]
            if labels[r] != label:
                labels[r] = label
                for u in ghost_lists[r - owned]:
                    stale[u] = 1
        pair_counts.append(len(places))
    sweeps.receive_changed(
        np.array([r for part in parts for r in part], dtype=np.int64),
        np.array([len(part) for part in parts], dtype=np.int64),
        np.array(pairs, dtype=np.int32),
        np.array(pair_counts, dtype=np.int64),
    )
    assert (got_labels.tolist(), got_stale.tolist()) == (labels, stale)
    assert any(stale)


@pytest.mark.parametrize(
    ("slots", "pairs", "match"),
    [
        ([2, 3], [1, 5], "outside its peer's part"),
        ([1, 3], [0, 5], "not a ghost slot"),
        ([2, 4], [0, 5], "not a ghost slot"),
    ],
)
def test_received_labels_out_of_place_are_refused(slots, pairs, match):
    sweeps, _, _ = tiny_sweeps()
    with pytest.raises(ValueError, match=match):
        sweeps.receive_changed(
            np.array(slots, dtype=np.int64),
            np.array([1, 1], dtype=np.int64),
            np.array(pairs, dtype=np.int32),
            np.array([1, 0], dtype=np.int64),
        )


@pytest.mark.parametrize("nodes", [[2], [-1], [0, 1, 5]])
def test_visits_of_nodes_not_owned_are_refused(nodes):
    sweeps, labels, stale = tiny_sweeps()
    with pytest.raises(ValueError, match="not an owned node"):
        sweeps.visit(np.array(nodes, dtype=np.int64))
    assert (labels.tolist(), stale.tolist()) == ([0, 1, 7, 9], [1, 1])


def one_ghost_wavefront():
    """Owned node 0, whose one neighbour is ghost slot 1."""
    return kernels.LevelWavefront(
        np.array([0, 1], dtype=np.int64),
        np.array([1], dtype=np.int32),
        np.array([1.0, 1.0]),
        np.array([0, 1], dtype=np.int32),
        np.array([0, 1], dtype=np.int64),
        np.array([0], dtype=np.int64),
        np.zeros(1, dtype=np.int64),
        np.zeros(1, dtype=np.int64),
    )


@pytest.mark.parametrize(
    ("ghosts", "levels", "words"),
    [
        ([1], [0], "outside the ghosts"),
        ([-1], [0], "outside the ghosts"),
        ([0], [-1], "negative"),
    ],
)
def test_received_levels_out_of_place_are_refused(ghosts, levels, words):
    wavefront = one_ghost_wavefront()
    with pytest.raises(ValueError, match=words):
        wavefront.receive(np.array(ghosts, dtype=np.int64), np.array(levels, dtype=np.int64))
    wavefront.receive(np.array([0], dtype=np.int64), np.array([2], dtype=np.int64))


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_owned_pairs_are_weighed_once_at_their_longer_end(seed):
    """Pairs of two owned nodes weighed and filled at both ends; the pairs with a ghost sorted
    into those weighed here and the lists that other ranks need, against plain statements."""
    rng = random.Random(seed)
    starts = [0, 40, 65, 90, 300]  # this rank owns [40, 65)
    first, owned = 40, 25
    pairs = [(rng.randrange(40, 65), rng.randrange(0, 300)) for _ in range(500)]
    pairs += [(u, u) for u, _ in pairs[:20]] + pairs[:40]  # loops and repeated pairs
    # Both entries of a pair of two owned nodes (a loop's two entries are in its one list).
    entries = pairs + [(b, a) for a, b in pairs if first <= b < first + owned]
    u = np.array([a for a, _ in entries], dtype=np.int32)
    v = np.array([b for _, b in entries], dtype=np.int32)
    offsets, neighbours = kernels.build_lists(u, v, first, owned)
    outside = (neighbours < first) | (neighbours >= first + owned)
    ghosts = np.unique(neighbours[outside]).astype(np.int32)
    slots = kernels.slots_of(neighbours, first, owned, ghosts)
    degree = np.diff(offsets)
    # Ghost degrees near the owned ones, so that equal lengths fall to the ids.
    ghost_degree = np.array([rng.randint(15, 25) for _ in ghosts], dtype=np.int64)
    weights = np.zeros(len(neighbours))
    here_node, here_ghost, send_rank, send_node = kernels.weigh_owned_pairs(
        offsets, neighbours, slots, ghost_degree, first, np.array(starts), weights
    )
    lists = [neighbours[offsets[x] : offsets[x + 1]].tolist() for x in range(owned)]

    def degree_of(node):
        if first <= node < first + owned:
            return int(degree[node - first])
        return int(ghost_degree[np.searchsorted(ghosts, node)])

    expected_weights, here, sends = [], [], set()
    for x in range(owned):
        x_id = first + x
        for k, node in enumerate(lists[x]):
            weighs_here = (degree_of(x_id), x_id) >= (degree_of(node), node)
            local = first <= node < first + owned
            if local:
                # Whichever end weighs, the entry has the pair's weight.
                common = sum((Counter(lists[x]) & Counter(lists[node - first])).values())
                expected_weights.append(
                    (common + 1) / (degree_of(x_id) + degree_of(node) - common + 1)
                )
                continue
            expected_weights.append(0.0)
            if k > 0 and lists[x][k - 1] == node:
                continue
            if weighs_here:
                here.append((x, int(np.searchsorted(ghosts, node))))
            else:
                sends.add((max(r for r in range(4) if starts[r] <= node), x))
    assert weights.tolist() == expected_weights
    assert list(zip(here_node.tolist(), here_ghost.tolist(), strict=True)) == here
    assert list(zip(send_rank.tolist(), send_node.tolist(), strict=True)) == sorted(sends)


def test_first_reads_are_the_lowest_later_levels_next_to_each_levels_ghosts():
    rng = np.random.default_rng(5)
    owned, ghosts, levels = 40, 60, 9
    counts = rng.integers(0, 4, ghosts)
    ghost_offsets = np.concatenate(([0], np.cumsum(counts))).astype(np.int64)
    ghost_neighbours = rng.integers(0, owned, int(counts.sum())).astype(np.int64)
    level = rng.integers(0, levels, owned).astype(np.int64)
    ghost_level = rng.integers(0, levels, ghosts).astype(np.int64)
    found = kernels.first_reads(ghost_offsets, ghost_neighbours, level, ghost_level, levels)
    expected = [levels] * levels
    for g in range(ghosts):
        for u in ghost_neighbours[ghost_offsets[g] : ghost_offsets[g + 1]]:
            if level[u] > ghost_level[g]:
                expected[ghost_level[g]] = min(expected[ghost_level[g]], int(level[u]))
    assert found.tolist() == expected
    assert levels in expected  # a level that no later level reads here
    with pytest.raises(ValueError, match="out of range"):
        kernels.first_reads(ghost_offsets, ghost_neighbours, level, ghost_level, levels - 1)
