"""mpirun -n P python -m orvi_core.distributed INPUT... -o OUTPUT"""

from .._process import finish
from .command import main

finish(main())
