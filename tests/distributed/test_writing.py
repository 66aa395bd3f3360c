"""The output of a distributed run: on 1, 2, 3, 4 and 8 ranks, the names that read_rank_edges
hands each rank and the labels of the command's own run, written by write_rank_membership, make
the file that `orvi-core` writes, byte for byte, in every format (ranks without nodes included);
write_rank_shards makes one valid file per rank; a failed write leaves no file under the final
name and raises the same OSError on every rank."""

import csv
import errno
import json
import os
import stat
from pathlib import Path

import mpi_jobs
import pytest

from orvi_core import _engine, cli, read_edge_list
from orvi_core._membership_output import write_membership

pytest.importorskip("mpi4py")
np = pytest.importorskip("numpy")

RANKS = (1, 2, 3, 4, 8)
FORMATS = ("tsv", "csv", "json")
JOB = Path(__file__).with_name("jobs") / "write_job.py"

# Names that CSV quotes and JSON escapes, among plain ones.
TRICKY = [
    '"a,b",plain',
    '"say ""hi""",plain',
    "ü,back\\slash",
    '"x\ty",\x01control',
    '"new\u2028line",\u00e9t\u00e9',
    *[f"n{i},n{(i * 7) % 40}" for i in range(60)],
]
INPUTS = {
    "tricky": "\n".join(TRICKY) + "\n",
    "integers": "".join(f"{i % 23} {(i * 5) % 31}\n" for i in range(50)) + "007 7\n",
    "tiny": "a b\n",  # most ranks have no node
    "empty": "",
}


def tsv_of_csv(path: Path) -> bytes:
    """The TSV rows (name, tab, community) of the command's CSV file, read by Python's csv."""
    with open(path, newline="", encoding="utf-8") as stream:
        rows = list(csv.reader(stream))[1:]
    return "".join(f"{node}\t{community}\n" for node, community in rows).encode("utf-8")


def node_range(node_count: int, rank: int, ranks: int) -> tuple[int, int]:
    """The uneven ranges of the job (write_job.py)."""
    return (
        node_count * rank * rank // (ranks * ranks),
        node_count * (rank + 1) * (rank + 1) // (ranks * ranks),
    )


def shard_of(path: Path, rank: int, ranks: int) -> Path:
    width = len(str(ranks - 1))
    return path.with_name(f"{path.stem}.{rank:0{width}d}{path.suffix}")


@pytest.fixture(scope="module")
def command(tmp_path_factory) -> Path:
    """The inputs, and what the command writes for each in every format."""
    folder = tmp_path_factory.mktemp("command")
    for name, text in INPUTS.items():
        source = folder / f"{name}.txt"
        source.write_text(text, encoding="utf-8")
        for output_format in sorted(FORMATS):  # CSV before TSV, which may be made of it
            out = folder / f"{name}.{output_format}"
            status = cli.main([str(source), "-q", "--threads", "1", "-o", str(out)])
            if output_format == "tsv" and name == "tricky":
                # The command refuses TSV for a name with a tab, which the rank writer writes
                # as it is given: its bytes are those of the rows of the CSV file.
                assert status == 1
                out.write_bytes(tsv_of_csv(folder / f"{name}.csv"))
                continue
            assert status == 0
        rows = (folder / f"{name}.tsv").read_bytes().split(b"\n")[:-1]  # not at U+2028
        labels = [int(row.rsplit(b"\t", 1)[1]) for row in rows]
        np.save(folder / f"{name}.npy", np.array(labels, dtype=np.int32))
    return folder


def run(
    run_id: str, source: str, path: Path, fmt: str, mode: str = "one", fail_rank: int | None = None
) -> dict:
    """A run of the job: write the rows of `source` to `path`."""
    return {
        "id": run_id,
        "input": source,
        "path": str(path),
        "format": fmt,
        "mode": mode,
        "fail_rank": fail_rank,
    }


def runs_of(out: Path, failing: int) -> list[dict]:
    return [
        *(
            run(f"{name}-{fmt}", name, out / f"{name}.{fmt}", fmt)
            for name in INPUTS
            for fmt in FORMATS
        ),
        *(
            run(f"shards-{fmt}", "tricky", out / "shards" / f"part.{fmt}", fmt, "shards")
            for fmt in FORMATS
        ),
        run("over-old", "tricky", out / "old" / "kept.csv", "csv"),
        run("pipe", "tricky", out / "pipe.tsv", "tsv"),
        run("no-folder", "tiny", out / "nowhere" / "x.tsv", "tsv"),
        run("failed", "tricky", out / "failed" / "kept.json", "json", fail_rank=failing),
        run("failed-new", "tricky", out / "failed" / "new.csv", "csv", fail_rank=failing),
        run("failed-shards", "tricky", out / "failed-shards" / "p.tsv", "tsv", "shards", failing),
    ]


