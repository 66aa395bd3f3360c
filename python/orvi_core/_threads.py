"""How many threads a run of the engine gets: the caller's choice, else ORVI_CORE_THREADS, else the
CPUs this process may run on."""

from __future__ import annotations

import operator
import os
import re

THREADS_VARIABLE = "ORVI_CORE_THREADS"
# The engine counts threads in a C int.
MOST_THREADS = 2**31 - 1
_POSITIVE_DECIMAL = re.compile(r"\s*[0-9]+\s*", re.ASCII)


def resolve_threads(threads: int | None) -> int:
    """The number of threads for one run: `threads` itself, checked, or the default when None.

    The default is ORVI_CORE_THREADS when it is set (a positive integer), else the number of CPUs
    in this process's affinity mask (``os.cpu_count()`` where the platform has none).
    """
    if threads is None:
        return default_threads()
    if isinstance(threads, bool):  # an int to Python, but never meant as a count
        raise TypeError("threads must be an integer, got bool")
    try:
        count = operator.index(threads)
    except TypeError:
        raise TypeError(f"threads must be an integer, got {type(threads).__name__}") from None
    return _checked(count, "threads")


def default_threads() -> int:
    """The number of threads when none is asked for: ORVI_CORE_THREADS, else the usable CPUs."""
    text = os.environ.get(THREADS_VARIABLE)
    if text is not None:
        if not _POSITIVE_DECIMAL.fullmatch(text):
            raise ValueError(f"{THREADS_VARIABLE} must be a positive integer, got {text!r}")
        return _checked(int(text), THREADS_VARIABLE)
    return usable_cpus()


def usable_cpus() -> int:
    """The CPUs this process may run on (its affinity mask), at least 1."""
    affinity = getattr(os, "sched_getaffinity", None)
    if affinity is not None:
        return max(len(affinity(0)), 1)
    return os.cpu_count() or 1


def _checked(count: int, name: str) -> int:
    if count < 1:
        raise ValueError(f"{name} must be at least 1, got {count}")
    if count > MOST_THREADS:
        raise ValueError(f"{name} must be at most {MOST_THREADS}, got {count}")
    return count
