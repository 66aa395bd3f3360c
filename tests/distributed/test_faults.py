"""Faults of a distributed run: a rank killed mid-run ends the whole job with a non-zero status,
and a rerun on the same checkpoint folder resumes from the last complete sweep with the result
of an uninterrupted run; a folder of another graph or another number of ranks is refused; bad
pairs on one rank are refused on every rank with the same message."""

import json
from pathlib import Path

import pytest
from distributed_cases import make_case
from mpi_jobs import run_ranks

import orvi_core

JOB = Path(__file__).with_name("jobs") / "checkpoint_job.py"
BAD_JOB = Path(__file__).with_name("jobs") / "bad_pairs_job.py"
GRAPH = ("clustered", 11)  # converges after several sweeps


def checkpointed(tmp_path, ranks, directory, graph=GRAPH, kill=None):
    out = tmp_path / "result.json"
    out.unlink(missing_ok=True)
    argv = [str(JOB), str(out), str(directory), graph[0], str(graph[1])]
    if kill:
        argv += ["--kill", *map(str, kill)]
    job = run_ranks(ranks, argv)
    return job, (json.loads(out.read_text()) if out.exists() else None)


def uninterrupted(graph=GRAPH):
    node_count, edges = make_case(*graph)
    return orvi_core.detect(edges, node_count, threads=1)


def saved_sweep(directory):
    return json.loads((directory / "state.json").read_text())["sweep"]


@pytest.mark.parametrize(("ranks", "killed", "after"), [(2, 1, 1), (4, 0, 2), (3, 2, 3)])
def test_killed_rank_ends_the_job_and_the_rerun_resumes(tmp_path, ranks, killed, after):
    whole = uninterrupted()
    assert len(whole.changes) > after + 1
    directory = tmp_path / "checkpoint"
    job, result = checkpointed(tmp_path, ranks, directory, kill=(killed, after))
    assert job.returncode != 0
    assert result is None
    assert saved_sweep(directory) == after
    job, result = checkpointed(tmp_path, ranks, directory)
    assert job.returncode == 0, job.stderr[-2000:]
    assert result["resumed_from"] == after
    assert result["membership"] == whole.membership.tolist()
    assert result["changes"] == list(whole.changes)
    # Only the last sweep's labels are kept.
    assert len(list(directory.glob("labels-*"))) == ranks


def test_finished_run_resumes_without_sweeping(tmp_path):
    whole = uninterrupted()
    directory = tmp_path / "checkpoint"
    first = checkpointed(tmp_path, 2, directory)[1]
    again = checkpointed(tmp_path, 2, directory)[1]
    assert again["resumed_from"] == len(whole.changes)
    assert first["membership"] == again["membership"] == whole.membership.tolist()
    assert again["changes"] == list(whole.changes)


@pytest.mark.parametrize(
    ("ranks", "graph"), [(3, GRAPH), (2, ("clustered", 12))], ids=["ranks", "graph"]
)
def test_checkpoint_of_another_run_is_refused(tmp_path, ranks, graph):
    directory = tmp_path / "checkpoint"
    checkpointed(tmp_path, 2, directory)
    job, result = checkpointed(tmp_path, ranks, directory, graph=graph)
    assert job.returncode != 0
    assert result is None
    assert "holds the sweeps of another graph or of another number of ranks" in job.stderr


BAD_PAIRS = {
    "too large": "edge 3 is (2, 10): node id 10 is out of range; valid ids are 0 to 9 for 10 nodes",
    "negative": "edge 6 is (-4, 5): node id -4 is out of range; valid ids are 0 to 9 for 10 nodes",
    "lengths": "sources and targets must be 1-D and of one length: (2,) and (1,)",
    "floats": "node ids must be integers, not float64 and int64",
    "node count": "node_count must be from 0 to 2147483647, not -1",
}


@pytest.mark.parametrize("case", BAD_PAIRS)
def test_bad_pairs_on_one_rank_are_refused_on_every_rank(tmp_path, case):
    job = run_ranks(4, [str(BAD_JOB), str(tmp_path / "error"), case])
    assert job.returncode == 0, job.stderr[-2000:]
    messages = {(tmp_path / f"error.{rank}.txt").read_text() for rank in range(4)}
    assert messages == {BAD_PAIRS[case]}
