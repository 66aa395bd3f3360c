"""The orvi_core package: every adapter gives exactly the engine's result, in its ecosystem's form.

Each function is checked against ORVI_Core called directly on the edge list that the test works
out itself, on networkx's karate club, Les Miserables and Florentine families graphs and on
generated graphs (random, planted groups, a multigraph with loops and named nodes).
"""

import random

import pytest
from _orvi_core import ORVI_Core

import orvi_core

nx = pytest.importorskip("networkx")
np = pytest.importorskip("numpy")


def direct(node_count, edges, max_iter=50):
    return ORVI_Core(node_count, edges).fit_predict(max_iter)


def by_id(labels):
    """The engine's dict as a vector ordered by node id."""
    return [labels[node] for node in range(len(labels))]


def _random_multigraph(seed):
    # Parallel edges and loops, nodes named by strings, inserted in a shuffled order.
    rng = random.Random(seed)
    names = [f"n{i}" for i in range(40)]
    rng.shuffle(names)
    graph = nx.MultiGraph()
    graph.add_nodes_from(names)
    for _ in range(120):
        u, v = rng.choice(names), rng.choice(names)
        graph.add_edges_from([(u, v)] * rng.choice((1, 1, 1, 2)))
    return graph


GRAPHS = {
    "karate": nx.karate_club_graph,
    "les_miserables": nx.les_miserables_graph,
    "florentine": nx.florentine_families_graph,
    "random": lambda: nx.gnm_random_graph(90, 260, seed=3),
    "planted": lambda: nx.planted_partition_graph(6, 12, 0.6, 0.02, seed=5),
    "multigraph": lambda: _random_multigraph(7),
}


@pytest.fixture(params=GRAPHS, scope="module")
def graph(request):
    return GRAPHS[request.param]()


def numbered(graph):
    """The graph's node list, and its edges as pairs of positions in that list."""
    nodes = list(graph)
    index = {node: i for i, node in enumerate(nodes)}
    return nodes, [(index[u], index[v]) for u, v in graph.edges()]


class TestMembership:
    def test_list_of_pairs_gives_the_engine_result_by_node_id(self, graph):
        nodes, edges = numbered(graph)
        expected = by_id(direct(len(nodes), edges))
        assert orvi_core.membership(edges, len(nodes)) == expected
        assert orvi_core.membership(tuple(edges), len(nodes)) == expected
        assert orvi_core.membership(iter(edges), len(nodes)) == expected, "any iterable"
        zero = orvi_core.membership(edges, len(nodes), max_iter=0)
        assert zero == by_id(direct(len(nodes), edges, 0))

    @pytest.mark.parametrize("dtype", ["int64", "int32", "uint16", "intp"])
    def test_numpy_array_gives_an_int32_vector(self, graph, dtype):
        nodes, edges = numbered(graph)
        found = orvi_core.membership(np.array(edges, dtype=dtype), len(nodes))
        assert isinstance(found, np.ndarray)
        assert found.dtype == np.int32
        assert found.tolist() == by_id(direct(len(nodes), edges))

    def test_dict_order_is_not_node_order(self):
        # The engine's dict comes in hash-map order: reading its values as a vector is wrong,
        # which is what membership is for.
        graph = nx.karate_club_graph()
        labels = direct(34, list(graph.edges()))
        assert list(labels) != sorted(labels)
        assert orvi_core.membership(list(graph.edges())) == [labels[i] for i in range(34)]

    @pytest.mark.parametrize(
        ("edges", "node_count", "expected"),
        [
            pytest.param([(0, 1), (1, 2), (3, 4)], None, [0, 0, 0, 1, 1], id="inferred"),
            pytest.param([(2, 1)], None, [0, 1, 1], id="node-0-isolated"),
            pytest.param([(0, 1)], 4, [0, 0, 1, 2], id="isolated-nodes-given"),
            pytest.param([], None, [], id="empty"),
            pytest.param([], 2, [0, 1], id="empty-with-nodes"),
            pytest.param([(1, 1)], None, [0, 1], id="loop"),
        ],
    )
    def test_node_count(self, edges, node_count, expected):
        assert orvi_core.membership(edges, node_count) == expected
        array = np.array(edges, dtype=np.int64).reshape(-1, 2)
        assert orvi_core.membership(array, node_count).tolist() == expected

    @pytest.mark.parametrize(
        ("edges", "error", "message"),
        [
            pytest.param(np.array([0, 1, 2]), ValueError, r"\(m, 2\) array.*\(3,\)", id="1-d"),
            pytest.param(np.array([[0, 1, 2]]), ValueError, r"\(1, 3\)", id="3-columns"),
            pytest.param(np.array([[0.0, 1.0]]), TypeError, "float64", id="float-array"),
            pytest.param(np.array([[True, False]]), TypeError, "bool", id="bool-array"),
            pytest.param([(0, 1.5)], TypeError, "integer", id="float-id"),
            pytest.param([(0, 1, 2)], TypeError, "incompatible", id="3-element-pair"),
            pytest.param([(0, -1)], ValueError, "out of range", id="negative-id"),
        ],
    )
    def test_bad_edges(self, edges, error, message):
        with pytest.raises(error, match=message):
            orvi_core.membership(edges)

    def test_id_beyond_the_given_node_count(self):
        with pytest.raises(ValueError, match="node id 5 is out of range"):
            orvi_core.membership([(0, 5)], 3)
        with pytest.raises(ValueError, match="out of range"):
            orvi_core.membership(np.array([[0, 5]]), 3)


