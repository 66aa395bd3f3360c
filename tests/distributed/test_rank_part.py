"""RankPart, one rank's part of a distributed run, in one process: the parts of every rank of a
small graph driven by hand through the construction (what the ranks would send each other moved
between them here), each entry's weight, each node's strength and each node's level against the
plain statement of the rules on the whole graph; the refusal of what a call must not be handed, at its entry; the
part's arrays as read-only views that keep it alive; and the memory a rank asks for before it
builds and weighs its part."""

import bisect
import random
from collections import Counter

import numpy as np
import pytest

from orvi_core._engine import RankPart


def plain_weights(node_count, pairs):
    """Every node's sorted list and each entry's weight, by the rules: the pair (u, v) weighs
    (c + 1) / (deg u + deg v - c + 1), c the multiset intersection of the two lists."""
    lists = [[] for _ in range(node_count)]
    for u, v in pairs:
        lists[u].append(v)
        lists[v].append(u)
    lists = [sorted(x) for x in lists]

    def weight(u, v):
        common = sum((Counter(lists[u]) & Counter(lists[v])).values())
        return (common + 1) / (len(lists[u]) + len(lists[v]) - common + 1)

    return lists, [[weight(u, v) for v in lists[u]] for u in range(node_count)]


def by_destination(parts, sends):
    """What each rank receives when every rank r sends sends[r][d] to rank d: per rank, the
    arrays of every source concatenated in rank order."""
    return [
        [
            np.concatenate([sends[r][d][k] for r in range(len(parts))])
            for k in range(len(sends[0][d]))
        ]
        for d in range(len(parts))
    ]


def built_parts(starts, node_count, pairs, round_lists):
    """The parts of every rank of `starts`, their pairs cut evenly among the ranks, built and
    weighed as detection.py drives them, with the other ends' lists sent `round_lists` at a
    time."""
    ranks = len(starts) - 1
    bounds = np.array(starts, dtype=np.int64)
    parts = [RankPart(bounds, r) for r in range(ranks)]
    u = np.array([a for a, _ in pairs], dtype=np.int32)
    v = np.array([b for _, b in pairs], dtype=np.int32)
    cuts = np.linspace(0, len(pairs), ranks + 1).astype(int)
    grouped = []
    for r, part in enumerate(parts):
        nodes, neighbours, counts = part.entries_by_owner(
            u[cuts[r] : cuts[r + 1]].copy(), v[cuts[r] : cuts[r + 1]].copy()
        )
        at = np.concatenate(([0], np.cumsum(counts)))
        grouped.append(
            [(nodes[at[d] : at[d + 1]], neighbours[at[d] : at[d + 1]]) for d in range(ranks)]
        )
    for part, (nodes, neighbours) in zip(parts, by_destination(parts, grouped), strict=True):
        part.build_lists(nodes, neighbours)
    degree = np.concatenate([part.degrees for part in parts])
    sends = []
    for part in parts:
        ghost_degrees = degree[part.ghosts.astype(np.int64)].astype(np.int64)
        send_ranks, send_nodes = part.weigh_owned_pairs(ghost_degrees)
        sends.append((send_ranks, send_nodes))
    # The other ends' lists, in rounds of `round_lists` lists per sender.
    longest = max(len(nodes) for _, nodes in sends)
    for start in range(0, longest, round_lists):
        round_sends = []
        for part, (send_ranks, send_nodes) in zip(parts, sends, strict=True):
            ranks_now, nodes_now = (
                a[start : start + round_lists] for a in (send_ranks, send_nodes)
            )
            per_destination = []
            for d in range(ranks):
                nodes = np.ascontiguousarray(nodes_now[ranks_now == d])
                per_destination.append(
                    (
                        (nodes + part.first).astype(np.int32),
                        part.degrees[nodes].astype(np.int64),
                        part.gather_lists(nodes),
                    )
                )
            round_sends.append(per_destination)
        for part, (ids, lengths, values) in zip(
            parts, by_destination(parts, round_sends), strict=True
        ):
            part.weigh_arrived(ids, lengths, values)
    backs = []
    for part in parts:
        ghost_ids, node_ids, weights = part.finish_here()
        # By ghost, then node: grouped by the ghosts' owners, each owner's rows in list order.
        back = list(zip(ghost_ids.tolist(), node_ids.tolist(), strict=True))
        assert back == sorted(back)
        owner = np.searchsorted(bounds, ghost_ids, side="right") - 1
        backs.append(
            [
                (ghost_ids[owner == d], node_ids[owner == d], weights[owner == d])
                for d in range(ranks)
            ]
        )
    for part, (nodes, ids, weights) in zip(parts, by_destination(parts, backs), strict=True):
        part.fill_weights(nodes, ids, weights)
        part.find_strengths()
    return parts


