"""The reading pipeline: a file's bytes read in blocks on a thread of their own and fed in order
to the engine's reader, its complaints turned into the messages of the plain Python reader,
and orvi_core.read_edge_list on top."""

import bz2
import gzip
import io
import lzma
import os
import sys

import plain_edgelist
import pytest

import orvi_core
from orvi_core import _engine, edgelist
from orvi_core._optional import MissingDependencyError

TEXTS = {
    "named": b"ann bob\nbob cid\ncid ann\ncid dan\n",
    "no-final-newline": b"ann bob\nbob cid",
    "crlf-csv": b"a,b\r\nb,c\r\n",
    "integers-header": b"source,target,weight\n10,2,1\n2,7,1\n7,10,0.5\n",
    "comments": b"# head\n\n1 2 # one\n  \n2 3\n#end",
    "bom": "\ufeffżółw bob\nbob cid\n".encode(),
    "quoted": b'"Smith, J",bob\nbob,"x ""y"""\n',
    "long": b"".join(f"{i} {(i * 31 + 7) % 997}\n".encode() for i in range(5000)),
    "empty": b"",
}


def plain_graph(data, header="auto"):
    graph = plain_edgelist.read_edge_list(io.BytesIO(data), "<plain>", header)
    return graph.names, graph.edges, graph.header, graph.third_column


def pipeline_graph(source, header="auto", progress=None):
    file = edgelist.feed_reader(source, _engine.EdgeListReader(header), progress)
    edges = [tuple(pair) for pair in memoryview(file.edges).tolist()] if file.edge_count else []
    return list(file.names), edges, file.header, file.third_column


def memory_source(data, name="graph.txt"):
    stream = io.BytesIO(data)
    return edgelist.Source(name, stream, stream.tell, len(data))


@pytest.mark.parametrize("block_bytes", [1, 2, 5, 64, edgelist.BLOCK_BYTES])
@pytest.mark.parametrize("case", TEXTS)
def test_every_block_size_reads_what_the_plain_reader_reads(monkeypatch, case, block_bytes):
    monkeypatch.setattr(edgelist, "BLOCK_BYTES", block_bytes)
    data = TEXTS[case]
    assert pipeline_graph(memory_source(data)) == plain_graph(data)


@pytest.mark.parametrize(
    ("suffix", "compress"),
    [("", bytes), (".gz", gzip.compress), (".bz2", bz2.compress), (".xz", lzma.compress),
     (".GZ", gzip.compress), (".Bz2", bz2.compress)],
)  # fmt: skip
def test_files_are_decompressed_by_their_suffix(tmp_path, suffix, compress):
    data = TEXTS["long"]
    path = tmp_path / f"graph.txt{suffix}"
    path.write_bytes(compress(data))
    with edgelist.open_source(str(path)) as source:
        assert source.size == path.stat().st_size
        assert pipeline_graph(source) == plain_graph(data)


class _Recording(io.RawIOBase):
    """A stream of `data` in reads of at most `step` bytes that notes the buffers read into."""

    def __init__(self, data, step):
        self.data, self.step, self.at = data, step, 0
        self.buffers = set()

    def readable(self):
        return True

    def readinto(self, buffer):
        self.buffers.add(id(buffer.obj))
        count = min(len(buffer), self.step, len(self.data) - self.at)
        buffer[:count] = self.data[self.at : self.at + count]
        self.at += count
        return count


class _Fed:
    lines = 0

    def __init__(self):
        self.fed = []

    def feed(self, data):
        self.fed.append(bytes(data))

    def finish(self):
        return b"".join(self.fed)


def test_blocks_come_in_order_from_a_few_reused_buffers(monkeypatch):
    monkeypatch.setattr(edgelist, "BLOCK_BYTES", 1000)
    data = bytes(range(256)) * 400
    stream = _Recording(data, step=333)
    reader = _Fed()
    positions = []
    source = edgelist.Source("s", stream, lambda: stream.at, len(data))
    assert edgelist.feed_reader(source, reader, lambda at, _: positions.append(at)) == data
    assert all(len(block) == 1000 for block in reader.fed[:-1]), "blocks filled up"
    assert len(stream.buffers) <= edgelist.BLOCKS
    assert positions == sorted(positions)
    assert positions[-1] == len(data)
    assert not source.abandoned


