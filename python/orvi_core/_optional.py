"""Imports of the optional libraries, each with the extra that installs it."""

from __future__ import annotations

import importlib
from types import ModuleType

# Top-level module -> the extra of orvi-core that brings it.
EXTRAS = {
    "numpy": "numpy",
    "networkx": "networkx",
    "igraph": "igraph",
    "scipy": "scipy",
    "pandas": "pandas",
    "pyarrow": "parquet",
    "sklearn": "scoring",
    "mpi4py": "mpi",
}


class MissingDependencyError(ModuleNotFoundError):
    """An optional library that a function of orvi_core needs is not installed."""


def require(module: str, needed_by: str, extra: str | None = None) -> ModuleType:
    """Imports `module` for the function `needed_by`, or says which extra brings it.

    The extra is `extra` when given (one that brings everything the function needs), else the
    library's own.
    """
    try:
        return importlib.import_module(module)
    except ModuleNotFoundError as error:
        top = module.partition(".")[0]
        if error.name not in (top, module):
            raise  # installed, but something it imports is missing: the original error says what
        extra = extra or EXTRAS[top]
        raise MissingDependencyError(
            f"orvi_core.{needed_by} needs {top}, which is not installed: "
            f'pip install "orvi-core[{extra}]"',
            name=top,
        ) from error
