"""orvi_core.quality, and score through it: the engine's modularity against networkx's and
igraph's on multigraphs with loops, every community's counts against their plain statement
here, the same bits on every number of threads and from every form of the edges, the refusals;
score's NMI and ARI against scikit-learn's.
"""

import math
import random
import sys
from collections import Counter

import pytest

import orvi_core
from orvi_core import EdgeColumns

nx = pytest.importorskip("networkx")
np = pytest.importorskip("numpy")
igraph = pytest.importorskip("igraph")


def random_multigraph(seed, n, m, loops=0.1, repeats=0.1):
    rng = random.Random(seed)
    edges = []
    for _ in range(m):
        draw = rng.random()
        if draw < loops:
            u = rng.randrange(n)
            edges.append((u, u))
        elif draw < loops + repeats and edges:
            edges.append(rng.choice(edges))
        else:
            edges.append((rng.randrange(n), rng.randrange(n)))
    return edges


def labels_of(seed, n, k):
    rng = random.Random(seed)
    return [rng.randrange(k) for _ in range(n)]


def two_triangles():
    # Two triangles joined by 2-3, a loop at 0, a repeated 4-5, and node 6 alone.
    edges = [(0, 1), (1, 2), (0, 2), (3, 4), (4, 5), (3, 5), (2, 3), (0, 0), (4, 5)]
    return 7, edges, [0, 0, 0, 1, 1, 1, 2]


def karate():
    graph = nx.karate_club_graph()
    edges = list(graph.edges())
    return 34, edges, orvi_core.membership(edges)


# name -> (node count, edges, membership, resolution)
GRAPHS = {
    "two triangles, a loop, a repeat, an isolated node": (*two_triangles(), 1.0),
    "two triangles at resolution 0.5": (*two_triangles(), 0.5),
    "karate club, the engine's communities": (*karate(), 1.0),
    "karate club at resolution 2": (*karate(), 2.0),
    "random multigraph, 6 communities": (
        60,
        random_multigraph(1, 60, 300),
        labels_of(2, 60, 6),
        1.0,
    ),
    "random multigraph, many loops and repeats": (
        30,
        random_multigraph(3, 30, 200, loops=0.3, repeats=0.3),
        labels_of(4, 30, 4),
        1.3,
    ),
    "one community": (20, random_multigraph(5, 20, 50), [0] * 20, 1.0),
    "every node alone": (20, random_multigraph(6, 20, 50), list(range(20)), 1.0),
    "loops only": (4, [(0, 0), (1, 1), (1, 1), (3, 3)], [0, 0, 1, 1], 1.0),
    "labels with gaps and far beyond n": (
        25,
        random_multigraph(7, 25, 80),
        [10**12 * (i % 3) + 7 for i in range(25)],
        1.0,
    ),
}


def networkx_modularity(n, edges, labels, resolution):
    graph = nx.MultiGraph()
    graph.add_nodes_from(range(n))
    graph.add_edges_from(edges)
    groups = {}
    for node, label in enumerate(labels):
        groups.setdefault(label, set()).add(node)
    return nx.community.modularity(graph, groups.values(), weight=None, resolution=resolution)


def plain_counts(n, edges, labels):
    # The statement: per community in ascending order of label, its nodes, the pairs with both
    # ends in it (a loop once) and those with one end in it, and its degree sum.
    order = sorted(set(labels))
    sizes = Counter(labels)
    internal, cut, volume = Counter(), Counter(), Counter()
    for u, v in edges:
        volume[labels[u]] += 1
        volume[labels[v]] += 1
        if labels[u] == labels[v]:
            internal[labels[u]] += 1
        else:
            cut[labels[u]] += 1
            cut[labels[v]] += 1
    return (
        order,
        [sizes[c] for c in order],
        [internal[c] for c in order],
        [cut[c] for c in order],
        [volume[c] for c in order],
    )


