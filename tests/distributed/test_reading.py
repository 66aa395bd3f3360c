"""The input of a distributed run: on 1, 2, 3, 4 and 8 ranks, read_rank_edges gives, in rank
order, the pairs and node numbering of the one-machine reading of the same input (the shards'
text one after another, or their tables' rows), the names of any contiguous ranges of nodes, and
for a bad input the one-machine message on every rank."""

import bz2
import dataclasses
import gzip
import json
import lzma
import random
from pathlib import Path

import mpi_jobs
import pytest

from orvi_core import read_edge_list
from orvi_core.edgelist import EdgeListError
from orvi_core.tables import read_table_graph

pytest.importorskip("mpi4py")
np = pytest.importorskip("numpy")

RANKS = (1, 2, 3, 4, 8)
JOB = Path(__file__).with_name("jobs") / "read_job.py"
COMPRESSORS = {".gz": gzip.compress, ".bz2": bz2.compress, ".xz": lzma.compress}


@dataclasses.dataclass
class Case:
    id: str
    files: dict[str, object]  # name -> text (bytes, compressed by its suffix) or table maker
    paths: list[str] | None = None  # default: every file, in order
    header: str = "auto"
    columns: list[str] | None = None
    threads: int = 1
    error_in: str | None = None  # the file whose one-machine message every rank must give
    spread: bool = False  # large enough that every rank must hold some pairs, none all
    idle_on: int | None = None  # a number of ranks on which some rank reads nothing
    refused: bool = False  # no one-machine reading: every rank refuses it alike

    def inputs(self) -> list[str]:
        return self.paths if self.paths is not None else list(self.files)


def lines(*rows: str) -> bytes:
    return "".join(f"{row}\n" for row in rows).encode()


def integer_rows(seed: int, count: int, largest: int = 10**6) -> list[str]:
    rng = random.Random(seed)
    return [f"{rng.randint(0, largest)} {rng.randint(0, largest)}" for _ in range(count)]


def string_rows(seed: int, count: int, prefix: str = "n") -> list[str]:
    rng = random.Random(seed)
    return [f"{prefix}{rng.randint(0, 80)} {prefix}{rng.randint(0, 80)}" for _ in range(count)]


def long_rows(seed: int, count: int) -> list[str]:
    rng = random.Random(seed)
    return [
        f"{'x' * rng.randint(20, 60)}{rng.randint(0, 30)}\t{'y' * rng.randint(1, 50)}"
        f"{rng.randint(0, 30)}"
        for _ in range(count)
    ]


# Integers that the numbering orders by value then by text, whatever their length.
ODD_INTEGERS = ["007 7", "0 00", "12345678901234567890123 5", "000 12345678901234567890123"]

