"""The karate club demo: its data, its output and the line-up it prints."""

import contextlib
import importlib
import io
import re
import subprocess
import sys
from itertools import combinations
from pathlib import Path

import pytest
from _orvi_core import ORVI_Core

pytestmark = pytest.mark.libcxx

SCRIPT = Path(__file__).resolve().parents[2] / "examples" / "karate.py"

# Facts of Zachary's network, checked against networkx's karate_club_graph(): each member's
# number of friendships, the members who sided with the Officer, and the number of triangles.
DEGREES = [16, 9, 10, 6, 3, 4, 4, 4, 5, 2, 3, 1, 2, 5, 2, 2, 2,
           2, 2, 3, 2, 2, 2, 5, 3, 3, 2, 4, 3, 4, 4, 6, 12, 17]  # fmt: skip
OFFICER_SIDE = {9, 14, 15, 18, 20, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33}
TRIANGLES = 45


def _load_karate():
    sys.path.insert(0, str(SCRIPT.parent))
    try:
        return importlib.import_module("karate")
    finally:
        sys.path.remove(str(SCRIPT.parent))


karate = _load_karate()


class TestData:
    def test_members_and_friendships(self):
        assert karate.MEMBERS == 34
        assert len(karate.EDGES) == 78
        pairs = {frozenset(edge) for edge in karate.EDGES}
        assert len(pairs) == 78, "an edge is listed twice (in either orientation)"
        assert all(len(edge) == 2 and edge[0] != edge[1] for edge in karate.EDGES), "self-loop"
        assert all(0 <= node < 34 for edge in karate.EDGES for node in edge)

    def test_degrees_and_triangles_match_the_known_network(self):
        degree = [0] * 34
        for u, v in karate.EDGES:
            degree[u] += 1
            degree[v] += 1
        assert degree == DEGREES
        pairs = {frozenset(edge) for edge in karate.EDGES}
        triangles = sum(
            {frozenset((a, b)), frozenset((b, c)), frozenset((a, c))} <= pairs
            for a, b, c in combinations(range(34), 3)
        )
        assert triangles == TRIANGLES

    def test_factions(self):
        factions = karate.FACTIONS
        assert len(factions) == 34
        assert set(factions) == {"Mr. Hi", "Officer"}
        assert factions.count("Mr. Hi") == 17
        assert factions.count("Officer") == 17
        assert {m for m, f in enumerate(factions) if f == "Officer"} == OFFICER_SIDE
        assert factions[0] == "Mr. Hi"
        assert factions[33] == "Officer"


@pytest.mark.parametrize(
    ("communities", "factions", "counts", "majority", "agreeing"),
    [
        pytest.param(
            {0: 0, 1: 0, 2: 0, 3: 1},
            ("A", "A", "B", "B"),
            {0: {"A": 2, "B": 1}, 1: {"A": 0, "B": 1}},
            {0: "A", 1: "B"},
            3,
            id="clear-majorities",
        ),
        pytest.param(
            {3: 1, 2: 1, 1: 0, 0: 0},
            ("A", "B", "A", "B"),
            {0: {"A": 1, "B": 1}, 1: {"A": 1, "B": 1}},
            {0: None, 1: None},
            0,
            id="even-splits-have-no-majority",
        ),
        pytest.param(
            {0: 0, 1: 0, 2: 0, 3: 0, 4: 0},
            ("A", "B", "B", "C", "C"),
            {0: {"A": 1, "B": 2, "C": 2}},
            {0: None},
            0,
            id="plurality-is-not-majority",
        ),
    ],
)
def test_line_up(communities, factions, counts, majority, agreeing):
    result = karate.line_up(communities, factions)
    assert result.counts == counts
    assert list(result.counts) == sorted(counts), "communities in ascending order"
    assert result.majority == majority
    assert result.agreeing == agreeing


def _expected_line_up(communities):
    """Community -> (Mr. Hi count, Officer count), and the members agreeing, counted by hand."""
    table = {}
    for member in range(34):
        hi, officer = table.get(communities[member], (0, 0))
        if member in OFFICER_SIDE:
            officer += 1
        else:
            hi += 1
        table[communities[member]] = (hi, officer)
    agreeing = 0
    for member in range(34):
        hi, officer = table[communities[member]]
        mine, theirs = (officer, hi) if member in OFFICER_SIDE else (hi, officer)
        agreeing += mine > theirs
    return table, agreeing


@pytest.fixture(scope="module")
def demo_run():
    """The demo's returned dict and printed text, from one call of main()."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        communities = karate.main()
    return communities, out.getvalue()


def test_demo_returns_the_detection_result(demo_run):
    communities, _ = demo_run
    fresh = ORVI_Core(34, karate.EDGES).fit_predict()
    assert list(communities.items()) == list(fresh.items())
    assert sorted(communities) == list(range(34)), "every member has exactly one community"
    labels = set(communities.values())
    assert labels == set(range(len(labels))), "labels are compact"


def test_demo_prints_every_member(demo_run):
    communities, text = demo_run
    rows = re.findall(r"^ *(\d+) +(\d+)  (Mr\. Hi|Officer)\b", text, flags=re.MULTILINE)
    assert [(int(m), int(c), f) for m, c, f in rows] == [
        (m, communities[m], "Officer" if m in OFFICER_SIDE else "Mr. Hi") for m in range(34)
    ]


def test_demo_line_up_matches_its_result(demo_run):
    communities, text = demo_run
    table, agreeing = _expected_line_up(communities)

    rows = re.findall(
        r"^ *(\d+) +(\d+) +(\d+) +(\d+)  (Mr\. Hi|Officer|\(even\))$", text, re.MULTILINE
    )
    printed = {
        int(c): (int(size), int(hi), int(officer), maj) for c, size, hi, officer, maj in rows
    }
    expected = {}
    for c, (hi, officer) in table.items():
        maj = "Mr. Hi" if hi > officer else "Officer" if officer > hi else "(even)"
        expected[c] = (hi + officer, hi, officer, maj)
    assert printed == expected
    assert [int(c) for c, *_ in rows] == sorted(table)

    assert re.search(r"^ +all +34 +17 +17$", text, re.MULTILINE)
    assert f"{len(table)} communities" in text
    assert re.search(rf"^{agreeing} of 34 members \(\d+%\) sit in a community", text, re.MULTILINE)


def test_script_runs_as_a_program(demo_run):
    _, text = demo_run
    run = subprocess.run(
        [sys.executable, str(SCRIPT)], capture_output=True, text=True, check=True, timeout=60
    )
    assert run.stderr == ""
    assert run.stdout == text
