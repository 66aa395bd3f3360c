"""Frames of edges (pandas, polars, pyarrow) and EdgeColumns: the communities of the same data
whatever holds it. The oracle numbers the labels of an equivalent pandas frame the way the
package always has (pandas.factorize of the interleaved ends, sorted for integers) and runs
membership on the (m, 2) array of the numbers."""

import dataclasses

import pytest

import orvi_core
from orvi_core import EdgeColumns, dataframe_communities, detect, membership

np = pytest.importorskip("numpy")
pd = pytest.importorskip("pandas")


def oracle(frame, source, target, max_iter=50):
    """The Series of a pandas frame, numbered as the package numbers labels."""
    ends = frame[[source, target]]
    numeric = all(pd.api.types.is_integer_dtype(dtype) for dtype in ends.dtypes)
    interleaved = ends.to_numpy(dtype=np.int64 if numeric else object).reshape(-1)
    codes, nodes = pd.factorize(interleaved, sort=numeric)
    found = membership(codes.reshape(-1, 2).astype(np.int64), len(nodes), max_iter=max_iter)
    return pd.Series(found, index=pd.Index(nodes, name="node"), name="community")


def random_labels(dtype, rows=600, seed=0):
    """Two columns of labels that fill much of dtype's range, negative ones for signed types."""
    info = np.iinfo(dtype)
    low, high = max(info.min, -(10**12)), min(info.max, 10**12)
    rng = np.random.default_rng(seed)
    # Few distinct labels, so that the graph has communities worth finding.
    pool = rng.integers(low, high, size=rows // 4, endpoint=True, dtype=np.dtype(dtype))
    return rng.choice(pool, size=rows), rng.choice(pool, size=rows)


INTEGER_DTYPES = ["int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64"]


def to_polars(frame):
    polars = pytest.importorskip("polars")
    return polars.from_pandas(frame)


def to_pyarrow(frame):
    pyarrow = pytest.importorskip("pyarrow")
    return pyarrow.Table.from_pandas(frame, preserve_index=False)


def to_chunked_pyarrow(frame):
    pyarrow = pytest.importorskip("pyarrow")
    table = pyarrow.Table.from_pandas(frame, preserve_index=False)
    half = table.num_rows // 2
    return pyarrow.concat_tables([table.slice(0, half), table.slice(half)])


LIBRARIES = {
    "pandas": lambda frame: frame,
    "polars": to_polars,
    "pyarrow": to_pyarrow,
    "pyarrow in two chunks": to_chunked_pyarrow,
}


def assert_same(found, expected):
    pd.testing.assert_series_equal(found, expected, check_index_type=True)


@pytest.mark.parametrize("dtype", INTEGER_DTYPES)
@pytest.mark.parametrize("library", list(LIBRARIES))
def test_integer_columns_of_every_type(dtype, library):
    sources, targets = random_labels(dtype)
    frame = pd.DataFrame({"a": sources, "b": targets})
    expected = oracle(frame, "a", "b")
    assert_same(dataframe_communities(LIBRARIES[library](frame)), expected)


@pytest.mark.parametrize("library", list(LIBRARIES))
def test_integer_labels_against_the_array_of_their_ranks(library):
    sources, targets = random_labels("int64", seed=3)
    frame = pd.DataFrame({"u": sources, "v": targets})
    found = dataframe_communities(LIBRARIES[library](frame))
    labels = np.unique(np.concatenate((sources, targets)))
    pairs = np.column_stack((np.searchsorted(labels, sources), np.searchsorted(labels, targets)))
    assert found.index.tolist() == labels.tolist()
    assert found.to_numpy().tolist() == membership(pairs, len(labels)).tolist()


# pandas frames whose integer columns are not one contiguous array each
def every_other_row(frame):
    return frame.iloc[::2]


def reversed_rows(frame):
    return frame.iloc[::-1]


def one_block(frame):
    """Both columns views of one (m, 2) block, each with a stride of two items."""
    block = np.ascontiguousarray(frame.to_numpy())
    return pd.DataFrame(block, columns=frame.columns, copy=False)


def nullable(frame):
    return frame.astype("Int64")


def arrow_backed(frame):
    pytest.importorskip("pyarrow")
    return frame.astype("int64[pyarrow]")


LAYOUTS = [every_other_row, reversed_rows, one_block, nullable, arrow_backed]


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("dtype", ["int16", "uint32", "int64"])
def test_pandas_columns_of_any_layout(layout, dtype):
    sources, targets = random_labels(dtype, seed=5)
    frame = layout(pd.DataFrame({"s": sources, "t": targets}))
    assert_same(dataframe_communities(frame), oracle(frame, "s", "t"))


def test_columns_of_different_integer_types():
    sources, targets = random_labels("int8", seed=2)
    shifted = (targets.astype("int64") + 200).astype("uint64")  # overlaps the int8 labels
    frame = pd.DataFrame({"s": sources, "t": shifted})
    for library in LIBRARIES.values():
        assert_same(dataframe_communities(library(frame)), oracle(frame, "s", "t"))


NAMES = np.array(["ann", "bob", "cid", "dan", "eve", "fay", "gus", "hal"])


# frames whose labels are not all integers: numbered by first appearance
TEXT_FRAMES = {
    "strings": lambda rng: pd.DataFrame({"s": rng.choice(NAMES, 80), "t": rng.choice(NAMES, 80)}),
    "strings and integers": lambda rng: pd.DataFrame(
        {"s": rng.choice(NAMES, 80), "t": rng.integers(0, 5, 80)}
    ),
    "floats": lambda rng: pd.DataFrame(
        {"s": rng.integers(0, 9, 80) / 2, "t": rng.integers(0, 9, 80) / 2}
    ),
}


# A column of both kinds (object dtype) is pandas' alone.
TEXT_CASES = [
    (case, library)
    for case in TEXT_FRAMES
    for library in LIBRARIES
    if case != "strings and integers" or library == "pandas"
]


@pytest.mark.parametrize(("case", "library"), TEXT_CASES)
def test_other_labels_are_numbered_by_first_appearance(case, library):
    frame = TEXT_FRAMES[case](np.random.default_rng(8))
    assert_same(dataframe_communities(LIBRARIES[library](frame)), oracle(frame, "s", "t"))


def test_named_columns_of_a_wider_frame():
    sources, targets = random_labels("int32", seed=6)
    frame = pd.DataFrame({"weight": np.ones(len(sources)), "to": targets, "from": sources})
    expected = oracle(frame, "from", "to")
    for library in LIBRARIES.values():
        found = dataframe_communities(library(frame), "from", "to", max_iter=3, threads=2)
        assert_same(found, oracle(frame, "from", "to", max_iter=3))
    assert_same(dataframe_communities(frame, "from", "to"), expected)


@pytest.mark.parametrize("library", list(LIBRARIES))
@pytest.mark.parametrize(
    "column", [pd.array([1, None, 3], dtype="Int64"), [1.0, float("nan"), 2.0], ["a", None, "b"]]
)
def test_missing_labels_are_refused(library, column):
    frame = pd.DataFrame({"x": [0, 1, 2], "y": column})
    with pytest.raises(ValueError, match=r"^missing node labels in columns 'x' and 'y'$"):
        dataframe_communities(LIBRARIES[library](frame))


@pytest.mark.parametrize("library", list(LIBRARIES))
def test_a_frame_of_three_columns_needs_their_names(library):
    frame = pd.DataFrame({"a": [0], "b": [1], "c": [2]})
    with pytest.raises(ValueError, match="the frame has 3 columns"):
        dataframe_communities(LIBRARIES[library](frame))
    with pytest.raises(ValueError, match="name both edge columns"):
        dataframe_communities(LIBRARIES[library](frame), "a")


@pytest.mark.parametrize("library", list(LIBRARIES))
@pytest.mark.parametrize(
    ("source", "target", "missing"), [("src", "dst", "src"), ("a", "dst", "dst")]
)
def test_a_missing_column_is_a_key_error_naming_the_columns(library, source, target, missing):
    frame = pd.DataFrame({"a": [0, 1], "b": [1, 2], "c": [2, 0]})
    with pytest.raises(KeyError) as raised:
        dataframe_communities(LIBRARIES[library](frame), source, target)
    assert str(raised.value) == f"no column named {missing!r}; the columns are 'a', 'b', 'c'"


@pytest.mark.parametrize("library", list(LIBRARIES))
def test_empty_frame_has_no_nodes(library):
    frame = pd.DataFrame({"a": np.array([], dtype="int64"), "b": np.array([], dtype="int64")})
    found = dataframe_communities(LIBRARIES[library](frame))
    assert (len(found), found.name, found.index.name) == (0, "community", "node")


# --- EdgeColumns --------------------------------------------------------------------------------


def random_pairs(dtype, nodes=300, edges=1200, seed=1):
    return np.random.default_rng(seed).integers(0, nodes, size=(edges, 2)).astype(dtype)


@pytest.mark.parametrize("dtype", ["int8", "uint16", ">i4", "<u4", "int64", ">u8"])
@pytest.mark.parametrize("stride", [1, 3, -1])
def test_edge_columns_give_the_membership_of_the_array(dtype, stride):
    pairs = random_pairs(dtype, nodes=100)[::stride]
    columns = EdgeColumns(pairs[:, 0], pairs[:, 1])
    found = membership(columns)
    expected = membership(pairs)
    assert found.dtype == np.int32
    assert found.tolist() == expected.tolist()
    assert membership(columns, 150).tolist() == membership(pairs, 150).tolist()


def test_detect_takes_edge_columns():
    pairs = random_pairs("int64")
    columns = EdgeColumns(pairs[:, 0], pairs[:, 1])
    found, expected = detect(columns, max_iter=4, threads=2), detect(pairs, max_iter=4, threads=2)
    assert found.membership.tolist() == expected.membership.tolist()
    assert (found.changes, found.threads) == (expected.changes, expected.threads)


def test_edge_columns_of_plain_buffers():
    import array

    pairs = random_pairs("int64", nodes=40, edges=100)
    columns = EdgeColumns(array.array("q", pairs[:, 0]), memoryview(array.array("q", pairs[:, 1])))
    assert len(columns) == 100
    assert membership(columns).tolist() == membership(pairs).tolist()


def test_edge_columns_is_a_public_frozen_pair():
    assert "EdgeColumns" in orvi_core.__all__
    columns = EdgeColumns(np.array([0]), np.array([1]))
    with pytest.raises(dataclasses.FrozenInstanceError):
        columns.sources = np.array([1])  # type: ignore[misc]
    assert [field.name for field in dataclasses.fields(EdgeColumns)] == ["sources", "targets"]


def test_edge_columns_are_not_taken_for_two_pairs():
    # A list of two pairs is an edge list; two columns of two ids are two edges as well, but
    # of other pairs: (0, 2) and (1, 3).
    assert membership([(0, 1), (2, 3)], max_iter=0) == [0, 1, 2, 3]
    by_columns = membership(EdgeColumns(np.array([0, 1]), np.array([2, 3])), max_iter=0)
    assert by_columns.tolist() == membership(np.array([[0, 2], [1, 3]]), max_iter=0).tolist()


@pytest.mark.parametrize(
    ("sources", "targets", "error"),
    [
        (np.array([0.0]), np.array([1]), TypeError),
        (np.array([0, 1]), np.array([1]), ValueError),
        (np.array([0, 5]), np.array([1, 2]), ValueError),
    ],
)
def test_edge_columns_refused_as_arrays_are(sources, targets, error):
    with pytest.raises(error):
        membership(EdgeColumns(sources, targets), 3)
