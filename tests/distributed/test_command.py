"""The distributed command end to end: on several ranks it writes the file that `orvi-core`
writes for the same input, byte for byte, in every format and as shards, with the summary that
`orvi-core` prints; bad input is one error line, the one-machine one, and no file; a wrong
command line is one line from rank 0 and status 2 before any work; a rank short of memory ends
the job with one line naming it; Ctrl-C on mpirun ends every rank, and Ctrl-C that reaches the
ranks is status 130 and one line; a resumed run says from which sweep."""

import bz2
import gzip
import json
import lzma
import os
import random
import re
import signal
import subprocess
import time
from pathlib import Path

import mpi_jobs
import pytest

from orvi_core import cli

pq = pytest.importorskip("pyarrow.parquet")
pa = pytest.importorskip("pyarrow")

JOB = Path(__file__).with_name("jobs") / "command_job.py"
COMMAND = ["-m", "orvi_core.distributed"]


def clustered_rows(seed, count, name):
    rng = random.Random(seed)
    rows = []
    for _ in range(count):
        a = rng.randrange(400)
        rows.append((name(a), name((a + rng.randrange(-6, 7)) % 400)))
    return rows


def write_inputs(folder):
    """Every input of the table below, in `folder`."""
    rows = clustered_rows(1, 2000, lambda i: f"node-{i}")
    (folder / "names.csv").write_text("source,target\n" + "".join(f"{a},{b}\n" for a, b in rows))
    numbers = clustered_rows(2, 2400, lambda i: str(i * 7))
    for k in range(3):
        part = numbers[k * 800 : (k + 1) * 800]
        (folder / f"part-{k}.txt").write_text("".join(f"{a}\t{b}\n" for a, b in part))
    strings = clustered_rows(3, 1500, lambda i: f"v{i}")
    for k in range(2):
        part = strings[k * 750 : (k + 1) * 750]
        table = pa.table({"src": [a for a, _ in part], "dst": [b for _, b in part]})
        pq.write_table(table, folder / f"part-{k}.parquet", row_group_size=200)


INPUTS = {
    "one file": ["names.csv"],
    "shards": ["part-0.txt", "part-1.txt", "part-2.txt"],
    "parquet": ["part-0.parquet", "part-1.parquet"],
}


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("inputs")
    write_inputs(folder)
    return folder


def one_machine(capsys, folder, inputs, output):
    """What `orvi-core` writes and prints for the inputs one after another."""
    if len(inputs) == 1:
        source = str(folder / inputs[0])
    else:  # shards of text mean their text one after another
        source = str(output.with_name("whole.txt"))
        Path(source).write_bytes(b"".join((folder / name).read_bytes() for name in inputs))
    capsys.readouterr()
    assert cli.main([source, "-o", str(output)]) in (0, 1)
    return output.read_bytes() if output.exists() else None, capsys.readouterr().err


def distributed(ranks, folder, inputs, output, *extra, transport="shm"):
    argv = [*COMMAND, *(str(folder / name) for name in inputs), "-o", str(output), *extra]
    return mpi_jobs.run_ranks(ranks, argv, transport=transport)


def our_lines(stderr):
    """The command's own lines in a job's stderr. mpirun forwards every rank's stderr beside
    its own banners, and may start a rank's line on the line of a banner."""
    return re.findall(r"orvi-core: [^\n]*", stderr)


def our_errors(stderr):
    """The command's own lines but its notes (names.csv's first line looks like a header)."""
    return [line for line in our_lines(stderr) if not line.startswith("orvi-core: note: ")]


def same_summary(distributed_err, one_machine_err, ranks):
    ours, theirs = distributed_err.splitlines(), one_machine_err.splitlines()
    assert len(ours) == len(theirs), distributed_err
    *same, sweeps, times = ours
    assert same == theirs[:-2]
    assert sweeps.split(" on ")[0] == theirs[-2].split(" on ")[0]
    assert sweeps.endswith(f" on {ranks} rank{'s' * (ranks != 1)}")
    assert times.startswith("orvi-core: time: read ")
    assert "detect" in times


