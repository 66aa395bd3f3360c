"""The examples in examples/: conversions from other libraries' graphs and back, and scoring.

Every conversion is checked against ORVI_Core called directly on the equivalent edge list, which
the test writes down itself; the scores are checked against values worked out by hand.
"""

import contextlib
import importlib
import io
import math
import re
import sys
from pathlib import Path

import pytest
from _orvi_core import ORVI_Core

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def _load(name, *needs):
    """Imports examples/NAME.py (cached in sys.modules), skipping when a library it needs is missing."""
    for module in needs:
        pytest.importorskip(module)
    sys.path.insert(0, str(EXAMPLES))
    try:
        return importlib.import_module(name)
    finally:
        sys.path.remove(str(EXAMPLES))


def _run_main(module, *args):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        result = module.main(*args)
    return result, out.getvalue()


def _direct(node_count, edges, max_iter=50):
    return ORVI_Core(node_count, edges).fit_predict(max_iter)


def _assert_partition(groups, nodes):
    """`groups` are non-empty, pairwise disjoint and together hold exactly `nodes`."""
    assert all(groups), "an empty community"
    assert sum(len(g) for g in groups) == len(nodes), "a node sits in two communities"
    assert set().union(*groups) == set(nodes)


# Two triangles a-b-c and (x, 1)-(y, 2)-(z, 3) joined by c-(x, 1), a pendant node "p" on b, an
# isolated node "lonely"; node labels of mixed types. INDEX is the numbering in insertion order.
LABELLED_NODES = ["a", "b", "c", ("x", 1), ("y", 2), ("z", 3), "p", "lonely"]
LABELLED_EDGES = [
    ("a", "b"), ("b", "c"), ("c", "a"), (("x", 1), ("y", 2)), (("y", 2), ("z", 3)),
    (("z", 3), ("x", 1)), ("c", ("x", 1)), ("b", "p"),
]  # fmt: skip
INDEX_EDGES = [(0, 1), (1, 2), (2, 0), (3, 4), (4, 5), (5, 3), (2, 3), (1, 6)]


class TestNetworkx:
    @pytest.fixture
    def ex(self):
        return _load("from_networkx", "networkx")

    @pytest.fixture
    def graph(self):
        import networkx as nx

        graph = nx.Graph()
        graph.add_nodes_from(LABELLED_NODES)
        graph.add_edges_from(LABELLED_EDGES)
        return graph

    def test_labels_map_back_to_the_original_nodes(self, ex, graph):
        # networkx lists a Graph's edges by node, so the direct call gets them in that order.
        index = {node: i for i, node in enumerate(LABELLED_NODES)}
        numbered = [(index[u], index[v]) for u, v in graph.edges()]
        assert {frozenset(e) for e in numbered} == {frozenset(e) for e in INDEX_EDGES}
        direct = _direct(8, numbered)
        result = ex.node_communities(graph)
        assert list(result) == LABELLED_NODES
        assert result == {node: direct[i] for i, node in enumerate(LABELLED_NODES)}
        assert result["lonely"] not in {result[n] for n in LABELLED_NODES[:-1]}

    def test_round_trip_of_relabelled_karate_club(self, ex):
        import networkx as nx

        named = nx.relabel_nodes(nx.karate_club_graph(), {i: f"member {i}" for i in range(34)})
        number = {f"member {i}": i for i in range(34)}
        direct = _direct(34, [(number[u], number[v]) for u, v in named.edges()])
        result = ex.node_communities(named)
        assert result == {f"member {i}": direct[i] for i in range(34)}
        groups = ex.communities(named)
        assert groups == [
            {f"member {i}" for i in range(34) if direct[i] == c}
            for c in range(max(direct.values()) + 1)
        ]

    def test_communities_are_a_list_of_sets_partitioning_the_nodes(self, ex, graph):
        import networkx as nx

        groups = ex.communities(graph)
        assert isinstance(groups, list)
        assert all(isinstance(g, set) for g in groups)
        _assert_partition(groups, LABELLED_NODES)
        assert nx.community.is_partition(graph, groups)
        assert "a" in groups[0], "community 0 holds the first node"
        labels = ex.node_communities(graph)
        assert all(labels[node] == c for c, group in enumerate(groups) for node in group)

    def test_multigraph_counts_parallel_edges_and_loops(self, ex):
        import networkx as nx

        edges = [(0, 1), (0, 1), (1, 2), (2, 2), (2, 3), (3, 4), (4, 2)]
        graph = nx.MultiGraph(edges)
        index = {node: i for i, node in enumerate(graph)}
        direct = _direct(5, [(index[u], index[v]) for u, v in graph.edges()])
        assert graph.number_of_edges() == 7
        assert ex.node_communities(graph) == {node: direct[i] for node, i in index.items()}

    def test_empty_graph(self, ex):
        import networkx as nx

        assert ex.node_communities(nx.Graph()) == {}
        assert ex.communities(nx.Graph()) == []

    def test_directed_graphs_are_refused(self, ex):
        import networkx as nx

        with pytest.raises(nx.NetworkXNotImplemented, match="directed"):
            ex.communities(nx.DiGraph([(0, 1)]))

    def test_main(self, ex):
        import networkx as nx

        groups, text = _run_main(ex)
        _assert_partition(groups, list(nx.les_miserables_graph()))
        assert f"{len(groups)} communities" in text
        assert "Valjean" in text


