"""The orvi-core command, run as a user runs it: a subprocess on small files of every format.

Every result is checked against ORVI_Core called directly on the numbering that the test writes
down; every bad input against its one-line message and exit status.
"""

import bz2
import gzip
import io
import json
import lzma
import os
import re
import signal
import subprocess
import sys
from pathlib import Path

import pytest
from _orvi_core import ORVI_Core

import orvi_core
from orvi_core import _engine, cli, edgelist

SCRIPT = Path(sys.executable).with_name("orvi-core")

# Two triangles joined by cid-dan; first-seen numbering ann 0, bob 1, cid 2, dan 3, eve 4, fay 5.
NAMES = ["ann", "bob", "cid", "dan", "eve", "fay"]
EDGES = [(0, 1), (1, 2), (2, 0), (2, 3), (3, 4), (4, 5), (5, 3)]
NAMED_LINES = [f"{NAMES[u]} {NAMES[v]}" for u, v in EDGES]
# The same graph with integer names: 10 2 7 are one triangle, 30 40 100 the other; in numeric
# order 2 -> 0, 7 -> 1, 10 -> 2, 30 -> 3, 40 -> 4, 100 -> 5.
NUMBER_NAMES = ["2", "7", "10", "30", "40", "100"]
NUMBER_EDGES = [(2, 0), (0, 1), (1, 2), (1, 3), (3, 4), (4, 5), (5, 3)]
NUMBER_LINES = [f"{NUMBER_NAMES[u]} {NUMBER_NAMES[v]}" for u, v in NUMBER_EDGES]


def run(*args, stdin=None, cwd=None, command=(sys.executable, "-m", "orvi_core")):
    return subprocess.run(
        [*command, *map(str, args)],
        input=stdin,
        capture_output=True,
        text=True,
        check=False,
        cwd=cwd,
        timeout=60,
    )


def expected_tsv(names, edges, max_iter=50):
    labels = ORVI_Core(len(names), edges).fit_predict(max_iter)
    return "".join(f"{name}\t{labels[i]}\n" for i, name in enumerate(names))


def write(path, text):
    path.write_text(text, encoding="utf-8", newline="")
    return path


INPUTS = {
    "whitespace": ("\n".join(NAMED_LINES) + "\n", NAMES, EDGES),
    "tabs-and-spaces": ("".join(line.replace(" ", "\t  ") + "\n" for line in NAMED_LINES),
                        NAMES, EDGES),
    "csv": ("".join(line.replace(" ", ",") + "\r\n" for line in NAMED_LINES), NAMES, EDGES),
    "csv-spaces-quotes": ('"ann" , bob\n' + "\n".join(NAMED_LINES[1:]), NAMES, EDGES),
    "comments-blank-lines": (
        "# a graph\n\n" + "\n".join(f"{line}  # edge {i}" for i, line in enumerate(NAMED_LINES))
        + "\n   \n#end\n",
        NAMES, EDGES,
    ),
    "weights-ignored": ("".join(f"{line} 0.{i}\n" for i, line in enumerate(NAMED_LINES)),
                        NAMES, EDGES),
    "integers-numeric-order": ("\n".join(NUMBER_LINES) + "\n", NUMBER_NAMES, NUMBER_EDGES),
    "integer-header": ("source,target,weight\n" + "".join(
        line.replace(" ", ",") + ",1\n" for line in NUMBER_LINES), NUMBER_NAMES, NUMBER_EDGES),
    "quoted-name-with-comma": ('"Smith, J",bob\nbob,cid\n', ["Smith, J", "bob", "cid"],
                               [(0, 1), (1, 2)]),
    "utf8-with-bom": ("\ufeffżółw bob\nbob cid\n", ["żółw", "bob", "cid"], [(0, 1), (1, 2)]),
    "empty": ("# nothing\n", [], []),
}  # fmt: skip


