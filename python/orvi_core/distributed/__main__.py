"""mpirun -n P python -m orvi_core.distributed INPUT... -o OUTPUT"""

import sys

try:
    from .command import main
except ImportError as error:  # mpi4py, or the MPI library beneath it, is missing
    if "mpi4py" not in str(error) and "libmpi" not in str(error):
        raise
    sys.exit(
        f"orvi-core: error: the distributed engine needs mpi4py and MPI "
        f'(pip install "orvi-core[mpi]"): {error}'
    )

sys.exit(main())
