"""A job of the distributed tests: runs the engine on graphs of the differential corpus, each
edge list cut among the ranks in one of several ways, and writes (rank 0) a JSON list with the
membership after each sweep and the changes of every run, for the test to hold against the
one-process module.

    python corpus_job.py OUT.json CASES [--list-round N]

CASES is a JSON list of [kind, seed, cut, max_iter]."""

import argparse
import json
import random
import sys
from pathlib import Path

import numpy as np
from mpi4py import MPI

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))

from distributed_cases import cut_edges, make_case

from orvi_core.distributed import detection


class SweepRecorder:
    """Stands where a checkpoint would: after each sweep, the communities so far."""

    def __init__(self):
        self.memberships = []

    def resume(self, graph):
        return None

    def save(self, graph, labels, changes):
        self.memberships.append(graph.compact(labels)[0])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("cases")
    parser.add_argument("--list-round", type=int)
    args = parser.parse_args()
    if args.list_round:
        detection.LIST_ROUND_ENTRIES = args.list_round
    comm = MPI.COMM_WORLD
    results = []
    for kind, seed, cut, max_iter in json.loads(args.cases):
        node_count, edges = make_case(kind, seed)
        mine = cut_edges(edges, comm.Get_size(), comm.Get_rank(), cut, random.Random(seed))
        graph = detection.RankGraph(comm, node_count, mine[:, 0], mine[:, 1])
        seeds = graph.seed_labels()
        recorder = SweepRecorder()
        labels, changes = graph.propagate(seeds, max_iter, recorder)
        memberships = [graph.compact(seeds)[0], *recorder.memberships]
        final, communities = graph.compact(labels)
        gathered = [comm.gather(m, root=0) for m in [*memberships, final]]
        if comm.Get_rank() == 0:
            results.append(
                {
                    "case": [kind, seed, cut, max_iter],
                    "sweeps": [np.concatenate(m).tolist() for m in gathered[:-1]],
                    "final": np.concatenate(gathered[-1]).tolist(),
                    "changes": changes,
                    "communities": communities,
                    "starts": graph.starts.tolist(),
                    "levels": graph.level_count if max_iter > 0 else None,
                    "runs": len(graph.levels()) if max_iter > 0 else None,
                }
            )
    if comm.Get_rank() == 0:
        Path(args.out).write_text(json.dumps(results))


if __name__ == "__main__":
    main()
