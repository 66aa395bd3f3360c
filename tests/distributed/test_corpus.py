"""The distributed engine against the one-process module, node by node: the graphs of the
differential corpus (ties, hubs, petals, repeated pairs, clusters, graphs with fewer nodes than
ranks), each edge list cut among the ranks in one of several ways, give the module's
communities after every sweep and its per-sweep changes, on 1, 2, 3, 4 and 8 ranks over shared
memory and on 4 over TCP.

Each job (one mpirun) runs a slice of the corpus (jobs/corpus_job.py); a job costs about a
second to start, so the cases are shared out over the jobs rather than one job per case."""

import itertools
import json
from pathlib import Path

import numpy as np
import pytest
from _orvi_core import ORVI_Core
from distributed_cases import CUTS, KINDS, make_case
from mpi_jobs import run_ranks

import orvi_core

JOB = Path(__file__).with_name("jobs") / "corpus_job.py"
MAX_ITERS = (50, 50, 3, 1, 0)


def corpus_cases(seeds, offset):
    """Cases [kind, seed, cut, max_iter]: every kind on `seeds` seeds, the cuts and max_iter
    values turning with the seed so that each job covers every one of them."""
    cases = []
    for k, kind in enumerate(KINDS):
        for seed in range(offset, offset + seeds):
            turn = seed + k
            cases.append([kind, seed, CUTS[turn % len(CUTS)], MAX_ITERS[turn % len(MAX_ITERS)]])
    return cases


def by_node(labels):
    return [labels[node] for node in range(len(labels))]


def run_corpus(tmp_path, ranks, cases, transport="shm", extra=()):
    out = tmp_path / "results.json"
    job = run_ranks(ranks, [str(JOB), str(out), json.dumps(cases), *extra], transport=transport)
    assert job.returncode == 0, job.stderr[-3000:]
    return json.loads(out.read_text())


def check_against_module(results, cases):
    assert [r["case"] for r in results] == cases
    for result in results:
        kind, seed, cut, max_iter = result["case"]
        node_count, edges = make_case(kind, seed)
        pairs = [tuple(pair) for pair in edges.tolist()]
        whole = orvi_core.detect(edges, node_count, max_iter=max_iter, threads=1)
        where = f"{kind} seed {seed}, cut {cut}, max_iter {max_iter}"
        assert result["changes"] == list(whole.changes), where
        assert result["final"] == whole.membership.tolist(), where
        # The communities after k sweeps are the module's with max_iter=k.
        assert len(result["sweeps"]) == len(whole.changes) + 1, where
        for k, membership in enumerate(result["sweeps"]):
            assert membership == by_node(ORVI_Core(node_count, pairs).fit_predict(k)), (where, k)
        assert result["communities"] == len(set(result["final"]))


@pytest.mark.parametrize(
    ("ranks", "transport", "offset"),
    [(1, "shm", 0), (2, "shm", 6), (3, "shm", 12), (4, "shm", 18), (8, "shm", 24), (4, "tcp", 30)],
)
def test_corpus_equals_the_module(tmp_path, ranks, transport, offset):
    cases = corpus_cases(6, offset)
    check_against_module(run_corpus(tmp_path, ranks, cases, transport), cases)


def test_lists_sent_in_many_rounds(tmp_path):
    """Rounds of a few entries: every list that crosses ranks goes in a round of its own."""
    cases = corpus_cases(3, 40)
    check_against_module(run_corpus(tmp_path, 3, cases, extra=["--list-round", "5"]), cases)


def test_ranges_balance_entries(tmp_path):
    """Each rank's range of ids holds about its share of the neighbour entries."""
    cases = [["clustered", 7, "even", 50]]
    (result,) = run_corpus(tmp_path, 4, cases)
    node_count, edges = make_case("clustered", 7)
    degree = np.bincount(edges.ravel(), minlength=node_count)
    starts = result["starts"]
    assert starts[0] == 0
    assert starts[-1] == node_count
    assert starts == sorted(starts)
    shares = [int(degree[a:b].sum()) for a, b in itertools.pairwise(starts)]
    assert max(shares) - min(shares) <= 2 * int(degree.max()) + 2, shares


@pytest.mark.parametrize("ranks", [1, 4])
def test_levels_that_meet_no_other_rank_make_one_superstep(tmp_path, ranks):
    """Paths on consecutive ids: on one rank a sweep is one superstep; on four, the runs of
    levels between the few that meet another rank's."""
    cases = [["paths", seed, "even", 50] for seed in range(3)]
    results = run_corpus(tmp_path, ranks, cases)
    check_against_module(results, cases)
    for result in results:
        assert result["levels"] > 40
        if ranks == 1:
            assert result["runs"] == 1
        else:
            assert 1 < result["runs"] < result["levels"] // 4, result["case"]


def test_graph_cut_differently_same_result(tmp_path):
    """However the edge list is cut, the ranges and the result are those of the graph."""
    cases = [["clustered", 3, cut, 50] for cut in CUTS]
    results = run_corpus(tmp_path, 3, cases)
    assert len({json.dumps([r["final"], r["changes"], r["starts"]]) for r in results}) == 1
