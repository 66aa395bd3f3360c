"""A search over generated edge-list files: the C++ reader, on any threads and fed in any pieces,
reads every file as the plain statement of the format does, refusals included."""

import pytest
from edge_list_readers import read_fast, read_plain

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import given
from hypothesis import strategies as st

# Pieces of text that hit the rules: numbers with and without leading zeros, the CSV and
# comment characters, ASCII and Unicode whitespace, line ends, a non-ASCII letter, a byte-order
# mark, and bytes that are not UTF-8.
TOKENS = [
    b"1",
    b"2",
    b"7",
    b"0",
    b"00",
    b"007",
    b"12345678901234567890",
    b"a",
    b"b",
    b"x y",
    b",",
    b'"',
    b"#",
    b" ",
    b"\t",
    b"\r",
    b"\n",
    b"\r\n",
    "\u00a0".encode(),
    "é".encode(),
    "\u3000".encode(),
    "\ufeff".encode(),
    b"\xff",
    b"\xc3",
]
LINES = [b"1 2\n", b"2 3\n", b"0 07\n", b"a,b\n", b"src dst\n", b"\n"]

files = st.lists(st.sampled_from(TOKENS + LINES), max_size=40).map(b"".join)


@given(
    data=files,
    header=st.sampled_from(["auto", "yes", "no"]),
    threads=st.sampled_from([1, 2, 3]),
    size=st.sampled_from([None, 1, 2, 3, 7]),
)
def test_generated_files_read_as_the_plain_reader_reads_them(data, header, threads, size):
    assert read_fast(data, header, threads, size) == read_plain(data, header)


# Files of many lines, mostly good, so that the graph and not the first refusal decides.
good_lines = st.lists(
    st.tuples(
        st.sampled_from([b"1", b"2", b"03", b"3", b"word", b"\xc3\xa9", b'"q,r"']),
        st.sampled_from([b" ", b",", b"\t", b", "]),
        st.sampled_from([b"1", b"4", b"0", b"00", b"word"]),
        st.sampled_from([b"", b" 0.5", b" # c", b"\r"]),
    ).map(lambda parts: b"".join(parts) + b"\n"),
    max_size=60,
).map(b"".join)


@given(
    data=good_lines,
    header=st.sampled_from(["auto", "yes", "no"]),
    threads=st.sampled_from([1, 2, 4]),
    size=st.sampled_from([None, 5, 64]),
)
def test_generated_graphs_read_as_the_plain_reader_reads_them(data, header, threads, size):
    assert read_fast(data, header, threads, size) == read_plain(data, header)
