"""Matrix Market coordinate files: orvi_core.read_matrix_market, its reader in the extension and
the command on .mtx files.

Every graph is checked against scipy.io.mmread of the same text and orvi_core.sparse_edges (the
pattern's upper triangle in row-major order) or sparse_membership; every refusal against the
line that the test wrote at fault.
"""

import bz2
import gzip
import inspect
import io
import lzma
import random
import subprocess
import sys

import numpy as np
import pytest
import scipy.io
import scipy.sparse
from hypothesis import given, settings
from hypothesis import strategies as st

import orvi_core
from orvi_core import _engine
from orvi_core.matrix_market import MatrixMarketFileError, is_matrix_market

# scipy 1.15 and later warn unless told which kind of sparse object to return.
MMREAD_OPTIONS = (
    {"spmatrix": False} if "spmatrix" in inspect.signature(scipy.io.mmread).parameters else {}
)
COMPRESSORS = {"": bytes, ".gz": gzip.compress, ".bz2": bz2.compress, ".xz": lzma.compress}


def mtx_text(field, symmetry, n, entries, *, comments=(), line_end="\n", separator=" "):
    """A Matrix Market file of `entries` ((i, j) 1-based, with a value unless pattern);
    `comments` maps an entry position to the comment or blank lines written before it."""
    lines = [f"%%MatrixMarket matrix coordinate {field} {symmetry}", "% made by the tests"]
    lines.append(f"{n} {n} {len(entries)}")
    comments = dict(comments)
    for k, (i, j) in enumerate(entries):
        lines.extend(comments.get(k, ()))
        value = "" if field == "pattern" else separator + value_text(field, k)
        lines.append(f"{i}{separator}{j}{value}")
    lines.extend(comments.get(len(entries), ()))
    return "".join(line + line_end for line in lines)


def value_text(field, k):
    # Positive values, so that scipy's sums of repeated entries never cancel to 0.
    if field in ("integer", "unsigned-integer"):
        return str(k % 7 + 1)
    real = f"{(k % 5 + 1) * 0.25:.2f}e0"
    return f"{real} {-(k % 3)}" if field == "complex" else real


def scipy_matrix(text):
    """scipy.io.mmread of the file, without the comment and blank lines among the entries,
    which scipy does not read."""
    header, *rest = text.splitlines()
    kept = [line for line in rest if line.strip() and not line.lstrip().startswith("%")]
    plain = "\n".join([header, *kept, ""])
    return scipy.io.mmread(io.BytesIO(plain.encode()), **MMREAD_OPTIONS)


def expected_edges(text):
    matrix = scipy_matrix(text)
    return matrix.shape[0], orvi_core.sparse_edges(matrix).tolist()


def write(path, text, suffix=""):
    path = path.with_name(path.name + suffix)
    path.write_bytes(COMPRESSORS[suffix](text.encode()))
    return path


def read(path, threads=1):
    graph = orvi_core.read_matrix_market(str(path), threads=threads)
    return graph.names.tolist(), graph.edges.tolist()


def random_entries(seed, n, count, symmetric, diagonal=0.1, repeats=0.1):
    """Entries of a random symmetric pattern on nodes 1..n: as stored by a symmetric file (one
    side of each pair, either side) or a general one (both sides, shuffled); some diagonal
    entries and some repeated ones."""
    rng = random.Random(seed)
    entries = []
    for _ in range(count):
        i, j = rng.randint(1, n), rng.randint(1, n)
        if rng.random() < diagonal:
            j = i
        entries.append((i, j))
        if not symmetric and i != j:
            entries.append((j, i))
        if rng.random() < repeats:
            entries.append(rng.choice(entries))
    rng.shuffle(entries)
    return entries