@pytest.mark.parametrize(("n", "edges", "labels", "resolution"), GRAPHS.values(), ids=GRAPHS)
def test_modularity_equals_networkx_and_igraph(n, edges, labels, resolution):
    found = orvi_core.quality(edges, labels, resolution=resolution)
    expected = networkx_modularity(n, edges, labels, resolution)
    graph = igraph.Graph(n, edges)
    by_igraph = graph.modularity(labels, resolution=resolution)
    assert found.modularity == pytest.approx(expected, abs=1e-12)
    assert found.modularity == pytest.approx(by_igraph, abs=1e-12)
    assert found.resolution == resolution


@pytest.mark.parametrize(("n", "edges", "labels", "resolution"), GRAPHS.values(), ids=GRAPHS)
def test_counts_and_ratios_follow_their_definitions(n, edges, labels, resolution):
    found = orvi_core.quality(np.array(edges), np.array(labels), resolution=resolution)
    order, sizes, internal, cut, volume = plain_counts(n, edges, labels)
    m = len(edges)
    assert found.labels.tolist() == order
    assert found.sizes.tolist() == sizes
    assert found.internal.tolist() == internal
    assert found.cut.tolist() == cut
    assert (found.communities, found.singletons) == (len(order), sizes.count(1))
    assert found.coverage == pytest.approx(sum(internal) / m, abs=1e-15)
    for c, conductance in enumerate(found.conductance.tolist()):
        smaller = min(volume[c], 2 * m - volume[c])
        assert conductance == (cut[c] / smaller if smaller else 0.0), c


def test_coverage_and_conductance_equal_networkx_on_a_simple_graph():
    graph = nx.les_miserables_graph()
    graph = nx.convert_node_labels_to_integers(graph)
    edges = list(graph.edges())
    labels = orvi_core.membership(edges)
    found = orvi_core.quality(edges, labels)
    groups = [set(np.flatnonzero(np.array(labels) == c).tolist()) for c in found.labels]
    coverage, _ = nx.community.partition_quality(graph, groups)
    assert found.coverage == pytest.approx(coverage, abs=1e-12)
    for group, conductance in zip(groups, found.conductance.tolist(), strict=True):
        assert conductance == pytest.approx(nx.conductance(graph, group), abs=1e-12)


def test_same_bits_on_every_thread_count():
    # Large enough for several slices and chunks; singletons take the shared counters.
    n = 3000
    edges = np.array(random_multigraph(8, n, 40000))
    for labels in (np.array(labels_of(9, n, 40)), np.arange(n)):
        one = orvi_core.quality(edges, labels, threads=1)
        for threads in (2, 3, 8):
            got = orvi_core.quality(edges, labels, threads=threads, _threads_from=0)
            assert got.modularity.hex() == one.modularity.hex(), threads
            assert got.coverage.hex() == one.coverage.hex(), threads
            for field in ("labels", "sizes", "internal", "cut", "conductance"):
                assert getattr(got, field).tobytes() == getattr(one, field).tobytes(), field


def test_every_form_of_the_edges_gives_the_same_result(tmp_path):
    n, edges, labels = two_triangles()
    array = np.array(edges, dtype=np.int64)
    (tmp_path / "graph.txt").write_text(
        "".join(f"{u} {v}\n" for u, v in edges) + "6 6\n", encoding="utf-8"
    )
    from_file = orvi_core.read_edge_list(str(tmp_path / "graph.txt"))
    names = list(from_file.names)
    by_name = [labels[int(name)] for name in names]
    expected = orvi_core.quality(edges, labels)
    forms = {
        "list": (edges, labels, {}),
        "tuple of tuples, node count": (tuple(edges), labels, {"node_count": n}),
        "generator": (iter(edges), labels, {}),
        "int64 array": (array, np.array(labels), {}),
        "int32 array, Fortran order": (np.asfortranarray(array.astype(np.int32)), labels, {}),
        "int8 labels": (array, np.array(labels, dtype=np.int8), {}),
        "edge columns": (EdgeColumns(array[:, 0], array[:, 1]), labels, {}),
    }
    for name, (given, membership, options) in forms.items():
        got = orvi_core.quality(given, membership, **options)
        assert got.modularity.hex() == expected.modularity.hex(), name
        assert got.cut.tolist() == expected.cut.tolist(), name
    # The file adds a loop at 6 and numbers its nodes in order of appearance.
    got = orvi_core.quality(from_file, by_name)
    assert got.modularity == pytest.approx(
        networkx_modularity(n, [*edges, (6, 6)], labels, 1.0), abs=1e-12
    )