# igraph: the same two triangles with a parallel edge 0-1, a loop at 6 and an isolated vertex 7.
IGRAPH_EDGES = [(0, 1), (1, 2), (2, 0), (0, 1), (3, 4), (4, 5), (5, 3), (2, 3), (6, 6), (1, 6)]


class TestIgraph:
    @pytest.fixture
    def ex(self):
        return _load("from_igraph", "igraph")

    def test_membership_is_the_direct_result_by_vertex(self, ex):
        import igraph as ig

        graph = ig.Graph(n=8, edges=IGRAPH_EDGES)
        direct = _direct(8, IGRAPH_EDGES)
        assert ex.membership(graph) == [direct[v] for v in range(8)]
        assert ex.membership(graph, max_iter=0) == [
            _direct(8, IGRAPH_EDGES, 0)[v] for v in range(8)
        ]

    def test_vertex_clustering(self, ex):
        import igraph as ig

        graph = ig.Graph(n=8, edges=IGRAPH_EDGES)
        direct = _direct(8, IGRAPH_EDGES)
        found = ex.clustering(graph)
        assert isinstance(found, ig.VertexClustering)
        assert found.graph is graph
        assert found.membership == [direct[v] for v in range(8)]
        assert len(found) == len(set(direct.values()))
        assert [sorted(c) for c in found] == [
            [v for v in range(8) if direct[v] == c] for c in range(len(found))
        ]
        _assert_partition([set(c) for c in found], range(8))

    def test_directed_graphs_are_refused(self, ex):
        import igraph as ig

        with pytest.raises(ValueError, match="undirected"):
            ex.membership(ig.Graph(n=2, edges=[(0, 1)], directed=True))

    def test_main(self, ex):
        found, text = _run_main(ex)
        assert found.membership == [_direct(34, found.graph.get_edgelist())[v] for v in range(34)]
        assert f"{len(found)} communities" in text


