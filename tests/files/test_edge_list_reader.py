"""The C++ edge-list reader (orvi_core._engine.EdgeListReader) against the plain statement of the
format (tests/support/plain_edgelist.py): awkward files on one thread and several, fed whole and
in small pieces (so that pieces end inside quotes, inside a multi-byte character and between a
"\\r" and its "\\n"), and the refusals that the plain reader does not make."""

import array
import sys

import pytest
from edge_list_readers import Outcome, read_fast, read_plain

from orvi_core import _engine

BOM = "\ufeff".encode()

# (name, file, header)
AWKWARD = [
    ("integers", b"0 1\n1 2\n2 0\n", "auto"),
    ("gaps_closed", b"10 30\n30 20\n", "auto"),
    ("no_final_newline", b"1 2\n2 3", "auto"),
    ("empty", b"", "auto"),
    ("blank_and_comments", b"\n# a comment\n   \n1 2 # trailing\n#\n2 3\n", "auto"),
    ("tabs_and_runs", b"1\t\t2\n 3   4 \n", "auto"),
    ("crlf", b"1 2\r\n2 3\r\n", "auto"),
    ("crlf_csv", b"1,2\r\n2,3\r\n", "auto"),
    ("csv_spaces", b"a , b\nb,\tc\n", "auto"),
    ("quotes", b'"a b","c"\n"c", "a b"\n', "auto"),
    ("doubled_quotes", b'"say ""hi""",x\n', "auto"),
    ("quote_then_text", b'"a"b,c\n', "auto"),
    ("quote_inside_unquoted", b'a"b,c"d\n', "auto"),
    ("unterminated_quote", b'x,"y z\n', "auto"),
    ("unterminated_quote_crlf", b'x,"y z \r\n', "auto"),
    ("quote_then_carriage_return", b'"a"\r,b\n', "auto"),
    ("quoted_carriage_return", b'"a\rb",c\n', "auto"),
    ("hash_inside_quotes", b'"a#b",c\n', "auto"),
    ("quotes_without_comma", b'"a b"\n', "auto"),
    ("quotes_without_comma_two", b'"a "b\n', "auto"),
    ("bom", BOM + b"1 2\n", "auto"),
    ("bom_header", BOM + b"source target\n1 2\n2 3\n", "auto"),
    ("bom_only_first_line", b"1 2\n" + BOM + b"3 4\n", "auto"),
    ("two_boms", BOM + BOM + b"1 2\n", "auto"),
    ("bom_then_blank", BOM + b"\n1 2\n", "auto"),
    ("header_auto", b"source target\n1 2\n2 3\n", "auto"),
    ("header_auto_one_edge", b"source target\n1 2\n", "auto"),
    ("header_auto_integer_field", b"source 5\n1 2\n2 3\n", "auto"),
    ("header_auto_integer_third", b"source target 1\n1 2\n2 3\n", "auto"),
    ("header_auto_later_name", b"source target\n1 2\n2 x\n", "auto"),
    ("header_auto_csv_third_empty", b"a,b,\n1,2\n3,4\n", "auto"),
    ("header_auto_after_blank", b"\n# c\nsrc dst\n1 2\n2 3\n", "auto"),
    ("header_auto_leading_zero", b"src dst\n01 2\n2 3\n", "auto"),
    ("header_yes", b"source target\n1 2\n2 3\n", "yes"),
    ("header_yes_names_reused", b"a b\nb c\na c\n", "yes"),
    ("header_yes_integers", b"1 2\n2 3\n", "yes"),
    ("header_yes_only", b"a b\n", "yes"),
    ("header_yes_third", b"a b w\n1 2\n", "yes"),
    ("header_no", b"source target\n1 2\n2 3\n", "no"),
    ("header_no_integers", b"3 1\n1 2\n", "no"),
    ("leading_zeros", b"007 7\n07 0\n00 000\n0 7\n", "auto"),
    ("leading_zeros_and_words", b"007 7\n7 x\n", "auto"),
    ("thirty_digits", b"123456789012345678901234567890 1\n1 99999999999999999999\n", "auto"),
    ("eighteen_and_nineteen_digits", b"999999999999999999 1000000000000000000\n5 6\n", "auto"),
    ("thirty_digits_leading_zeros", b"000000000000000000000000000001 1\n2 1\n", "auto"),
    ("sparse_values", b"1 100000000000000000\n100000000000000000 99999999999\n", "auto"),
    ("words", b"alice bob\nbob carol\ncarol alice\n", "auto"),
    ("mixed_first_appearance", b"b 3\n1 a\n3 b\n2 1\n", "auto"),
    ("digits_beyond_ascii", "\u0661 \u0662\n1 2\n".encode(), "auto"),
    ("non_ascii_names", "é ü\nü 日本\n日本 é\n".encode(), "auto"),
    ("nbsp_separates", "a\u00a0b\nb\u3000c\n".encode(), "auto"),
    ("unicode_spaces_stripped_in_csv", "\u2003a\u2003,\u0085b\u205f\n".encode(), "auto"),
    ("zero_width_space_is_a_name", "a\u200bb c\n".encode(), "auto"),
    ("nul_in_name", b"a\x00b c\n", "auto"),
    ("form_feed_and_separators", b"a\x0cb\x1cc\n", "auto"),
    ("third_column", b"1 2 0.5\n2 3 0.25\n", "auto"),
    ("third_column_csv_empty", b"a,b,\n", "auto"),
    ("self_loops_and_repeats", b"1 1\n1 2\n1 2\n", "auto"),
    ("field_count_one", b"1 2\nlonely\n", "auto"),
    ("field_count_four", b"1 2 3 4\n", "auto"),
    ("field_count_csv", b"a,b,c,d\n", "auto"),
    ("field_count_crlf", b"1\r\n", "auto"),
    ("empty_name_csv", b",b\n", "auto"),
    ("empty_name_second", b"a,\n", "auto"),
    ("empty_name_quoted_spaces", b'" ",b\n', "auto"),
    ("utf8_bad_byte", b"1 2\n\xff 3\n", "auto"),
    ("utf8_in_comment", b"1 2 # \xc3\n", "auto"),
    ("utf8_surrogate", b"\xed\xa0\x80 1\n", "auto"),
    ("utf8_overlong", b"\xc0\xaf 1\n", "auto"),
    ("utf8_overlong_three", b"\xe0\x80\xaf 1\n", "auto"),
    ("utf8_beyond_unicode", b"\xf4\x90\x80\x80 1\n", "auto"),
    ("utf8_truncated_at_end", b"1 2\na \xe6\x97", "auto"),
    ("utf8_four_bytes_ok", "\U0001f600 x\n".encode(), "auto"),
    ("first_error_of_several", b"1 2\n3\n\xff\n4 5 6 7\n", "auto"),
    ("first_error_after_blank_lines", b"\n\n\n1 2\n\n,x\n9\n", "auto"),
    ("error_on_last_line", b"1 2\n2 3\n3", "auto"),
    ("error_in_header_candidate", b"a b c d\n1 2\n", "yes"),
]