@pytest.mark.parametrize("case", INPUTS)
def test_input_formats(tmp_path, case):
    text, names, edges = INPUTS[case]
    result = run(write(tmp_path / "graph.txt", text))
    assert (result.returncode, result.stdout) == (0, expected_tsv(names, edges)), result.stderr
    assert ("third column is ignored" in result.stderr) == (case in ("weights-ignored",
                                                                    "integer-header"))  # fmt: skip
    assert ("first line is a header" in result.stderr) == (case == "integer-header")


@pytest.mark.parametrize(
    ("suffix", "compress"),
    [(".gz", gzip.compress), (".bz2", bz2.compress), (".xz", lzma.compress)],
)
def test_compressed_files_by_suffix(tmp_path, suffix, compress):
    path = tmp_path / f"graph.txt{suffix}"
    path.write_bytes(compress("\n".join(NUMBER_LINES).encode()))
    result = run(path)
    assert (result.returncode, result.stdout) == (0, expected_tsv(NUMBER_NAMES, NUMBER_EDGES))


@pytest.mark.parametrize("args", [(), ("-",)], ids=["no-file", "dash"])
def test_standard_input(args):
    result = run(*args, "-q", stdin="\n".join(NAMED_LINES))
    assert (result.returncode, result.stdout, result.stderr) == (0, expected_tsv(NAMES, EDGES), "")


def test_console_script_is_installed():
    result = run("--version", command=(SCRIPT,))
    assert (result.returncode, result.stdout.split()) == (0, ["orvi-core", "0.1.0"])


@pytest.mark.parametrize(
    ("header", "names", "edges"),
    [
        # "a b" above integer names, taken as an edge, numbers all names as they first appear.
        ("no", ["a", "b", "10", "2", "7", "30", "40", "100"],
         [(0, 1), (2, 3), (3, 4), (4, 2), (4, 5), (5, 6), (6, 7), (7, 5)]),
        ("auto", NUMBER_NAMES, NUMBER_EDGES),
        ("yes", NUMBER_NAMES, NUMBER_EDGES),
    ],
)  # fmt: skip
def test_header_option(tmp_path, header, names, edges):
    path = write(tmp_path / "graph.txt", "a b\n" + "\n".join(NUMBER_LINES))
    result = run(path, "--header", header)
    assert (result.returncode, result.stdout) == (0, expected_tsv(names, edges))


def test_named_file_with_a_header_needs_the_option(tmp_path):
    path = write(tmp_path / "graph.csv", "from,to\n" + "\n".join(NAMED_LINES))
    assert run(path, "--header", "yes").stdout == expected_tsv(NAMES, EDGES)
    as_edge = run(path).stdout  # "from" and "to" are two more nodes
    assert as_edge == expected_tsv(["from", "to", *NAMES], [(0, 1)] + [(u + 2, v + 2) for u, v
                                                                       in EDGES])  # fmt: skip


def test_output_formats_and_file(tmp_path):
    path = write(tmp_path / "graph.txt", "\n".join(NAMED_LINES))
    labels = ORVI_Core(6, EDGES).fit_predict()
    rows = [(name, labels[i]) for i, name in enumerate(NAMES)]

    csv_text = "node,community\n" + "".join(f"{n},{c}\n" for n, c in rows)
    assert run(path, "--format", "csv").stdout == csv_text
    assert run(path, "-o", tmp_path / "out.csv").stdout == ""
    assert (tmp_path / "out.csv").read_text(encoding="utf-8") == csv_text

    assert json.loads(run(path, "-f", "json").stdout) == dict(rows)
    assert run(path, "-o", tmp_path / "out.json").returncode == 0
    assert list(json.loads((tmp_path / "out.json").read_text()).items()) == rows

    # An explicit format wins over the suffix; an unknown suffix means tab-separated.
    assert run(path, "-o", tmp_path / "x.json", "-f", "tsv").returncode == 0
    assert (tmp_path / "x.json").read_text() == expected_tsv(NAMES, EDGES)
    assert run(path, "-o", tmp_path / "out.txt").returncode == 0
    assert (tmp_path / "out.txt").read_text() == expected_tsv(NAMES, EDGES)