@pytest.mark.parametrize(
    ("source", "suffix", "ranks"),
    [
        ("one file", "tsv", 3),
        ("one file", "json", 4),
        ("shards", "tsv", 1),
        ("shards", "csv", 4),
        ("parquet", "tsv", 3),
        ("parquet", "json", 2),
    ],
)
def test_output_is_the_one_machine_file(capsys, tmp_path, inputs, source, suffix, ranks):
    if source == "parquet":  # one table of both shards' rows, as one machine reads it
        whole = pa.concat_tables(pq.read_table(inputs / n) for n in INPUTS[source])
        pq.write_table(whole, tmp_path / "whole.parquet")
        expected, err = one_machine(capsys, tmp_path, ["whole.parquet"], tmp_path / f"a.{suffix}")
    else:
        expected, err = one_machine(capsys, inputs, INPUTS[source], tmp_path / f"a.{suffix}")
    output = tmp_path / f"b.{suffix}"
    job = distributed(ranks, inputs, INPUTS[source], output)
    assert job.returncode == 0, job.stderr[-3000:]
    assert output.read_bytes() == expected
    same_summary(job.stderr, err, ranks)
    assert not [p for p in tmp_path.iterdir() if p.name.startswith(".")]


def test_shards_of_the_output_make_the_file(capsys, tmp_path, inputs):
    expected, _ = one_machine(capsys, inputs, INPUTS["shards"], tmp_path / "a.tsv")
    job = distributed(4, inputs, INPUTS["shards"], tmp_path / "b.tsv", "--shards", "-q")
    assert job.returncode == 0, job.stderr[-3000:]
    assert job.stderr == ""
    shards = sorted(tmp_path.glob("b.*.tsv"))
    assert [p.name for p in shards] == [f"b.{k}.tsv" for k in range(4)]
    assert b"".join(p.read_bytes() for p in shards) == expected


DECOMPRESS = {".gz": gzip.decompress, ".bz2": bz2.decompress, ".xz": lzma.decompress}


@pytest.mark.parametrize(
    ("source", "name", "ranks"),
    [("one file", "b.tsv.gz", 3), ("shards", "b.csv.xz", 4), ("parquet", "b.json.bz2", 2),
     ("one file", "b.gz", 1)],
)  # fmt: skip
def test_compressed_output_is_the_one_machine_file_compressed(
    capsys, tmp_path, inputs, source, name, ranks
):
    plain = name.rsplit(".", 1)[0] if name.count(".") == 2 else "b.tsv"
    if source == "parquet":
        whole = pa.concat_tables(pq.read_table(inputs / n) for n in INPUTS[source])
        pq.write_table(whole, tmp_path / "whole.parquet")
        expected, err = one_machine(capsys, tmp_path, ["whole.parquet"], tmp_path / f"a-{plain}")
    else:
        expected, err = one_machine(capsys, inputs, INPUTS[source], tmp_path / f"a-{plain}")
    job = distributed(ranks, inputs, INPUTS[source], tmp_path / name)
    assert job.returncode == 0, job.stderr[-3000:]
    written = (tmp_path / name).read_bytes()
    assert DECOMPRESS["." + name.rsplit(".", 1)[1]](written) == expected
    same_summary(job.stderr, err, ranks)
    if source == "one file":  # names.csv: its header is read as an edge, and said so
        assert "looks like a header" in err
    assert not [p for p in tmp_path.iterdir() if p.name.startswith(".")]


def test_a_compressed_file_without_its_suffix_is_read_whole(capsys, tmp_path, inputs):
    expected, _ = one_machine(capsys, inputs, ["names.csv"], tmp_path / "a.tsv")
    (tmp_path / "names").write_bytes(gzip.compress((inputs / "names.csv").read_bytes()))
    job = distributed(3, tmp_path, ["names"], tmp_path / "b.tsv")
    assert job.returncode == 0, job.stderr[-3000:]
    assert (tmp_path / "b.tsv").read_bytes() == expected


def test_compressed_shards_are_numbered_before_both_suffixes(capsys, tmp_path, inputs):
    expected, _ = one_machine(capsys, inputs, INPUTS["shards"], tmp_path / "a.tsv")
    job = distributed(3, inputs, INPUTS["shards"], tmp_path / "b.tsv.gz", "--shards", "-q")
    assert job.returncode == 0, job.stderr[-3000:]
    shards = sorted(tmp_path.glob("b.*.tsv.gz"))
    assert [p.name for p in shards] == [f"b.{k}.tsv.gz" for k in range(3)]
    assert b"".join(gzip.decompress(p.read_bytes()) for p in shards) == expected


