"""``python -m orvi_core``: the orvi-core command."""

import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
