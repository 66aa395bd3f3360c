"""Type stub of the _orvi_core extension module, with the signatures that pybind11 generates.

The wheel installs it once, as the stub-only package _orvi_core-stubs/__init__.pyi: mypy reads a
stub in site-packages only from a package, and pyright finds *-stubs packages as well.
"""

import collections.abc
import typing

@typing.type_check_only
class _pybind11_type(type):
    """The metaclass of every pybind11 class (pybind11_builtins.pybind11_type), not importable."""

class ORVI_Core(metaclass=_pybind11_type):
    """Community detection on an undirected graph with node ids 0 to node count - 1."""

    def __init__(
        self,
        arg0: typing.SupportsInt | typing.SupportsIndex,
        arg1: collections.abc.Sequence[
            tuple[
                typing.SupportsInt | typing.SupportsIndex,
                typing.SupportsInt | typing.SupportsIndex,
            ]
        ],
        /,
    ) -> None:
        """Builds the graph from the node count and the edge list, both given by position."""

    def fit_predict(
        self, max_iter: typing.SupportsInt | typing.SupportsIndex = 50
    ) -> dict[int, int]:
        """Returns a new dict that maps every node id to a community label 0, 1, 2, ..."""