class TestNetworkx:
    def test_labels_and_communities_of_the_engine_result(self, graph):
        nodes, edges = numbered(graph)
        expected = direct(len(nodes), edges)
        labels = orvi_core.networkx_labels(graph)
        assert list(labels) == nodes, "the graph's node order"
        assert labels == {node: expected[i] for i, node in enumerate(nodes)}
        groups = orvi_core.networkx_communities(graph)
        assert groups == [
            {nodes[i] for i in range(len(nodes)) if expected[i] == c}
            for c in range(len(set(expected.values())))
        ]
        assert nx.community.is_partition(graph, groups)

    def test_multigraph_counts_every_parallel_edge(self):
        simple = nx.Graph([(0, 1), (1, 2), (2, 0), (2, 3), (3, 4), (4, 5), (5, 3)])
        multi = nx.MultiGraph(simple)
        multi.add_edges_from([(2, 3)] * 3 + [(4, 4)])
        _, edges = numbered(multi)
        assert len(edges) == simple.number_of_edges() + 4
        assert orvi_core.networkx_labels(multi) == direct(6, edges)

    def test_empty_graph(self):
        assert orvi_core.networkx_labels(nx.Graph()) == {}
        assert orvi_core.networkx_communities(nx.Graph()) == []

    @pytest.mark.parametrize("kind", [nx.DiGraph, nx.MultiDiGraph])
    def test_directed_graphs_are_refused(self, kind):
        with pytest.raises(nx.NetworkXNotImplemented, match="undirected"):
            orvi_core.networkx_communities(kind([(0, 1)]))


class TestIgraph:
    @pytest.fixture
    def ig(self):
        return pytest.importorskip("igraph")

    def test_clustering_of_the_engine_result(self, ig, graph):
        nodes, edges = numbered(graph)
        converted = ig.Graph(n=len(nodes), edges=edges)
        found = orvi_core.igraph_clustering(converted)
        assert isinstance(found, ig.VertexClustering)
        assert found.graph is converted
        assert found.membership == by_id(direct(len(nodes), converted.get_edgelist()))
        assert found.membership == by_id(direct(len(nodes), edges))
        assert len(found) == len(set(found.membership))

    def test_zachary_with_max_iter(self, ig):
        graph = ig.Graph.Famous("Zachary")
        edges = graph.get_edgelist()
        for max_iter in (0, 1, 50):
            found = orvi_core.igraph_clustering(graph, max_iter=max_iter)
            assert found.membership == by_id(direct(34, edges, max_iter))
        assert len(orvi_core.igraph_clustering(graph)) == len(set(direct(34, edges).values()))

    def test_directed_graphs_are_refused(self, ig):
        with pytest.raises(ValueError, match="undirected"):
            orvi_core.igraph_clustering(ig.Graph(n=2, edges=[(0, 1)], directed=True))