@pytest.mark.parametrize("max_iter", [0, 1, -3, -(2**31), 2**31 - 1])
def test_max_iter(tmp_path, max_iter):
    path = write(tmp_path / "graph.txt", "\n".join(NAMED_LINES))
    result = run(path, "--max-iter", max_iter)
    assert result.stdout == expected_tsv(NAMES, EDGES, max_iter)


def test_karate_club_file_is_the_membership_vector(tmp_path):
    nx = pytest.importorskip("networkx")

    edges = list(nx.karate_club_graph().edges())
    path = tmp_path / "karate.tsv.gz"
    path.write_bytes(gzip.compress("".join(f"{u}\t{v}\n" for u, v in edges).encode()))
    result = run(path)
    found = [line.split("\t") for line in result.stdout.splitlines()]
    assert [int(node) for node, _ in found] == list(range(34))
    assert [int(label) for _, label in found] == orvi_core.membership(edges)


def test_summary_on_stderr(tmp_path):
    # Two triangles and a lone edge: 8 nodes, 7 edges.
    text = "0 1\n1 2\n2 0\n3 4\n4 5\n5 3\n6 7\n"
    edges = [tuple(map(int, line.split())) for line in text.splitlines()]
    sweeps = len(orvi_core.detect(edges, threads=1).changes)
    result = run(write(tmp_path / "graph.txt", text), "--threads", 3)
    lines = result.stderr.splitlines()
    assert lines[0] == (
        "orvi-core: 8 nodes, 7 edges, 3 communities (largest: 3, 3, 2), 0 singletons, "
        f"modularity {1 - (36 + 36 + 4) / 196:.3f}"
    )
    assert lines[1] == f"orvi-core: {sweeps} sweeps (converged) on 3 threads"
    phases = lines[2].removeprefix("orvi-core: time: ").split(", ")
    assert [phase.split()[0] for phase in phases] == ["read", "build", "detect", "quality", "write"]
    assert all(phase.endswith(" s") and float(phase.split()[1]) >= 0 for phase in phases)
    assert len(lines) == 3
    assert run(tmp_path / "graph.txt", "--quiet").stderr == ""


def test_help_shows_examples():
    result = run("--help")
    assert result.returncode == 0
    assert "examples:" in result.stdout
    assert "orvi-core graph.txt -o communities.tsv" in result.stdout
    assert "--max-iter N" in result.stdout
    assert "exit status: 0 success, 1 unreadable or malformed input, 2 wrong usage" in (
        " ".join(result.stdout.split())
    )


EXPECTED_FIELDS = "expected 2 node names and at most one more column"
BAD_FILES = {
    "one-field": (b"a b\n# note\n\nc\n", f"bad.txt, line 4: {EXPECTED_FIELDS}, found 1 field: 'c'"),
    "four-fields": (b"a b\na b c d # four\n",
                    f"bad.txt, line 2: {EXPECTED_FIELDS}, found 4 fields: 'a b c d # four'"),
    "empty-csv-name": (b"a,b\n,c\n", "bad.txt, line 2: empty node name: ',c'"),
    "not-utf8": (b"a b\nb c\n\xff\xfe d\n", "bad.txt, line 3: not UTF-8 text"),
}  # fmt: skip


@pytest.mark.parametrize("case", BAD_FILES)
def test_malformed_file_names_file_and_line(tmp_path, case):
    data, message = BAD_FILES[case]
    (tmp_path / "bad.txt").write_bytes(data)
    result = run("bad.txt", "-o", "out.tsv", cwd=tmp_path)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == f"orvi-core: error: {message}\n"
    assert not (tmp_path / "out.tsv").exists()


