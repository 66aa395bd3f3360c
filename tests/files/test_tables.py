"""Parquet and Arrow files for the command: a table of edges gives the output that the same
edges give written as a text edge list, both run through the command (cli.main with -o)."""

import sys

import pytest

from orvi_core import cli
from orvi_core.tables import is_table, read_table

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
feather = pytest.importorskip("pyarrow.feather")
np = pytest.importorskip("numpy")


def write_parquet(table, path):
    pq.write_table(table, path, row_group_size=max(table.num_rows // 3, 1))


def write_arrow(table, path):
    feather.write_feather(table, path, chunksize=max(table.num_rows // 3, 1))


# suffix -> writer, the suffix in several cases
WRITERS = {
    ".parquet": write_parquet,
    ".PARQUET": write_parquet,
    ".arrow": write_arrow,
    ".Arrow": write_arrow,
    ".feather": write_arrow,
    ".FEATHER": write_arrow,
}


def command_output(tmp_path, source, *options):
    """What the command writes for `source`, as text, or its status when it fails."""
    out = tmp_path / f"out-{len(list(tmp_path.iterdir()))}.tsv"
    status = cli.main([str(source), "-q", "-o", str(out), *options])
    return out.read_text(encoding="utf-8") if status == 0 else status


def text_file(tmp_path, sources, targets):
    path = tmp_path / "edges.txt"
    lines = (f"{u} {v}\n" for u, v in zip(sources, targets, strict=True))
    path.write_text("".join(lines), encoding="utf-8")
    return path


def random_ids(rows=900, nodes=200, seed=0, spread=1):
    rng = np.random.default_rng(seed)
    return rng.integers(0, nodes, rows) * spread, rng.integers(0, nodes, rows) * spread


INTEGER_TYPES = [pa.int8(), pa.uint8(), pa.int16(), pa.uint32(), pa.int64(), pa.uint64()]


@pytest.mark.parametrize("suffix", list(WRITERS))
@pytest.mark.parametrize("column_type", INTEGER_TYPES, ids=str)
def test_integer_columns_give_the_output_of_the_text_file(tmp_path, suffix, column_type):
    sources, targets = random_ids(nodes=100)
    table = pa.table(
        {"source": pa.array(sources, column_type), "target": pa.array(targets, column_type)}
    )
    path = tmp_path / f"edges{suffix}"
    WRITERS[suffix](table, path)
    expected = command_output(tmp_path, text_file(tmp_path, sources, targets))
    assert command_output(tmp_path, path) == expected


@pytest.mark.parametrize("spread", [1, 10**9 + 7])
def test_large_integer_names_keep_their_numeric_order(tmp_path, spread):
    sources, targets = random_ids(seed=4, spread=spread)
    path = tmp_path / "edges.parquet"
    write_parquet(pa.table({"a": sources, "b": targets}), path)
    expected = command_output(tmp_path, text_file(tmp_path, sources, targets))
    assert command_output(tmp_path, path, "--threads", "3") == expected


NAMES = np.array(["ann", "bob", "cid", "dan", "eve", "fay", "gus", "hal", "ida", "jo"])


# name -> columns of the table, and the text of each name as a text file gives it
def strings(rng):
    return pa.array(rng.choice(NAMES, 300)), pa.array(rng.choice(NAMES, 300))


def dictionary_strings(rng):
    sources, targets = strings(rng)
    return sources.dictionary_encode(), targets.dictionary_encode()


def strings_and_integers(rng):
    return pa.array(rng.choice(NAMES, 300)), pa.array(rng.integers(0, 20, 300))


def large_strings(rng):
    sources, targets = strings(rng)
    return sources.cast(pa.large_string()), targets.cast(pa.large_string())


TEXT_COLUMNS = [strings, dictionary_strings, strings_and_integers, large_strings]


@pytest.mark.parametrize("make", TEXT_COLUMNS)
@pytest.mark.parametrize("suffix", [".parquet", ".arrow"])
def test_text_columns_are_numbered_by_first_appearance(tmp_path, make, suffix):
    sources, targets = make(np.random.default_rng(2))
    path = tmp_path / f"edges{suffix}"
    WRITERS[suffix](pa.table({"s": sources, "t": targets}), path)
    text = text_file(tmp_path, sources.to_pylist(), targets.to_pylist())
    assert command_output(tmp_path, path) == command_output(tmp_path, text)


@pytest.mark.parametrize(
    ("option", "source", "target"),
    [(None, "w", "to"), ("from,to", "from", "to"), ("to,from", "to", "from")],
)
def test_columns_option_names_the_edge_columns(tmp_path, option, source, target):
    sources, targets = random_ids(seed=6)
    columns = {"w": np.ones(len(sources)) / 3, "to": targets, "from": sources}
    path = tmp_path / "edges.parquet"
    write_parquet(pa.table(columns), path)
    expected = command_output(tmp_path, text_file(tmp_path, columns[source], columns[target]))
    options = () if option is None else ("--columns", option)
    assert command_output(tmp_path, path, *options) == expected


def test_negative_integers_keep_their_numeric_order(tmp_path):
    sources, targets = np.array([5, -3, 0, -40]), np.array([-3, 7, -40, 5])
    path = tmp_path / "edges.arrow"
    write_arrow(pa.table({"s": sources, "t": targets}), path)
    names, ranked_sources, ranked_targets = read_table(str(path))
    labels = sorted({*sources.tolist(), *targets.tolist()})
    assert names.tolist() == [str(label) for label in labels]
    assert memoryview(ranked_sources).tolist() == [labels.index(s) for s in sources.tolist()]
    assert memoryview(ranked_targets).tolist() == [labels.index(t) for t in targets.tolist()]


# table columns -> the row (counting from 1) and column that the message names
NULLS = [
    ({"s": [0, None, 2], "t": [1, 2, 3]}, 2, "s"),
    ({"s": [0, 1, 2], "t": [1, 2, None]}, 3, "t"),
    ({"s": ["a", "b", None], "t": ["b", None, "c"]}, 2, "t"),
    ({"s": [None, 1], "t": [None, 2]}, 1, "s"),
]


@pytest.mark.parametrize(("columns", "row", "column"), NULLS)
@pytest.mark.parametrize("suffix", [".parquet", ".feather"])
def test_missing_names_are_refused_naming_the_row(tmp_path, capsys, columns, row, column, suffix):
    path = tmp_path / f"edges{suffix}"
    WRITERS[suffix](pa.table(columns), path)
    assert command_output(tmp_path, path) == 1
    message = f"{path}: row {row} (counting from 1): missing node name in column {column!r}"
    assert capsys.readouterr().err == f"orvi-core: error: {message}\n"


def test_refusals_of_unreadable_tables(tmp_path, capsys):
    one_column = tmp_path / "one.parquet"
    write_parquet(pa.table({"s": [0, 1]}), one_column)
    damaged = tmp_path / "damaged.arrow"
    damaged.write_bytes(b"not an arrow file at all")
    three = tmp_path / "three.parquet"
    write_parquet(pa.table({"a": [0], "b": [1], "c": [2]}), three)
    cases = [
        ([str(one_column)], f"{one_column}: an edge table needs two columns, it has 1"),
        ([str(damaged)], f"cannot read {damaged}: "),
        ([str(tmp_path / "none.parquet")], f"cannot open {tmp_path / 'none.parquet'}: "),
        (
            [str(three), "--columns", "a,z"],
            f"{three}: no column named 'z'; the columns are 'a', 'b', 'c'",
        ),
    ]
    for args, message in cases:
        assert cli.main(["-q", *args]) == 1
        assert capsys.readouterr().err.startswith(f"orvi-core: error: {message}")


@pytest.mark.parametrize("value", ["a", "a,b,c", ",b", "a,"])
def test_columns_option_takes_two_names(capsys, value):
    with pytest.raises(SystemExit) as exit_status:
        cli.main(["edges.parquet", "--columns", value])
    assert exit_status.value.code == 2
    assert f"argument --columns: expected two column names as SOURCE,TARGET, got {value!r}" in (
        capsys.readouterr().err
    )


def test_help_names_the_option_and_the_suffixes(capsys):
    with pytest.raises(SystemExit):
        cli.main(["--help"])
    shown = capsys.readouterr().out
    assert "--columns SOURCE,TARGET" in shown
    assert ".parquet, .arrow or .feather" in shown


def test_missing_pyarrow_names_the_extra(tmp_path, capsys, monkeypatch):
    path = tmp_path / "edges.parquet"
    write_parquet(pa.table({"s": [0], "t": [1]}), path)
    for name in [name for name in sys.modules if name == "pyarrow" or name.startswith("pyarrow.")]:
        monkeypatch.setitem(sys.modules, name, None)
    assert cli.main(["-q", str(path)]) == 1
    assert 'pip install "orvi-core[parquet]"' in capsys.readouterr().err


@pytest.mark.parametrize(
    ("path", "table"),
    [
        ("a.parquet", True),
        ("a.PaRqUeT", True),
        ("a.arrow", True),
        ("a.feather", True),
        ("a.txt", False),
        ("parquet", False),
        ("a.parquet.gz", False),
        ("-", False),
    ],
)
def test_tables_are_told_by_their_suffix(path, table):
    assert is_table(path) is table
