"""mpirun -n P python -m orvi_core.distributed INPUT... -o OUTPUT"""

import sys

from .command import main

sys.exit(main())