def plain_message(path):
    with (
        plain_edgelist.open_source(str(path)) as source,
        pytest.raises(plain_edgelist.EdgeListError) as info,
    ):
        plain_edgelist.read_edge_list(source.lines, source.name)
    return str(info.value)


def pipeline_message(path):
    with (
        edgelist.open_source(str(path)) as source,
        pytest.raises(edgelist.EdgeListError) as info,
    ):
        edgelist.feed_reader(source, _engine.EdgeListReader())
    return str(info.value)


LINES = b"".join(f"{i} {i + 1}\n".encode() for i in range(20_000))
DAMAGED = {
    "plain-as-gz": (".gz", b"0 1\n"),
    "gz-as-xz": (".xz", gzip.compress(b"0 1\n")),
    "gz-as-bz2": (".bz2", gzip.compress(b"0 1\n")),
    "truncated-bz2-head": (".bz2", bz2.compress(LINES)[:40]),
    "truncated-gz": (".gz", gzip.compress(LINES)[:-12]),
    "truncated-gz-midway": (".gz", gzip.compress(LINES)[: len(gzip.compress(LINES)) // 2]),
    "truncated-bz2-midway": (".bz2", bz2.compress(LINES)[: len(bz2.compress(LINES)) // 2]),
    "truncated-xz-midway": (".xz", lzma.compress(LINES)[: len(lzma.compress(LINES)) // 2]),
    "gz-garbage-after": (".gz", gzip.compress(LINES) + b"garbage!"),
    "bad-utf8": ("", LINES + b"\xff\xfe 1\n"),
    "one-field": ("", LINES + b"# note\n\nc\n"),
    "four-fields": ("", b"a b\na b c d # four\n"),
    "empty-csv-name": ("", b"a,b\n,c\n"),
    "empty-csv-name-spaces": ("", b"a,b\n  , c  \r\n"),
    "bom-then-one-field": ("", "\ufeffabc\n".encode()),
    "two-boms-then-one-field": ("", "\ufeff\ufeffabc\n".encode()),  # one BOM is the file's
}


@pytest.mark.parametrize("case", DAMAGED)
def test_messages_and_line_numbers_are_the_plain_readers(tmp_path, case):
    suffix, data = DAMAGED[case]
    path = tmp_path / f"graph{suffix}"
    path.write_bytes(data)
    assert pipeline_message(path) == plain_message(path)


@pytest.mark.parametrize(
    ("data", "message"),
    [
        (b"a,b\nb,c\rd\n", "f, line 2: a carriage return inside a CSV line: 'b,c\\rd'"),
        (b"a b\n" + b"x" * (1 << 20) + b" y\n",
         "f, line 2: the line is longer than 1 MiB (1048576 bytes)"),
    ],
    ids=["carriage-return", "line-too-long"],
)  # fmt: skip
def test_lines_the_plain_reader_could_not_tell_of(data, message):
    with pytest.raises(edgelist.EdgeListError) as info:
        edgelist.feed_reader(memory_source(data, "f"), _engine.EdgeListReader())
    assert str(info.value) == message


@pytest.mark.parametrize(
    ("kind", "line", "fields", "text", "message"),
    [
        ("too_many_nodes", 99, 2, b"x y\n", "f: more than 2147483647 node names"),
        ("utf8", 3, 0, b"\xff\n", "f, line 3: not UTF-8 text"),
        ("field_count", 4, 1, b"c\r\n", ("f, line 4: expected 2 node names and at most one more "
         "column, found 1 field: 'c'")),
        ("field_count", 2, 4, b"a b c d\n", ("f, line 2: expected 2 node names and at most one "
         "more column, found 4 fields: 'a b c d'")),
        ("empty_name", 2, 2, b" ,c \n", "f, line 2: empty node name: ' ,c'"),
        ("carriage_return", 7, 0, b"a\rb,c\r\n", ("f, line 7: a carriage return inside a CSV "
         "line: 'a\\rb,c'")),
        ("line_too_long", 5, 0, b"xxxx", ("f, line 5: the line is longer than 1 MiB (1048576 "
         "bytes)")),
    ],
)  # fmt: skip
def test_message_of_every_kind(kind, line, fields, text, message):
    assert edgelist.format_message("f", kind, line, fields, text) == message


class _Endless(io.RawIOBase):
    """A pipe that gives one block and then waits: its writer is still there."""

    def __init__(self):
        self.read_end, self.write_end = os.pipe()
        os.write(self.write_end, b"0 1\n" * 100)

    def readable(self):
        return True

    def readinto(self, buffer):
        return os.readv(self.read_end, [buffer])


def test_ctrl_c_while_the_reading_thread_waits_on_a_pipe(monkeypatch):
    monkeypatch.setattr(edgelist, "BLOCK_BYTES", 400)
    stream = _Endless()
    source = edgelist.Source("pipe", stream, lambda: 0, None)

    def interrupt(_position, lines):
        assert lines == 100
        raise KeyboardInterrupt

    try:
        with pytest.raises(KeyboardInterrupt):
            edgelist.feed_reader(source, _engine.EdgeListReader(), interrupt)
        assert source.abandoned, "the stream is left open while a read of it is under way"
    finally:
        os.close(stream.write_end)  # the read ends, and with it the thread


def test_read_edge_list_gives_names_and_an_int32_array(tmp_path):
    data = TEXTS["integers-header"]
    (tmp_path / "graph.csv.gz").write_bytes(gzip.compress(data))
    found = orvi_core.read_edge_list(str(tmp_path / "graph.csv.gz"), threads=2)
    names, edges, header, third_column = plain_graph(data)
    assert list(found.names) == names
    assert (found.header, found.third_column) == (header, third_column)
    assert found.edges.dtype.name == "int32"
    assert found.edges.shape == (len(edges), 2)
    assert [tuple(pair) for pair in found.edges.tolist()] == edges
    assert not found.edges.flags.owndata, "a view of the reader's pairs"
    assert "read_edge_list" in orvi_core.__all__
    assert "read_edge_list" in orvi_core.__doc__


@pytest.mark.parametrize("header", ["no", "yes", "auto"])
def test_read_edge_list_header_option(tmp_path, header):
    data = b"a b\n1 2\n2 3\n"
    (tmp_path / "graph.txt").write_bytes(data)
    found = orvi_core.read_edge_list(str(tmp_path / "graph.txt"), header=header)
    names, edges, first_line, _ = plain_graph(data, header)
    assert (list(found.names), found.edges.tolist(), found.header) == (
        names,
        [list(pair) for pair in edges],
        first_line,
    )


@pytest.mark.parametrize(
    ("name", "data", "error", "message"),
    [
        ("bad.txt", b"a b\nc\n", orvi_core.EdgeListError, "bad.txt, line 2: expected 2"),
        ("missing.txt", None, orvi_core.EdgeListError, "cannot open .*missing.txt: No such file"),
        ("graph.txt", b"a b\n", ValueError, "header must be one of"),
    ],
    ids=["malformed", "missing", "bad-header"],
)
def test_read_edge_list_refusals(tmp_path, monkeypatch, name, data, error, message):
    monkeypatch.chdir(tmp_path)
    if data is not None:
        (tmp_path / name).write_bytes(data)
    header = "maybe" if error is ValueError else "auto"
    with pytest.raises(error, match=message):
        orvi_core.read_edge_list(name, header=header)
    assert issubclass(orvi_core.EdgeListError, ValueError)


def test_read_edge_list_names_the_numpy_extra(monkeypatch, tmp_path):
    (tmp_path / "graph.txt").write_bytes(b"a b\n")
    for module in [name for name in sys.modules if name == "numpy" or name.startswith("numpy.")]:
        monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(
        MissingDependencyError, match=r"read_edge_list needs numpy.*orvi-core\[numpy\]"
    ):
        orvi_core.read_edge_list(str(tmp_path / "graph.txt"))
