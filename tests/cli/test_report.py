"""The command's report (--report PATH.json) and picture (--plot PATH.png or .svg), and the
summary's singletons and modularity: every number against the membership the command wrote
and the definitions of docs/report.md worked out here; the result part byte for byte alike on
any number of threads; a report or picture that cannot be written refused before the run."""

import json
import random
import re
import sys
from collections import Counter
from pathlib import Path

import pytest
from test_cli import run

from orvi_core import cli

# Two triangles and a lone edge; 8 and 9 are one node each with a loop, 9's loop listed twice.
TEXT = "0 1\n1 2\n2 0\n3 4\n4 5\n5 3\n6 7\n8 8\n9 9\n9 9\n"


def write(path, text):
    path.write_text(text, encoding="utf-8")
    return path


def result_text(path):
    """The report's result part as it stands in the file: the text of "result"'s value."""
    text = Path(path).read_text(encoding="utf-8")
    found = re.search(r'\n  "result": (\{\n.*?\n  \}),\n  "run": ', text, re.DOTALL)
    assert found, text
    return found.group(1)


def expected_result(edges, membership, changes, max_iter=50):
    """The result part by the definitions: communities in ascending order of number, the sums
    taken in that order, a loop counted once inside and twice in the degree."""
    nodes, m = len(membership), len(edges)
    sizes = Counter(membership)
    internal = Counter(membership[u] for u, v in edges if membership[u] == membership[v])
    volume = Counter()
    for u, v in edges:
        volume[membership[u]] += 1
        volume[membership[v]] += 1
    modularity = 0.0
    for c in sorted(sizes):
        share = volume[c] / (2 * m)
        modularity += internal[c] / m - 1.0 * share * share
    bins = []
    if sizes:
        for j in range(max(sizes.values()).bit_length()):
            low, high = 2**j, 2 ** (j + 1) - 1
            held = [s for s in sizes.values() if low <= s <= high]
            bins.append({"smallest": low, "largest": high, "communities": len(held),
                         "nodes": sum(held)})  # fmt: skip
    return {
        "graph": {"nodes": nodes, "edges": m},
        "sweeps": {"count": len(changes), "changes": changes,
                   "converged": bool(changes) and changes[-1] == 0, "max_iter": max_iter},
        "communities": {
            "count": len(sizes),
            "singletons": sum(1 for s in sizes.values() if s == 1),
            "largest": sorted(sizes.values(), reverse=True)[:10],
            "sizes": bins,
        },
        "quality": {
            "modularity": modularity if m else None,
            "coverage": sum(internal.values()) / m if m else None,
            "internal_edges": sum(internal.values()),
            "resolution": 1.0,
        },
    }  # fmt: skip


def membership_of(output):
    return [int(line.split("\t")[1]) for line in Path(output).read_text().splitlines()]


@pytest.mark.parametrize(
    ("text", "max_iter"),
    [
        (TEXT, 50),
        (TEXT, 1),  # stopped by --max-iter: not converged
        (TEXT, 0),  # no sweep: the seeds
        ("# nothing\n", 50),  # no node, no edge: no modularity, written null
    ],
)
def test_report_holds_the_numbers_of_the_membership_written(tmp_path, text, max_iter):
    path = write(tmp_path / "graph.txt", text)
    report = tmp_path / "run.json"
    result = run(path, "-o", tmp_path / "out.tsv", "--report", report, "--max-iter", max_iter,
                 "--threads", 2)  # fmt: skip
    assert result.returncode == 0, result.stderr
    membership = membership_of(tmp_path / "out.tsv")
    edges = [tuple(map(int, line.split())) for line in text.splitlines() if line[0] != "#"]
    document = json.loads(report.read_text())
    changes = document["result"]["sweeps"]["changes"]
    assert len(changes) <= max_iter
    assert document["result"] == expected_result(edges, membership, changes, max_iter)
    assert (document["format"], document["version"]) == ("orvi-core report", 1)
    run_part = document["run"]
    assert (run_part["command"], run_part["inputs"], run_part["threads"]) == (
        "orvi-core", [str(path)], 2)  # fmt: skip
    assert list(run_part["seconds"]) == ["build", "detect", "quality", "read", "write"]
    assert all(seconds >= 0 for seconds in run_part["seconds"].values())
    assert not [p.name for p in tmp_path.iterdir() if p.name.startswith(".")]