@pytest.mark.parametrize(
    ("case", "status"),
    [("output is the input", 1), ("output through a link", 1), ("parquet output", 2),
     ("columns of a text file", 2), ("graphml", 1), ("a tab in a name", 1), ("no edge", 0)],
)  # fmt: skip
def test_refusals_and_notes_are_the_one_machine_ones(capsys, tmp_path, inputs, case, status):
    source = tmp_path / "in.csv"
    source.write_bytes((inputs / "names.csv").read_bytes())
    output, extra = tmp_path / "b.tsv", []
    if case == "output is the input":
        output = source
    elif case == "output through a link":
        output.symlink_to(source)
    elif case == "parquet output":
        output = tmp_path / "b.parquet"
    elif case == "columns of a text file":
        extra = ["--columns", "source,target"]
    elif case == "graphml":
        source.write_text('<?xml version="1.0"?>\n<graphml>\n</graphml>\n')
    elif case == "a tab in a name":
        source.write_text('a,b\nb,c\n"c\td",a\n' + "x,y\n" * 20)
    else:
        source.write_text("# nothing\n")
    before = source.read_bytes()
    job = mpi_jobs.run_ranks(3, [*COMMAND, str(source), "-o", str(output), *extra])
    assert job.returncode == status, job.stderr[-3000:]
    ours = [line for line in our_lines(job.stderr) if "error" in line or "note" in line]
    assert source.read_bytes() == before
    if status == 2:
        assert "python -m orvi_core.distributed: error: " + (
            f"cannot write {output}: Parquet output is not written" if case == "parquet output"
            else "argument --columns: only tables"
        ) in job.stderr  # fmt: skip
        assert not output.exists()
        return
    capsys.readouterr()
    one_output = output if case.startswith("output") else tmp_path / "a.tsv"
    one = cli.main([str(source), "-o", str(one_output), *extra])
    theirs = [line for line in capsys.readouterr().err.splitlines() if "error" in line or "note"
              in line]  # fmt: skip
    assert one == status
    assert ours == theirs
    said = {
        "graphml": "a GraphML (XML) file, not an edge list: read it with networkx.read_graphml",
        "no edge": f"orvi-core: note: {source}: the input holds no edge",
        "a tab in a name": "the node name 'c\\td' holds a tab",
    }
    assert case not in said or said[case] in "\n".join(ours)
    if status == 1:
        assert len(ours) == 1
        assert not [p for p in tmp_path.iterdir() if p.name.startswith(".")]


def test_a_bad_line_is_the_one_machine_error(capsys, tmp_path, inputs):
    shards = [inputs / "part-0.txt", tmp_path / "bad.txt"]
    shards[1].write_text("1 2\n3 4\n5\n6 7\n")
    _, expected = one_machine(capsys, tmp_path, ["bad.txt"], tmp_path / "a.tsv")
    output = tmp_path / "b.tsv"
    job = mpi_jobs.run_ranks(3, [*COMMAND, *map(str, shards), "-o", str(output)])
    assert job.returncode == 1
    ours = our_lines(job.stderr)
    assert ours == expected.splitlines()
    assert ours[0].startswith(f"orvi-core: error: {shards[1]}, line 3: ")
    assert not output.exists()


def test_a_rank_short_of_memory_ends_the_job(tmp_path, inputs):
    output = tmp_path / "b.tsv"
    argv = [str(JOB), "--short-of-memory", "1", "--", str(inputs / "names.csv"), "-o", str(output)]
    job = mpi_jobs.run_ranks(3, argv)
    assert job.returncode != 0
    ours = [line for line in our_lines(job.stderr) if line.startswith("orvi-core: error")]
    assert len(ours) == 1, job.stderr
    assert ours[0].startswith("orvi-core: error: rank 1 of 3: its part of the graph (")
    assert "needs about" in ours[0]
    assert not output.exists()


def test_memory_running_out_while_reading_is_one_line_and_status_1(tmp_path, inputs):
    output = tmp_path / "b.tsv"
    source = str(inputs / "part-1.txt")
    argv = [str(JOB), "--reading-out-of-memory", "2", "--", source, "-o", str(output)]
    job = mpi_jobs.run_ranks(3, argv)
    assert job.returncode == 1, job.stderr
    expected = f"orvi-core: error: not enough memory to read {source}: rank 2 of 3 ran out"
    assert our_lines(job.stderr) == [f"{expected} reading its part"]
    assert "Traceback" not in job.stderr
    assert not output.exists()


