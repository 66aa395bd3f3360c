"""Communities of graphs too large for one machine, on the ranks of an MPI job.

    mpirun -n 8 python -m orvi_core.distributed edges-*.parquet -o communities.tsv

Every rank reads its own part of the input, holds the nodes of one contiguous range of ids with
their neighbour lists, and runs each step of the engine on them; the ranks exchange only what
their neighbours' owners need. The result is the one-machine result, bit for bit, for every
number of ranks. Needs ``pip install "orvi-core[mpi]"`` (mpi4py and Open MPI).
"""

from .._rank_start import one_blas_thread, prefer_shared_memory

# Before numpy's first import and before the first import of mpi4py.MPI below starts MPI.
one_blas_thread()
prefer_shared_memory()

from .._optional import require

require("numpy", "distributed", "mpi")
require("mpi4py", "distributed", "mpi")

from .checkpoint import Checkpoint, CheckpointError
from .command import Run, main, run
from .detection import RankDetection, detect

__all__ = ["Checkpoint", "CheckpointError", "RankDetection", "Run", "detect", "main", "run"]
