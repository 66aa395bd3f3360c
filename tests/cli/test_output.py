"""What the command writes: the bytes of its plain statement in every format, to a file, to
standard output, to a link, a pipe or /dev/null; and a target left as it was when the run fails
before the file is complete."""

import errno
import io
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
    "awkward-names-but-cr": b"\n".join(line for line in AWKWARD.split(b"\n")
                                       if b"\r" not in line),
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