TEXT_CASES = [
    Case(
        "integers",
        {"big.txt": lines(*integer_rows(1, 150), *ODD_INTEGERS, *integer_rows(2, 150))},
        threads=3,
        spread=True,
    ),
    Case(
        "one_name_in_the_last_line",  # turns the whole numbering to first appearance
        {"big.txt": lines(*integer_rows(3, 300, 500), "17 zed")},
        spread=True,
    ),
    Case(
        "names_first_seen_late",
        {"big.txt": lines(*string_rows(4, 250), *[f"late{i} n{i}" for i in range(30)])},
        threads=2,
        spread=True,
    ),
    Case(
        "long_lines_no_final_newline",
        {"big.txt": lines(*long_rows(5, 120))[:-1]},
        spread=True,
    ),
    Case("header_auto", {"h.txt": lines("source target", *integer_rows(6, 40))}),
    Case(
        "header_auto_csv_weights",
        {"h.csv": lines("source,target,weight", *[f"{i},{i * 7 % 13},0.5" for i in range(40)])},
    ),
    Case(
        "header_auto_not_taken",  # a later name is no integer
        {"h.txt": lines("source target", *integer_rows(7, 30), "a b", *integer_rows(8, 10))},
    ),
    Case("header_yes", {"h.txt": lines("from to", *string_rows(9, 40))}, header="yes"),
    Case(
        "header_yes_names_again_later",  # the header's names first appear again after it
        {"h.txt": lines("from to", "x y", "to z", "y from", *string_rows(57, 40))},
        header="yes",
    ),
    Case(
        "header_yes_integers_again_later",
        {"h.txt": lines("9 3", "5 9", *integer_rows(58, 40))},
        header="yes",
    ),
    Case("header_no", {"h.txt": lines("source target", *integer_rows(10, 40))}, header="no"),
    Case(
        "header_after_comments_and_bom",
        {"h.txt": b"\xef\xbb\xbf# made by hand\n\n   # more\n" + lines("src dst", "1 2", "3 4")},
    ),
    Case(
        "csv_quotes_and_comments",
        {
            "q.csv": lines(
                '"a,b", c  # a comment',
                '"say ""hi""",d,1.5',
                "# only a comment",
                "",
                "  e ,  f ",
                '"a,b",  "e"',
                "ü,é\u00a0x",
                *[f"c{i}, c{i + 1}" for i in range(30)],
            )
        },
    ),
    Case("more_ranks_than_lines", {"few.txt": lines("a b", "b c")}),
    Case("more_ranks_than_bytes", {"tiny.txt": b"\xef\xbb\xbfa b\n"}),  # the mark is dropped
    Case("empty_file", {"empty.txt": b""}),
    Case("only_comments", {"c.txt": lines("# nothing here", "", "# at all")}),
    Case(
        "shards",
        {
            "s1.txt": lines(*string_rows(11, 30), *integer_rows(12, 10, 50)),
            "s2.txt.gz": lines(*string_rows(13, 20), "new1 n3"),
            "s3.txt": b"",
            "s4.txt": b"\xef\xbb\xbfn5 n6\n" + lines(*string_rows(14, 40)),  # a mark mid-text
            "s5.txt": lines(*string_rows(15, 60), "n1 lastname"),
        },
    ),
    Case(
        "integer_shards",
        {
            "s1.txt": lines(*integer_rows(16, 80, 300), "007 7"),
            "s2.txt.bz2": lines(*integer_rows(17, 40, 300)),
            "s3.txt": lines(*integer_rows(18, 90, 1000), "00 0"),
        },
    ),
    Case(
        "many_shards",
        {f"m{i:02}.txt": lines(*string_rows(20 + i, 3 + 4 * i, "v")) for i in range(12)},
    ),
    Case(
        "ranks_without_shards",  # one large shard and small ones: the groups skip ranks
        {
            "large.txt": lines(*string_rows(30, 400)),
            **{f"small{i}.txt": lines(f"s{i} n{i}") for i in range(8)},
        },
        idle_on=8,
    ),
    Case(
        "one_compressed_file",
        {"big.txt.xz": lines(*string_rows(40, 200), *integer_rows(41, 50, 90))},
        spread=True,
    ),
    Case(
        "two_compressed_files",
        {
            "a.txt.gz": lines(*string_rows(54, 120)),
            "b.txt.bz2": lines(*string_rows(55, 120), *integer_rows(56, 20, 90)),
        },
        spread=True,
    ),
    Case(
        "bad_line_in_a_late_range",
        {"big.txt": lines(*integer_rows(42, 280), "1 2 3 4", *integer_rows(43, 20))},
        error_in="big.txt",
    ),
    Case(
        "not_utf8_in_a_late_range",
        {"big.txt": lines(*string_rows(44, 280)) + b"ok \xff\n" + lines(*string_rows(45, 5))},
        error_in="big.txt",
    ),
    Case(
        "empty_name_in_a_late_range",
        {"big.csv": lines(*[f"a{i},b{i}" for i in range(200)], ",x", "c,d")},
        error_in="big.csv",
    ),
    Case(
        "bad_line_in_a_later_shard",
        {
            "s1.txt": lines(*string_rows(46, 50)),
            "s2.txt": lines(*string_rows(47, 4), "lonely", *string_rows(48, 4)),
            "s3.txt": lines(*string_rows(49, 50)),
        },
        error_in="s2.txt",
    ),
    Case(
        "bad_line_in_a_compressed_shard",
        {"s1.txt": lines(*string_rows(50, 50)), "s2.txt.gz": lines("a b", "a b c d e")},
        error_in="s2.txt.gz",
    ),
    Case(
        "the_first_of_two_bad_shards",
        {
            "s1.txt": lines(*string_rows(51, 200), "x y z w", *string_rows(52, 20)),
            "s2.txt": lines("only"),
        },
        error_in="s1.txt",
    ),
    Case(
        "missing_shard",
        {"s1.txt": lines(*string_rows(53, 30))},
        paths=["s1.txt", "missing.txt", "s1.txt"],
        error_in="missing.txt",
    ),
]


def integer_table(seed: int, rows: int, dtype: str, low: int, high: int):
    pa = pytest.importorskip("pyarrow")
    rng = np.random.default_rng(seed)
    values = rng.integers(low, high, size=(2, rows), dtype=np.int64 if low < 0 else np.uint64)
    return pa.table({"a": values[0].astype(dtype), "b": values[1].astype(dtype)})


def string_table(seed: int, rows: int, prefix: str = "t"):
    pa = pytest.importorskip("pyarrow")
    rng = random.Random(seed)
    return pa.table(
        {
            "weight": [rng.random() for _ in range(rows)],
            "dst": [f"{prefix}{rng.randint(0, 40)}" for _ in range(rows)],
            "src": [f"{prefix}{rng.randint(0, 40)}" for _ in range(rows)],
        }
    )


