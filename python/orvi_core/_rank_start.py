"""What a rank's process sets before MPI and numpy start, when it is a rank of a job (imported
by orvi_core.distributed before either; it needs neither).

Transports: Open MPI's wheel opens every transport it was built with when a rank starts; on a
host without a fabric its libfabric transport (``ofi``) alone takes about a second of every
rank's start, and ranks on one host talk through shared memory anyway. So when the launcher says
that every rank of the job is on this host, and nobody chose the byte transports (``--mca btl
...`` or ``OMPI_MCA_btl``), the ranks leave ``ofi`` out. A job over several hosts, a launcher
that does not say (srun, another MPI), or a chosen transport is left exactly as it is.

BLAS threads: numpy's OpenBLAS starts a thread per core in every process that imports it, which
the ranks never use (the engine does no linear algebra): P ranks on one host would start P
threads per core, a sixth of a second of a job's start. A rank whose BLAS threads nobody chose
(``OPENBLAS_NUM_THREADS``, ``OMP_NUM_THREADS``) starts one.
"""

from __future__ import annotations

import os
import sys
from collections.abc import MutableMapping

BYTE_TRANSPORTS = "OMPI_MCA_btl"
WITHOUT_FABRIC = "^ofi"
BLAS_THREADS = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS")
# What the launchers give every rank: Open MPI's mpirun, PMIx and PMI (MPICH's, srun's).
RANK_MARKS = ("OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_SIZE")


def prefer_shared_memory(environment: MutableMapping[str, str] | None = None) -> bool:
    """Leaves ofi out of the byte transports of a job whose ranks all run on this host (must be
    called before MPI starts, that is before ``mpi4py.MPI`` is imported). True when it did."""
    environment = os.environ if environment is None else environment
    ranks = environment.get("OMPI_COMM_WORLD_SIZE")
    on_this_host = environment.get("OMPI_COMM_WORLD_LOCAL_SIZE")
    if ranks is None or ranks != on_this_host or BYTE_TRANSPORTS in environment:
        return False
    environment[BYTE_TRANSPORTS] = WITHOUT_FABRIC
    return True


def one_blas_thread(
    environment: MutableMapping[str, str] | None = None, numpy_loaded: bool | None = None
) -> bool:
    """Gives a rank's BLAS one thread when nobody chose how many and numpy is not loaded yet
    (OpenBLAS reads its count once, when numpy loads it). True when it did."""
    environment = os.environ if environment is None else environment
    if numpy_loaded is None:
        numpy_loaded = "numpy" in sys.modules
    rank = any(mark in environment for mark in RANK_MARKS)
    chosen = any(name in environment for name in BLAS_THREADS)
    if numpy_loaded or not rank or chosen:
        return False
    environment["OPENBLAS_NUM_THREADS"] = "1"
    return True
