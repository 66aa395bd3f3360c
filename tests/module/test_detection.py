"""Seeding, propagation and compaction, on graphs whose outcome can be followed by hand."""

import random

import pytest
from _orvi_core import ORVI_Core
from graphs import random_multigraph
from reference import compact, reference_fit_predict, reference_seeding

pytestmark = pytest.mark.libcxx

PATH3 = [(0, 1), (1, 2)]
TRIANGLE = [(0, 1), (1, 2), (0, 2)]
CYCLE6 = [(i, (i + 1) % 6) for i in range(6)]
BRIDGED_TRIANGLES = [(0, 1), (1, 2), (0, 2), (3, 4), (4, 5), (3, 5), (2, 3)]
SIX = [(0, 1), (0, 2), (1, 4), (2, 3), (3, 4), (3, 5)]
STAR_TRIANGLE = [(0, 1), (0, 2), (0, 3), (1, 2)]
PATH5 = [(0, 1), (1, 2), (2, 3), (3, 4)]
DOUBLED_EDGE = [(0, 1), (0, 2), (2, 3), (2, 3)]
# 0 and 1 have equal strength and are each other's heaviest neighbour (0.6, above the threshold).
TWIN_HUBS = [(0, 1), (0, 2), (1, 2), (0, 3), (1, 3)]

CASES = {
    # Seeding alone.
    "no nodes": (0, [], 0, {}),
    "no nodes, sweeps": (0, [], 50, {}),
    "isolated nodes": (4, [], 0, {0: 0, 1: 1, 2: 2, 3: 3}),
    "isolated nodes, sweeps": (4, [], 50, {0: 0, 1: 1, 2: 2, 3: 3}),
    "weight equal to threshold": (2, [(0, 1)], 0, {0: 0, 1: 1}),
    "triangle at threshold": (3, TRIANGLE, 0, {0: 0, 1: 1, 2: 2}),
    "cycle just under threshold": (6, CYCLE6, 0, {i: i for i in range(6)}),
    "strengths differ in last bit": (6, BRIDGED_TRIANGLES, 0, {0: 0, 1: 0, 2: 1, 3: 2, 4: 3, 5: 3}),
    "chains to roots": (6, SIX, 0, {0: 0, 1: 0, 2: 0, 3: 1, 4: 0, 5: 1}),
    "chains, negative max_iter": (6, SIX, -5, {0: 0, 1: 0, 2: 0, 3: 1, 4: 0, 5: 1}),
    "equal strengths, smaller attaches": (4, TWIN_HUBS, 0, {0: 0, 1: 0, 2: 1, 3: 2}),
    "isolated node among others": (4, [(0, 1), (1, 3)], 0, {0: 0, 1: 1, 2: 2, 3: 3}),
    # Propagation.
    "traced path": (3, PATH3, 50, {0: 0, 1: 0, 2: 0}),
    "loop only": (1, [(0, 0)], 50, {0: 0}),
    "updates seen at once": (2, [(0, 1)], 1, {0: 0, 1: 0}),
    "updates seen at once, sweeps": (2, [(0, 1)], 50, {0: 0, 1: 0}),
    "huge max_iter stops": (2, [(0, 1)], 2**31 - 1, {0: 0, 1: 0}),
    "exact tie to later entry": (5, PATH5, 50, {0: 0, 1: 0, 2: 1, 3: 1, 4: 1}),
    "stop by counter after 1": (4, STAR_TRIANGLE, 1, {0: 0, 1: 0, 2: 0, 3: 1}),
    "stop by counter after 2": (4, STAR_TRIANGLE, 2, {0: 0, 1: 0, 2: 0, 3: 0}),
    "stop without change": (4, STAR_TRIANGLE, 3, {0: 0, 1: 0, 2: 0, 3: 0}),
    "every occurrence votes": (4, DOUBLED_EDGE, 50, {0: 0, 1: 0, 2: 1, 3: 1}),
    "one community per triangle": (6, BRIDGED_TRIANGLES, 50, {0: 0, 1: 0, 2: 0, 3: 1, 4: 1, 5: 1}),
    "worked six nodes": (6, SIX, 50, {i: 0 for i in range(6)}),
}


@pytest.mark.parametrize(
    ("node_count", "edges", "max_iter", "expected"), CASES.values(), ids=CASES.keys()
)
def test_worked_cases(node_count, edges, max_iter, expected):
    assert ORVI_Core(node_count, edges).fit_predict(max_iter) == expected


@pytest.mark.parametrize(
    ("node_count", "edges", "max_iter", "expected"), CASES.values(), ids=CASES.keys()
)
def test_worked_cases_follow_python_rules(node_count, edges, max_iter, expected):
    # The plain Python statement that test_propagation_rules holds the module to agrees with
    # every hand-traced case.
    assert reference_fit_predict(node_count, edges, max_iter) == expected


@pytest.mark.parametrize("seed", range(200))
def test_seeding_matches_plain_rules(seed):
    node_count, edges = random_multigraph(random.Random(seed))
    core = ORVI_Core(node_count, edges)
    expected = reference_seeding(node_count, edges)
    assert core.fit_predict(0) == expected
    assert core.fit_predict(-1) == expected


@pytest.mark.parametrize("seed", range(50))
def test_results_are_compact_and_repeatable(seed):
    node_count, edges = random_multigraph(random.Random(seed))
    core = ORVI_Core(node_count, edges)
    for max_iter in (1, 3, 50):
        result = core.fit_predict(max_iter)
        assert sorted(result) == list(range(node_count))
        by_id = [result[i] for i in range(node_count)]
        assert compact(by_id) == result
        assert list(core.fit_predict(max_iter).items()) == list(result.items())
        assert list(ORVI_Core(node_count, edges).fit_predict(max_iter).items()) == list(
            result.items()
        )
