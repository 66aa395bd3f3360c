"""What the command writes: the bytes of its plain statement in every format, to a file, to
standard output, to a link, a pipe or /dev/null; and a target left as it was when the run fails
before the file is complete."""

import bz2
import errno
import gzip
import io
import lzma
import os
import stat
import subprocess
import sys
import threading

import pytest
from plain_output import plain_output

from orvi_core import _membership_output, cli

FORMATS = ["tsv", "csv", "json"]
AWKWARD = (
    '"Smith, J",bob\n'
    'bob,"say ""hi"""\n'
    '"say ""hi""","cr\rinside"\n'
    '"cr\rinside",żółw\n'
    "żółw,日本語\n"
    "日本語,back\\slash\n"
    "back\\slash,\x07bell\n"
    "\x07bell,'single'\n"
    "lone,pair\n"
).encode()
INPUTS = {
    "awkward-names": AWKWARD,
    # The same names without the one that TSV cannot hold, which is refused there.
    "awkward-names-but-cr": b"\n".join(line for line in AWKWARD.split(b"\n") if b"\r" not in line),
    "integers": b"10 2\n2 7\n7 10\n7 30\n30 40\n40 100\n100 30\n",
    "header-and-weights": b"source,target,weight\n1,2,0.5\n2,3,1\n",
    "empty": b"# nothing\n",
}


def run(*args, stdin=None, cwd=None):
    return subprocess.run(
        [sys.executable, "-m", "orvi_core", *map(str, args)],
        input=stdin,
        capture_output=True,
        check=False,
        cwd=cwd,
        timeout=60,
    )


def no_temporary_files(folder):
    return [name for name in os.listdir(folder) if name.endswith(".tmp")] == []


@pytest.mark.parametrize("output_format", FORMATS)
@pytest.mark.parametrize("case", INPUTS)
@pytest.mark.parametrize("where", ["file", "stdout", "stdin-to-file"])
def test_output_is_the_plain_statements_bytes(tmp_path, output_format, case, where):
    data = INPUTS[case]
    (tmp_path / "graph.txt").write_bytes(data)
    target = tmp_path / f"out.{output_format}"
    if where == "stdout":
        result = run("graph.txt", "-f", output_format, cwd=tmp_path)
        written = result.stdout
    elif where == "file":
        result = run("graph.txt", "-o", target.name, cwd=tmp_path)
        written = target.read_bytes() if target.exists() else None
    else:
        result = run("-", "-o", target.name, stdin=data, cwd=tmp_path)
        written = target.read_bytes() if target.exists() else None
    if case == "awkward-names" and output_format == "tsv":
        assert (result.returncode, written or None) == (1, None)
        assert b"'cr\\rinside' holds a tab, a newline or a carriage return" in result.stderr
        assert b"--format csv" in result.stderr
        assert no_temporary_files(tmp_path)
        return
    assert result.returncode == 0, result.stderr
    assert written == plain_output(data, output_format)
    assert no_temporary_files(tmp_path)


def in_process(monkeypatch, tmp_path, args):
    monkeypatch.chdir(tmp_path)
    return cli.main(["-q", *args])


@pytest.fixture
def graph_file(tmp_path):
    data = "".join(f"n{i} n{(i * 7 + 1) % 300}\n" for i in range(300)).encode()
    (tmp_path / "graph.txt").write_bytes(data)
    return data


@pytest.mark.parametrize(
    ("failure", "status", "message"),
    [
        (KeyboardInterrupt(), 130, ""),
        (OSError(errno.ENOSPC, os.strerror(errno.ENOSPC)), 1,
         "orvi-core: error: cannot write out.tsv: No space left on device\n"),
    ],
    ids=["ctrl-c", "disk-full"],
)  # fmt: skip
@pytest.mark.parametrize("before", [None, b"the old file\n"], ids=["new", "existing"])
def test_a_write_that_fails_midway_leaves_the_target_as_it_was(
    monkeypatch, tmp_path, capsys, graph_file, failure, status, message, before
):
    target = tmp_path / "out.tsv"
    if before is not None:
        target.write_bytes(before)
    small_blocks = _membership_output._engine.MembershipWriter
    monkeypatch.setattr(
        _membership_output._engine,
        "MembershipWriter",
        lambda *args: small_blocks(*args, block_bytes=64),
    )
    real_write_blocks = _membership_output._write_blocks
    written = []

    def write_blocks(write, blocks):
        def failing(block):
            if len(written) == 3:
                raise failure
            written.append(block)
            write(block)

        real_write_blocks(failing, blocks)

    monkeypatch.setattr(_membership_output, "_write_blocks", write_blocks)
    assert in_process(monkeypatch, tmp_path, ["graph.txt", "-o", "out.tsv"]) == status
    assert len(written) == 3, "the failure came after part of the file was written"
    assert capsys.readouterr().err == message
    assert (target.read_bytes() if target.exists() else None) == before
    assert no_temporary_files(tmp_path)