class TestArrays:
    @pytest.fixture
    def ex(self):
        return _load("from_arrays", "numpy", "scipy")

    def test_edge_array_is_the_list_of_its_rows(self, ex):
        import numpy as np

        for dtype in (np.int64, np.int32, np.uint16):
            pairs = np.array(IGRAPH_EDGES, dtype=dtype)
            assert ex.from_edge_array(pairs) == _direct(7, IGRAPH_EDGES), dtype
        assert ex.from_edge_array(np.array(IGRAPH_EDGES), node_count=9) == _direct(9, IGRAPH_EDGES)
        assert ex.from_edge_array(np.zeros((0, 2), dtype=int)) == {}
        assert ex.from_edge_array(np.zeros((0, 2), dtype=int), node_count=2) == {0: 0, 1: 1}

    @pytest.mark.parametrize(
        ("pairs", "error", "message"),
        [
            pytest.param([0, 1, 2], ValueError, r"\(m, 2\) array.*\(3,\)", id="1-d"),
            pytest.param([[0, 1, 2]], ValueError, r"\(m, 2\) array.*\(1, 3\)", id="3-columns"),
            pytest.param([[0.0, 1.0]], TypeError, "float64", id="float"),
        ],
    )
    def test_bad_arrays(self, ex, pairs, error, message):
        import numpy as np

        with pytest.raises(error, match=message):
            ex.from_edge_array(np.array(pairs))

    def test_sparse_reads_the_upper_triangle_of_the_pattern(self, ex):
        import numpy as np
        import scipy.sparse as sp

        # Entries (row, col, value): 0-1 stored twice above and once below the diagonal, 1-2 on
        # both sides with different values, a diagonal entry at 3, an explicit zero at 2-4, and
        # 4-5 from duplicates that cancel out; only 0-1, 1-2 and 3-5 remain as edges (+ 3-3).
        entries = [
            (0, 1, 1), (0, 1, 1), (1, 0, 2), (1, 2, 5), (2, 1, 7), (3, 3, 9), (2, 4, 0),
            (4, 2, 0), (4, 5, 1), (4, 5, -1), (5, 4, 3), (5, 4, -3), (5, 3, 1), (3, 5, 1),
        ]  # fmt: skip
        rows, cols, values = zip(*entries, strict=True)
        matrix = sp.coo_array((values, (rows, cols)), shape=(6, 6))
        assert ex.sparse_edges(matrix).tolist() == [[0, 1], [1, 2], [3, 5]]
        assert ex.sparse_edges(matrix, self_loops=True).tolist() == [[0, 1], [1, 2], [3, 3], [3, 5]]
        assert ex.from_sparse(matrix) == _direct(6, [(0, 1), (1, 2), (3, 5)])
        assert ex.from_sparse(matrix, self_loops=True) == _direct(
            6, [(0, 1), (1, 2), (3, 3), (3, 5)]
        )
        legacy = sp.csr_matrix(matrix.toarray())
        assert ex.from_sparse(legacy) == ex.from_sparse(matrix)
        assert ex.sparse_edges(np.zeros((2, 2))).shape == (0, 2)

    def test_sparse_of_a_networkx_graph(self, ex):
        nx = pytest.importorskip("networkx")

        graph = nx.karate_club_graph()
        matrix = nx.to_scipy_sparse_array(graph, nodelist=range(34), weight=None)
        edges = sorted((min(u, v), max(u, v)) for u, v in graph.edges())
        assert ex.sparse_edges(matrix).tolist() == [list(e) for e in edges]
        assert ex.from_sparse(matrix) == _direct(34, edges)

    @pytest.mark.parametrize(
        ("dense", "message"),
        [
            pytest.param([[0, 1], [0, 0]], "not symmetric", id="one-sided"),
            pytest.param([[0, 1, 0], [1, 0, 1]], "square", id="not-square"),
        ],
    )
    def test_bad_matrices(self, ex, dense, message):
        import scipy.sparse as sp

        with pytest.raises(ValueError, match=message):
            ex.from_sparse(sp.csr_array(dense))

    def test_main(self, ex):
        result, text = _run_main(ex)
        cliques = [(u, v) for b in (0, 5) for u in range(b, b + 5) for v in range(u + 1, b + 5)]
        assert result == _direct(10, sorted([*cliques, (4, 5)]))
        assert text.count("(0, 0), (1, 0)") == 2


