"""A job of the distributed tests: the distributed command, with a fault planted on one rank.

    python command_job.py [--short-of-memory RANK] [--reading-out-of-memory RANK]
                          [--stall RANK FOLDER] -- ARGS...

--short-of-memory makes RANK's memory check ask for more than any machine has;
--reading-out-of-memory makes RANK's edge-list reader run out of memory; --stall makes
RANK write its pid into FOLDER and wait before the sweeps (every other rank writes its pid too),
so that a test can interrupt the job while all ranks are alive."""

import argparse
import os
import sys
import time
from pathlib import Path

from mpi4py import MPI

from orvi_core.distributed import command, detection, reading


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--short-of-memory", type=int)
    parser.add_argument("--reading-out-of-memory", type=int)
    parser.add_argument("--stall", nargs=2)
    parser.add_argument("args", nargs=argparse.REMAINDER)
    options = parser.parse_args()
    rank = MPI.COMM_WORLD.Get_rank()
    if options.short_of_memory == rank:
        detection.BYTES_PER_ENTRY = 2**40
    if options.reading_out_of_memory == rank:

        class OutOfMemory:
            def __init__(self, *args, **kwargs):
                pass

            def feed(self, data):
                raise MemoryError

        reading._engine.EdgeListReader = OutOfMemory  # this rank's process alone
    if options.stall is not None:
        folder = Path(options.stall[1])
        levels = detection.RankGraph.levels

        def stalled(graph):
            # written beside, then renamed: a test that sees the file reads the whole pid
            written = folder / f"rank-{rank}.pid.part"
            written.write_text(str(os.getpid()))
            written.replace(folder / f"rank-{rank}.pid")
            if rank == int(options.stall[0]):
                time.sleep(120)
            return levels(graph)

        detection.RankGraph.levels = stalled
    sys.exit(command.main(options.args[1:] if options.args[:1] == ["--"] else options.args))


if __name__ == "__main__":
    main()