def with_null(table, column: str, row: int):
    pa = pytest.importorskip("pyarrow")
    values = table.column(column).to_pylist()
    values[row] = None
    index = table.column_names.index(column)
    return table.set_column(index, column, pa.array(values, table.schema.field(column).type))


TABLE_CASES = [
    Case(
        "parquet_integers",
        {
            "t1.parquet": lambda: integer_table(60, 90, "int64", -50, 400),
            "t2.parquet": lambda: integer_table(61, 0, "int64", -50, 400),
            "t3.parquet": lambda: integer_table(62, 70, "int64", -1000, 50),
        },
    ),
    Case(
        "parquet_unsigned_beyond_int64",
        {
            "t1.parquet": lambda: integer_table(63, 50, "uint64", 2**63 - 20, 2**63 + 20),
            "t2.parquet": lambda: integer_table(64, 40, "uint64", 0, 2**64 - 1),
        },
    ),
    Case(
        "one_parquet_file",
        {"t.parquet": lambda: integer_table(65, 200, "int32", 0, 100)},
        spread=True,
    ),
    Case(
        "named_string_columns",
        {
            "t1.parquet": lambda: string_table(66, 40),
            "t2.feather": lambda: string_table(67, 30, "u"),
            "t3.parquet": lambda: string_table(68, 50),
        },
        columns=["src", "dst"],
    ),
    Case(
        "integer_and_string_tables",  # integers are read as text beside a table of text
        {
            "t1.parquet": lambda: integer_table(69, 30, "int64", 0, 20),
            "t2.parquet": lambda: string_table(70, 30, "").select(["src", "dst"]),
        },
    ),
    Case(
        "null_in_a_later_table",
        {
            "t1.parquet": lambda: string_table(71, 30),
            "t2.parquet": lambda: with_null(string_table(72, 30), "dst", 12),
        },
        columns=["src", "dst"],
        error_in="t2.parquet",
    ),
    Case(
        "missing_column_in_a_later_table",
        {
            "t1.parquet": lambda: string_table(73, 30),
            "t2.parquet": lambda: string_table(74, 30).select(["weight", "src"]),
        },
        columns=["src", "dst"],
        error_in="t2.parquet",
    ),
]

MIXED_CASES = [
    Case(
        "table_beside_text",  # one machine reads one or the other, never both
        {"t.parquet": lambda: string_table(75, 10), "e.txt": lines("a b")},
        refused=True,
    ),
]

CASES = TEXT_CASES + TABLE_CASES + MIXED_CASES
IDS = [case.id for case in CASES]
assert len(set(IDS)) == len(IDS)