@pytest.mark.parametrize(
    ("starts", "round_lists"),
    # One rank; two; four with an empty one; lists sent one at a time; few entries among many
    # ids (the ghosts sorted rather than marked in a bitmap of every id).
    [
        ([0, 60], 1000),
        ([0, 31, 60], 1000),
        ([0, 12, 12, 40, 60], 1000),
        ([0, 20, 45, 60], 1),
        ([0, 2000, 70_000, 100_000], 1000),
    ],
)
def test_parts_weigh_every_entry_and_sum_every_strength_as_the_rules_say(starts, round_lists):
    rng = random.Random(len(starts) * 100 + round_lists)
    node_count = starts[-1]
    pairs = [(rng.randrange(node_count), rng.randrange(node_count)) for _ in range(400)]
    pairs += [(u, u) for u, _ in pairs[:15]] + pairs[:30]  # loops and repeated pairs
    lists, weights = plain_weights(node_count, pairs)
    parts = built_parts(starts, node_count, pairs, round_lists)
    for part in parts:
        owned = range(part.first, part.first + part.owned)
        assert part.neighbours.tolist() == [v for u in owned for v in lists[u]]
        assert part.weights.tolist() == [w for u in owned for w in weights[u]]
        expected_strengths = []
        for u in owned:
            total = 0.0
            for w in weights[u]:
                total += w
            expected_strengths.append(total)
        assert part.strengths.tolist() == expected_strengths
        ghosts = sorted({v for u in owned for v in lists[u]} - set(owned))
        assert part.ghosts.tolist() == ghosts
        # The threshold's lookups find every pair's weight in its first end's list.
        mine = [(u, v) for u, v in pairs if u in owned]
        found = part.weights_at(
            np.array([u for u, _ in mine], dtype=np.int32),
            np.array([v for _, v in mine], dtype=np.int32),
        )
        assert found.tolist() == [weights[u][lists[u].index(v)] for u, v in mine]


def plain_levels(lists, weights):
    """Every node's level by the rules: one more than the highest level among its neighbours
    visited before it in a sweep (weakest first; as weak, the smaller id first), 0 when none."""
    strength = []
    for w in weights:
        total = 0.0
        for x in w:
            total += x
        strength.append(total)
    level = [-1] * len(lists)
    for u in sorted(range(len(lists)), key=lambda u: (strength[u], u)):
        level[u] = max((level[v] for v in lists[u]), default=-1) + 1
    return level


def settle_by_ghosts(parts):
    """One step of the wavefront: each rank settles what it can, and the levels of its settled
    nodes go to the ranks that hold them as ghosts, found by id. Returns how many settled."""
    settled = []
    for part in parts:
        frontier = part.settle().astype(np.int64)
        settled.append((frontier + part.first, part.levels[frontier].copy()))
    news = [(int(u), int(x)) for ids, levels in settled for u, x in zip(ids, levels, strict=True)]
    for part in parts:
        ghost_of = {g: i for i, g in enumerate(part.ghosts.tolist())}
        held = [(ghost_of[u], x) for u, x in news if u in ghost_of]
        part.receive_levels(
            np.array([g for g, _ in held], dtype=np.int64),
            np.array([x for _, x in held], dtype=np.int64),
        )
    return sum(len(ids) for ids, _ in settled)


def take_peers(parts):
    """Hands every part whom its nodes concern: each peer's ghosts of it, by ascending id, and
    how many ghosts it holds of each peer. Returns per part the requests, as lists per peer."""
    firsts = [part.first for part in parts]
    requests = []
    for part in parts:
        # An empty rank shares its first id with the next one: ids go to the last such rank.
        owner = [bisect.bisect_right(firsts, g) - 1 for g in part.ghosts.tolist()]
        asked = [
            [g - part.first for g in peer.ghosts.tolist() if 0 <= g - part.first < part.owned]
            for peer in parts
        ]
        part.take_level_peers(
            np.array([u for a in asked for u in a], dtype=np.int64),
            np.array([len(a) for a in asked], dtype=np.int64),
            np.bincount(owner, minlength=len(parts)).astype(np.int64),
        )
        requests.append(asked)
    return requests