def test_report_of_the_two_triangles_by_hand(tmp_path):
    # Communities {0,1,2} {3,4,5} {6,7} {8} {9}: m = 10, internal 3, 3, 1, 1, 2; volumes 6, 6,
    # 2, 2, 4; two singletons.
    path = write(tmp_path / "graph.txt", TEXT)
    assert run(path, "-o", tmp_path / "out.tsv", "--report", tmp_path / "r.json").returncode == 0
    found = json.loads((tmp_path / "r.json").read_text())["result"]
    assert membership_of(tmp_path / "out.tsv") == [0, 0, 0, 1, 1, 1, 2, 2, 3, 4]
    assert found["communities"]["sizes"] == [
        {"smallest": 1, "largest": 1, "communities": 2, "nodes": 2},
        {"smallest": 2, "largest": 3, "communities": 3, "nodes": 8},
    ]
    assert found["communities"]["largest"] == [3, 3, 2, 1, 1]
    assert found["quality"]["internal_edges"] == 10
    assert found["quality"]["coverage"] == 1.0
    assert found["quality"]["modularity"] == pytest.approx(1 - (36 + 36 + 4 + 4 + 16) / 400)


def test_result_part_is_the_same_text_on_any_number_of_threads(tmp_path):
    rng = random.Random(11)
    lines = []
    for _ in range(30000):
        a = rng.randrange(6000)
        b = (a + rng.randrange(1, 40)) % 6000 if rng.random() < 0.85 else rng.randrange(6000)
        lines.append(f"{a} {b}\n")
    path = write(tmp_path / "graph.txt", "".join(lines))
    texts = {}
    for threads in (1, 2, 8):
        report = tmp_path / f"r{threads}.json"
        result = run(path, "-o", tmp_path / f"o{threads}.tsv", "--threads", threads, "-q",
                     "--report", report)  # fmt: skip
        assert result.returncode == 0, result.stderr
        assert json.loads(report.read_text())["run"]["threads"] == threads
        texts[threads] = result_text(report)
    assert texts[1] == texts[2] == texts[8]
    # Doubles are written so that they read back to the same bits.
    modularity = json.loads(texts[1])["quality"]["modularity"]
    assert repr(modularity) in texts[1]


def test_summary_names_singletons_and_modularity(tmp_path):
    result = run(write(tmp_path / "graph.txt", TEXT), "-o", tmp_path / "out.tsv")
    first = result.stderr.splitlines()[0]
    modularity = 1 - (36 + 36 + 4 + 4 + 16) / 400
    assert first == (
        "orvi-core: 10 nodes, 10 edges, 5 communities (largest: 3, 3, 2, 1, 1), 2 singletons, "
        f"modularity {modularity:.3f}"
    )
    one = run(write(tmp_path / "one.txt", "0 1\n2 2\n"), "-o", tmp_path / "one.tsv")
    assert ", 1 singleton, modularity " in one.stderr.splitlines()[0]
    empty = run(write(tmp_path / "empty.txt", "# nothing\n"), "-o", tmp_path / "e.tsv")
    assert empty.stderr.splitlines()[1] == (
        "orvi-core: 0 nodes, 0 edges, 0 communities, 0 singletons, modularity undefined (no edges)"
    )


@pytest.mark.parametrize("suffix", [".png", ".svg"])
def test_plot_is_drawn(tmp_path, suffix):
    picture = tmp_path / f"run{suffix}"
    result = run(write(tmp_path / "graph.txt", TEXT), "-o", tmp_path / "out.tsv", "--plot",
                 picture)  # fmt: skip
    assert result.returncode == 0, result.stderr
    data = picture.read_bytes()
    if suffix == ".png":
        assert data.startswith(b"\x89PNG\r\n\x1a\n")
    else:
        assert b"<svg" in data
    assert "plot" in result.stderr.splitlines()[2], "the drawing is timed"
    assert not [p.name for p in tmp_path.iterdir() if p.name.startswith(".")]


@pytest.mark.parametrize(
    ("option", "path", "message"),
    [
        ("--report", "graph.txt", ("the output graph.txt is the input graph.txt: writing it would "
                                   "destroy the input; choose another output file")),
        ("--report", "out.tsv", "--report out.tsv is the output too: choose another file"),
        ("--report", "missing/run.json", "cannot write missing/run.json: No such file or directory"),
        ("--report", "folder", "cannot write folder: Is a directory"),
        ("--plot", "shelf.png", "cannot write shelf.png: Is a directory"),
        ("--plot", "missing/run.png", "cannot write missing/run.png: No such file or directory"),
    ],
)  # fmt: skip
def test_unwritable_report_or_plot_is_one_line_before_the_run(tmp_path, option, path, message):
    write(tmp_path / "graph.txt", TEXT)
    (tmp_path / "folder").mkdir()
    (tmp_path / "shelf.png").mkdir()
    result = run("graph.txt", "-o", "out.tsv", option, path, cwd=tmp_path)
    assert (result.returncode, result.stderr) == (1, f"orvi-core: error: {message}\n")
    assert not (tmp_path / "out.tsv").exists(), "refused before the run"


