"""One rank of a distributed benchmark run: `mpirun -n P python distributed_worker.py FOLDER
MAX_ITER`. Reads its slice of FOLDER/u.npy and FOLDER/v.npy (the edge list in equal contiguous
slices, mapped, not loaded whole), runs every phase of the engine between barriers, and prints,
on rank 0, one JSON object: the job's seconds per step, every rank's seconds and bytes sent per
phase, its peak memory, the longest superstep and a digest of the membership in node order."""

from __future__ import annotations

import hashlib
import json
import resource
import sys
import time

import numpy as np
from mpi4py import MPI

from orvi_core.distributed.detection import RankGraph


def main() -> None:
    folder, max_iter = sys.argv[1], int(sys.argv[2])
    comm = MPI.COMM_WORLD
    rank, size = comm.Get_rank(), comm.Get_size()
    u = np.load(f"{folder}/u.npy", mmap_mode="r")
    v = np.load(f"{folder}/v.npy", mmap_mode="r")
    n = int(np.load(f"{folder}/n.npy"))
    m = len(u)
    lo, hi = m * rank // size, m * (rank + 1) // size
    sources, targets = np.array(u[lo:hi], dtype=np.int32), np.array(v[lo:hi], dtype=np.int32)
    del u, v
    steps: dict[str, float] = {}

    def step(name, work):
        comm.Barrier()
        start = time.perf_counter()
        result = work()
        comm.Barrier()
        steps[name] = time.perf_counter() - start
        return result

    graph = step("construction", lambda: RankGraph(comm, n, sources, targets))
    seeds = step("seeding", graph.seed_labels)
    step("levels", graph.levels)
    labels, changes = step("sweeps", lambda: graph.propagate(seeds, max_iter))
    membership, communities = step("compaction", lambda: graph.compact(labels))
    digest = hashlib.sha256(membership.astype("<i4").tobytes()).hexdigest()
    report = {
        "phases": graph.phases,
        "peak_bytes": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024,
        "longest_superstep": graph.longest_superstep,
        "entries": int(graph.offsets[-1]),
        "ghosts": len(graph.ghosts),
        "owned": graph.owned,
        "levels": len(graph.levels()),
        "digest": digest,
    }
    reports = comm.gather(report, root=0)
    if rank == 0:
        print(
            json.dumps(
                {
                    "steps": steps,
                    "changes": changes,
                    "communities": communities,
                    "starts": graph.starts.tolist(),
                    "ranks": reports,
                }
            )
        )


if __name__ == "__main__":
    main()