def _ids(cases):
    return [case[0] for case in cases]


@pytest.mark.parametrize(("name", "data", "header"), AWKWARD, ids=_ids(AWKWARD))
@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("size", [None, 1, 2, 5])
def test_awkward_files_read_as_the_plain_reader_reads_them(name, data, header, threads, size):
    expected = read_plain(data, header)
    assert read_fast(data, header, threads, size) == expected


def test_the_awkward_table_holds_every_outcome():
    # The table stays a test of every rule: each refusal kind the plain reader makes, headers
    # taken and not, and both numberings.
    outcomes = [read_plain(data, header) for _, data, header in AWKWARD]
    kinds = {outcome.refusal[0] for outcome in outcomes if outcome.refusal}
    assert kinds == {"utf8", "field_count", "empty_name", "carriage_return"}
    graphs = [outcome for outcome in outcomes if not outcome.refusal]
    assert any(graph.header for graph in graphs)
    assert any(g.third_column for g in graphs)
    assert any(any(not n.isdigit() for n in g.names) for g in graphs)


def _repeated(line: bytes, count: int) -> bytes:
    return line * count


# Files whose chunks on several threads start in different states: the header and the first
# line with fields in a later chunk, first appearances split across chunks.
CHUNKED = [
    ("blank_then_header", b"\n" * 5000 + b"src dst\n" + _repeated(b"1 2\n", 3000), "auto"),
    ("blank_then_yes", b"#\n" * 5000 + b"a b\n" + _repeated(b"b c\nc a\n", 3000), "yes"),
    ("words_spread", b"".join(b"n%d n%d\n" % (i % 997, i % 89) for i in range(20000)), "auto"),
    (
        "mixed_spread",
        b"".join(b"%d x%d\n" % (i % 501, i % 7) for i in range(20000)),
        "auto",
    ),
    ("error_late", _repeated(b"1 2\n", 20000) + b"1\n" + _repeated(b"1 2\n", 100), "auto"),
    (
        "errors_in_two_chunks",
        _repeated(b"1 2\n", 9000) + b"x\n" + _repeated(b"3 4\n", 9000) + b"\xff\n",
        "auto",
    ),
]