GENERATED = {
    # name: (field, symmetry, n, entries, options)
    "pattern-symmetric": ("pattern", "symmetric", 30, random_entries(1, 25, 60, True), {}),
    "pattern-general": ("pattern", "general", 30, random_entries(2, 30, 60, False), {}),
    "integer-symmetric": ("integer", "symmetric", 40, random_entries(3, 40, 100, True), {}),
    "integer-general": ("integer", "general", 40, random_entries(4, 40, 100, False), {}),
    "real-symmetric": ("real", "symmetric", 50, random_entries(5, 50, 120, True), {}),
    "real-general": ("real", "general", 50, random_entries(6, 50, 120, False), {}),
    "isolated-nodes-at-the-end": ("pattern", "symmetric", 100, [(2, 1), (3, 2)], {}),
    "no-entries": ("real", "general", 7, [], {}),
    "empty-matrix": ("pattern", "symmetric", 0, [], {}),
    "diagonal-only": ("integer", "symmetric", 4, [(1, 1), (3, 3), (3, 3)], {}),
    "every-entry-repeated": ("pattern", "general", 5, [(1, 2), (2, 1)] * 4 + [(5, 4), (4, 5)], {}),
    "comments-and-blank-lines-among-entries": (
        "real", "symmetric", 20, random_entries(7, 20, 30, True),
        {"comments": {0: ["% first", ""], 5: ["   ", "\t% indented"], 30: ["% after the last"]}},
    ),
    "crlf-and-tabs": ("integer", "general", 20, random_entries(8, 20, 30, False),
                      {"line_end": "\r\n", "separator": "\t"}),
    "wide-spacing": ("real", "general", 20, random_entries(9, 20, 30, False),
                     {"separator": "  \t "}),
}  # fmt: skip


@pytest.mark.parametrize("case", GENERATED)
@pytest.mark.parametrize("suffix", COMPRESSORS)
def test_graph_is_the_pattern_of_scipy_mmread(tmp_path, case, suffix):
    field, symmetry, n, entries, options = GENERATED[case]
    text = mtx_text(field, symmetry, n, entries, **options)
    node_count, edges = expected_edges(text)
    names, read_edges = read(write(tmp_path / "graph.mtx", text, suffix))
    assert names == [str(k + 1) for k in range(node_count)]
    assert read_edges == edges


@pytest.mark.parametrize(
    "header",
    [
        "%%MatrixMarket matrix coordinate pattern symmetric",
        "%%matrixmarket MATRIX Coordinate PATTERN Symmetric",
        "%%MatrixMarket\tmatrix  coordinate pattern symmetric  ",
        "\ufeff%%MatrixMarket matrix coordinate pattern symmetric",
    ],
    ids=["as-written", "any-case", "any-spacing", "byte-order-mark"],
)
def test_header_words_in_any_case_and_spacing(tmp_path, header):
    path = write(tmp_path / "graph.mtx", f"{header}\n3 3 2\n2 1\n3 2\n")
    assert read(path) == (["1", "2", "3"], [[0, 1], [1, 2]])


@pytest.mark.parametrize(
    ("field", "values"),
    [("integer", ("0", "5", "-2")), ("real", ("0.0", "5", "-2")),
     ("unsigned-integer", ("0", "5", "2")), ("complex", ("0 0", "5 1", "-2 0.5"))],
)  # fmt: skip
@pytest.mark.parametrize("symmetry", ["symmetric", "skew-symmetric", "hermitian"])
def test_values_are_ignored_even_zero(tmp_path, field, values, symmetry):
    # sparse_edges drops stored zeros; the file reader keeps every stored entry.
    zero, five, other = values
    text = (
        f"%%MatrixMarket matrix coordinate {field} {symmetry}\n4 4 3\n"
        f"2 1 {zero}\n3 2 {five}\n4 1 {other}\n"
    )
    pattern = scipy.sparse.coo_array(([1, 1, 1], ([1, 2, 3], [0, 1, 0])), shape=(4, 4))
    expected = orvi_core.sparse_edges(pattern + pattern.T).tolist()
    assert read(write(tmp_path / "graph.mtx", text))[1] == expected
    assert [0, 1] in expected


def structure_edges(matrix):
    """sparse_edges of the entries scipy stores, each taken as 1: the stored pattern, whatever
    the values (scipy negates a skew-symmetric file's mirrors, so an entry stored on both sides
    may sum to 0, and sparse_edges would drop it)."""
    coo = scipy.sparse.coo_array(matrix)
    ones = scipy.sparse.coo_array((np.ones(coo.nnz), (coo.row, coo.col)), shape=coo.shape)
    return orvi_core.sparse_edges(ones).tolist()