def test_report_and_plot_on_one_path_is_refused(tmp_path):
    write(tmp_path / "graph.txt", TEXT)
    result = run("graph.txt", "--report", "a.svg", "--plot", "a.svg", "-o", "o.tsv", cwd=tmp_path)
    assert (result.returncode, result.stderr) == (
        1, "orvi-core: error: --plot a.svg is the file of --report too: choose another file\n")  # fmt: skip


def test_plot_of_another_suffix_is_a_usage_error(tmp_path):
    result = run(write(tmp_path / "graph.txt", TEXT), "--plot", tmp_path / "run.jpg")
    assert result.returncode == 2
    assert result.stderr.endswith(
        f"orvi-core: error: argument --plot: the picture is a .png or .svg file, got "
        f"{str(tmp_path / 'run.jpg')!r}\n"
    )


@pytest.mark.parametrize("suffix", [".png", ".svg"])
def test_plot_is_drawn_without_matplotlib(tmp_path, monkeypatch, capsys, suffix):
    write(tmp_path / "graph.txt", TEXT)
    monkeypatch.chdir(tmp_path)
    monkeypatch.setitem(sys.modules, "matplotlib", None)  # any import of it fails
    assert cli.main(["graph.txt", "-o", "out.tsv", "-q", "--plot", f"run{suffix}"]) == 0
    assert capsys.readouterr().err == ""
    start = b"\x89PNG\r\n\x1a\n" if suffix == ".png" else b'<?xml version="1.0"'
    assert (tmp_path / f"run{suffix}").read_bytes().startswith(start)
    assert (tmp_path / "out.tsv").exists()


def test_report_that_cannot_be_replaced_is_status_1_and_the_old_one_stays(tmp_path, monkeypatch,
                                                                          capsys):  # fmt: skip
    write(tmp_path / "graph.txt", TEXT)
    old = write(tmp_path / "run.json", "old\n")
    monkeypatch.chdir(tmp_path)

    def refused(*_):
        raise PermissionError(13, "Permission denied")

    monkeypatch.setattr("os.replace", refused)
    assert cli.main(["graph.txt", "-o", "/dev/null", "--report", "run.json"]) == 1
    assert capsys.readouterr().err.splitlines()[-1] == (
        "orvi-core: error: cannot write run.json: Permission denied"
    )
    assert old.read_text() == "old\n"
    assert not [p.name for p in tmp_path.iterdir() if p.name.startswith(".")]


@pytest.mark.parametrize("suffix", ["png", "svg"])
def test_picture_drawn_during_the_write_is_the_picture_of_the_report(tmp_path, suffix):
    from orvi_core import _plot

    graph = write(tmp_path / "graph.txt", TEXT)
    result = run(graph, "-o", tmp_path / "out.tsv", "--report", tmp_path / "run.json", "--plot",
                 tmp_path / f"run.{suffix}")  # fmt: skip
    assert result.returncode == 0, result.stderr
    report = json.loads((tmp_path / "run.json").read_text())
    drawn_here = _plot._rendered(str(graph), report["result"], suffix)
    assert (tmp_path / f"run.{suffix}").read_bytes() == drawn_here


def test_output_that_fails_leaves_no_picture(tmp_path, monkeypatch, capsys):
    write(tmp_path / "graph.txt", TEXT)
    monkeypatch.chdir(tmp_path)

    def full(*_):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(cli, "write_membership", full)
    assert cli.main(["graph.txt", "-o", "out.tsv", "--plot", "run.png"]) == 1
    assert capsys.readouterr().err.splitlines()[-1] == (
        "orvi-core: error: cannot write out.tsv: No space left on device"
    )
    assert sorted(p.name for p in tmp_path.iterdir()) == ["graph.txt"]


@pytest.mark.parametrize(
    ("arguments", "status"),
    [([], 0), (["--threads", "0"], 2), (["--input-format", "mtx"], 1)],
    ids=["run", "usage", "bad-input"],
)
def test_installed_command_exits_with_the_status_of_the_run(tmp_path, arguments, status):
    script = Path(sys.executable).with_name("orvi-core")
    graph = write(tmp_path / "graph.txt", TEXT)
    result = run(graph, "-o", tmp_path / "out.tsv", "-q", *arguments, command=(script,))
    assert result.returncode == status, result.stderr
    assert (tmp_path / "out.tsv").exists() == (status == 0)
