"""What the command makes of its input beyond the edge-list rules: the format named by
--input-format, compression told by the first bytes, other graph formats refused with the way to
read them, the notes on a header-like first line and on an input without edges, --columns kept
to tables, and memory running out anywhere as one line."""

import bz2
import gzip
import io
import lzma

import pytest
from test_cli import (
    EDGES,
    NAMED_LINES,
    NAMES,
    NUMBER_EDGES,
    NUMBER_LINES,
    NUMBER_NAMES,
    expected_tsv,
    run,
    write,
)

from orvi_core import cli

NUMBER_TEXT = ("\n".join(NUMBER_LINES) + "\n").encode()
# The graph of NUMBER_LINES as a Matrix Market file: node k is named k + 1.
MTX_TEXT = b"%%MatrixMarket matrix coordinate pattern symmetric\n3 3 2\n2 1\n3 2\n"
MTX_EXPECTED = expected_tsv(["1", "2", "3"], [(0, 1), (1, 2)])


def table_bytes(kind):
    pa = pytest.importorskip("pyarrow")
    pytest.importorskip("pyarrow.parquet")
    import pyarrow.feather
    import pyarrow.parquet

    table = pa.table({"u": [NAMES[u] for u, _ in EDGES], "v": [NAMES[v] for _, v in EDGES]})
    sink = io.BytesIO()
    if kind == "parquet":
        pyarrow.parquet.write_table(table, sink)
    else:
        pyarrow.feather.write_feather(table, sink)
    return sink.getvalue()


@pytest.mark.parametrize(
    ("kind", "data", "expected"),
    [
        ("mtx", lambda: MTX_TEXT, MTX_EXPECTED),
        ("parquet", lambda: table_bytes("parquet"), expected_tsv(NAMES, EDGES)),
        ("arrow", lambda: table_bytes("arrow"), expected_tsv(NAMES, EDGES)),
        ("edges", lambda: NUMBER_TEXT, expected_tsv(NUMBER_NAMES, NUMBER_EDGES)),
    ],
    ids=["mtx", "parquet", "arrow", "edges"],
)
@pytest.mark.parametrize("where", ["stdin", "file named graph.dat"])
def test_input_format_names_what_the_name_does_not(tmp_path, kind, data, expected, where):
    payload = data()
    if where == "stdin":
        with open(write_bytes(tmp_path / "in", payload), "rb") as stdin:
            result = run_binary("-", "--input-format", kind, stdin=stdin)
    else:
        result = run_binary(write_bytes(tmp_path / "graph.dat", payload), "--input-format", kind)
    assert (result.returncode, result.stdout.decode()) == (0, expected), result.stderr


RUNS, AT_ONCE = 48, 12  # a dozen at a time: each holds pyarrow, about 100 MB