class TestEdgeListFile:
    @pytest.fixture
    def ex(self):
        return _load("from_edgelist")

    def test_names_in_first_seen_order_with_comments_and_blank_lines(self, ex):
        text = "# a small graph\n\nann bob\n  bob\tcid   # trailing comment\n\ncid ann\r\ndan 7\n"
        names, edges = ex.parse_edge_list(text.splitlines(keepends=True))
        assert names == ["ann", "bob", "cid", "dan", "7"]
        assert edges == [(0, 1), (1, 2), (2, 0), (3, 4)]

    def test_integer_ids_keep_their_numeric_order(self, ex):
        names, edges = ex.parse_edge_list(["10 2\n", "2 7\n", "7 10\n", "100 2\n"])
        assert names == ["2", "7", "10", "100"]
        assert edges == [(2, 0), (0, 1), (1, 2), (3, 0)]
        names, edges = ex.parse_edge_list(["1 0\n", "2 1\n"])
        assert (names, edges) == (["0", "1", "2"], [(1, 0), (2, 1)])

    def test_file_numbered_from_zero_gives_the_direct_result(self, ex, tmp_path):
        path = tmp_path / "graph.txt"
        path.write_text("".join(f"{u} {v}\n" for u, v in IGRAPH_EDGES[:-1]), encoding="utf-8")
        direct = _direct(7, IGRAPH_EDGES[:-1])
        assert ex.detect(path) == {str(i): direct[i] for i in range(7)}

    def test_main_writes_name_tab_community_lines(self, ex, tmp_path):
        source = tmp_path / "friends.txt"
        source.write_text("# friends\nann bob\nbob cid\ncid ann\n\ndan eve\neve fay\n", "utf-8")
        output = tmp_path / "out.tsv"
        assert ex.main([str(source), "-o", str(output)]) == 0
        direct = _direct(6, [(0, 1), (1, 2), (2, 0), (3, 4), (4, 5)])
        names = ["ann", "bob", "cid", "dan", "eve", "fay"]
        assert output.read_text("utf-8") == "".join(
            f"{name}\t{direct[i]}\n" for i, name in enumerate(names)
        )
        assert direct[0] != direct[3], "two components, two communities"

    @pytest.mark.parametrize(
        ("text", "line", "shown", "count"),
        [
            pytest.param("a b\n# note\n\nc\nd e\n", 4, "'c'", 1, id="one-field"),
            pytest.param("a b\nc d e # three\n", 2, "'c d e # three'", 3, id="three-fields"),
            pytest.param("x y 1.5\n", 1, "'x y 1.5'", 3, id="weighted-line"),
        ],
    )
    def test_malformed_line_names_its_number_and_text(self, ex, tmp_path, capsys, text, line,
                                                      shown, count):  # fmt: skip
        source = tmp_path / "bad.txt"
        source.write_text(text, encoding="utf-8")
        expected = f"{source}, line {line}: expected 2 node names, found {count}: {shown}"
        with pytest.raises(ex.EdgeListError) as info:
            ex.detect(source)
        assert str(info.value) == expected
        assert isinstance(info.value, ValueError)

        output = tmp_path / "out.tsv"
        assert ex.main([str(source), "-o", str(output)]) == 1
        assert capsys.readouterr().err == f"error: {expected}\n"
        assert not output.exists()

    def test_missing_file(self, ex, tmp_path, capsys):
        assert ex.main([str(tmp_path / "nope.txt")]) == 1
        assert "nope.txt" in capsys.readouterr().err


# Two triangles 0-1-2 and 3-4-5 joined by the edge 2-3: m = 7, the degrees 2, 2, 3, 3, 2, 2.
TRIANGLES = [(0, 1), (1, 2), (0, 2), (3, 4), (4, 5), (3, 5), (2, 3)]
# Modularity of {0, 1, 2}, {3, 4, 5}: each side has 3 inner edges and degree sum 7, so
# Q = 2 * (3/7 - (7/14)**2) = 5/14.
TRIANGLES_Q = 5 / 14


def _hand_ari_nmi():
    """ARI and NMI of truth [0,0,0,1,1,1] vs prediction [0,0,1,1,1,1], worked out by hand.

    Contingency table: rows (truth) A = {0,1,2}, B = {3,4,5}; columns X = {0,1}, Y = {2,3,4,5};
    cells A-X 2, A-Y 1, B-X 0, B-Y 3.
    ARI: index = C(2,2) + C(3,2) = 4; row sums 3, 3 give 6; column sums 2, 4 give 7; C(6,2) = 15;
    expected 6 * 7 / 15 = 2.8, maximum (6 + 7) / 2 = 6.5: ARI = 1.2 / 3.7 = 12/37.
    NMI: H(truth) = ln 2, H(pred) = ln 3 - 2/3 ln 2, I = 1/2 ln 3 - 1/3 ln 2, normalised by the
    arithmetic mean of the entropies.
    """
    h_true = math.log(2)
    h_pred = math.log(3) - 2 / 3 * math.log(2)
    mutual = math.log(3) / 2 - math.log(2) / 3
    return 12 / 37, mutual / ((h_true + h_pred) / 2)