@pytest.mark.parametrize(
    ("name", "data", "message"),
    [
        (
            "graph.gz",
            b"0 1\n",
            r"graph.gz, line 1: cannot read the file: Not a gzipped file \(b'0 '\)$",
        ),
        ("graph.xz", gzip.compress(b"0 1\n"), "graph.xz, line 1: cannot read the file: "),
        ("graph.bz2", bz2.compress(b"0 1\n" * 1000)[:40], "graph.bz2, line 1: cannot read the "),
        (
            "graph.gz",
            gzip.compress(b"0 1\n" * 1000)[:-12],
            "graph.gz, line [0-9]+: cannot read the file: Compressed file ended before the end",
        ),
    ],
    ids=["plain-as-gz", "gz-as-xz", "truncated-bz2", "truncated-gz"],
)
def test_damaged_archives(tmp_path, name, data, message):
    (tmp_path / name).write_bytes(data)
    result = run(name, cwd=tmp_path)
    assert result.returncode == 1
    assert re.match(f"orvi-core: error: {message}", result.stderr), result.stderr
    assert result.stderr.count("\n") == 1, "one line, no traceback"


@pytest.mark.parametrize(
    ("target", "message"),
    [
        ("missing.txt", "cannot open missing.txt: No such file or directory"),
        (".", "cannot open .: Is a directory"),
    ],
)
def test_unreadable_input(tmp_path, target, message):
    result = run(target, cwd=tmp_path)
    assert (result.returncode, result.stderr) == (1, f"orvi-core: error: {message}\n")


def test_unwritable_output(tmp_path):
    write(tmp_path / "graph.txt", "0 1\n")
    result = run("graph.txt", "-o", "no/such/dir/out.tsv", cwd=tmp_path)
    assert result.returncode == 1
    assert result.stderr == (
        "orvi-core: error: cannot write no/such/dir/out.tsv: No such file or directory\n"
    )


MAX_ITER = f"argument --max-iter: expected an integer from {-(2**31)} to {2**31 - 1}, got"
THREADS = f"argument --threads: expected a number from 1 to {2**31 - 1}, got"
BAD_VALUES = [
    ("--max-iter", "many", MAX_ITER),
    ("--max-iter", "abc", MAX_ITER),
    ("--max-iter", "1.5", MAX_ITER),
    ("--max-iter", "", MAX_ITER),
    ("--max-iter", "0x10", MAX_ITER),
    ("--max-iter", str(2**31), MAX_ITER),
    ("--max-iter", str(-(2**31) - 1), MAX_ITER),
    ("--max-iter", "9" * 5000, MAX_ITER),  # more digits than int() reads
    ("--threads", "0", THREADS),
    ("--threads", "-2", THREADS),
    ("--threads", "two", THREADS),
    ("--threads", "abc", THREADS),
    ("--threads", "1.5", THREADS),
    ("--threads", "", THREADS),
    ("--threads", str(2**31), THREADS),
]


@pytest.mark.parametrize(("option", "value", "message"), BAD_VALUES)
def test_bad_option_values_exit_2(option, value, message):
    result = run(option, value, stdin="0 1\n")
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr.startswith("usage: orvi-core")
    assert result.stderr.endswith(f"orvi-core: error: {message} {value!r}\n"), result.stderr
    assert "Traceback" not in result.stderr


@pytest.mark.parametrize(
    ("args", "complaint"),
    [
        (["--format", "xml"], "argument -f/--format: invalid choice: 'xml'"),
        (["--header", "maybe"], "argument --header: invalid choice: 'maybe'"),
        (["--bogus"], "unrecognized arguments: --bogus"),
        (["a.txt", "b.txt"], "unrecognized arguments: b.txt"),
    ],
)
def test_usage_errors_exit_2(args, complaint):
    result = run(*args)
    assert result.returncode == 2
    assert result.stderr.startswith("usage: orvi-core")
    assert complaint in result.stderr
    assert result.stdout == ""