def test_a_complete_file_replaces_the_target_at_once(monkeypatch, tmp_path, graph_file):
    # The target is not opened before the file is complete: its old bytes stay until the rename.
    target = tmp_path / "out.tsv"
    target.write_bytes(b"the old file\n")
    seen = []
    real_replace = os.replace

    def replace(source, destination):
        seen.append((os.path.basename(source), target.read_bytes()))
        real_replace(source, destination)

    monkeypatch.setattr(_membership_output.os, "replace", replace)
    assert in_process(monkeypatch, tmp_path, ["graph.txt", "-o", "out.tsv"]) == 0
    [(temporary, old)] = seen
    assert temporary.startswith(".out.tsv.")
    assert temporary.endswith(".tmp")
    assert old == b"the old file\n"
    assert target.read_bytes() == plain_output(graph_file, "tsv")


@pytest.mark.parametrize(
    ("umask", "existing_mode", "mode"),
    [(0o022, None, 0o644), (0o077, None, 0o600), (0o002, None, 0o664), (0o022, 0o600, 0o600),
     (0o077, 0o755, 0o755), (0o000, 0o640, 0o640)],
)  # fmt: skip
def test_the_file_has_the_mode_that_open_would_give(
    monkeypatch, tmp_path, graph_file, umask, existing_mode, mode
):
    target = tmp_path / "out.tsv"
    if existing_mode is not None:
        target.write_bytes(b"old\n")
        target.chmod(existing_mode)
    previous = os.umask(umask)
    try:
        assert in_process(monkeypatch, tmp_path, ["graph.txt", "-o", "out.tsv"]) == 0
    finally:
        os.umask(previous)
    assert stat.S_IMODE(target.stat().st_mode) == mode
    assert os.umask(previous) == previous, "the umask is as it was"


@pytest.mark.parametrize("dangling", [False, True], ids=["to-a-file", "dangling"])
def test_a_link_stays_a_link_and_what_it_names_is_written(tmp_path, graph_file, dangling):
    (tmp_path / "data").mkdir()
    real = tmp_path / "data" / "real.tsv"
    if not dangling:
        real.write_bytes(b"old\n")
    (tmp_path / "link.tsv").symlink_to(os.path.join("data", "real.tsv"))
    result = run("graph.txt", "-o", "link.tsv", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "link.tsv").is_symlink()
    assert real.read_bytes() == plain_output(graph_file, "tsv")
    assert no_temporary_files(tmp_path)
    assert no_temporary_files(tmp_path / "data")


def test_dev_null_is_written_in_place(tmp_path, graph_file):
    before = os.stat(os.devnull)
    result = run("graph.txt", "-o", os.devnull, cwd=tmp_path)
    assert (result.returncode, result.stdout) == (0, b""), result.stderr
    after = os.stat(os.devnull)
    assert stat.S_ISCHR(after.st_mode)
    assert after.st_ino == before.st_ino
    assert no_temporary_files("/dev")


def test_a_named_pipe_is_written_in_place(tmp_path, graph_file):
    fifo = tmp_path / "out.fifo"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader.start()
    try:
        result = run("graph.txt", "-o", fifo.name, "-f", "csv", cwd=tmp_path)
    finally:
        if reader.is_alive():  # the command failed before opening the pipe: let the reader go
            with open(fifo, "wb"):
                pass
        reader.join()
    assert result.returncode == 0, result.stderr
    assert received == [plain_output(graph_file, "csv")]
    assert stat.S_ISFIFO(fifo.lstat().st_mode)
    assert no_temporary_files(tmp_path)


@pytest.mark.parametrize(
    ("output", "message"),
    [
        ("no/such/dir/out.tsv", "cannot write no/such/dir/out.tsv: No such file or directory"),
        ("folder", "cannot write folder: Is a directory"),
    ],
)
def test_unwritable_targets(tmp_path, graph_file, output, message):
    (tmp_path / "folder").mkdir()
    result = run("graph.txt", "-o", output, cwd=tmp_path)
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr.decode() == f"orvi-core: error: {message}\n"
    assert no_temporary_files(tmp_path)


@pytest.mark.parametrize("output_format", FORMATS)
def test_stdout_without_a_byte_buffer_gets_the_text(
    monkeypatch, tmp_path, graph_file, output_format
):
    text_only = io.StringIO()
    monkeypatch.setattr(sys, "stdout", text_only)
    assert in_process(monkeypatch, tmp_path, ["graph.txt", "-f", output_format]) == 0
    assert text_only.getvalue() == plain_output(graph_file, output_format).decode()