class TestSparse:
    @pytest.fixture
    def sp(self):
        return pytest.importorskip("scipy.sparse")

    def test_adjacency_of_a_graph(self, sp, graph):
        simple = nx.Graph(graph)  # a matrix holds each pair once
        simple.remove_edges_from(list(nx.selfloop_edges(simple)))
        nodes = list(simple)
        matrix = nx.to_scipy_sparse_array(simple, nodelist=nodes, weight=None, format="csr")
        index = {node: i for i, node in enumerate(nodes)}
        edges = sorted(tuple(sorted((index[u], index[v]))) for u, v in simple.edges())
        assert orvi_core.sparse_edges(matrix).tolist() == [list(e) for e in edges]
        found = orvi_core.sparse_membership(matrix)
        assert found.dtype == np.int32
        assert found.tolist() == by_id(direct(len(nodes), edges))

    def test_pattern_rules(self, sp):
        # Entries (row, col, value): 0-1 stored twice above and once below the diagonal, 1-2 on
        # both sides with different values, a diagonal entry at 3, an explicit zero at 2-4, and
        # 4-5 from duplicates that cancel out; only 0-1, 1-2 and 3-5 remain as edges (+ 3-3).
        entries = [
            (0, 1, 1), (0, 1, 1), (1, 0, 2), (1, 2, 5), (2, 1, 7), (3, 3, 9), (2, 4, 0),
            (4, 2, 0), (4, 5, 1), (4, 5, -1), (5, 4, 3), (5, 4, -3), (5, 3, 1), (3, 5, 1),
        ]  # fmt: skip
        rows, cols, values = zip(*entries, strict=True)
        matrix = sp.coo_array((values, (rows, cols)), shape=(6, 6))
        edges = orvi_core.sparse_edges
        assert edges(matrix).tolist() == [[0, 1], [1, 2], [3, 5]]
        assert edges(matrix, self_loops=True).tolist() == [[0, 1], [1, 2], [3, 3], [3, 5]]
        assert orvi_core.sparse_membership(matrix).tolist() == by_id(
            direct(6, [(0, 1), (1, 2), (3, 5)])
        )
        with_loop = orvi_core.sparse_membership(matrix, self_loops=True, max_iter=0)
        assert with_loop.tolist() == by_id(direct(6, [(0, 1), (1, 2), (3, 3), (3, 5)], 0))
        legacy = sp.csr_matrix(matrix.toarray())
        assert orvi_core.sparse_membership(legacy).tolist() == [0, 0, 0, 1, 2, 1]
        assert edges(sp.csr_array((2, 2))).shape == (0, 2)

    @pytest.mark.parametrize(
        ("dense", "message"),
        [
            pytest.param([[0, 1], [0, 0]], "not symmetric", id="one-sided"),
            pytest.param([[0, 1, 0], [1, 0, 1]], "square", id="not-square"),
        ],
    )
    def test_bad_matrices(self, sp, dense, message):
        with pytest.raises(ValueError, match=message):
            orvi_core.sparse_membership(sp.csr_array(dense))


class TestDataFrame:
    @pytest.fixture
    def pd(self):
        return pytest.importorskip("pandas")

    def test_named_nodes_in_order_of_appearance(self, pd, graph):
        edges = list(graph.edges())
        frame = pd.DataFrame({"from": [str(u) for u, _ in edges], "to": [str(v) for _, v in edges]})
        first_seen = list(dict.fromkeys(name for row in frame.itertuples() for name in row[1:]))
        index = {name: i for i, name in enumerate(first_seen)}
        expected = direct(
            len(index),
            [(index[u], index[v]) for u, v in zip(frame["from"], frame["to"], strict=True)],
        )
        found = orvi_core.dataframe_communities(frame)
        assert found.name == "community"
        assert list(found.index) == first_seen
        assert found.to_dict() == {name: expected[i] for name, i in index.items()}

    def test_integer_labels_in_numeric_order_and_named_columns(self, pd):
        # Labels 10, 2, 7, 100: numbered 2 -> 0, 7 -> 1, 10 -> 2, 100 -> 3.
        frame = pd.DataFrame({"w": [0.5, 1.0, 2.0, 3.0], "a": [10, 2, 7, 100], "b": [2, 7, 10, 2]})
        found = orvi_core.dataframe_communities(frame, "a", "b")
        assert list(found.index) == [2, 7, 10, 100]
        expected = direct(4, [(2, 0), (0, 1), (1, 2), (3, 0)])
        assert found.tolist() == by_id(expected)

    def test_frame_numbered_from_zero_is_membership(self, pd):
        edges = list(nx.karate_club_graph().edges())
        frame = pd.DataFrame(edges, columns=["u", "v"])
        found = orvi_core.dataframe_communities(frame, max_iter=3)
        assert list(found.index) == list(range(34))
        assert found.tolist() == orvi_core.membership(edges, max_iter=3)

    @pytest.mark.parametrize(
        ("columns", "kwargs", "message"),
        [
            pytest.param({"a": [0], "b": [1], "c": [2]}, {}, "3 columns", id="three-columns"),
            pytest.param({"a": [0], "b": [1]}, {"source": "a"}, "both", id="one-name"),
            pytest.param({"a": ["x", None], "b": ["y", "x"]}, {}, "missing", id="none-label"),
        ],
    )
    def test_bad_frames(self, pd, columns, kwargs, message):
        with pytest.raises(ValueError, match=message):
            orvi_core.dataframe_communities(pd.DataFrame(columns), **kwargs)