@pytest.mark.parametrize(("name", "data", "header"), CHUNKED, ids=_ids(CHUNKED))
@pytest.mark.parametrize("threads", [2, 3, 8])
@pytest.mark.parametrize("size", [None, 4096, 65537])
def test_chunks_on_several_threads_merge_as_one_reading(name, data, header, threads, size):
    assert read_fast(data, header, threads, size) == read_plain(data, header)


# Carriage returns inside an unquoted CSV field, which Python's csv module rejects.
CARRIAGE_RETURNS = [
    (b"a,b\rc\n", 1),
    (b"1 2\na\r,b\n", 2),
    (b"\r,b\n", 1),
    (b'"a"\r b,c\n', 1),
    (b"a,\r b\n", 1),
    (b"1 2\n3 4\nx,y\r\r z\n", 3),
]


@pytest.mark.parametrize(("data", "line"), CARRIAGE_RETURNS)
@pytest.mark.parametrize("threads", [1, 2])
def test_a_carriage_return_inside_a_csv_field_is_refused(data, line, threads):
    outcome = read_fast(data, threads=threads, size=3)
    assert outcome.refusal is not None
    assert outcome.refusal[:2] == ("carriage_return", line)
    assert read_plain(data).refusal[:2] == ("carriage_return", line)


MIB = 1 << 20


@pytest.mark.parametrize("piece", [None, 1000, 65536])
@pytest.mark.parametrize(("length", "refused"), [(MIB, False), (MIB + 1, True)])
@pytest.mark.parametrize("final_newline", [True, False])
def test_lines_over_one_mebibyte_are_refused(piece, length, refused, final_newline):
    name = b"x" * (length - 2)
    data = b"1 2\n" + b"a " + name + (b"\n" if final_newline else b"")
    outcome = read_fast(data, size=piece)
    if refused:
        assert outcome.refusal is not None
        assert outcome.refusal[:2] == ("line_too_long", 2)
    else:
        assert outcome.refusal is None
        assert outcome.names[-1] == name.decode()


@pytest.mark.parametrize("threads", [1, 4])
def test_text_without_line_ends_is_refused_after_one_mebibyte(threads):
    reader = _engine.EdgeListReader(threads=threads)
    block = bytes(65536)
    fed = 0
    refusal = None
    while refusal is None and fed <= 4 * MIB:
        fed += len(block)
        try:
            reader.feed(block)
        except _engine.EdgeListFormatError as error:
            refusal = error
    assert refusal is not None
    kind, line, _, text = refusal.args
    assert (kind, line) == ("line_too_long", 1)
    assert MIB < fed <= MIB + len(block)
    assert len(text) <= MIB


def test_csv_names_longer_than_pythons_field_limit_are_accepted():
    name = "n" * 200_000
    data = f'"{name}",b\n{name}, c\n'.encode()
    outcome = read_fast(data, size=4096)
    assert outcome.refusal is None
    assert outcome.names == (name, "b", "c")
    assert outcome.edges == ((0, 1), (0, 2))


def _code_points():
    # Every code point that can stand in UTF-8 text, but the line end and the characters that
    # change how a line is read.
    for point in range(sys.maxunicode + 1):
        char = chr(point)
        if not 0xD800 <= point <= 0xDFFF and char not in '\n#,"':
            yield char