def settle_by_peers(parts):
    """One step of the wavefront through the parts' own rows for each peer, moved as an
    all-to-all moves them: peer p's rows for rank r arrive at r after those of the peers before
    p. Returns how many settled."""
    out = [part.settle_for_peers() for part in parts]
    for r, part in enumerate(parts):
        blocks, counts = [], []
        for counts_p, rows_p, _ in out:
            at = np.concatenate(([0], np.cumsum(counts_p)))
            blocks.append(rows_p[at[r] : at[r + 1]])
            counts.append(counts_p[r])
        part.receive_from_peers(
            np.ascontiguousarray(np.concatenate(blocks)), np.array(counts, dtype=np.int64)
        )
    return sum(settled for _, _, settled in out)


def settled_parts(starts, edges, by_peers):
    """The parts of a random graph of `edges` pairs over the ranks of `starts`, every level
    settled through the ghosts' ids or through the parts' own rows for their peers; the plain
    levels, and the peers' requests (None through the ids)."""
    rng = random.Random(edges)
    node_count = starts[-1]
    pairs = [(rng.randrange(node_count), rng.randrange(node_count)) for _ in range(edges)]
    lists, weights = plain_weights(node_count, pairs)
    parts = built_parts(starts, node_count, pairs, 1000)
    strength = np.concatenate([part.strengths for part in parts])
    for part in parts:
        part.take_ghost_strengths(strength[part.ghosts.astype(np.int64)])
        part.start_levels()
    requests = take_peers(parts) if by_peers else None
    unsettled = node_count
    while unsettled:
        settled = settle_by_peers(parts) if by_peers else settle_by_ghosts(parts)
        unsettled -= settled
        assert settled or not unsettled
    return parts, plain_levels(lists, weights), requests


# Two ranks, four with an empty one, three over a graph with long chains of levels; enough
# ghosts settled at once to pass the distances ahead at which their lists are fetched.
GRAPHS = [([0, 150, 300], 900), ([0, 70, 70, 200, 300], 1200), ([0, 100, 200, 300], 450)]


@pytest.mark.parametrize("by_peers", [False, True])
@pytest.mark.parametrize(("starts", "edges"), GRAPHS)
def test_parts_find_the_levels_the_rules_give(starts, edges, by_peers):
    parts, expected, _ = settled_parts(starts, edges, by_peers)
    found = np.concatenate([part.levels for part in parts]).tolist()
    assert found == expected
    assert max(expected) > 5


def plain_steps(part, requests, run_of_level):
    """A part's supersteps by their statement, for runs of consecutive levels: per run its
    owned nodes by level, then id; the peers' requests for them, in request order; the slots of
    its ghosts, ascending; with the counts per peer."""
    level, ghost_level = part.levels.tolist(), part.ghost_levels.tolist()
    ranks = len(requests)
    ghost_peer = [bisect.bisect_right(part.starts.tolist(), g) - 1 for g in part.ghosts.tolist()]
    steps = []
    for run in range(max(run_of_level, default=-1) + 1):
        nodes = sorted((level[u], u) for u in range(part.owned) if run_of_level[level[u]] == run)
        sends = [[u for u in asked if run_of_level[level[u]] == run] for asked in requests]
        ghosts = [g for g in range(len(ghost_level)) if run_of_level[ghost_level[g]] == run]
        steps.append(
            (
                [u for _, u in nodes],
                [u for send in sends for u in send],
                [len(send) for send in sends],
                [part.owned + g for g in ghosts],
                [sum(ghost_peer[g] == p for g in ghosts) for p in range(ranks)],
            )
        )
    return steps