def write_inputs(folder: Path) -> None:
    pq = pytest.importorskip("pyarrow.parquet")
    feather = pytest.importorskip("pyarrow.feather")
    for case in CASES:
        place = folder / case.id
        place.mkdir()
        for name, content in case.files.items():
            path = place / name
            if callable(content):
                table = content()
                if name.endswith(".parquet"):
                    pq.write_table(table, path, row_group_size=max(table.num_rows // 3, 1))
                else:
                    feather.write_feather(table, path, chunksize=max(table.num_rows // 3, 1))
            else:
                compress = COMPRESSORS.get(Path(name).suffix, bytes)
                path.write_bytes(compress(content))


@pytest.fixture(scope="module")
def inputs(tmp_path_factory) -> Path:
    folder = tmp_path_factory.mktemp("inputs")
    write_inputs(folder)
    cases = [
        {
            "id": case.id,
            "paths": [str(folder / case.id / name) for name in case.inputs()],
            "header": case.header,
            "columns": case.columns,
            "threads": case.threads,
        }
        for case in CASES
    ]
    (folder / "cases.json").write_text(json.dumps(cases), encoding="utf-8")
    return folder


@pytest.fixture(scope="module", params=RANKS, ids=[f"{p}-ranks" for p in RANKS])
def job(request, inputs, tmp_path_factory) -> tuple[int, Path]:
    ranks = request.param
    out = tmp_path_factory.mktemp(f"found-{ranks}")
    done = mpi_jobs.run_ranks(ranks, [str(JOB), str(inputs / "cases.json"), str(out)])
    assert done.returncode == 0, done.stderr[-4000:]
    return ranks, out


def found_by_rank(job: tuple[int, Path], case: Case) -> list[dict]:
    ranks, out = job
    return [
        json.loads((out / f"{case.id}.{rank}.json").read_text(encoding="utf-8"))
        for rank in range(ranks)
    ]


@dataclasses.dataclass
class Expected:
    names: list[str]
    pairs: list[tuple[int, int]]
    header: list[str] | None
    third_column: bool


def text_of(path: Path) -> bytes:
    opened = {".gz": gzip.open, ".bz2": bz2.open, ".xz": lzma.open}.get(path.suffix, open)
    with opened(path, "rb") as stream:
        return stream.read()


def one_machine(case: Case, folder: Path) -> Expected | str:
    """What one machine reads: the graph of the shards' text one after another (of their rows
    one after another), or the message for the file that holds the fault."""
    place = folder / case.id
    if case.error_in is not None:
        return one_machine_error(case, place / case.error_in)
    if callable(next(iter(case.files.values()))):
        return one_machine_table(case, place)
    joined = place / "joined.txt"
    joined.write_bytes(b"".join(text_of(place / name) for name in case.inputs()))
    found = read_edge_list(str(joined), header=case.header, threads=1)
    pairs = [tuple(pair) for pair in found.edges.tolist()]
    return Expected(list(found.names), pairs, found.header, found.third_column)


def one_machine_table(case: Case, place: Path) -> Expected:
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    tables = [case.files[name]() for name in case.inputs()]
    ends = [table.select(case.columns or table.column_names[:2]) for table in tables]
    if not all(pa.types.is_integer(column.type) for table in ends for column in table.columns):
        ends = [
            table.cast(pa.schema([(f, pa.large_string()) for f in table.column_names]))
            for table in ends
        ]
    ends = [table.rename_columns(["source", "target"]) for table in ends]
    joined = place / "joined.parquet"
    pq.write_table(pa.concat_tables(ends), joined)
    found = read_table_graph(str(joined), None, 1)
    pairs = list(
        zip(np.asarray(found.sources).tolist(), np.asarray(found.targets).tolist(), strict=True)
    )
    return Expected(found.names.tolist(), pairs, None, False)


def one_machine_error(case: Case, path: Path) -> str:
    if callable(case.files.get(path.name)):
        with pytest.raises(EdgeListError) as refused:
            read_table_graph(str(path), case.columns, 1)
    else:
        with pytest.raises(EdgeListError) as refused:
            read_edge_list(str(path), header=case.header, threads=1)
    return str(refused.value)


@pytest.mark.parametrize("case", CASES, ids=IDS)
def test_every_rank_reads_what_one_machine_reads(job, inputs, case):
    found = found_by_rank(job, case)
    if case.refused:
        assert found[0].get("error")
        assert [rank.get("error") for rank in found] == [found[0]["error"]] * len(found)
        return
    expected = one_machine(case, inputs)
    if isinstance(expected, str):
        assert [rank.get("error") for rank in found] == [expected] * len(found)
        return
    assert all("error" not in rank for rank in found), found[0].get("error")
    pairs = [pair for rank in found for pair in zip(rank["sources"], rank["targets"], strict=True)]
    assert pairs == expected.pairs
    assert [name for rank in found for name in rank["names"]] == expected.names
    for rank in found:
        assert rank["node_count"] == len(expected.names)
        assert rank["edge_count"] == len(expected.pairs)
        assert rank["header"] == expected.header
        assert rank["third_column"] == expected.third_column
        assert rank["dtypes"] == ["int32", "int32"]
    if case.spread and len(found) > 1:
        assert min(len(rank["sources"]) for rank in found) > 0
        assert max(len(rank["sources"]) for rank in found) < len(expected.pairs)
    if case.idle_on == len(found):
        assert min(len(rank["sources"]) for rank in found) == 0


def test_the_cases_hold_what_they_are_named_for(inputs):
    """The inputs test what they claim: integer cases number by value, the others not, a header
    is found where one is meant, and the large cases are large."""
    by_id = {case.id: one_machine(case, inputs) for case in CASES if not case.refused}
    assert by_id["integers"].names == sorted(by_id["integers"].names, key=lambda n: (int(n), n))
    assert by_id["one_name_in_the_last_line"].names[-1] == "zed"
    assert by_id["header_auto"].header == ["source", "target"]
    assert by_id["header_auto_csv_weights"].third_column
    assert by_id["header_auto_not_taken"].header is None
    assert by_id["header_after_comments_and_bom"].header == ["src", "dst"]
    assert "source" in by_id["header_no"].names
    again = by_id["header_yes_names_again_later"]
    assert again.header == ["from", "to"]
    assert again.names[:5] == ["x", "y", "to", "z", "from"]
    assert by_id["header_yes_integers_again_later"].header == ["9", "3"]
    assert "9" in by_id["header_yes_integers_again_later"].names
    assert "\ufeffn5" in by_id["shards"].names  # the mark of a later shard is text
    assert not by_id["empty_file"].names
    for case in CASES:
        if case.spread:
            assert len(by_id[case.id].pairs) >= 100
        if case.error_in is not None:
            assert case.error_in in by_id[case.id]