FIELDS = ["pattern", "integer", "unsigned-integer", "real", "complex"]
SYMMETRIES = ["general", "symmetric", "skew-symmetric", "hermitian"]
# scipy cannot negate the mirror of an unsigned entry; its pattern is that of the same entries
# in a pattern file.
SCIPY_REFUSES = {("unsigned-integer", "skew-symmetric")}


@pytest.mark.parametrize("symmetry", SYMMETRIES)
@pytest.mark.parametrize("field", FIELDS)
def test_every_field_and_symmetry_is_read_as_its_pattern(tmp_path, field, symmetry):
    """Each entry of a symmetric, skew-symmetric or hermitian file stands for itself and its
    mirror; the values, one for integer, unsigned-integer and real, two for complex, are never
    read."""
    seed = FIELDS.index(field) * len(SYMMETRIES) + SYMMETRIES.index(symmetry)
    entries = random_entries(100 + seed, 30, 80, symmetry != "general")
    text = mtx_text(field, symmetry, 30, entries, comments={3: ["% c", ""]})
    as_scipy_reads = (
        mtx_text("pattern", symmetry, 30, entries) if (field, symmetry) in SCIPY_REFUSES else text
    )
    names, edges = read(write(tmp_path / "graph.mtx", text), threads=2)
    assert names == [str(k + 1) for k in range(30)]
    assert edges == structure_edges(scipy_matrix(as_scipy_reads))


def scipy_written(kind, seed=7, n=25):
    """A matrix that scipy writes as the Matrix Market `kind` ("field symmetry"), on a random
    symmetric pattern: values above the diagonal, their mirrors below it as the symmetry has
    them (the same, negated, conjugated, or values of their own for general), and some diagonal
    entries but in a skew-symmetric matrix."""
    rng = np.random.default_rng(seed)
    field, symmetry = kind.split()
    upper = np.triu(rng.random((n, n)) < 0.2, k=1)

    def values():
        drawn = rng.integers(1, 9, (n, n)).astype(float)
        if field == "complex":
            drawn = drawn + 1j * rng.integers(1, 9, (n, n))
        return np.where(upper, drawn, 0)

    above = values()
    mirrors = {"symmetric": above, "skew-symmetric": -above, "hermitian": above.conj()}
    below = mirrors.get(symmetry, values()).T
    diagonal = 0 if symmetry == "skew-symmetric" else np.diag(rng.integers(0, 3, n))
    dense = above + below + diagonal
    types = {"unsigned-integer": np.uint32, "integer": np.int64}
    return scipy.sparse.coo_array(dense.astype(types.get(field, dense.dtype))), symmetry


SCIPY_KINDS = [
    "unsigned-integer symmetric", "unsigned-integer general", "integer skew-symmetric",
    "real skew-symmetric", "complex hermitian", "complex symmetric", "complex general",
]  # fmt: skip


@pytest.mark.parametrize("kind", SCIPY_KINDS)
def test_files_that_scipy_writes_are_read(tmp_path, kind):
    matrix, symmetry = scipy_written(kind)
    path = tmp_path / "graph.mtx"
    scipy.io.mmwrite(path, matrix, symmetry=symmetry)
    assert path.read_text().split("\n")[0] == f"%%MatrixMarket matrix coordinate {kind}"
    names, edges = read(path, threads=3)
    assert names == [str(k + 1) for k in range(matrix.shape[0])]
    assert edges == structure_edges(scipy.io.mmread(path, **MMREAD_OPTIONS))
    assert edges == structure_edges(matrix)


def test_graph_result_types(tmp_path):
    graph = orvi_core.read_matrix_market(
        str(write(tmp_path / "g.mtx", mtx_text("pattern", "general", 3, [(1, 2), (2, 1)])))
    )
    assert (graph.node_count, graph.edge_count) == (3, 1)
    assert graph.edges.dtype == np.int32
    assert graph.edges.shape == (1, 2)
    assert (graph.names[0], graph.names[-1]) == ("1", "3")