@pytest.mark.parametrize(("starts", "edges"), GRAPHS)
@pytest.mark.parametrize("cut", ["every level", "one run", "random"])
def test_the_supersteps_are_the_runs_of_levels_as_stated(starts, edges, cut):
    parts, expected, requests = settled_parts(starts, edges, by_peers=True)
    levels = max(expected) + 1
    rng = random.Random(levels)
    if cut == "every level":
        run_of_level = list(range(levels))
    elif cut == "one run":
        run_of_level = [0] * levels
    else:
        run_of_level = list(np.cumsum([0] + [rng.random() < 0.4 for _ in range(levels - 1)]))
    for part, asked in zip(parts, requests, strict=True):
        traffic = part.plan_steps(np.array(run_of_level, dtype=np.int64))
        steps = plain_steps(part, asked, run_of_level)
        assert part.step_count == len(steps) == len(traffic)
        for index, step in enumerate(steps):
            found = [x.tolist() for x in part.step(index)]
            assert found == [list(x) for x in step]
            assert traffic[index] == len(step[1]) + len(step[3])


@pytest.mark.parametrize(
    ("run_of_level", "match"),
    [
        ([1, 1], "consecutive levels from 0"),
        ([0, 2], "consecutive levels from 0"),
        ([0, 1, 0], "consecutive levels from 0"),
        ([0], "not below the number of levels"),
    ],
    ids=["not from 0", "a run skipped", "a run again", "too few levels"],
)
def test_runs_of_levels_that_do_not_cover_the_levels_in_order_are_refused(run_of_level, match):
    parts, expected, _ = settled_parts([0, 150, 300], 900, by_peers=True)
    levels = max(expected) + 1 if len(run_of_level) > 1 else 1
    runs = run_of_level + [run_of_level[-1]] * (levels - len(run_of_level))
    with pytest.raises(ValueError, match=match):
        parts[0].plan_steps(np.array(runs, dtype=np.int64))


@pytest.mark.parametrize(
    ("a", "b", "x"),
    # Nodes a and b share neighbour x 300 times each, more than a byte's marks hold: a and b on
    # two ranks (the pair weighed against a list that arrived), x beside either; a and b on one
    # rank, x a ghost.
    [(5, 40, 20), (40, 5, 45), (5, 12, 50)],
)
def test_neighbours_repeated_past_a_byte_weigh_as_the_rules_say(a, b, x):
    starts = [0, 30, 60]
    rng = random.Random(a * 100 + b)
    pairs = [(rng.randrange(60), rng.randrange(60)) for _ in range(200)]
    pairs += [(a, x)] * 300 + [(x, b)] * 300 + [(a, b)]
    lists, weights = plain_weights(60, pairs)
    parts = built_parts(starts, 60, pairs, 1000)
    for part in parts:
        owned = range(part.first, part.first + part.owned)
        assert part.neighbours.tolist() == [v for u in owned for v in lists[u]]
        assert part.weights.tolist() == [w for u in owned for w in weights[u]]


def one_part():
    """Rank 0 of [0, 3) and [3, 6), built from the pairs (0, 1), (1, 2), (2, 4)."""
    part = RankPart(np.array([0, 3, 6], dtype=np.int64), 0)
    part.build_lists(np.array([0, 1, 1, 2, 2], np.int32), np.array([1, 0, 2, 1, 4], np.int32))
    return part


def ids(*values):
    return np.array(values, dtype=np.int32)


def rows(*values):
    return np.array(values, dtype=np.int64)


def weighed():
    part = one_part()
    part.weigh_owned_pairs(rows(1))
    return part


def with_peers():
    """weighed's part told that peer 1 asks for none of its nodes and that it holds one ghost
    of peer 1's."""
    part = weighed()
    part.take_level_peers(rows(), rows(0, 0), rows(0, 1))
    return part


def in_sweeps():
    """Rank 0 of [0, 3) and [3, 6) with the pairs (0, 1) and (2, 4), weighed at 4's rank (equal
    lengths: the larger id), its sweeps one superstep: node 2's label goes to peer 1, which
    sends ghost 4's (slot 3) back."""
    part = RankPart(np.array([0, 3, 6], dtype=np.int64), 0)
    part.build_lists(ids(0, 1, 2), ids(1, 0, 4))
    send_ranks, send_nodes = part.weigh_owned_pairs(rows(1))
    assert (send_ranks.tolist(), send_nodes.tolist()) == ([1], [2])
    part.finish_here()
    part.fill_weights(ids(2), ids(4), np.array([1 / 3]))
    part.find_strengths()
    part.take_ghost_strengths(np.array([1 / 3]))
    part.add_step(rows(0, 1, 2), rows(2), rows(0, 1), rows(3), rows(0, 1))
    part.start_sweeps(ids(0, 1, 2, 4))
    return part