def test_stdout_is_written_through_its_buffer(monkeypatch, tmp_path, capsysbinary, graph_file):
    print("printed before", flush=False)
    assert in_process(monkeypatch, tmp_path, ["graph.txt", "-f", "json"]) == 0
    assert capsysbinary.readouterr().out == b"printed before\n" + plain_output(graph_file, "json")


def tables_write(path, kind):
    pa = pytest.importorskip("pyarrow")
    pytest.importorskip("pyarrow.parquet")
    import pyarrow.feather
    import pyarrow.parquet

    table = pa.table({"u": ["a", "b", "c"], "v": ["b", "c", "a"]})
    if kind == "parquet":
        pyarrow.parquet.write_table(table, path)
    else:
        pyarrow.feather.write_feather(table, path)


SAME_FILE = {
    # name: (how the input is made, the arguments; "<" redirects standard input from a file)
    "edge list": ("data.tsv", ["data.tsv", "-o", "data.tsv"]),
    "csv": ("names.csv", ["names.csv", "-o", "names.csv"]),
    "compressed": ("d.txt.gz", ["d.txt.gz", "-o", "d.txt.gz"]),
    "matrix market": ("m.mtx", ["m.mtx", "-o", "m.mtx.tsv", "--format", "tsv"]),
    # d.parquet -o d.parquet is refused for its suffix already: a link of another name.
    "parquet": ("d.parquet", ["d.parquet", "-o", "link.tsv"]),
    "arrow named otherwise": ("d.tsv", ["d.tsv", "--input-format", "arrow", "-o", "d.tsv"]),
    "standard input": ("s.tsv", ["-", "-o", "s.tsv", "<", "s.tsv"]),
    "a link to the input": ("data.tsv", ["data.tsv", "-o", "link.tsv"]),
    "the input through a link": ("data.tsv", ["link.tsv", "-o", "data.tsv"]),
    "a hard link": ("data.tsv", ["data.tsv", "-o", "hard.tsv"]),
    "another path": ("data.tsv", ["./data.tsv", "-o", "sub/../data.tsv"]),
}
MTX = b"%%MatrixMarket matrix coordinate pattern symmetric\n3 3 2\n2 1\n3 2\n"


@pytest.mark.parametrize("case", SAME_FILE)
def test_an_output_that_is_an_input_is_refused_before_reading(tmp_path, case):
    made, args = SAME_FILE[case]
    path = tmp_path / made
    if made.endswith(".parquet"):
        tables_write(path, "parquet")
    elif case == "arrow named otherwise":
        tables_write(path, "arrow")
    elif made.endswith(".gz"):
        path.write_bytes(gzip.compress(b"a b\nb c\n"))
    else:
        path.write_bytes(b"a,b\nb,c\n")
    if case == "matrix market":
        path.write_bytes(MTX)
        (tmp_path / "m.mtx.tsv").symlink_to("m.mtx")
    (tmp_path / "sub").mkdir()
    (tmp_path / "link.tsv").symlink_to(made)
    os.link(path, tmp_path / "hard.tsv")
    before = path.read_bytes()
    stdin = None
    if "<" in args:
        stdin = open(tmp_path / args[-1], "rb")  # noqa: SIM115 - closed below
        args = args[:-2]
    try:
        result = subprocess.run(
            [sys.executable, "-m", "orvi_core", *args],
            stdin=stdin, capture_output=True, check=False, cwd=tmp_path, timeout=60,
        )  # fmt: skip
    finally:
        if stdin is not None:
            stdin.close()
    assert (result.returncode, result.stdout) == (1, b""), result.stderr
    message = result.stderr.decode()
    output = args[args.index("-o") + 1]
    assert message.startswith(f"orvi-core: error: the output {output} is "), message
    assert message.endswith(": writing it would destroy the input; choose another output file\n")
    assert message.count("\n") == 1
    assert path.read_bytes() == before
    assert no_temporary_files(tmp_path)


def test_an_output_beside_the_input_or_not_a_file_is_written(tmp_path):
    (tmp_path / "data.tsv").write_bytes(b"a b\n")
    (tmp_path / "copy.tsv").write_bytes(b"a b\n")  # the same bytes, another file
    assert run("data.tsv", "-o", "copy.tsv", cwd=tmp_path).returncode == 0
    with open(os.devnull, "rb") as nothing:  # /dev/null in and out: no file to lose
        result = subprocess.run(
            [sys.executable, "-m", "orvi_core", "-", "-o", os.devnull],
            stdin=nothing, capture_output=True, check=False, timeout=60,
        )  # fmt: skip
    assert result.returncode == 0, result.stderr


