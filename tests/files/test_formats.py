"""The choice of an input's reader (orvi_core.formats), which every door makes through it, and
the graph every reader gives: node and edge counts, and an edge list's lines."""

import gzip

import pytest

from orvi_core import formats, read_edge_list, read_matrix_market
from orvi_core.edgelist import EdgeListError
from orvi_core.formats import EdgeListLines
from orvi_core.tables import read_table_graph


@pytest.mark.parametrize(
    ("path", "chosen", "expected"),
    [
        ("graph.txt", None, "edges"),
        ("-", None, "edges"),
        ("graph.csv.gz", None, "edges"),
        ("graph.mtx", None, "mtx"),
        ("graph.MTX.Gz", None, "mtx"),
        ("graph.mtx.zip", None, "edges"),  # not a compression that is read
        ("graph.mtxt", None, "edges"),
        ("dir.mtx/graph.txt", None, "edges"),
        ("graph.Parquet", None, "parquet"),
        ("graph.arrow", None, "arrow"),
        ("graph.FEATHER", None, "arrow"),
        ("graph.parquet.gz", None, "edges"),  # a table is never decompressed: no table suffix
        # --input-format wins over the suffix, standard input too
        ("-", "mtx", "mtx"),
        ("graph.dat", "parquet", "parquet"),
        ("graph.parquet", "edges", "edges"),
        ("graph.txt", "arrow", "arrow"),
    ],
)
def test_the_format_of_an_input(path, chosen, expected):
    assert formats.input_format(path, chosen) == expected
    assert formats.is_table(path, chosen) is (expected in ("parquet", "arrow"))
    assert formats.is_matrix_market(path, chosen) is (expected == "mtx")


def test_an_unknown_input_format_is_refused():
    with pytest.raises(ValueError, match="input format must be one of"):
        formats.input_format("graph.txt", "graphml")


@pytest.mark.parametrize(
    ("paths", "expected"),
    [
        (["a.txt"], "edges"),
        (["a.txt", "b.csv.gz"], "edges"),
        (["a.parquet", "b.feather"], "parquet"),
        (["a.mtx.gz"], "mtx"),
        (["a.mtx", "b.mtx"], "a Matrix Market file (.mtx) is read alone: give it as the only input"),
        (["a.txt", "b.mtx"], "a Matrix Market file (.mtx) is read alone: give it as the only input"),
        (["a.parquet", "b.txt"],
         "cannot read tables (.parquet, .arrow, .feather) and edge-list files in one run"),
        (["a.txt", "b.arrow"],
         "cannot read tables (.parquet, .arrow, .feather) and edge-list files in one run"),
    ],
)  # fmt: skip
def test_the_one_format_of_several_inputs(paths, expected):
    if " " not in expected:
        assert formats.check_one_format(paths) == expected
        return
    with pytest.raises(EdgeListError) as refused:
        formats.check_one_format(paths)
    assert str(refused.value) == expected


@pytest.mark.parametrize(
    ("head", "expected"),
    [
        (gzip.compress(b"a b\n", mtime=0)[:10], ".gz"),
        (b"BZh91AY&SY", ".bz2"),
        (b"\xfd7zXZ\x00\x00", ".xz"),
        (b"BZh9 and more", None),  # text that opens like bzip2 but holds no block after it
        (b"a b\n", None),
    ],
)
def test_the_compression_of_first_bytes(tmp_path, head, expected):
    assert formats.compression_of(head) == expected
    (tmp_path / "input").write_bytes(head)
    assert formats.compression_of_file(str(tmp_path / "input")) == expected
    # the name, when it says, wins over the bytes
    assert formats.compression_of_file(str(tmp_path / "missing.XZ")) == ".xz"


# The path (the triangle a-b-c and the edge c-d) in every format; its edge list has a header.
EDGE_LIST = "source,target,weight\n1,2,0.5\n2,3,1\n1,3,1\n3,4,2\n"
MATRIX_MARKET = "%%MatrixMarket matrix coordinate pattern symmetric\n4 4 4\n2 1\n3 2\n3 1\n4 3\n"


def graphs_of_every_reader(tmp_path):
    (tmp_path / "g.txt").write_text(EDGE_LIST)
    (tmp_path / "g.mtx").write_text(MATRIX_MARKET)
    found = {
        "edge list": read_edge_list(str(tmp_path / "g.txt")),
        "Matrix Market": read_matrix_market(str(tmp_path / "g.mtx")),
    }
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    columns = {"source": [1, 2, 1, 3], "target": [2, 3, 3, 4]}
    pq.write_table(pa.table(columns), tmp_path / "g.parquet")
    found["table"] = read_table_graph(str(tmp_path / "g.parquet"), None, 1)
    return found


def test_every_reader_gives_the_counts_and_only_an_edge_list_has_lines(tmp_path):
    found = graphs_of_every_reader(tmp_path)
    for kind, graph in found.items():
        assert (graph.node_count, graph.edge_count) == (4, 4), kind
    assert found["edge list"].lines == EdgeListLines(["source", "target", "weight"], True)
    assert found["Matrix Market"].lines is None
    assert found["table"].lines is None
    # a table has no header line or third column to claim it lacks
    assert not hasattr(found["table"], "header")
    assert not hasattr(found["table"], "third_column")