def test_ctrl_c_on_mpirun_ends_every_rank(tmp_path, inputs):
    ranks, pids = 3, tmp_path / "pids"
    pids.mkdir()
    argv = [str(JOB), "--stall", "0", str(pids), "--", str(inputs / "names.csv"), "-o"]
    command = mpi_jobs.mpirun_command(ranks, [*argv, str(tmp_path / "b.tsv")])
    with subprocess.Popen(
        command,
        env=mpi_jobs.mpi_environment(),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    ) as job:
        try:
            deadline = time.monotonic() + 120
            while len(list(pids.glob("*.pid"))) < ranks:
                assert time.monotonic() < deadline, "the ranks did not start"
                assert job.poll() is None, "the job ended before it was interrupted"
                time.sleep(0.1)
            job.send_signal(signal.SIGINT)
            status = job.wait(timeout=30)
        finally:
            job.kill()
    assert status != 0
    for pid_file in pids.glob("*.pid"):
        pid = int(pid_file.read_text())
        deadline = time.monotonic() + 10
        while _alive(pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert not _alive(pid), f"{pid_file.name} outlived the job"
    assert not (tmp_path / "b.tsv").exists()


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def test_standard_input_is_refused(tmp_path):
    job = mpi_jobs.run_ranks(2, [*COMMAND, "-", "-o", str(tmp_path / "b.tsv")])
    assert job.returncode == 2
    assert "the ranks of a job cannot read standard input: give the input as files" in job.stderr


USAGE_ERROR = re.compile(r"python -m orvi_core\.distributed: error: [^\n]*")
EDGE_LIST_FIELDS = "whose edges are the first two fields of each line"
ONLY_TABLES = "argument --columns: only tables (.parquet, .arrow, .feather) have named columns; "


@pytest.mark.parametrize(
    ("ranks", "args", "message"),
    [
        (4, ["--threads", "0", "{input}"],
         "argument --threads: expected a number from 1 to 2147483647, got '0'"),
        (3, ["--max-iter", "many", "{input}"],
         "argument --max-iter: expected an integer from -2147483648 to 2147483647, got 'many'"),
        (2, ["-"], "the ranks of a job cannot read standard input: give the input as files"),
        (3, ["{input}", "--frobnicate"], "unrecognized arguments: --frobnicate"),
        # worded as orvi-core words it, naming the input and what it is read as
        (2, ["{input}", "--columns", "a,b"],
         f"{ONLY_TABLES}{{input}} is read as an edge list, {EDGE_LIST_FIELDS}"),
        (2, ["a.parquet", "graph.MTX.gz", "--columns", "a,b"],
         f"{ONLY_TABLES}graph.MTX.gz is read as a Matrix Market file"),
    ],
)  # fmt: skip
def test_wrong_command_line_is_one_line_from_rank_0_and_status_2(
    tmp_path, inputs, ranks, args, message
):
    output = tmp_path / "b.tsv"
    argv = [a.replace("{input}", str(inputs / "names.csv")) for a in args]
    message = message.replace("{input}", str(inputs / "names.csv"))
    job = mpi_jobs.run_ranks(ranks, [*COMMAND, *argv, "-o", str(output)])
    assert job.returncode == 2, job.stderr
    assert USAGE_ERROR.findall(job.stderr) == [f"python -m orvi_core.distributed: error: {message}"]
    # No usage text per rank, no rank's fault and no abort: what else mpirun prints is its own
    # note that ranks ended with a non-zero status.
    assert "usage:" not in job.stderr
    assert our_lines(job.stderr) == []
    assert "MPI_ABORT" not in job.stderr
    assert "\0" not in job.stderr
    assert not output.exists()


def test_help_is_printed_once(tmp_path):
    job = mpi_jobs.run_ranks(3, [*COMMAND, "--help"])
    assert (job.returncode, job.stderr) == (0, "")
    assert job.stdout.count("usage: python -m orvi_core.distributed") == 1, job.stdout


@pytest.mark.parametrize("stalled", [0, 1])
def test_ctrl_c_reaching_the_ranks_is_status_130_and_one_line(tmp_path, inputs, stalled):
    # A terminal's Ctrl-C reaches every process of its foreground group, and launchers that
    # forward it hand it to every rank: each rank gets SIGINT wherever it is. One rank stalls
    # in Python, the others wait for it inside an MPI exchange (rank 0 too, when rank 1 stalls).
    ranks, pids = 3, tmp_path / "pids"
    pids.mkdir()
    output = tmp_path / "b.tsv"
    argv = [str(JOB), "--stall", str(stalled), str(pids), "--", str(inputs / "names.csv"), "-o"]
    with subprocess.Popen(
        mpi_jobs.mpirun_command(ranks, [*argv, str(output)]),
        env=mpi_jobs.mpi_environment(),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
    ) as job:
        try:
            while len(list(pids.glob("*.pid"))) < ranks:  # every rank is past its signal set-up
                assert job.poll() is None, "the job ended before it was interrupted"
                time.sleep(0.05)
            for pid_file in pids.glob("*.pid"):
                os.kill(int(pid_file.read_text()), signal.SIGINT)
            _, stderr = job.communicate(timeout=60)
        finally:
            job.kill()
    assert job.returncode == 130, stderr
    assert our_errors(stderr) == ["orvi-core: error: interrupted"]
    assert "Traceback" not in stderr
    assert "MPI_ABORT" not in stderr
    assert not output.exists()


def test_resumed_run_says_from_which_sweep(capsys, tmp_path, inputs):
    expected, _ = one_machine(capsys, inputs, INPUTS["one file"], tmp_path / "a.tsv")
    saved = tmp_path / "checkpoint"
    runs = {}
    for name, extra in [
        ("first", ["--max-iter", "2"]),
        ("resumed", []),
        ("quiet", ["-q"]),
    ]:
        output = tmp_path / f"{name}.tsv"
        job = distributed(3, inputs, INPUTS["one file"], output, "--checkpoint", str(saved), *extra)
        assert job.returncode == 0, job.stderr[-3000:]
        runs[name] = [line for line in our_lines(job.stderr) if "resum" in line]
    assert runs["first"] == []
    assert runs["resumed"] == [
        f"orvi-core: note: resuming from sweep 2, the last one saved in {saved}"
    ]
    assert runs["quiet"] == []
    assert (tmp_path / "resumed.tsv").read_bytes() == expected
    assert (tmp_path / "quiet.tsv").read_bytes() == expected


def matrix_market_text(rows, entries, header):
    lines = [
        f"%%MatrixMarket matrix coordinate {header}",
        "% rows 1 to n",
        f"{rows} {rows} {len(entries)}",
    ]
    return "".join(f"{line}\n" for line in lines) + "".join(f"{entry}\n" for entry in entries)


@pytest.fixture(scope="module")
def matrices(tmp_path_factory):
    """Matrix Market files of one clustered graph on 420 rows (the last 20 without entries),
    stored as its lower half or both halves, with and without values, and a small one that
    leaves ranks without a row."""
    folder = tmp_path_factory.mktemp("matrices")
    pairs = sorted({tuple(sorted((a + 1, b + 1))) for a, b in clustered_rows(4, 1800, int)})
    lower = [f"{j} {i}" for i, j in pairs]  # the diagonal (i == j) is kept: it is no edge
    (folder / "lower.mtx").write_text(matrix_market_text(420, lower, "pattern symmetric"))
    both = [f"{i} {j} {k % 5}" for k, (i, j) in enumerate(pairs)]
    both += [f"{j} {i} 1" for i, j in reversed(pairs)]
    with gzip.open(folder / "both.mtx.gz", "wt") as file:
        file.write(matrix_market_text(420, both, "integer general"))
    (folder / "small.mtx").write_text(matrix_market_text(3, ["3 1 2.5"], "real symmetric"))
    return folder


@pytest.mark.parametrize(
    ("name", "ranks"), [("lower.mtx", 3), ("lower.mtx", 1), ("both.mtx.gz", 4), ("small.mtx", 4)]
)
def test_matrix_market_input_is_the_one_machine_file(capsys, tmp_path, matrices, name, ranks):
    expected, err = one_machine(capsys, matrices, [name], tmp_path / "a.tsv")
    output = tmp_path / "b.tsv"
    job = distributed(ranks, matrices, [name], output)
    assert job.returncode == 0, job.stderr[-3000:]
    assert output.read_bytes() == expected
    same_summary(job.stderr, err, ranks)


def test_matrix_market_faults_are_the_one_machine_errors(capsys, tmp_path, inputs, matrices):
    bad = tmp_path / "bad.mtx"
    bad.write_text(matrix_market_text(4, ["1 2", "2 5"], "pattern symmetric"))
    _, expected = one_machine(capsys, tmp_path, ["bad.mtx"], tmp_path / "a.tsv")
    for input_paths, message in [
        ([bad], expected.strip()),
        (
            [matrices / "lower.mtx", inputs / "part-0.txt"],
            "orvi-core: error: a Matrix Market file (.mtx) is read alone: give it as the only input",
        ),
    ]:
        output = tmp_path / "b.tsv"
        job = mpi_jobs.run_ranks(3, [*COMMAND, *map(str, input_paths), "-o", str(output)])
        assert job.returncode == 1, job.stderr
        assert our_lines(job.stderr) == [message]
        assert not output.exists()
    assert "bad.mtx, line 5: " in expected


def test_checkpoint_folder_that_cannot_be_made_is_one_line_and_status_1(tmp_path, inputs):
    taken = tmp_path / "taken"
    taken.write_text("a file, not a folder\n")
    output = tmp_path / "b.tsv"
    job = distributed(3, inputs, INPUTS["one file"], output, "--checkpoint", str(taken / "ckpt"))
    assert job.returncode == 1, job.stderr
    assert our_errors(job.stderr) == [
        f"orvi-core: error: cannot keep the sweeps in {taken / 'ckpt'}: Not a directory"
    ]
    assert not output.exists()


def report_result(path):
    """A report's result part as it stands in the file."""
    text = Path(path).read_text(encoding="utf-8")
    found = re.search(r'\n  "result": (\{\n.*?\n  \}),\n  "run": ', text, re.DOTALL)
    assert found, text
    return found.group(1)


@pytest.mark.parametrize(
    ("source", "ranks"),
    [("one file", 1), ("one file", 4), ("shards", 3), ("parquet", 2), ("loops", 1), ("loops", 3)],
)
def test_report_is_the_one_machine_report(capsys, tmp_path, inputs, source, ranks):
    folder, names = inputs, INPUTS.get(source)
    if source == "parquet":
        whole = pa.concat_tables(pq.read_table(inputs / n) for n in INPUTS[source])
        pq.write_table(whole, tmp_path / "whole.parquet")
        theirs = tmp_path, ["whole.parquet"]
    elif source == "loops":  # loops, a loop listed twice, repeated pairs, lone pairs
        rows = [f"{a} {b}\n" for a, b in clustered_rows(4, 900, str)]
        rows += ["7 7\n", "7 7\n", "1000 1000\n", "1001 1002\n", "3 4\n", "3 4\n"]
        (tmp_path / "loops.txt").write_text("".join(rows))
        folder, names = tmp_path, ["loops.txt"]
        theirs = folder, names
    else:
        theirs = inputs, names
    capsys.readouterr()
    source_path = str(theirs[0] / theirs[1][0]) if len(theirs[1]) == 1 else None
    if source_path is None:
        source_path = str(tmp_path / "whole.txt")
        Path(source_path).write_bytes(b"".join((inputs / n).read_bytes() for n in names))
    report = tmp_path / "a.json"
    assert cli.main([source_path, "-o", str(tmp_path / "a.tsv"), "--report", str(report)]) == 0
    err = capsys.readouterr().err
    job = distributed(ranks, folder, names, tmp_path / "b.tsv", "--report", tmp_path / "b.json")
    assert job.returncode == 0, job.stderr[-3000:]
    assert report_result(tmp_path / "b.json") == report_result(report)
    same_summary(job.stderr, err, ranks)
    run_part = json.loads((tmp_path / "b.json").read_text())["run"]
    assert (run_part["ranks"], run_part["threads_per_rank"]) == (ranks, 1)
    assert run_part["inputs"] == [str(folder / n) for n in names]
    assert list(run_part["seconds"]) == ["build", "detect", "quality", "read", "write"]
    assert not [p for p in tmp_path.iterdir() if p.name.startswith(".")]


def test_plot_and_refused_report_of_the_distributed_command(tmp_path, inputs):
    picture = tmp_path / "run.png"
    job = distributed(2, inputs, INPUTS["shards"], tmp_path / "b.tsv", "--plot", picture, "-q")
    assert (job.returncode, job.stderr) == (0, "")
    assert picture.read_bytes().startswith(b"\x89PNG\r\n\x1a\n")
    refused = distributed(
        3, inputs, INPUTS["shards"], tmp_path / "c.tsv", "--report", tmp_path / "no" / "r.json"
    )
    assert refused.returncode == 1
    assert our_errors(refused.stderr) == [
        f"orvi-core: error: cannot write {tmp_path / 'no' / 'r.json'}: No such file or directory"
    ]
    assert not (tmp_path / "c.tsv").exists(), "refused before the run"