def test_graph_of_a_matrix_market_file(tmp_path):
    # A symmetric pattern: each off-diagonal entry is one edge; the reader leaves the diagonal out.
    (tmp_path / "graph.mtx").write_text(
        "%%MatrixMarket matrix coordinate pattern symmetric\n4 4 4\n2 1\n3 2\n4 3\n4 4\n",
        encoding="utf-8",
    )
    graph = orvi_core.read_matrix_market(str(tmp_path / "graph.mtx"))
    found = orvi_core.quality(graph, [0, 0, 1, 1])
    expected = networkx_modularity(4, graph.edges.tolist(), [0, 0, 1, 1], 1.0)
    assert found.modularity == pytest.approx(expected, abs=1e-12)
    assert (found.internal.tolist(), found.cut.tolist()) == ([1, 1], [1, 1])


def test_graph_without_edges():
    # igraph's value: modularity and coverage are NaN, there being no edge to share.
    found = orvi_core.quality([], [0, 1, 1])
    assert math.isnan(igraph.Graph(3).modularity([0, 1, 1]))
    assert math.isnan(found.modularity)
    assert math.isnan(found.coverage)
    assert (found.sizes.tolist(), found.conductance.tolist()) == ([1, 2], [0.0, 0.0])
    assert found.singletons == 1
    empty = orvi_core.quality(np.zeros((0, 2), dtype=np.int32), [])
    assert (empty.communities, len(empty.sizes)) == (0, 0)


def test_results_are_read_only():
    found = orvi_core.quality([(0, 1)], [0, 0])
    with pytest.raises(ValueError, match="read-only"):
        found.sizes[0] = 5
    with pytest.raises(AttributeError):
        found.modularity = 1.0


REFUSALS = [
    (
        ([(0, 1)], [0, 0, 0], {"node_count": 2}),
        ValueError,
        "the membership has 3 labels for a graph of 2 nodes",
    ),
    (([(0, 1), (1, 2)], [0, 0]), ValueError, r"edge 1 is \(1, 2\): node id 2 is out of range"),
    (([(0, -1)], [0, 0]), ValueError, r"edge 0 is \(0, -1\): node id -1 is out of range"),
    (([(0, 1)], [0, -3]), ValueError, r"membership\[1\] is -3: community labels must be"),
    (([(0, 1)], np.array([0, 2**63], dtype=np.uint64)), ValueError, r"membership\[1\] is 9223"),
    (([(0, 1)], [0.0, 1.0]), TypeError, "community labels must be integers, got float64"),
    (([(0, 1)], [True, False]), TypeError, "community labels must be integers, got bool"),
    (([(0, 1)], [[0, 1]]), ValueError, r"expected a 1-D membership.*\(1, 2\)"),
    (([(0, 1)], [0, 0], {"resolution": math.nan}), ValueError, "resolution must be a finite"),
    (([(0, 1)], [0, 0], {"threads": 0}), ValueError, "threads must be at least 1, got 0"),
    ((np.zeros((2, 3), dtype=int), [0, 0]), ValueError, r"expected an \(m, 2\) array"),
    (
        (EdgeColumns(np.array([0, 5]), np.array([1, 1])), [0, 0]),
        ValueError,
        r"edge 1 is \(5, 1\): node id 5 is out of range",
    ),
]