@pytest.mark.parametrize(
    ("make", "call", "match"),
    [
        (lambda: None, lambda _: RankPart(rows(0, 3, 6), 2), "this rank's among them"),
        (lambda: None, lambda _: RankPart(rows(1, 3, 6), 0), "ascend from 0"),
        (lambda: None, lambda _: RankPart(rows(0, 4, 3), 0), "ascend from 0"),
        (
            lambda: RankPart(rows(0, 3, 6), 0),
            lambda p: p.entries_by_owner(ids(0, 6), ids(1, 2)),
            "outside every rank's range",
        ),
        (
            lambda: RankPart(rows(0, 3, 6), 0),
            lambda p: p.build_lists(ids(0, 3), ids(1, 2)),
            "not an owned node",
        ),
        (
            lambda: RankPart(rows(0, 3, 6), 0),
            lambda p: p.build_lists(ids(0, 1), ids(1, 6)),
            "outside every rank's range",
        ),
        (one_part, lambda p: p.build_lists(ids(0), ids(1)), "built once"),
        (
            lambda: RankPart(rows(0, 3, 6), 0),
            lambda p: p.weigh_owned_pairs(rows()),
            "after the lists are built",
        ),
        (one_part, lambda p: p.weigh_owned_pairs(rows(1, 1)), "one length per ghost"),
        (one_part, lambda p: p.weigh_owned_pairs(rows(0)), "must be positive"),
        (one_part, lambda p: p.gather_lists(rows(3)), "not an owned node"),
        (one_part, lambda p: p.find_strengths(), "not weighed yet"),
        (one_part, lambda p: p.weights_at(ids(0), ids(1)), "not weighed yet"),
        (weighed, lambda p: p.weigh_arrived(ids(5), rows(1), ids(2)), "not a ghost"),
        (weighed, lambda p: p.weigh_arrived(ids(4), rows(2), ids(2, 3)), "wrong length"),
        (weighed, lambda p: p.weigh_arrived(ids(4), rows(1), ids(2, 3)), "add up"),
        (weighed, lambda p: p.weigh_arrived(ids(4), rows(1), ids(6)), "outside every rank's"),
        (weighed, lambda p: p.weigh_arrived(ids(4), rows(1), ids(-1)), "outside every rank's"),
        (weighed, lambda p: p.fill_weights(ids(3), ids(2), np.ones(1)), "not an owned node"),
        (weighed, lambda p: p.weights_at(ids(0), ids(2)), "not in its node's list"),
        (weighed, lambda p: p.take_ghost_strengths(np.ones(1)), "not known yet"),
        (weighed, lambda p: p.attachments(0.5), "not known yet"),
        (weighed, lambda p: p.settle(), "not being found"),
        (weighed, lambda p: p.visit(0), "have not started"),
        (
            weighed,
            lambda p: p.add_step(rows(3), rows(), rows(0, 0), rows(), rows(0, 0)),
            "not an owned node",
        ),
        (
            weighed,
            lambda p: p.add_step(rows(0), rows(), rows(0, 0), rows(2), rows(0, 1)),
            "not a ghost slot",
        ),
        (
            weighed,
            lambda p: p.add_step(rows(0), rows(), rows(0, 0), rows(3), rows(0, 2)),
            "do not cover",
        ),
        (
            weighed,
            lambda p: p.add_step(rows(0), rows(), rows(0), rows(), rows(0)),
            "one count per rank",
        ),
        (weighed, lambda p: p.take_level_peers(rows(3), rows(0, 1), rows(0, 1)), "not an owned"),
        (weighed, lambda p: p.take_level_peers(rows(0), rows(0, 2), rows(0, 1)), "their counts"),
        (weighed, lambda p: p.take_level_peers(rows(), rows(0, 0), rows(0, 2)), "the ghosts"),
        (weighed, lambda p: p.take_level_peers(rows(), rows(0), rows(1)), "one count per rank"),
        (weighed, lambda p: p.settle_for_peers(), "not taken yet"),
        (weighed, lambda p: p.receive_from_peers(np.zeros((0, 2), np.int64), rows(0, 0)), "taken"),
        (
            with_peers,
            lambda p: p.receive_from_peers(rows(1, 0).reshape(1, 2), rows(0, 1)),
            "its peer",
        ),
        (
            with_peers,
            lambda p: p.receive_from_peers(rows(0, 0).reshape(1, 2), rows(0, 2)),
            "add up",
        ),
        (
            with_peers,
            lambda p: p.receive_from_peers(rows(0, 0).reshape(1, 2), rows(0, 0)),
            "add up",
        ),
        (with_peers, lambda p: p.receive_from_peers(rows(0, 0).reshape(1, 2), rows(1)), "per rank"),
        (in_sweeps, lambda p: p.visit(1), "no such superstep"),
        (in_sweeps, lambda p: p.receive_changed(0, ids(1, 9), rows(0, 1)), "outside its peer"),
        (in_sweeps, lambda p: p.receive_changed(0, ids(0, 9), rows(0, 2)), "do not match"),
        (in_sweeps, lambda p: p.start_sweeps(ids(0, 1, 2)), "one label per owned node"),
    ],
)
def test_what_a_call_must_not_be_handed_is_refused_at_its_entry(make, call, match):
    part = make()
    with pytest.raises(ValueError, match=match):
        call(part)