@pytest.fixture(scope="module", params=RANKS, ids=[f"{p}-ranks" for p in RANKS])
def job(request, command, tmp_path_factory):
    ranks = request.param
    out = tmp_path_factory.mktemp(f"written-{ranks}")
    for folder in ("shards", "old", "failed", "failed-shards"):
        (out / folder).mkdir()
    (out / "old" / "kept.csv").write_bytes(b"old\n")
    (out / "failed" / "kept.json").write_bytes(b"old\n")
    os.chmod(out / "old" / "kept.csv", 0o640)
    os.mkfifo(out / "pipe.tsv")
    failing = max(ranks // 2, 0)
    runs = runs_of(out, failing)
    plan = {
        "inputs": [
            {
                "id": name,
                "path": str(command / f"{name}.txt"),
                "labels": str(command / f"{name}.npy"),
            }
            for name in INPUTS
        ],
        "runs": runs,
    }
    (out / "plan.json").write_text(json.dumps(plan), encoding="utf-8")
    # The pipe's reader is there before its writers, who write less than the pipe holds.
    pipe = os.open(out / "pipe.tsv", os.O_RDONLY | os.O_NONBLOCK)
    try:
        done = mpi_jobs.run_ranks(ranks, [str(JOB), str(out / "plan.json"), str(out)])
        piped = b""
        while chunk := os.read(pipe, 1 << 16):
            piped += chunk
    finally:
        os.close(pipe)
    assert done.returncode == 0, done.stderr[-4000:]
    return ranks, out, failing, piped


def errors_of(out: Path, run: str, ranks: int) -> list[dict]:
    return [
        json.loads((out / f"{run}.{rank}.json").read_text(encoding="utf-8"))
        for rank in range(ranks)
    ]


@pytest.mark.parametrize("name", INPUTS)
@pytest.mark.parametrize("fmt", FORMATS)
def test_one_file_is_the_commands_file(job, command, name, fmt):
    ranks, out, _, _ = job
    assert errors_of(out, f"{name}-{fmt}", ranks) == [{}] * ranks
    assert (out / f"{name}.{fmt}").read_bytes() == (command / f"{name}.{fmt}").read_bytes()


def test_a_replaced_file_keeps_its_mode_and_no_temporary_stays(job, command):
    ranks, out, _, _ = job
    assert errors_of(out, "over-old", ranks) == [{}] * ranks
    kept = out / "old" / "kept.csv"
    assert kept.read_bytes() == (command / "tricky.csv").read_bytes()
    assert stat.S_IMODE(kept.stat().st_mode) == 0o640
    assert sorted(p.name for p in (out / "old").iterdir()) == ["kept.csv"]


def test_a_pipe_is_written_in_place_rank_after_rank(job, command):
    ranks, out, _, piped = job
    assert errors_of(out, "pipe", ranks) == [{}] * ranks
    assert piped == (command / "tricky.tsv").read_bytes()


@pytest.mark.parametrize("fmt", FORMATS)
def test_every_rank_writes_a_file_of_its_own_rows(job, command, fmt, tmp_path):
    ranks, out, _, _ = job
    assert errors_of(out, f"shards-{fmt}", ranks) == [{}] * ranks
    found = read_edge_list(str(command / "tricky.txt"), threads=1)
    names = list(found.names)
    labels = np.load(command / "tricky.npy")
    base = out / "shards" / f"part.{fmt}"
    every_shard = {
        shard_of(base.with_suffix(f".{each}"), rank, ranks).name
        for each in FORMATS
        for rank in range(ranks)
    }
    assert {p.name for p in base.parent.iterdir()} == every_shard
    whole = {}
    for rank in range(ranks):
        first, last = node_range(len(names), rank, ranks)
        alone = tmp_path / f"alone.{fmt}"
        write_membership(
            str(alone), fmt, _engine.NodeNames(names[first:last]), labels[first:last].copy()
        )
        shard = shard_of(base, rank, ranks).read_bytes()
        assert shard == alone.read_bytes()
        if fmt == "json":
            whole.update(json.loads(shard))
    if fmt == "tsv":
        joined = b"".join(shard_of(base, rank, ranks).read_bytes() for rank in range(ranks))
        assert joined == (command / "tricky.tsv").read_bytes()
    if fmt == "json":
        assert list(whole.items()) == list(
            json.loads((command / "tricky.json").read_bytes()).items()
        )


def test_a_failed_write_leaves_the_old_file_or_none_and_no_temporary(job):
    ranks, out, _, _ = job
    for run_id, name in (("failed", "kept.json"), ("failed-new", "new.csv")):
        target = out / "failed" / name
        expected = {"errno": errno.ENOSPC, "filename": str(target)}
        assert errors_of(out, run_id, ranks) == [expected] * ranks
    assert (out / "failed" / "kept.json").read_bytes() == b"old\n"
    assert sorted(p.name for p in (out / "failed").iterdir()) == ["kept.json"]


def test_a_failed_shard_is_named_on_every_rank_and_not_left(job):
    ranks, out, failing, _ = job
    base = out / "failed-shards" / "p.tsv"
    shard = shard_of(base, failing, ranks)
    expected = {"errno": errno.ENOSPC, "filename": str(shard)}
    assert errors_of(out, "failed-shards", ranks) == [expected] * ranks
    left = {p.name for p in base.parent.iterdir()}
    assert left == {shard_of(base, r, ranks).name for r in range(ranks) if r != failing}


def test_a_missing_folder_is_named_on_every_rank(job):
    ranks, out, _, _ = job
    target = out / "nowhere" / "x.tsv"
    assert (
        errors_of(out, "no-folder", ranks)
        == [{"errno": errno.ENOENT, "filename": str(target)}] * ranks
    )
    assert not target.parent.exists()
