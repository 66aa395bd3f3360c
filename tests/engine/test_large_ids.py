"""Node ids of 2**30 and more, near the top of the documented node counts.

Ids this large reach the top bits of the build's arithmetic (block numbers, entry positions, the
unsigned searches in the neighbour lists), which small graphs never touch. Each graph is checked
against the same graph with its ids mapped, in the same order, onto 0..k-1: every neighbour list,
weight and strength, and the threshold, must agree.

A graph of more than 2**30 nodes needs about 13 bytes per node to build (some 13 GiB), so these
tests run only on request (ORVI_LARGE_TESTS=1), the engine probe under a capped address space:
where the memory is missing it fails with bad_alloc instead of taking the machine.
"""

import os

import pytest

pytestmark = [
    pytest.mark.libcxx,
    pytest.mark.uninstrumented,
    pytest.mark.skipif(
        os.environ.get("ORVI_LARGE_TESTS") != "1",
        reason="needs about 13 GiB of memory; set ORVI_LARGE_TESTS=1 to run",
    ),
]

NODES = 2**30 + 16
HIGH = 2**30


# Lists that mix neighbours below 2**30 with neighbours at or above it, in both orders of the
# pair's ends, repeated and as the other end of a loop.
@pytest.mark.parametrize(
    "edges",
    [
        [(0, 1), (0, HIGH)],
        [(HIGH, 0), (1, 0), (HIGH + 1, 0)],
        [(5, NODES - 1), (NODES - 1, 6), (NODES - 1, NODES - 1), (5, 6), (5, 6), (HIGH, 6)],
        [(3, v) for v in (*range(10), *range(HIGH - 5, HIGH + 5))] + [(0, 1), (1, HIGH)],
    ],
    ids=[
        "low and high neighbour",
        "reversed ends",
        "loop, repeats and the last id",
        "a list longer than 16",
    ],
)
def test_model_with_ids_past_2_to_the_30_matches_small_ids(model_probe, edges):
    ids = sorted({u for pair in edges for u in pair})
    small = {u: k for k, u in enumerate(ids)}
    expected = model_probe.graph(len(ids), [(small[u], small[v]) for u, v in edges])

    got = model_probe.nodes(NODES, edges, ids, address_space=16 * 2**30)

    assert got["threshold"] == expected["threshold"]
    for u in ids:
        node = got["nodes"][u]
        k = small[u]
        assert [small[v] for v in node["adjacency"]] == expected["adjacency"][k], u
        weights = expected["weights"][k]
        assert node["weights"] == [weights[small[v]] for v in node["adjacency"]], u
        assert node["strength"] == expected["strength"][k], u