@pytest.mark.parametrize(
    "call",
    [
        lambda p: p.build_lists(np.array([0, 1], np.int64), ids(1, 0)),
        lambda p: p.build_lists(ids(0, 1, 2, 3)[::2], ids(1, 0)),
        lambda p: p.weigh_owned_pairs(ids(1)),
    ],
    ids=["dtype", "strided", "ghost degrees of int32"],
)
def test_arrays_of_the_wrong_kind_are_refused_unconverted(call):
    with pytest.raises(TypeError, match="must be a contiguous 1-D array of"):
        call(one_part())


def test_a_part_made_without_its_constructor_refuses_every_call():
    hollow = RankPart.__new__(RankPart)
    with pytest.raises(TypeError, match="not initialised: construct it as RankPart"):
        _ = hollow.owned


def test_the_arrays_are_read_only_views_that_keep_the_part_alive():
    part = one_part()
    neighbours, slots = part.neighbours, part.slots
    del part
    assert neighbours.tolist() == [1, 0, 2, 1, 4]
    assert slots.tolist() == [1, 0, 2, 1, 3]  # ghost 4 is the first slot after the owned
    with pytest.raises(ValueError, match="read-only"):
        neighbours[0] = 2


def test_a_superstep_sends_the_changed_labels_and_takes_those_received():
    part = in_sweeps()
    # 0 takes 1's label, 1 then keeps its own (its one neighbour now has it), 2 takes 4's.
    assert part.visit(0) == 2
    assert part.labels.tolist() == [1, 1, 4, 4]
    pairs, counts = part.changed_labels(0)
    assert (pairs.tolist(), counts.tolist()) == ([[0, 4]], [0, 1])
    assert part.changed_labels(0)[1].tolist() == [0, 0]  # sent once
    part.receive_changed(0, ids(0, 8), rows(0, 1))
    assert part.labels.tolist() == [1, 1, 4, 8]
    assert part.visit(0) == 1  # only node 2 was flagged again
    assert part.labels.tolist() == [1, 1, 8, 8]


def test_a_rank_asks_for_the_marks_of_every_node_id_however_few_it_owns(monkeypatch):
    # The weighing marks a byte per node id of the whole graph on every rank: on a thousand
    # ranks that is far more than a rank's share of the nodes, entries and ghosts.
    pytest.importorskip("mpi4py")
    from orvi_core.distributed import detection

    asked = []
    monkeypatch.setattr(
        detection._engine.rank_part, "require_memory", lambda needed, what: asked.append(needed)
    )
    graph = detection.RankGraph.__new__(detection.RankGraph)
    graph.rank, graph.size, graph.node_count = 0, 1000, 2**31 - 1
    graph.entry_count, graph.owned = 40, 10
    graph._require_memory(0)
    graph._require_memory(30)
    assert len(asked) == 2
    assert all(needed >= graph.node_count for needed in asked)