def test_ctrl_c_exits_130_without_traceback(tmp_path):
    # The command opens a named pipe and waits for more lines: interrupted while it reads.
    # A test run started in the background inherits an ignored SIGINT, which Python keeps
    # ignored; the command gets Ctrl-C as a terminal gives it.
    fifo = tmp_path / "edges.fifo"
    os.mkfifo(fifo)
    command = (
        "import signal, sys; signal.signal(signal.SIGINT, signal.default_int_handler); "
        "from orvi_core import cli; sys.exit(cli.main(sys.argv[1:]))"
    )
    process = subprocess.Popen(
        [sys.executable, "-c", command, str(fifo)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        with open(fifo, "w") as writer:  # returns once the command has opened the pipe
            writer.write("0 1\n")
            writer.flush()
            process.send_signal(signal.SIGINT)
            _, stderr = process.communicate(timeout=30)
    finally:
        process.kill()
    assert process.returncode == 130
    assert "Traceback" not in stderr


class _Terminal(io.StringIO):
    def isatty(self):
        return True


def test_progress_bar_only_on_a_terminal_and_once_reading_takes_a_while():
    ticks = iter(range(10**6))

    def clock():  # each call is 200 ms later
        return next(ticks) * 0.2

    terminal = _Terminal()
    messages = cli._Messages(quiet=False, stream=terminal)
    with messages.reading_progress("big.txt", 10_000, clock) as show:
        for position in range(0, 10_001, 2000):
            show(position, position // 10)
    drawn = terminal.getvalue().split("\r")
    assert drawn[0] == "", "drawn over one line"
    assert drawn[-1] == "\x1b[K", "cleared at the end"
    bars = drawn[1:-1]
    assert len(bars) >= 2
    assert bars[0].startswith("orvi-core: reading big.txt [")
    assert bars[-1].endswith("100%\x1b[K"), "the rest of the line erased, as for every bar"

    for stream, quiet in ((io.StringIO(), False), (_Terminal(), True)):
        silent = cli._Messages(quiet=quiet, stream=stream)
        with silent.reading_progress("big.txt", 10_000, clock) as show:
            assert show is None, "no progress function to call: nothing to draw"
        assert stream.getvalue() == ""


def test_progress_bar_is_cleared_when_the_reading_fails(monkeypatch):
    # A malformed line far into a file: the error goes on a line of its own, not after the bar.
    monkeypatch.setattr(edgelist, "BLOCK_BYTES", 4096)  # many blocks, a bar between each two
    ticks = iter(range(10**6))
    data = "".join(f"{i} {i + 1}\n" for i in range(20_000)).encode() + b"bad\n"
    source = edgelist.Source("f", io.BytesIO(data), lambda: 0, None)
    terminal = _Terminal()
    messages = cli._Messages(quiet=False, stream=terminal)
    with (
        pytest.raises(cli.EdgeListError, match="line 20001"),
        messages.reading_progress("f", None, lambda: next(ticks) * 0.2) as show,
    ):
        edgelist.feed_reader(source, _engine.EdgeListReader(), show)
    drawn = terminal.getvalue()
    assert re.match(r"\rorvi-core: reading f: [0-9,]+ lines\x1b\[K", drawn), drawn
    assert _screen(drawn) == [""], "the line is blank again"


@pytest.mark.parametrize(
    ("args", "kwargs", "bar"),
    [
        # The reading: the share of the file read, or the lines read from a pipe.
        (("reading <stdin>", 1_234_567, None), {"unit": " lines"},
         "orvi-core: reading <stdin>: 1,234,567 lines"),
        (("reading f", 50, 200), {"share": True, "width": 4}, "orvi-core: reading f [#...]  25%"),
        # The engine: done out of its total.
        (("building the graph", 2, 5), {"width": 10},
         "orvi-core: building the graph [####......] 2/5"),
        (("propagation sweeps", 50, 50), {"width": 4},
         "orvi-core: propagation sweeps [####] 50/50"),
        (("propagation sweeps", 3, 2**31 - 1), {"width": 4},
         "orvi-core: propagation sweeps [....] 3/2,147,483,647"),
        (("other", 7, 0), {}, "orvi-core: other: 7"),
    ],
)  # fmt: skip
def test_progress_bar_rendering(args, kwargs, bar):
    assert cli._bar(*args, **kwargs) == bar


def test_threads_option_and_its_default(tmp_path, monkeypatch):
    path = write(tmp_path / "graph.txt", "\n".join(NAMED_LINES))
    expected = expected_tsv(NAMES, EDGES)
    monkeypatch.setenv("ORVI_CORE_THREADS", "2")
    for args, threads in ((("--threads", 1), 1), (("--threads", 7), 7), ((), 2)):
        result = run(path, *args)
        assert (result.returncode, result.stdout) == (0, expected), result.stderr
        assert result.stderr.splitlines()[1].endswith(f" on {threads} thread{'s' * (threads > 1)}")
    monkeypatch.delenv("ORVI_CORE_THREADS")
    cpus = len(os.sched_getaffinity(0))
    assert run(path).stderr.splitlines()[1].endswith(f" on {cpus} thread{'s' * (cpus > 1)}")


def test_bad_threads_variable_exit_2(tmp_path, monkeypatch):
    path = write(tmp_path / "graph.txt", "0 1\n")
    monkeypatch.setenv("ORVI_CORE_THREADS", "many")
    result = run(path)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr.endswith(
        "orvi-core: error: ORVI_CORE_THREADS must be a positive integer, got 'many'\n"
    )
    assert run(path, "--threads", 2).returncode == 0, "read only when no number is given"


@pytest.mark.parametrize(
    ("changes", "threads", "line"),
    [
        ([5, 2, 0], 4, "3 sweeps (converged) on 4 threads"),
        ([0], 1, "1 sweep (converged) on 1 thread"),
        ([5, 2], 2, "2 sweeps (stopped by --max-iter) on 2 threads"),
        ([], 3, "0 sweeps on 3 threads"),
    ],
)
def test_summary_of_the_sweeps(changes, threads, line):
    assert cli._sweeps(changes, threads) == line


def test_engine_progress_is_drawn_over_one_line_and_cleared():
    terminal = _Terminal()
    with cli._Messages(quiet=False, stream=terminal).engine_progress() as show:
        show("graph", 1, 5)
        show("sweeps", 1, 50)
        show("other", 7, 0)  # a stage without a name of its own shows as it is called
    drawn = terminal.getvalue().split("\r")
    assert drawn == ["", f"{cli._bar('building the graph', 1, 5)}\x1b[K",
                     f"{cli._bar('propagation sweeps', 1, 50)}\x1b[K",
                     "orvi-core: other: 7\x1b[K", "\x1b[K"]  # fmt: skip

    def interrupted_run(stream):
        with cli._Messages(quiet=False, stream=stream).engine_progress() as show:
            show("graph", 3, 5)
            raise KeyboardInterrupt

    interrupted = _Terminal()
    with pytest.raises(KeyboardInterrupt):
        interrupted_run(interrupted)
    assert interrupted.getvalue().endswith("\r\x1b[K"), "cleared on the way out too"

    untouched = _Terminal()
    with cli._Messages(quiet=False, stream=untouched).engine_progress() as show:
        pass  # a short run: the engine never called it
    assert untouched.getvalue() == ""

    for stream, quiet in ((io.StringIO(), False), (_Terminal(), True)):
        with cli._Messages(quiet=quiet, stream=stream).engine_progress() as show:
            assert show is None, "no progress function to call: nothing to draw"


BAR = re.compile(r"orvi-core: ([a-z ]+) \[[#.]+\] ([0-9,]+)/([0-9,]+)")


def _bars(text):
    """The bars drawn, in order: (label, done, total)."""
    return [(label, int(done.replace(",", "")), int(total.replace(",", "")))
            for label, done, total in BAR.findall(text)]  # fmt: skip


@pytest.mark.parametrize("threads", [1, 4])
def test_engine_bars_count_every_pass_and_end_where_the_sweeps_end(threads):
    # Bars appear once a run has taken 0.1 s: the graph doubles until both runs draw one,
    # whatever the speed of the machine.
    numpy = pytest.importorskip("numpy")
    messages = cli._Messages(quiet=False, stream=_Terminal())
    edge_count = 250_000
    while True:
        node_count = edge_count // 8
        edges = numpy.random.default_rng(3).integers(0, node_count, size=(edge_count, 2))
        messages.stream = _Terminal()
        with messages.engine_progress() as show:
            graph = _engine.CommunityGraph(
                node_count, edges, threads=threads, progress=show, threads_from=0
            )
        build = _bars(messages.stream.getvalue())
        messages.stream = _Terminal()
        with messages.engine_progress() as show:
            _, changes = graph.detect(50, threads=threads, progress=show, threads_from=0)
        sweeps = _bars(messages.stream.getvalue())
        if (build and sweeps) or edge_count >= 16_000_000:
            break
        edge_count *= 2
    assert build, f"no bar of the build even with {edge_count} edges"
    assert sweeps, f"no bar of the sweeps even with {edge_count} edges"
    # Every pass of the build in turn, the last one too.
    assert build == [("building the graph", done, 5) for done in range(1, 6)]
    # The sweeps count towards --max-iter while they run and end where they converged.
    assert 0 < len(changes) < 50, changes
    assert changes[-1] == 0
    *running, last = sweeps
    assert last == ("propagation sweeps", len(changes), len(changes))
    assert all(label == "propagation sweeps" and total == 50 for label, _, total in running)
    assert [done for _, done, _ in sweeps] == sorted(done for _, done, _ in sweeps)


def _screen(text):
    """The lines a terminal shows after `text`: '\\r' returns to the line's start and '\\x1b[K'
    erases from the cursor to the line's end."""
    lines = []
    for raw in text.replace("\r\n", "\n").split("\n"):
        line, cursor = [], 0
        for piece in re.split(r"(\r|\x1b\[K)", raw):
            if piece == "\r":
                cursor = 0
            elif piece == "\x1b[K":
                del line[cursor:]
            else:
                line[cursor : cursor + len(piece)] = piece
                cursor += len(piece)
        lines.append("".join(line))
    return lines


@pytest.mark.parametrize("quiet", [False, True])
def test_terminal_line_is_clean_after_the_bars(tmp_path, quiet):
    # A graph large enough that the reading bar shows and the engine may report; whatever was
    # drawn, the terminal ends up with the summary alone.
    pty = pytest.importorskip("pty")
    import select

    count = 150_000
    lines = (f"{(i * 7919) % count} {(i * 104729 + 1) % count}\n" for i in range(count))
    path = tmp_path / "big.txt"
    path.write_text("".join(lines), encoding="utf-8")
    leader, follower = pty.openpty()
    process = subprocess.Popen(
        [sys.executable, "-m", "orvi_core", str(path), "--threads", "1", "-o", "out.tsv"]
        + ["-q"] * quiet,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=follower,
        cwd=tmp_path,
    )
    os.close(follower)
    shown = bytearray()
    try:
        while True:
            ready, _, _ = select.select([leader], [], [], 60)
            if not ready:
                pytest.fail("no output and no end within 60 s")
            try:
                chunk = os.read(leader, 65536)
            except OSError:  # EIO: the command has ended and closed the terminal
                break
            if not chunk:
                break
            shown += chunk
    finally:
        os.close(leader)
        assert process.wait(timeout=60) == 0
    screen = [line for line in _screen(shown.decode()) if line]
    if quiet:
        assert screen == []
        return
    summary = [
        (
            rf"orvi-core: \d+ nodes, {count} edges, \d+ communities \(largest: [0-9, ]+\), "
            r"\d+ singletons?, modularity -?[0-9.]+"
        ),
        r"orvi-core: \d+ sweeps? \((converged|stopped by --max-iter)\) on 1 thread",
        (
            r"orvi-core: time: read [0-9.]+ s, build [0-9.]+ s, detect [0-9.]+ s, "
            r"quality [0-9.]+ s, write [0-9.]+ s"
        ),
    ]
    assert len(screen) == len(summary), screen
    for line, pattern in zip(screen, summary, strict=True):
        assert re.fullmatch(pattern, line), line
