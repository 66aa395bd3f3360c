"""How the commands' processes end."""

from __future__ import annotations

import gc
import sys
from typing import NoReturn


def finish(status: int) -> NoReturn:
    """Ends the process of a command with `status`, after telling the collector to leave every
    object that exists as it is (gc.freeze). At exit the interpreter's last collections would
    otherwise walk every object the run made, only to free memory that the process gives back
    whole; files, atexit functions and MPI's finalisation still run as in any exit."""
    gc.freeze()
    sys.exit(status)