# Refusals: (file text, line at fault, what the message says).
MAX_LINE = 1 << 20
GOOD_HEADER = "%%MatrixMarket matrix coordinate pattern general\n"
REAL_HEADER = "%%MatrixMarket matrix coordinate real symmetric\n"
UNSIGNED_HEADER = "%%MatrixMarket matrix coordinate unsigned-integer general\n"
HERMITIAN_HEADER = "%%MatrixMarket matrix coordinate complex hermitian\n"
COMPLEX_HEADER = "%%MatrixMarket matrix coordinate complex general\n"
REFUSALS = {
    "empty-file": ("", 1, "empty file"),
    "no-header": ("3 3 1\n1 2\n", 1, "expected the Matrix Market header"),
    "comment-before-header": ("% hi\n" + GOOD_HEADER + "1 1 0\n", 1,
                              "expected the Matrix Market header"),
    "header-too-short": ("%%MatrixMarket matrix coordinate pattern\n", 1, "found 4 words"),
    "header-too-long": ("%%MatrixMarket matrix coordinate real general extra\n", 1,
                        "found 6 words"),
    "vector": ("%%MatrixMarket vector coordinate real general\n", 1, "only matrices"),
    "array": ("%%MatrixMarket matrix array real general\n2 2\n1\n2\n3\n4\n", 1, "'array'"),
    "unknown-format": ("%%MatrixMarket matrix sparse real general\n", 1, "unknown format"),
    "unknown-field": ("%%MatrixMarket matrix coordinate double general\n", 1,
                      "unknown field 'double', expected " + ", ".join(FIELDS[:-1]) + " or complex"),
    "unknown-symmetry": ("%%MatrixMarket matrix coordinate real upper\n", 1,
                         "unknown symmetry 'upper', expected " + ", ".join(SYMMETRIES[:-1]) +
                         " or hermitian"),
    "no-size-line": (GOOD_HEADER + "% only comments\n\n", 3, "ends before its size line"),
    "size-line-two-fields": (GOOD_HEADER + "% c\n3 3\n", 3, "found 2 fields"),
    "size-line-four-fields": (GOOD_HEADER + "3 3 1 1\n", 2, "found 4 fields"),
    "size-line-not-integer": (GOOD_HEADER + "3 3.0 1\n", 2, "no non-negative integer"),
    "size-line-negative": (GOOD_HEADER + "3 3 -1\n", 2, "no non-negative integer"),
    "not-square": (GOOD_HEADER + "3 4 0\n", 2, "not square: 3 rows, 4 columns"),
    "too-many-nodes": (GOOD_HEADER + "2147483648 2147483648 0\n", 2, "more than the 2147483647"),
    "pattern-three-fields": (GOOD_HEADER + "3 3 2\n1 2\n2 1 5\n", 4,
                             "expected 2 fields (row column) in a pattern file, found 3"),
    "real-two-fields": (REAL_HEADER + "3 3 2\n2 1 0.5\n3 1\n", 4,
                        "expected 3 fields (row column value) in a real file, found 2"),
    "unsigned-four-fields": (UNSIGNED_HEADER + "3 3 2\n1 2 1\n2 1 1 1\n", 4,
                             "expected 3 fields (row column value) in a unsigned-integer file, "
                             + "found 4"),
    "complex-one-value": (HERMITIAN_HEADER + "3 3 2\n2 1 1.0 -1.0\n3 1 1.0\n", 4,
                          "expected 4 fields (row column real imaginary) in a complex file, "
                          + "found 3"),
    "complex-three-values": (COMPLEX_HEADER + "3 3 1\n2 2 1 0 0\n", 3,
                             "in a complex file, found 5"),
    "one-field": (GOOD_HEADER + "3 3 1\n\n12\n", 4, "found 1:"),
    "row-not-integer": (GOOD_HEADER + "3 3 1\nx 2\n", 3, "row index 'x' is not an integer"),
    "column-not-integer": (GOOD_HEADER + "3 3 1\n1 2.0\n", 3,
                           "column index '2.0' is not an integer"),
    "negative-index": (GOOD_HEADER + "3 3 1\n-1 2\n", 3, "row index '-1' is not an integer"),
    "index-zero": (GOOD_HEADER + "3 3 1\n0 2\n", 3, "row index 0 is out of range 1..3"),
    "index-past-n": (REAL_HEADER + "3 3 2\n2 1 1\n3 4 1\n", 4,
                     "column index 4 is out of range 1..3"),
    "huge-index": (GOOD_HEADER + "3 3 1\n1 99999999999999999999999\n", 3,
                   "column index 99999999999999999999999 is out of range 1..3"),
    "fewer-entries": (GOOD_HEADER + "3 3 3\n1 2\n2 1\n% end\n", 5,
                      "ends after 2 of the 3 entries announced on line 2"),
    "more-entries": (GOOD_HEADER + "3 3 2\n1 2\n\n2 1\n1 3\n3 1\n", 6,
                     "more entries than the 2 announced on line 2"),
    "more-entries-before-a-bad-line": (GOOD_HEADER + "3 3 1\n1 1\n2 2\nbad\n", 4,
                                       "more entries than the 1 announced"),
    "no-mirror": (GOOD_HEADER + "% c\n4 4 4\n1 2\n2 1\n\n4 2\n3 3\n", 7,
                  "entry (4, 2) has no mirror (2, 4)"),
    "first-entry-without-mirror-in-file-order": (
        GOOD_HEADER + "4 4 4\n3 4\n1 2\n2 1\n1 3\n", 3, "entry (3, 4) has no mirror (4, 3)"),
    "long-entry-line": (GOOD_HEADER + "3 3 2\n1 2\n2" + " " * MAX_LINE + "1\n", 4,
                        f"line longer than {MAX_LINE} bytes"),
    "long-last-line": (GOOD_HEADER + "3 3 1\n" + "%" * (MAX_LINE + 1), 3, "line longer than"),
    "long-header": ("%%MatrixMarket" + " " * MAX_LINE + "\n", 1, "line longer than"),
}  # fmt: skip


