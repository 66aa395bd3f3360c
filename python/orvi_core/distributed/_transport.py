"""The transports Open MPI tries when a job's ranks all run on one host.

Open MPI's wheel opens every transport it was built with when a rank starts; on a host without a
fabric its libfabric transport (``ofi``) alone takes about a second of every rank's start, and
ranks on one host talk through shared memory anyway. So when the launcher says that every rank
of the job is on this host, and nobody chose the byte transports (``--mca btl ...`` or
``OMPI_MCA_btl``), the ranks leave ``ofi`` out. A job over several hosts, a launcher that does
not say (srun, another MPI), or a chosen transport is left exactly as it is.
"""

from __future__ import annotations

import os
from collections.abc import MutableMapping

BYTE_TRANSPORTS = "OMPI_MCA_btl"
WITHOUT_FABRIC = "^ofi"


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