# Two triangles 0-1-2 and 3-4-5 joined by the edge 2-3: m = 7, the degrees 2, 2, 3, 3, 2, 2.
TRIANGLES = [(0, 1), (1, 2), (0, 2), (3, 4), (4, 5), (3, 5), (2, 3)]


class TestScore:
    @pytest.fixture(autouse=True)
    def sklearn(self):
        return pytest.importorskip("sklearn")

    def test_against_values_worked_out_by_hand(self):
        # Truth {0,1,2} {3,4,5} against the prediction {0,1} {2,...,5}. Contingency cells 2, 1,
        # 0, 3: ARI = (4 - 2.8) / (6.5 - 2.8) = 12/37. NMI: H(truth) = ln 2,
        # H(pred) = ln 3 - 2/3 ln 2, I = 1/2 ln 3 - 1/3 ln 2, over the mean of the entropies.
        # Modularity: inner edges 1 and 4, degree sums 4 and 10.
        import math

        truth = dict.fromkeys(range(3), "left") | dict.fromkeys(range(3, 6), "right")
        labels = [0, 0, 1, 1, 1, 1]
        h_pred = math.log(3) - 2 / 3 * math.log(2)
        nmi = (math.log(3) / 2 - math.log(2) / 3) / ((math.log(2) + h_pred) / 2)
        modularity = (1 / 7 - (4 / 14) ** 2) + (4 / 7 - (10 / 14) ** 2)
        scores = orvi_core.score(nx.Graph(TRIANGLES), labels, truth)
        assert scores.communities == 2
        assert scores.modularity == pytest.approx(modularity, abs=1e-12)
        assert scores.ari == pytest.approx(12 / 37, abs=1e-12)
        assert scores.nmi == pytest.approx(nmi, abs=1e-12)

    def test_partition_forms_agree(self):
        pd = pytest.importorskip("pandas")
        graph = nx.relabel_nodes(nx.karate_club_graph(), lambda i: f"m{i}")
        truth = nx.get_node_attributes(graph, "club")
        labels = orvi_core.networkx_labels(graph)
        vector = [labels[node] for node in graph]
        series = pd.Series(labels).iloc[::-1]  # read by label, not by position
        assert orvi_core.score(graph, labels, truth) == orvi_core.score(graph, vector, truth)
        assert orvi_core.score(graph, series, truth) == orvi_core.score(graph, labels, truth)

    def test_karate_club_against_the_factions(self):
        # The vector by node id scores NMI 0.435.
        graph = nx.karate_club_graph()
        factions = nx.get_node_attributes(graph, "club")
        scores = orvi_core.score(graph, orvi_core.membership(list(graph.edges())), factions)
        assert round(scores.nmi, 3) == 0.435
        assert (scores.communities, round(scores.modularity, 3)) == (6, 0.377)

    @pytest.mark.libstdcxx("hash map order")
    def test_karate_club_misread_in_the_dicts_order(self):
        # The dict's values in its own order, libstdc++'s, score NMI 0.117.
        graph = nx.karate_club_graph()
        factions = nx.get_node_attributes(graph, "club")
        misread = list(direct(34, list(graph.edges())).values())
        assert round(orvi_core.score(graph, misread, factions).nmi, 3) == 0.117

    def test_wrong_length(self):
        with pytest.raises(ValueError, match="2 labels for a graph of 6 nodes"):
            orvi_core.score(nx.Graph(TRIANGLES), [0, 1], [0] * 6)