def test_a_table_on_standard_input_never_aborts_at_exit(tmp_path):
    """pyarrow's reading of a table from a buffer through its datasets left threads that, now
    and then, were still running when the interpreter ended: the process aborted after writing
    its result ("terminate called without an active exception", status -6), in about one run of
    fourteen with sixteen at once. Four dozen runs, a dozen at once, must all end well."""
    import subprocess
    import sys

    path = write_bytes(tmp_path / "in", table_bytes("parquet"))
    command = [sys.executable, "-m", "orvi_core", "-", "--input-format", "parquet", "-q"]
    ends = []
    for _ in range(RUNS // AT_ONCE):
        runs = []
        for _ in range(AT_ONCE):
            with open(path, "rb") as stdin:
                runs.append(subprocess.Popen(command, stdin=stdin, stdout=subprocess.PIPE,
                                             stderr=subprocess.PIPE))  # fmt: skip
        ends += [(run.communicate(timeout=120), run.returncode) for run in runs]
    expected = expected_tsv(NAMES, EDGES).encode()
    assert [(status, out, err) for (out, err), status in ends] == [(0, expected, b"")] * RUNS


def test_input_format_edges_overrides_the_suffix(tmp_path):
    path = write(tmp_path / "graph.mtx", "\n".join(NUMBER_LINES))
    result = run(path, "--input-format", "edges")
    assert (result.returncode, result.stdout) == (0, expected_tsv(NUMBER_NAMES, NUMBER_EDGES))


def test_input_format_is_a_choice():
    result = run("--input-format", "graphml", stdin="0 1\n")
    assert result.returncode == 2
    assert "argument --input-format: invalid choice: 'graphml'" in result.stderr


COMPRESSORS = {"gzip": gzip.compress, "bzip2": bz2.compress, "xz": lzma.compress}


@pytest.mark.parametrize("compress", COMPRESSORS.values(), ids=COMPRESSORS)
@pytest.mark.parametrize("where", ["stdin", "file without suffix", "matrix market file"])
def test_compression_told_by_the_first_bytes(tmp_path, compress, where):
    if where == "matrix market file":
        path = write_bytes(tmp_path / "graph.mtx", compress(MTX_TEXT))
        result = run_binary(path)
        assert (result.returncode, result.stdout.decode()) == (0, MTX_EXPECTED), result.stderr
        return
    path = write_bytes(tmp_path / "graph", compress(NUMBER_TEXT))
    if where == "stdin":
        with open(path, "rb") as stdin:
            result = run_binary(stdin=stdin)
    else:
        result = run_binary(path)
    expected = expected_tsv(NUMBER_NAMES, NUMBER_EDGES)
    assert (result.returncode, result.stdout.decode()) == (0, expected), result.stderr


@pytest.mark.parametrize("first", ["BZh9", "BZh91AY&S", "BZh", "bzh91AY&SY"])
def test_text_that_starts_like_a_magic_number_stays_text(tmp_path, first):
    path = write(tmp_path / "graph", f"{first} bob\nbob cid\n")
    result = run(path)
    assert (result.returncode, result.stdout) == (0, expected_tsv([first, "bob", "cid"],
                                                                  [(0, 1), (1, 2)]))  # fmt: skip


OTHER_FORMATS = {
    "graphml": ('<?xml version="1.0" encoding="UTF-8"?>\n<graphml xmlns="x">\n', "GraphML",
                "networkx.read_graphml"),
    "graphml-without-declaration": ("<graphml>\n<graph edgedefault='undirected'>\n", "GraphML",
                                    "networkx.read_graphml"),
    "gexf": ('\ufeff<?xml version="1.0"?>\n<gexf xmlns="http://gexf.net/1.2">\n', "GEXF",
             "networkx.read_gexf"),
    "gml": ("graph [\n  node [ id 0 ]\n]\n", "GML", "networkx.read_gml"),
    "gml-with-creator": ('Creator "yFiles"\nVersion 2.2\ngraph\n[ directed 0\n', "GML",
                         "networkx.read_gml"),
    "pajek": ("*Vertices 3\n1 \"a\"\n*Edges\n1 2\n", "Pajek", "networkx.read_pajek"),
    "pajek-after-comment": ("% made by hand\n*vertices 2\n", "Pajek", "networkx.read_pajek"),
    "dot": ("graph {\n  a -- b;\n}\n", "DOT", "networkx.nx_pydot.read_dot"),
    "digraph": ("  strict digraph G {\n a -> b\n}\n", "DOT", "networkx.nx_pydot.read_dot"),
}  # fmt: skip


@pytest.mark.parametrize("case", OTHER_FORMATS)
@pytest.mark.parametrize("compressed", [False, True], ids=["plain", "gzip"])
def test_other_graph_formats_are_refused_with_the_way_to_read_them(tmp_path, case, compressed):
    text, kind, reader = OTHER_FORMATS[case]
    data = text.encode()
    write_bytes(tmp_path / "graph.dat", gzip.compress(data) if compressed else data)
    result = run("graph.dat", "-o", "out.tsv", cwd=tmp_path)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr.startswith(f"orvi-core: error: graph.dat: a {kind}"), result.stderr
    assert f"read it with {reader}, then " in result.stderr
    assert "orvi_core.networkx_communities" in result.stderr
    assert result.stderr.count("\n") == 1
    assert not (tmp_path / "out.tsv").exists()


def test_edge_lists_that_mention_graph_words_are_read(tmp_path):
    lines = ["graph node", "node vertices", "*edges graph", "xml graph"]
    result = run(write(tmp_path / "graph.txt", "\n".join(lines)))
    names = ["graph", "node", "vertices", "*edges", "xml"]
    assert (result.returncode, result.stdout) == (0, expected_tsv(names, [(0, 1), (1, 2), (3, 0),
                                                                          (4, 0)]))  # fmt: skip


HEADER_NOTE = "was read as an edge but looks like a header: its names occur nowhere else; " \
              "--header yes skips it"  # fmt: skip


@pytest.mark.parametrize(
    ("text", "args", "noted"),
    [
        ("source,target\n" + "\n".join(NAMED_LINES), [], "'source target'"),
        ('# edges\n\n"from",to,weight\nann,bob,1\n', [], "'from to'"),
        # The first line's names occur again, or they are integers, or the user has chosen.
        ("ann bob\n" + "\n".join(NAMED_LINES), [], None),
        ("ann zed\nbob ann\n", [], None),
        ("ann zed\nzed bob\n", [], None),
        ("source,target\n" + "\n".join(NUMBER_LINES), [], None),  # the header rule takes it
        ("0 1\n2 3\n", [], None),
        ("source,target\n" + "\n".join(NAMED_LINES), ["--header", "no"], None),
        ("source,target\n" + "\n".join(NAMED_LINES), ["--header", "yes"], None),
        ("self self\nann bob\n", [], None),
        ("lone pair\n", [], "'lone pair'"),
    ],
)
def test_a_header_like_first_line_gets_a_note_and_the_same_result(tmp_path, text, args, noted):
    path = write(tmp_path / "graph.csv", text)
    result = run(path, *args)
    assert result.returncode == 0, result.stderr
    notes = [line for line in result.stderr.splitlines() if "looks like a header" in line]
    if noted is None:
        assert notes == []
    else:
        assert notes == [f"orvi-core: note: {path}: line 1 ({noted}) {HEADER_NOTE}"]
        # A note only: the line is still an edge.
        assert result.stdout == run(path, "--header", "no", "-q").stdout


def test_the_header_like_note_names_nodes_as_the_output_does(tmp_path):
    path = write(tmp_path / "graph.csv", "source,target\n" + "\n".join(NAMED_LINES))
    result = run(path)
    assert result.stdout == expected_tsv(["source", "target", *NAMES],
                                         [(0, 1)] + [(u + 2, v + 2) for u, v in EDGES])  # fmt: skip


@pytest.mark.parametrize(
    ("name", "data"),
    [
        ("empty.txt", b""),
        ("comments.txt", b"# nothing here\n\n   \n"),
        ("empty.txt.gz", gzip.compress(b"# nothing\n", mtime=0)),
        ("no-entries.mtx", b"%%MatrixMarket matrix coordinate pattern general\n2 2 0\n"),
    ],
)
def test_an_input_without_edges_gets_a_note(tmp_path, name, data):
    write_bytes(tmp_path / name, data)
    result = run(name, "-o", "out.json", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert f"orvi-core: note: {name}: the input holds no edge\n" in result.stderr
    assert (tmp_path / "out.json").exists()
    assert "holds no edge" not in run(write(tmp_path / "one.txt", "a b\n")).stderr


@pytest.mark.parametrize(
    ("args", "stdin", "read_as"),
    [
        (["graph.txt"], None, "an edge list"),
        (["-"], "a b\n", "an edge list"),
        (["graph.mtx"], None, "a Matrix Market file"),
        (["graph.dat", "--input-format", "mtx"], None, "a Matrix Market file"),
    ],
)
def test_columns_on_a_file_without_columns_is_a_usage_error(tmp_path, args, stdin, read_as):
    write(tmp_path / "graph.txt", "a b\n")
    result = run(*args, "--columns", "src,dst", stdin=stdin, cwd=tmp_path)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr.startswith("usage: orvi-core")
    assert "orvi-core: error: argument --columns: only tables (.parquet, .arrow, .feather" in (
        result.stderr
    )
    assert f"is read as {read_as}" in result.stderr


class ShortOfMemory:
    """A stand-in whose every use runs out of memory."""

    def __init__(self, *args, **kwargs):
        raise MemoryError


@pytest.mark.parametrize(
    ("where", "target"),
    [
        ("reading", "_engine.EdgeListReader"),
        ("numbering a table", "read_table_graph"),
        ("the names' check", "_refuse_names_tsv_cannot_hold"),
        ("writing", "write_membership"),
        ("the summary", "_Messages.summary"),
    ],
)
def test_memory_running_out_anywhere_is_one_line(monkeypatch, tmp_path, capsys, where, target):
    write(tmp_path / "graph.txt", "\n".join(NAMED_LINES))
    owner = cli
    *path, name = target.split(".")
    for part in path:
        owner = getattr(owner, part)
    monkeypatch.setattr(owner, name, ShortOfMemory)
    monkeypatch.chdir(tmp_path)
    args = ["graph.txt", "-o", "out.tsv"]
    if where == "numbering a table":
        args = ["graph.dat", "--input-format", "parquet", "-o", "out.tsv"]
    assert cli.main(args) == 1
    captured = capsys.readouterr()
    shown = "graph.dat" if where == "numbering a table" else "graph.txt"
    # a MemoryError without its own message says the step: the reading, or the run as a whole
    step = "read" if where in ("reading", "numbering a table", "the names' check") else "run on"
    assert captured.err == f"orvi-core: error: not enough memory to {step} {shown}\n"
    assert not (tmp_path / "out.tsv").exists() or where == "the summary"


def write_bytes(path, data):
    path.write_bytes(data)
    return path


def run_binary(*args, stdin=None, cwd=None):
    import subprocess
    import sys

    return subprocess.run(
        [sys.executable, "-m", "orvi_core", *map(str, args)],
        stdin=stdin,
        capture_output=True,
        check=False,
        cwd=cwd,
        timeout=60,
    )
