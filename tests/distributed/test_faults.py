"""Faults of a distributed run: a rank killed mid-run ends the whole job with a non-zero status,
and a rerun on the same checkpoint folder resumes from the last complete sweep with the result
of an uninterrupted run; a folder of another graph or another number of ranks is refused."""

import json
from pathlib import Path

import pytest
from distributed_cases import make_case
from mpi_jobs import run_ranks

import orvi_core

JOB = Path(__file__).with_name("jobs") / "checkpoint_job.py"
GRAPH = ("clustered", 11)  # converges after several sweeps


def checkpointed(tmp_path, ranks, directory, graph=GRAPH, kill=None):
    out = tmp_path / "result.json"
    out.unlink(missing_ok=True)
    argv = [str(JOB), str(out), str(directory), graph[0], str(graph[1])]
    if kill:
        argv += ["--kill", *map(str, kill)]
    job = run_ranks(ranks, argv, timeout=120)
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
