"""The examples in examples/: short scripts that use the orvi_core package, each run as it is.

The package's conversions are tested against the engine in test_package.py; these tests check
that every script runs and prints what it found, and that what it found is the package's
result (and so the engine's) for its data.
"""

import contextlib
import importlib
import io
import re
import sys
from pathlib import Path

import pytest
from _orvi_core import ORVI_Core

pytestmark = pytest.mark.uninstrumented

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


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


def test_networkx_example():
    ex = _load("from_networkx", "networkx")
    import networkx as nx

    graph = nx.les_miserables_graph()
    groups, text = _run_main(ex)
    nodes = list(graph)
    index = {node: i for i, node in enumerate(nodes)}
    labels = _direct(len(nodes), [(index[u], index[v]) for u, v in graph.edges()])
    assert groups == [{n for n in nodes if labels[index[n]] == c} for c in range(len(groups))]
    assert f"{len(groups)} communities, modularity" in text
    assert "Valjean" in text


def test_igraph_example():
    ex = _load("from_igraph", "igraph")
    found, text = _run_main(ex)
    labels = _direct(34, found.graph.get_edgelist())
    assert found.membership == [labels[v] for v in range(34)]
    assert f"{len(found)} communities" in text


def test_arrays_example():
    ex = _load("from_arrays", "numpy", "scipy")
    found, text = _run_main(ex)
    cliques = [(u, v) for b in (0, 5) for u in range(b, b + 5) for v in range(u + 1, b + 5)]
    labels = _direct(10, [*cliques, (4, 5)])
    assert found.tolist() == [labels[v] for v in range(10)] == [0] * 5 + [1] * 5
    assert text.count("[0 0 0 0 0 1 1 1 1 1]") == 2, "the array and the matrix agree"


def test_pandas_example():
    ex = _load("from_pandas", "pandas")
    found, text = _run_main(ex)
    names = list(dict.fromkeys(name for pair in ex.MARRIAGES for name in pair))
    index = {name: i for i, name in enumerate(names)}
    labels = _direct(len(names), [(index[u], index[v]) for u, v in ex.MARRIAGES])
    assert found.to_dict() == {name: labels[i] for i, name in enumerate(names)}
    assert "15 families, 20 marriages" in text


def test_scoring_example():
    ex = _load("scoring", "networkx", "sklearn")
    ours, text = _run_main(ex)
    assert (ours.communities, round(ours.nmi, 3), round(ours.ari, 3)) == (6, 0.435, 0.303)
    # The club's split has the well-known unweighted modularity 0.358 (Newman and Girvan).
    assert re.search(r"^the two factions +2 +0\.358  1\.000  1\.000$", text, re.MULTILINE)
    assert re.search(r"^orvi_core +6 +0\.377  0\.435  0\.303$", text, re.MULTILINE)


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