@pytest.mark.parametrize(("call", "error", "message"), REFUSALS)
def test_refusals(call, error, message):
    edges, membership, *options = call
    with pytest.raises(error, match=message):
        orvi_core.quality(edges, membership, **(options[0] if options else {}))


class TestScoreOnArrays:
    @pytest.fixture(autouse=True)
    def metrics(self):
        return pytest.importorskip("sklearn.metrics")

    @pytest.mark.parametrize(
        ("labels", "truth"),
        [
            (labels_of(10, 200, 7), labels_of(11, 200, 4)),
            (labels_of(12, 200, 1), labels_of(13, 200, 5)),
            (list(range(200)), labels_of(14, 200, 3)),
            ([0] * 200, [0] * 200),
            (labels_of(15, 200, 50), [f"group {g}" for g in labels_of(16, 200, 9)]),
        ],
        ids=["random", "one community", "all alone", "one of each", "named groups"],
    )
    def test_nmi_ari_and_modularity(self, metrics, labels, truth):
        edges = np.array(random_multigraph(17, 200, 900))
        scores = orvi_core.score(edges, np.array(labels), truth)
        assert scores.nmi == pytest.approx(
            metrics.normalized_mutual_info_score(truth, labels), abs=1e-12
        )
        assert scores.ari == pytest.approx(metrics.adjusted_rand_score(truth, labels), abs=1e-12)
        assert scores.modularity == pytest.approx(
            networkx_modularity(200, edges.tolist(), labels, 1.0), abs=1e-12
        )
        assert scores.communities == len(set(labels))

    def test_networkx_graph_and_its_edges_score_alike(self):
        graph = nx.karate_club_graph()
        edges = list(graph.edges())
        labels = orvi_core.membership(edges)
        truth = [graph.nodes[node]["club"] for node in graph]
        assert orvi_core.score(graph, labels, truth) == orvi_core.score(edges, labels, truth)

    def test_without_scikit_learn(self, monkeypatch):
        for name in [m for m in list(sys.modules) if m.split(".")[0] == "sklearn"]:
            monkeypatch.setitem(sys.modules, name, None)
        # Contingency cells 2 | 1, 2: ordered pairs together in both 4, in one only 4 and 4,
        # in neither 8, so ARI = 2 (4 * 8 - 4 * 4) / ((4 + 4)(4 + 8) + (4 + 4)(4 + 8)) = 1/6.
        scores = orvi_core.score([(0, 1), (1, 2), (3, 4)], [0, 0, 0, 1, 1], [0, 0, 1, 1, 1])
        assert scores.ari == pytest.approx(1 / 6, abs=1e-15)

    def test_labels_and_truth_of_different_lengths(self):
        with pytest.raises(ValueError, match="3 labels for 2 known groups"):
            orvi_core.score([(0, 1), (1, 2)], [0, 0, 1], [0, 1])


def test_score_of_a_networkx_multigraph_with_loops_equals_networkx():
    pytest.importorskip("sklearn")
    graph = nx.MultiGraph()
    graph.add_edges_from([("a", "b"), ("b", "c"), ("c", "a"), ("c", "d"), ("d", "d"), ("a", "b")])
    labels = {"a": "x", "b": "x", "c": "y", "d": "y"}
    groups = [{"a", "b"}, {"c", "d"}]
    scores = orvi_core.score(graph, labels, labels)
    assert scores.modularity == pytest.approx(
        nx.community.modularity(graph, groups, weight=None), abs=1e-12
    )
    assert (scores.nmi, scores.ari, scores.communities) == (1.0, 1.0, 2)


def test_score_of_a_directed_graph_keeps_the_directed_modularity():
    pytest.importorskip("sklearn")
    graph = nx.DiGraph([(0, 1), (1, 2), (2, 0), (2, 3)])
    labels = [0, 0, 0, 1]
    expected = nx.community.modularity(graph, [{0, 1, 2}, {3}], weight=None)
    assert orvi_core.score(graph, labels, labels).modularity == pytest.approx(expected, abs=1e-15)
