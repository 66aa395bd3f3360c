"""The kernels by which a rank numbers its names (orvi_core._engine, files/rank_names.hpp and
files/header_rule.hpp) against plain Python statements of what each computes, in one process:
the ranks of integer names in integer order (by value, then by text) whatever runs they come in,
the names that pairs use, the first row of every id, names taken by position, the header rule,
and the refusal of ids out of range."""

import itertools
import random

import pytest

from orvi_core import _engine

np = pytest.importorskip("numpy")


def buffers(names):
    data = [name.encode() for name in names]
    text = np.frombuffer(b"".join(data), dtype=np.uint8)
    ends = np.cumsum([len(item) for item in data], dtype=np.uint64)
    return np.ascontiguousarray(text), np.ascontiguousarray(ends)


def integer_key(name):
    return (int(name), name)


def integer_names(rng, count):
    shapes = [
        lambda: str(rng.randrange(50)),
        lambda: "0" * rng.randint(1, 3) + str(rng.randrange(50)),
        lambda: "0" * rng.randint(1, 4),
        lambda: str(rng.randrange(10**24, 10**25)),
        lambda: "00" + str(rng.randrange(10**19, 10**20)),
        lambda: str(rng.randrange(10**17, 10**19)),
    ]
    return [rng.choice(shapes)() for _ in range(count)]


def in_runs(rng, names, runs):
    """The names cut into `runs` runs, each in integer order: what a rank receives from others,
    each of whose readers numbered its names by value."""
    cuts = sorted(rng.sample(range(1, len(names)), runs - 1)) if runs > 1 else []
    parts = np.split(np.array(names, dtype=object), cuts)
    return [name for part in parts for name in sorted(part, key=integer_key)]


@pytest.mark.parametrize(
    ("arrangement", "count"),
    [
        ("shuffled", 2000),
        ("one run", 2000),
        ("three runs", 2000),
        ("many runs", 3000),  # more runs than are merged: sorted at once
        ("one run", 1),
        ("one run", 0),
    ],
)
def test_integer_ranks_are_by_value_then_text(arrangement, count):
    rng = random.Random(count + len(arrangement))
    names = integer_names(rng, count)
    if arrangement == "one run":
        names = sorted(names, key=integer_key)
    elif arrangement == "three runs":
        names = in_runs(rng, names, 3)
    elif arrangement == "many runs":
        names = in_runs(rng, names, 1000)
    ranks, distinct = _engine.integer_name_ranks(*buffers(names))
    order = sorted(set(names), key=integer_key)
    rank_of = {name: rank for rank, name in enumerate(order)}
    assert np.frombuffer(ranks, dtype=np.int64).tolist() == [rank_of[name] for name in names]
    assert distinct == len(order)


@pytest.mark.parametrize("first_appearance", [False, True])
@pytest.mark.parametrize(("name_count", "id_count"), [(50, 40), (1000, 5000), (3, 0)])
def test_used_names_are_those_the_pairs_hold(first_appearance, name_count, id_count):
    rng = np.random.default_rng(name_count + id_count)
    ids = rng.integers(0, name_count, id_count).astype(np.int32)
    order, renumbered = _engine.used_names(ids, name_count, first_appearance)
    order = np.frombuffer(order, dtype=np.int64).tolist()
    renumbered = np.frombuffer(renumbered, dtype=np.int64).tolist()
    expected = list(dict.fromkeys(ids.tolist())) if first_appearance else sorted(set(ids.tolist()))
    assert order == expected
    assert [order[k] for k in renumbered] == ids.tolist()


def test_first_rows_are_where_each_id_first_stands():
    ids = np.array([2, 0, 2, 1, 0, 3, 1], dtype=np.int64)
    found = np.frombuffer(_engine.first_rows(ids, 4), dtype=np.int64)
    assert found.tolist() == [ids.tolist().index(i) for i in range(4)]


def test_names_are_taken_by_position():
    names = ["", "b", "node 7", "été", "", "42"]
    order = np.array([5, 0, 3, 3, 2], dtype=np.int64)
    text, ends = _engine.take_names(*buffers(names), order)
    data = bytes(text)
    bounds = [0, *np.frombuffer(ends, dtype=np.uint64).tolist()]
    taken = [data[a:b].decode() for a, b in itertools.pairwise(bounds)]
    assert taken == [names[k] for k in order]


@pytest.mark.parametrize(
    ("call", "match"),
    [
        (lambda: _engine.used_names(np.array([0, 3], dtype=np.int32), 3, False), "outside"),
        (lambda: _engine.used_names(np.array([-1], dtype=np.int32), 3, True), "outside"),
        (lambda: _engine.used_names(np.array([0], dtype=np.int64), 3, True), "int32"),
        (lambda: _engine.first_rows(np.array([0, 2], dtype=np.int64), 3), "present"),
        (lambda: _engine.first_rows(np.array([0, 3], dtype=np.int64), 3), "outside"),
        (lambda: _engine.take_names(*buffers(["a", "b"]), np.array([2], np.int64)), "outside"),
        (lambda: _engine.take_names(*buffers(["a"]), np.array([0.0])), "int64"),
    ],
)
def test_ids_out_of_range_or_of_the_wrong_kind_are_refused(call, match):
    with pytest.raises((ValueError, TypeError), match=match):
        call()


@pytest.mark.parametrize(
    ("header", "lines", "later_integers", "first", "taken"),
    [
        ("auto", 2, True, ["source", "target"], True),
        ("auto", 2, True, ["source", "target", "weight"], True),
        ("auto", 1, True, ["source", "target"], False),  # a lone line is an edge
        ("auto", 5, False, ["source", "target"], False),  # names on later lines too
        ("auto", 5, True, ["source", "7"], False),  # an integer among the fields
        ("auto", 5, True, ["007", "8"], False),
        ("yes", 1, False, ["1", "2"], True),
        ("no", 5, True, ["source", "target"], False),
    ],
)
def test_the_header_rule(header, lines, later_integers, first, taken):
    assert _engine.takes_header(header, lines, later_integers, first) is taken


@pytest.mark.parametrize(
    ("names", "looks"),
    [
        (["source", "target"], True),
        (["from", "to"], True),
        (["source", "0"], False),
        (["007", "to"], False),
        (["a", "b", "c"], False),
        (["a"], False),
    ],
)
def test_a_first_edge_that_looks_like_a_header(names, looks):
    assert _engine.looks_like_header(names) is looks
