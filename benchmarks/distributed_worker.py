"""One rank of a distributed benchmark run: `mpirun -n P python distributed_worker.py FOLDER
MAX_ITER`. Reads its slice of FOLDER/u.npy and FOLDER/v.npy (the edge list in equal contiguous
slices, mapped, not loaded whole), runs every phase of the engine between barriers, and prints,
on rank 0, one JSON object: the job's seconds per step, every rank's seconds and bytes sent per
phase, its peak memory (and its resident set just before construction, the edges already read),
the longest superstep and a digest of the whole membership in node order: rank 0 hashes its own
slice, then each other rank's as it arrives, in rank order, so that no rank holds it all."""

from __future__ import annotations

import hashlib
import json
import resource
import sys
import time

import numpy as np
from mpi4py import MPI

from orvi_core.distributed.detection import RankGraph


def resident_bytes() -> int:
    # The resident set now (ru_maxrss is only the high-water mark).
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * resource.getpagesize()


def membership_digest(comm, membership) -> str | None:
    # The digest of every rank's slice back to back in rank order (node order, the ranges being
    # contiguous and ascending), on rank 0; the others send theirs in turn.
    rank, size = comm.Get_rank(), comm.Get_size()
    lengths = comm.gather(len(membership), root=0)
    if rank != 0:
        comm.Send(membership, dest=0, tag=11)
        return None
    digest = hashlib.sha256(membership.tobytes())
    for source in range(1, size):
        part = np.empty(lengths[source], dtype="<i4")
        comm.Recv(part, source=source, tag=11)
        digest.update(part.tobytes())
    return digest.hexdigest()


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
    resident_before = resident_bytes()
    steps: dict[str, float] = {}
    peaks: dict[str, int] = {}  # the high-water mark of the resident set after each step

    def step(name, work):
        comm.Barrier()
        start = time.perf_counter()
        result = work()
        comm.Barrier()
        steps[name] = time.perf_counter() - start
        peaks[name] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        return result

    graph = step("construction", lambda: RankGraph(comm, n, sources, targets))
    seeds = step("seeding", graph.seed_labels)
    step("levels", graph.levels)
    labels, changes = step("sweeps", lambda: graph.propagate(seeds, max_iter))
    membership, communities = step("compaction", lambda: graph.compact(labels))
    digest = membership_digest(comm, membership.astype("<i4"))
    report = {
        "phases": graph.phases,
        "peak_bytes": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024,
        "resident_before_bytes": resident_before,
        "peak_after_step_bytes": peaks,
        "longest_superstep": graph.longest_superstep,
        "entries": int(graph.offsets[-1]),
        "ghosts": len(graph.ghosts),
        "owned": graph.owned,
        "levels": graph.level_count,
        "supersteps_per_sweep": len(graph.levels()),
    }
    reports = comm.gather(report, root=0)
    if rank == 0:
        print(
            json.dumps(
                {
                    "steps": steps,
                    "digest": digest,
                    "changes": changes,
                    "communities": communities,
                    "starts": graph.starts.tolist(),
                    "ranks": reports,
                }
            )
        )


if __name__ == "__main__":
    main()