def test_unicode_whitespace_separates_names_as_str_isspace_says():
    chars = list(_code_points())
    data = "".join(f"p{c}q z\n" for c in chars).encode("utf-8", "surrogatepass")
    outcome = read_fast(data, threads=4)
    expected: dict[str, None] = {}  # a space leaves "z" as the third column
    for c in chars:
        expected.update(dict.fromkeys(["p", "q"] if c.isspace() else [f"p{c}q", "z"]))
    assert outcome.names == tuple(expected)
    listed = "\t\v\f\r\x1c\x1d\x1e\x1f \x85\xa0\u1680\u2028\u2029\u202f\u205f\u3000"
    listed += "".join(map(chr, range(0x2000, 0x200B)))
    assert {c for c in chars if c.isspace()} == set(listed)


def test_unicode_whitespace_is_stripped_from_csv_fields_as_str_strip_says():
    chars = [c for c in _code_points() if c != "\r"]
    data = "".join(f"{c}p{c}, q\n" for c in chars).encode()
    outcome = read_fast(data, threads=4)
    expected: dict[str, None] = {}
    for c in chars:
        expected.update(dict.fromkeys([f"{c}p{c}".strip(), "q"]))
    assert outcome.names == tuple(expected)
    assert "p" in expected


def test_lines_counts_the_lines_completed_so_far():
    reader = _engine.EdgeListReader()
    counts = []
    for piece in [b"1 2", b"\n2", b" 3\n\n# c\n", b"4 5"]:
        reader.feed(piece)
        counts.append(reader.lines)
    assert counts == [0, 1, 4, 4]
    assert reader.finish().edge_count == 3


@pytest.mark.parametrize(
    "data", [b"1 2\n", bytearray(b"1 2\n"), memoryview(b"x1 2\n")[1:], array.array("b", b"1 2\n")]
)
def test_any_contiguous_bytes_like_object_feeds_the_reader(data):
    reader = _engine.EdgeListReader()
    reader.feed(data)
    assert reader.finish().names.tolist() == ["1", "2"]


@pytest.mark.parametrize("data", ["1 2\n", 12, memoryview(b"1 2 \n")[::2]])
def test_what_is_not_contiguous_bytes_is_refused(data):
    with pytest.raises((TypeError, BufferError)):
        _engine.EdgeListReader().feed(data)


@pytest.mark.parametrize(
    ("arguments", "keywords"),
    [(("maybe",), {}), (("auto",), {"threads": 0}), ((), {"threads": -2})],
)
def test_a_bad_header_or_thread_count_is_refused(arguments, keywords):
    with pytest.raises(ValueError, match=r"header|threads"):
        _engine.EdgeListReader(*arguments, **keywords)


@pytest.mark.parametrize("ending", ["finish", "refusal"])
def test_the_reader_takes_nothing_after_it_finished_or_refused(ending):
    reader = _engine.EdgeListReader()
    if ending == "finish":
        reader.feed(b"1 2\n")
        reader.finish()
    else:
        with pytest.raises(_engine.EdgeListFormatError):
            reader.feed(b"1\n")
    with pytest.raises(RuntimeError, match="finished or refused"):
        reader.feed(b"3 4\n")
    with pytest.raises(RuntimeError, match="finished or refused"):
        reader.finish()


def test_the_refusal_is_a_value_error_with_its_data():
    assert issubclass(_engine.EdgeListFormatError, ValueError)
    reader = _engine.EdgeListReader(threads=2)
    with pytest.raises(ValueError, match="field_count") as refusal:
        reader.feed(BOM + b"a b c d # four\n")
    assert refusal.value.args == ("field_count", 1, 4, b"a b c d # four")


def test_an_empty_outcome_is_not_a_refusal():
    # The comparison above would pass for two refusals read the same wrong way; an empty file is
    # a graph of nothing.
    assert read_fast(b"") == read_plain(b"") == Outcome()


@pytest.mark.parametrize(
    "use",
    [lambda r: r.feed(b"1 2\n"), lambda r: r.finish(), lambda r: r.lines],
    ids=["feed", "finish", "lines"],
)
def test_a_reader_made_without_its_constructor_refuses_every_member(use):
    hollow = _engine.EdgeListReader.__new__(_engine.EdgeListReader)
    with pytest.raises(TypeError, match="not initialised"):
        use(hollow)
