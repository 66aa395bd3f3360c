"""A job of the distributed tests: one rank's pairs are bad; every rank must raise the same
ValueError, which each writes to OUT.rank.txt.

    python bad_pairs_job.py OUT CASE"""

import sys
from pathlib import Path

import numpy as np
from mpi4py import MPI

from orvi_core.distributed import detect


def main():
    out, case = sys.argv[1], sys.argv[2]
    comm = MPI.COMM_WORLD
    rank, size = comm.Get_rank(), comm.Get_size()
    node_count = 10
    sources = np.array([rank % 10, (rank + 1) % 10], dtype=np.int64)
    targets = np.array([(rank + 2) % 10, (rank + 3) % 10], dtype=np.int64)
    if case == "too large" and rank == 1:
        targets[1] = 10
    if case == "negative" and rank == size - 1:
        sources[0] = -4
    if case == "lengths" and rank == 0:
        targets = targets[:1]
    if case == "floats" and rank == 2:
        sources = sources.astype(np.float64)
    if case == "node count":
        node_count = -1
    try:
        detect(comm, node_count, sources, targets)
        message = "no error"
    except ValueError as error:
        message = str(error)
    Path(f"{out}.{rank}.txt").write_text(message)


if __name__ == "__main__":
    main()