def refusal_message(path, case):
    _, line, _ = REFUSALS[case]
    return f"{path}, line {line}: "


@pytest.mark.parametrize("case", REFUSALS)
def test_refusals_name_the_file_and_line(tmp_path, case):
    text, _, says = REFUSALS[case]
    path = write(tmp_path / "graph.mtx", text)
    with pytest.raises(MatrixMarketFileError) as raised:
        orvi_core.read_matrix_market(str(path))
    message = str(raised.value)
    assert message.startswith(refusal_message(path, case))
    assert says in message
    assert isinstance(raised.value, ValueError)


def test_line_of_exactly_the_longest_length_is_read(tmp_path):
    # The bound is on the bytes before the line end: one byte more is refused (above).
    padding = " " * (MAX_LINE - len("21"))
    text = GOOD_HEADER + "3 3 2\n1 2\n2" + padding + "1\n"
    assert len(text.split("\n")[3]) == MAX_LINE
    assert read(write(tmp_path / "graph.mtx", text)) == (["1", "2", "3"], [[0, 1]])


@pytest.mark.parametrize(
    ("suffix", "damage"),
    [(".gz", lambda data: data[: len(data) // 2]), (".xz", lambda data: data[: len(data) // 2])],
)
def test_damaged_archive_is_an_error(tmp_path, suffix, damage):
    text = mtx_text("pattern", "symmetric", 200, random_entries(10, 200, 3000, True))
    path = tmp_path / f"graph.mtx{suffix}"
    path.write_bytes(damage(COMPRESSORS[suffix](text.encode())))
    with pytest.raises(MatrixMarketFileError, match=r"cannot read the file"):
        orvi_core.read_matrix_market(str(path))


def test_missing_file_is_an_error(tmp_path):
    with pytest.raises(ValueError, match="cannot open"):
        orvi_core.read_matrix_market(str(tmp_path / "none.mtx"))


# Files large enough for the entry lines to be cut into a chunk per thread (256 KiB at least).
LARGE_N = 20000
LARGE = {
    "symmetric": mtx_text("real", "symmetric", LARGE_N, random_entries(11, LARGE_N, 60000, True),
                          comments={k: ["% between"] for k in range(0, 60000, 777)}),
    "general": mtx_text("integer", "general", LARGE_N, random_entries(12, LARGE_N, 40000, False),
                        comments={k: [""] for k in range(5, 80000, 1001)}),
}  # fmt: skip


def feed_all(text, threads, block):
    """The EdgeFile of `text` fed to the reader `block` bytes at a time."""
    data = text.encode()
    reader = _engine.MatrixMarketReader(threads=threads)
    for start in range(0, len(data), block):
        reader.feed(data[start : start + block])
    return reader.finish()


@pytest.mark.parametrize("case", LARGE)
@pytest.mark.parametrize("threads", [2, 3, 8])
@pytest.mark.parametrize("block", [1 << 20, 100_003, 4096])
def test_threads_and_blocks_give_the_same_graph(case, threads, block):
    text = LARGE[case]
    _, edges = expected_edges(text)
    on_one = feed_all(text, 1, len(text) + 1)
    on_many = feed_all(text, threads, block)
    assert np.asarray(on_one.edges).tolist() == edges
    assert np.asarray(on_many.edges).tolist() == edges
    assert on_many.names.tolist() == on_one.names.tolist() == [str(k + 1) for k in range(LARGE_N)]


def break_line(text, number, replacement):
    lines = text.split("\n")
    lines[number - 1] = replacement
    return "\n".join(lines)


# A fault deep in a large file: (case, line to replace (1-based), replacement, message).
LARGE_FAULTS = [
    ("symmetric", 66000, "1 2 3 4", "expected 3 fields"),
    ("symmetric", 40001, f"1 {LARGE_N + 1} 1.0", "out of range"),
    ("general", 60000, "x 1 1", "is not an integer"),
    ("general", 4, "1 1 1 1", "expected 3 fields"),
]


@pytest.mark.parametrize(("case", "line", "replacement", "says"), LARGE_FAULTS)
@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("block", [1 << 20, 65_537])
def test_fault_in_a_large_file_names_its_line(case, line, replacement, says, threads, block):
    broken = break_line(LARGE[case], line, replacement)
    with pytest.raises(_engine.MatrixMarketError) as raised:
        feed_all(broken, threads, block)
    number, message = raised.value.args
    assert number == line
    assert says in message


def entry_rows(lines):
    """The line numbers and entries of the entry lines."""
    return [
        (number, tuple(map(int, row.split()[:2])))
        for number, row in enumerate(lines, start=1)
        if number > 3 and row.strip() and not row.startswith("%")
    ]


@pytest.mark.parametrize("threads", [1, 4])
def test_entry_without_mirror_in_a_large_file_names_its_line(threads):
    lines = LARGE["general"].split("\n")
    rows = entry_rows(lines)
    sides = {}
    for number, (i, j) in rows:
        sides.setdefault((min(i, j), max(i, j)), []).append(number)
    # A pair stored once on each side, past the first chunks: one side becomes a comment.
    pair, (first, second) = next(
        (pair, found) for pair, found in sides.items() if len(found) == 2 and found[0] > 50000
    )
    lines[first - 1] = "% the mirror is gone"
    lines[2] = f"{LARGE_N} {LARGE_N} {len(rows) - 1}"
    with pytest.raises(_engine.MatrixMarketError) as raised:
        feed_all("\n".join(lines), threads, 100_000)
    number, message = raised.value.args
    i, j = dict(rows)[second]
    assert number == second
    assert f"entry ({i}, {j}) has no mirror ({j}, {i})" in message
    assert {i, j} == set(pair)


@pytest.mark.parametrize("threads", [1, 4])
def test_more_entries_in_a_large_file_names_the_first_extra(threads):
    text = LARGE["symmetric"]
    entry_lines = [number for number, _ in entry_rows(text.split("\n"))]
    announced = len(entry_lines) - 1000
    broken = break_line(text, 3, f"{LARGE_N} {LARGE_N} {announced}")
    with pytest.raises(_engine.MatrixMarketError) as raised:
        feed_all(broken, threads, 70_001)
    assert raised.value.args[0] == entry_lines[announced]


@settings(max_examples=150, deadline=None)
@given(
    data=st.data(),
    field=st.sampled_from(["pattern", "integer", "real"]),
    symmetric=st.booleans(),
    line_end=st.sampled_from(["\n", "\r\n"]),
)
def test_small_matrices_match_scipy(data, field, symmetric, line_end):
    n = data.draw(st.integers(1, 9), label="n")
    node = st.integers(1, n)
    stored = data.draw(st.lists(st.tuples(node, node), max_size=25), label="stored")
    if not symmetric:  # a general file stores both sides, in any order
        stored = data.draw(st.permutations(stored + [(j, i) for i, j in stored]), label="general")
    comments = data.draw(
        st.dictionaries(st.integers(0, len(stored)), st.just(["% c", ""]), max_size=3),
        label="comments",
    )
    text = mtx_text(
        field,
        "symmetric" if symmetric else "general",
        n,
        stored,
        comments=comments,
        line_end=line_end,
    )
    node_count, edges = expected_edges(text)
    data_bytes = text.encode()
    cuts = sorted(data.draw(st.lists(st.integers(0, len(data_bytes)), max_size=4), label="cuts"))
    reader = _engine.MatrixMarketReader(threads=data.draw(st.integers(1, 4), label="threads"))
    for start, stop in zip([0, *cuts], [*cuts, len(data_bytes)], strict=True):
        reader.feed(data_bytes[start:stop])
    file = reader.finish()
    assert file.names.tolist() == [str(k + 1) for k in range(node_count)]
    assert np.asarray(file.edges).tolist() == edges


@settings(max_examples=100, deadline=None)
@given(
    n=st.integers(1, 6),
    stored=st.lists(st.tuples(st.integers(1, 6), st.integers(1, 6)), min_size=1, max_size=12),
)
def test_general_files_are_refused_exactly_when_scipy_finds_no_symmetry(n, stored):
    stored = [(min(i, n), min(j, n)) for i, j in stored]
    text = mtx_text("pattern", "general", n, stored)
    matrix = scipy_matrix(text)
    try:
        expected = orvi_core.sparse_edges(matrix).tolist()
    except ValueError:
        expected = None
    reader = _engine.MatrixMarketReader()
    reader.feed(text.encode())
    if expected is not None:
        assert np.asarray(reader.finish().edges).tolist() == expected
        return
    with pytest.raises(_engine.MatrixMarketError) as raised:
        reader.finish()
    line, message = raised.value.args
    i, j = map(int, text.split("\n")[line - 1].split())
    assert (j, i) not in stored
    assert f"entry ({i}, {j}) has no mirror ({j}, {i})" in message
    # The first entry without a mirror, in file order.
    assert stored.index((i, j)) == min(k for k, (a, b) in enumerate(stored) if (b, a) not in stored)


def test_reader_lines_and_state():
    reader = _engine.MatrixMarketReader(threads=2)
    reader.feed(b"%%MatrixMarket matrix coordinate pattern symmetric\n% c\n3 3 1")
    assert reader.lines == 2  # the size line is not complete yet
    reader.feed(bytearray(b"\n2 1\n"))
    reader.feed(memoryview(b"% the end, no line end"))
    assert reader.lines == 4
    file = reader.finish()
    assert (reader.lines, file.node_count, file.edge_count) == (5, 3, 1)
    with pytest.raises(RuntimeError, match="finished"):
        reader.feed(b"")
    with pytest.raises(RuntimeError, match="finished"):
        reader.finish()


def test_reader_refuses_everything_after_an_error():
    reader = _engine.MatrixMarketReader()
    with pytest.raises(_engine.MatrixMarketError):
        reader.feed(b"not a header\n")
    with pytest.raises(RuntimeError, match="stopped at an error"):
        reader.feed(b"%%MatrixMarket matrix coordinate pattern symmetric\n")


@pytest.mark.parametrize(
    ("make", "error", "says"),
    [
        (lambda: _engine.MatrixMarketReader(threads=0), ValueError, "at least 1"),
        (lambda: _engine.MatrixMarketReader().feed("text"), TypeError, "bytes-like"),
        (lambda: _engine.MatrixMarketReader().feed([1, 2]), TypeError, "bytes-like"),
        (lambda: _engine.MatrixMarketReader.__new__(_engine.MatrixMarketReader).feed(b""),
         TypeError, "not initialised"),
        (lambda: _engine.MatrixMarketReader.__new__(_engine.MatrixMarketReader).lines,
         TypeError, "not initialised"),
        (lambda: orvi_core.read_matrix_market("x.mtx", threads=0), ValueError, "threads"),
    ],
)  # fmt: skip
def test_reader_refuses_wrong_arguments(make, error, says):
    with pytest.raises(error, match=says):
        make()


def test_error_type_is_a_value_error_with_line_and_message():
    assert issubclass(_engine.MatrixMarketError, ValueError)
    reader = _engine.MatrixMarketReader()
    with pytest.raises(_engine.MatrixMarketError) as raised:
        reader.feed(GOOD_HEADER.encode() + b"2 2 1\n1 3\n")
    assert raised.value.args == (3, "column index 3 is out of range 1..2")


@pytest.mark.parametrize(
    ("path", "expected"),
    [("a.mtx", True), ("A.MTX", True), ("a.mtx.gz", True), ("a.mtx.bz2", True),
     ("a.mtx.xz", True), ("dir.mtx/a.txt", False), ("a.txt", False), ("a.mtx.zip", False),
     ("a.gz", False), ("mtx", False), ("-", False)],
)  # fmt: skip
def test_matrix_market_files_are_known_by_suffix(path, expected):
    assert is_matrix_market(path) is expected


def run(*args):
    return subprocess.run(
        [sys.executable, "-m", "orvi_core", *map(str, args)],
        capture_output=True,
        text=True,
        check=False,
        timeout=120,
    )


@pytest.mark.parametrize("case", ["real-symmetric", "pattern-general", "isolated-nodes-at-the-end"])
@pytest.mark.parametrize("suffix", ["", ".bz2"])
@pytest.mark.parametrize("threads", [1, 3])
def test_command_writes_sparse_membership_by_row(tmp_path, case, suffix, threads):
    field, symmetry, n, entries, options = GENERATED[case]
    text = mtx_text(field, symmetry, n, entries, **options)
    matrix = scipy_matrix(text)
    labels = orvi_core.sparse_membership(matrix, threads=1)
    result = run(write(tmp_path / "graph.mtx", text, suffix), "--threads", threads, "-q")
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == "".join(f"{k + 1}\t{label}\n" for k, label in enumerate(labels))


def test_command_on_a_large_file_with_threads(tmp_path):
    text = LARGE["general"]
    matrix = scipy_matrix(text)
    labels = orvi_core.sparse_membership(matrix, threads=1)
    path = write(tmp_path / "graph.mtx", text, ".gz")
    outputs = [run(path, "--threads", threads, "--format", "csv", "-q") for threads in (1, 4)]
    expected = "node,community\n" + "".join(f"{k + 1},{c}\n" for k, c in enumerate(labels))
    assert [(out.returncode, out.stdout) for out in outputs] == [(0, expected)] * 2


@pytest.mark.parametrize("case", ["no-mirror", "index-past-n", "array", "fewer-entries"])
def test_command_refusals_exit_1_with_the_message(tmp_path, case):
    text, _, says = REFUSALS[case]
    path = write(tmp_path / "graph.mtx", text)
    result = run(path)
    assert result.returncode == 1
    assert result.stdout == ""
    prefix = f"orvi-core: error: {refusal_message(path, case)}"
    assert result.stderr.startswith(prefix), result.stderr
    assert says in result.stderr
    assert result.stderr.count("\n") == 1


def test_command_help_states_the_matrix_market_rules():
    result = run("--help")
    assert result.returncode == 0
    text = " ".join(result.stdout.split())
    assert ".mtx" in text
    assert "A general matrix must hold both (i, j) and (j, i)" in text
    assert "(pattern, integer, unsigned-integer, real or complex, all read as patterns;" in text
    assert "general, symmetric, skew-symmetric or hermitian, the last three storing one" in text