DECOMPRESS = {".gz": gzip.decompress, ".bz2": bz2.decompress, ".xz": lzma.decompress}


@pytest.mark.parametrize("output_format", FORMATS)
@pytest.mark.parametrize("compression", DECOMPRESS)
def test_a_compressed_suffix_writes_the_format_before_it_compressed(
    tmp_path, graph_file, output_format, compression
):
    name = f"out.{output_format}{compression}"
    result = run("graph.txt", "-o", name, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    written = (tmp_path / name).read_bytes()
    assert DECOMPRESS[compression](written) == plain_output(graph_file, output_format)
    assert no_temporary_files(tmp_path)
    if output_format == "tsv":  # and the command reads it back, its rows now an edge list
        again = run(name, "--format", "tsv", "-q", cwd=tmp_path)
        assert again.returncode == 0, again.stderr
        assert again.stdout == run(write_tsv_copy(tmp_path, written, compression), "-q").stdout


def write_tsv_copy(folder, written, compression):
    path = folder / "plain-copy.tsv"
    path.write_bytes(DECOMPRESS[compression](written))
    return path


def test_format_option_and_compression_together(tmp_path, graph_file):
    result = run("graph.txt", "-o", "out.gz", "--format", "json", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert gzip.decompress((tmp_path / "out.gz").read_bytes()) == plain_output(graph_file, "json")
    first = (tmp_path / "out.gz").read_bytes()
    run("graph.txt", "-o", "out.gz", "--format", "json", cwd=tmp_path)
    assert (tmp_path / "out.gz").read_bytes() == first, "no time or name in the gzip header"


@pytest.mark.parametrize(
    ("output", "kind"),
    [("out.parquet", "Parquet"), ("OUT.PARQUET", "Parquet"), ("out.arrow", "Arrow"),
     ("out.feather", "Arrow"), ("out.mtx", "Matrix Market"), ("out.parquet.gz", "Parquet")],
)  # fmt: skip
def test_a_format_never_written_is_refused_before_reading(tmp_path, output, kind):
    result = run("missing.txt", "-o", output, cwd=tmp_path)  # not read: no complaint about it
    assert (result.returncode, result.stdout) == (2, b"")
    message = result.stderr.decode()
    assert message.startswith("usage: orvi-core")
    assert message.endswith(
        f"orvi-core: error: cannot write {output}: {kind} output is not written; the output is "
        "tsv, csv or json (.tsv, .csv, .json), compressed when the name ends in .gz, .bz2 or .xz\n"
    )
    assert os.listdir(tmp_path) == []


TSV_BREAKING = {
    "tab": (b'"Zo\xc3\xab\tx",y\ny,z\n', "Zoë\tx"),
    "carriage return": (b'a,b\nb,"c\rd"\n', "c\rd"),
    "tab in a later name": (b'a,b\nb,"c\td"\n', "c\td"),
}


@pytest.mark.parametrize("case", TSV_BREAKING)
@pytest.mark.parametrize("output", ["stdout", "out.tsv", "out.txt", "out.tsv.gz"])
def test_a_name_tsv_cannot_hold_is_refused_before_detection(
    monkeypatch, tmp_path, capsys, case, output
):
    data, name = TSV_BREAKING[case]
    (tmp_path / "names.csv").write_bytes(data)

    def no_detection(*args, **kwargs):
        raise AssertionError("the detection ran")

    monkeypatch.setattr(cli, "_graph_of", no_detection)
    args = ["names.csv"] + ([] if output == "stdout" else ["-o", output])
    assert in_process(monkeypatch, tmp_path, args) == 1
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err == (
        f"orvi-core: error: names.csv: the node name {name!r} holds a tab, a newline or a "
        "carriage return, which TSV output cannot hold: write CSV or JSON (--format csv or "
        "--format json, or an output file ending in .csv or .json)\n"
    )
    assert sorted(os.listdir(tmp_path)) == ["names.csv"]


@pytest.mark.parametrize("case", TSV_BREAKING)
@pytest.mark.parametrize("args", [["-f", "csv"], ["-f", "json"], ["-o", "out.csv"]])
def test_csv_and_json_hold_such_names(tmp_path, case, args):
    data, _ = TSV_BREAKING[case]
    (tmp_path / "names.csv").write_bytes(data)
    result = run("names.csv", *args, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    output_format = "json" if "json" in args else "csv"
    written = result.stdout if args[0] == "-f" else (tmp_path / "out.csv").read_bytes()
    assert written == plain_output(data, output_format)
