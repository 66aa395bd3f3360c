"""A job of the writing tests: every input of a JSON plan read by read_rank_edges, every rank
taking the names of its range of nodes and their labels (a .npy of every node's label, given by
the test), then every run of the plan writing them; each rank records the error it raised.

    python write_job.py PLAN.json OUT_DIR

A run's "fail_rank" makes that rank's writes fail as a full disk would.
"""

import contextlib
import errno
import json
import os
import sys
from pathlib import Path
from unittest import mock

import numpy as np
from mpi4py import MPI

from orvi_core import _membership_output
from orvi_core.distributed.reading import read_rank_edges
from orvi_core.distributed.writing import write_rank_membership, write_rank_shards

WRITERS = {"one": write_rank_membership, "shards": write_rank_shards}


def node_range(node_count: int, rank: int, ranks: int) -> tuple[int, int]:
    """Uneven ranges (the first ranks get fewer nodes, some none), contiguous and covering all."""
    return (
        node_count * rank * rank // (ranks * ranks),
        node_count * (rank + 1) * (rank + 1) // (ranks * ranks),
    )


def full_disk(*_args, **_kwargs):
    raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))


def main() -> None:
    comm = MPI.COMM_WORLD
    rank, ranks = comm.Get_rank(), comm.Get_size()
    plan = json.loads(Path(sys.argv[1]).read_text(encoding="utf-8"))
    out = Path(sys.argv[2])
    rows = {}
    for source in plan["inputs"]:
        edges = read_rank_edges([source["path"]], comm)
        first, last = node_range(edges.node_count, rank, ranks)
        labels = np.load(source["labels"])[first:last].astype(np.int32)
        rows[source["id"]] = (edges.names_of(comm, first, last), labels)
    for run in plan["runs"]:
        names, labels = rows[run["input"]]
        failing = contextlib.nullcontext()
        if run.get("fail_rank") == rank:
            failing = contextlib.ExitStack()
            failing.enter_context(mock.patch.object(os, "pwrite", full_disk))
            failing.enter_context(mock.patch.object(_membership_output, "_write_blocks", full_disk))
        found = {}
        try:
            with failing:
                WRITERS[run["mode"]](comm, run["path"], run["format"], names, labels)
        except OSError as error:
            found = {"errno": error.errno, "filename": error.filename}
        path = out / f"{run['id']}.{rank}.json"
        path.write_text(json.dumps(found), encoding="utf-8")


main()
