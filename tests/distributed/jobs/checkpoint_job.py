"""A job of the distributed tests: a checkpointed run of one corpus graph, which may kill one of
its ranks after a given sweep was saved (as a failing machine would) and reports, on rank 0,
the sweep it resumed from and its result.

    python checkpoint_job.py OUT.json DIR KIND SEED [--kill RANK SWEEP]"""

import argparse
import json
import os
import signal
import sys
from pathlib import Path

from mpi4py import MPI

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))

from distributed_cases import make_case

from orvi_core.distributed import Checkpoint, detection


class Watched(Checkpoint):
    def __init__(self, directory, kill):
        super().__init__(directory)
        self.kill = kill
        self.resumed_from = None

    def resume(self, graph):
        found = super().resume(graph)
        self.resumed_from = None if found is None else len(found[1])
        return found

    def save(self, graph, labels, changes):
        super().save(graph, labels, changes)
        if self.kill and graph.rank == self.kill[0] and len(changes) == self.kill[1]:
            os.kill(os.getpid(), signal.SIGKILL)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("directory")
    parser.add_argument("kind")
    parser.add_argument("seed", type=int)
    parser.add_argument("--kill", type=int, nargs=2)
    args = parser.parse_args()
    comm = MPI.COMM_WORLD
    node_count, edges = make_case(args.kind, args.seed)
    rank, size = comm.Get_rank(), comm.Get_size()
    mine = edges[len(edges) * rank // size : len(edges) * (rank + 1) // size]
    saved = Watched(args.directory, args.kill)
    found = detection.detect(comm, node_count, mine[:, 0], mine[:, 1], checkpoint=saved)
    membership = comm.gather(found.membership.tolist(), root=0)
    if rank == 0:
        result = {
            "membership": [c for part in membership for c in part],
            "changes": list(found.changes),
            "resumed_from": saved.resumed_from,
        }
        Path(args.out).write_text(json.dumps(result))


if __name__ == "__main__":
    main()