def ex_groups(labels):
    """The communities of a {node: label} dict as a list of sets."""
    groups = {}
    for node, label in labels.items():
        groups.setdefault(label, set()).add(node)
    return list(groups.values())


class TestScoring:
    @pytest.fixture
    def ex(self):
        return _load("scoring", "networkx", "sklearn")

    @pytest.fixture
    def graph(self):
        import networkx as nx

        return nx.Graph(TRIANGLES)

    def test_scores_against_hand_values(self, ex, graph):
        truth = dict.fromkeys(range(3), "left") | dict.fromkeys(range(3, 6), "right")
        labels = {0: 0, 1: 0, 2: 1, 3: 1, 4: 1, 5: 1}
        ari, nmi = _hand_ari_nmi()
        # Q of {0, 1}, {2, ..., 5}: inner edges 1 and 4, degree sums 4 and 10.
        q = (1 / 7 - (4 / 14) ** 2) + (4 / 7 - (10 / 14) ** 2)
        scores = ex.score(graph, labels, truth)
        assert scores.communities == 2
        assert scores.modularity == pytest.approx(q, abs=1e-12)
        assert scores.ari == pytest.approx(ari, abs=1e-12)
        assert scores.nmi == pytest.approx(nmi, abs=1e-12)

    @pytest.mark.parametrize(
        ("labels", "communities", "modularity"),
        [
            pytest.param({0: 5, 1: 5, 2: 5, 3: 9, 4: 9, 5: 9}, 2, TRIANGLES_Q, id="the-truth"),
            pytest.param(dict.fromkeys(range(6), 0), 1, 0.0, id="one-community"),
        ],
    )
    def test_partitions_with_known_scores(self, ex, graph, labels, communities, modularity):
        truth = {n: "left" if n < 3 else "right" for n in range(6)}
        scores = ex.score(graph, labels, truth)
        assert scores.communities == communities
        assert scores.modularity == pytest.approx(modularity, abs=1e-12)
        expected = 1.0 if communities == 2 else 0.0  # same partition / no information
        assert scores.nmi == pytest.approx(expected, abs=1e-12)
        assert scores.ari == pytest.approx(expected, abs=1e-12)

    def test_main(self, ex):
        import networkx as nx

        ours, text = _run_main(ex)
        graph = nx.karate_club_graph()
        labels = _direct(34, list(graph.edges()))
        assert ours.communities == len(set(labels.values()))
        assert ours.modularity == pytest.approx(
            nx.community.modularity(graph, ex_groups(labels), weight=None), abs=1e-12
        )
        # The club's split has the well-known unweighted modularity 0.358 (Newman and Girvan).
        assert re.search(r"^the two factions +2 +0\.358  1\.000  1\.000$", text, re.MULTILINE)


class TestKaratePicture:
    @pytest.fixture
    def ex(self):
        return _load("karate_picture", "networkx", "matplotlib")

    def test_draws_the_same_png_every_time(self, ex, tmp_path):
        import matplotlib.image

        first = ex.draw(tmp_path / "one" / "karate.png")
        second = ex.draw(tmp_path / "two.png")
        assert first == tmp_path / "one" / "karate.png"
        data = first.read_bytes()
        assert data.startswith(b"\x89PNG\r\n\x1a\n")
        assert data == second.read_bytes(), "the layout seed fixes the picture"
        height, width, _ = matplotlib.image.imread(first).shape
        assert (width, height) == (1265, 825)

    def test_main_prints_where_it_wrote(self, ex, tmp_path):
        path, text = _run_main(ex, [str(tmp_path / "k.png")])
        assert path.is_file()
        assert text == f"wrote the karate club picture to {path}\n"
