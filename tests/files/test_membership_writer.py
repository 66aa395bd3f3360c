"""The engine's membership writer against Python's own csv and json writers, byte for byte, on
names that need quoting or escaping and on every size of block."""

import array

import pytest
from plain_output import python_bytes

from orvi_core import _engine

AWKWARD_NAMES = [
    "plain",
    "",
    "with,comma",
    'with"quote',
    '"quoted"',
    "carriage\rreturn",
    "line\nfeed",
    "crlf\r\n",
    "tab\tinside",
    " leading and trailing space ",
    "back\\slash",
    "żółw",
    "日本語",
    "emoji \U0001f600",
    "bell\x07 escape\x1b unit\x1f",
    "nul\x00byte",
    "del\x7f",
    "form\x0cfeed back\x08space",
    "line separator \u2028 and next line \x85",
    "#hash",
    "'single'",
    "semi;colon",
]


def engine_bytes(output_format, names, labels, **options):
    writer = _engine.MembershipWriter(
        _engine.NodeNames(names), array.array("i", labels), output_format, **options
    )
    return b"".join(writer)


@pytest.mark.parametrize("output_format", ["tsv", "csv", "json"])
@pytest.mark.parametrize(
    ("names", "labels"),
    [
        ([], []),
        ([""], [0]),
        (AWKWARD_NAMES, list(range(len(AWKWARD_NAMES)))),
        (AWKWARD_NAMES, [0, 2**31 - 1, 7, 10, 99, 100, 12345] + [3] * (len(AWKWARD_NAMES) - 7)),
        ([str(i) for i in range(1000)], [i % 17 for i in range(1000)]),
    ],
    ids=["empty", "one-empty-name", "awkward", "awkward-large-labels", "thousand"],
)
def test_same_bytes_as_python_writers(output_format, names, labels):
    assert engine_bytes(output_format, names, labels) == python_bytes(output_format, names, labels)


@pytest.mark.parametrize("output_format", ["tsv", "csv", "json"])
@pytest.mark.parametrize("character", [chr(code) for code in range(0x80)] + ["é", "\u2028"])
def test_every_ascii_character_quoted_and_escaped_as_python_does(output_format, character):
    # Alone, inside and at both ends of a name: the set of characters that make csv quote and
    # json escape is exactly Python's.
    names = [character, f"a{character}b", f"{character}y", f"z{character}"]
    labels = list(range(len(names)))
    assert engine_bytes(output_format, names, labels) == python_bytes(output_format, names, labels)


@pytest.mark.parametrize("output_format", ["tsv", "csv", "json"])
@pytest.mark.parametrize("block_bytes", [1, 7, 64, 1000, 4 << 20])
def test_blocks_end_between_rows_and_join_to_the_whole_file(output_format, block_bytes):
    names = [f"node-{i}-{'x' * (i % 13)}" for i in range(500)]
    labels = [(i * 7) % 31 for i in range(500)]
    blocks = list(
        _engine.MembershipWriter(
            _engine.NodeNames(names), array.array("i", labels), output_format,
            block_bytes=block_bytes,
        )
    )  # fmt: skip
    assert b"".join(blocks) == python_bytes(output_format, names, labels)
    if block_bytes < 4 << 20:
        assert len(blocks) > 1
    for block in blocks[:-1]:
        assert len(block) >= block_bytes, "only the last block is short"
        block.decode("utf-8")  # whole characters: a block may be decoded on its own
        if output_format != "json":
            assert block.endswith(b"\n"), "whole rows"


def test_labels_of_a_detection_run_are_written_as_they_stand():
    graph = _engine.CommunityGraph(5, [(0, 1), (1, 2), (3, 4)])
    found, _ = graph.detect()
    names = ["a", "b", "c", "d", "e"]
    written = b"".join(_engine.MembershipWriter(_engine.NodeNames(names), found, "tsv"))
    assert written == python_bytes("tsv", names, memoryview(found).tolist())


@pytest.mark.parametrize(
    ("labels", "output_format", "error", "message"),
    [
        (array.array("i", [0, 1]), "xml", ValueError, "format must be 'tsv', 'csv' or 'json'"),
        (array.array("i", [0]), "tsv", ValueError, "one label per name: 2 names, 1 labels"),
        (array.array("i", [0, 1, 2]), "tsv", ValueError, "one label per name: 2 names, 3"),
        (array.array("q", [0, 1]), "tsv", TypeError, "int32"),
        (array.array("d", [0, 1]), "tsv", TypeError, "int32"),
        (memoryview(bytes(8)).cast("i", (1, 2)), "tsv", TypeError, "one-dimensional"),
        (memoryview(array.array("i", [0, 9, 1, 9]))[::2], "tsv", ValueError, "contiguous"),
    ],
    ids=["format", "too-few", "too-many", "int64", "double", "two-dimensional", "strided"],
)
def test_refuses_labels_that_do_not_fit(labels, output_format, error, message):
    with pytest.raises(error, match=message):
        _engine.MembershipWriter(_engine.NodeNames(["a", "b"]), labels, output_format)


def plain_first_tsv_breaking(names):
    """The first name that holds a byte ending a TSV field or row, by the statement of it."""
    return next((i for i, name in enumerate(names) if set(name) & set("\t\n\r")), None)


@pytest.mark.parametrize(
    "names",
    [
        [],
        [""],
        ["plain", "", "names"],
        AWKWARD_NAMES,
        ["a", "", "\t"],  # after an empty name, at the last byte of the text
        ["\r", "a"],  # at the first byte
        ["ab", "c\n", "d\td"],
        ["ab", "", "", "x\r", "y\n"],
        [name for name in AWKWARD_NAMES if not set(name) & set("\t\n\r")],
        [f"n{i}" for i in range(10_000)] + ["late\ttab"],
    ],
)
def test_the_first_name_tsv_cannot_hold_is_the_plain_statements(names):
    assert _engine.first_name_tsv_cannot_hold(_engine.NodeNames(names)) == (
        plain_first_tsv_breaking(names)
    )
