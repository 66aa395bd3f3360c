"""Type stub of orvi_core._engine, the engine on several threads, shipped beside the extension.

The signatures are those that pybind11 generates, with the edge list widened to what the module
takes at run time (numpy arrays through the buffer protocol) and the results spelled out.
"""

import collections.abc
import typing

from typing_extensions import Buffer, Never

_Id: typing.TypeAlias = typing.SupportsInt | typing.SupportsIndex
_Edges: typing.TypeAlias = collections.abc.Sequence[tuple[_Id, _Id]] | Buffer
_Progress: typing.TypeAlias = collections.abc.Callable[[str, int, int], object] | None

DEFAULT_THREADS_FROM: int

@typing.type_check_only
class _pybind11_type(type):
    """The metaclass of every pybind11 class (pybind11_builtins.pybind11_type), not importable."""

class Membership(metaclass=_pybind11_type):
    """A run's communities by node id: a buffer of int32 (numpy.asarray views it in place)."""

    def __init__(self, /, *args: Never, **kwargs: Never) -> None:
        """Not made from Python: only detection runs return one (TypeError otherwise)."""
    def __buffer__(self, flags: int, /) -> memoryview: ...
    def __release_buffer__(self, buffer: memoryview, /) -> None: ...
    def __len__(self) -> int: ...

class CommunityGraph(metaclass=_pybind11_type):
    """The graph model of a node count and an edge list, for detection runs on any threads."""

    def __init__(
        self,
        node_count: _Id,
        edges: _Edges,
        *,
        threads: _Id = 1,
        progress: _Progress = None,
        threads_from: _Id = 524288,
    ) -> None:
        """Builds the graph on `threads` threads (fewer than `threads_from` neighbour entries: on
        the calling thread)."""

    @staticmethod
    def from_columns(
        node_count: _Id | None,
        sources: Buffer,
        targets: Buffer,
        *,
        threads: _Id = 1,
        progress: _Progress = None,
        threads_from: _Id = 524288,
    ) -> CommunityGraph:
        """Builds the graph of the edges (sources[k], targets[k]): two 1-D integer buffers of one
        length, any item size, stride and byte order, read in place. node_count None: the
        largest id plus one."""

    def detect(
        self,
        max_iter: _Id = 50,
        *,
        threads: _Id = 1,
        progress: _Progress = None,
        threads_from: _Id = 524288,
        level_entries: _Id = 0,
    ) -> tuple[Membership, list[int]]:
        """Returns (membership, labels changed per sweep) after at most max_iter sweeps."""

    @property
    def node_count(self) -> int: ...
    @property
    def edge_count(self) -> int: ...

class LabelColumn(metaclass=_pybind11_type):
    """The distinct labels of number_columns in ascending order: a buffer of int64 (uint64 when
    a label is beyond the int64 range)."""

    def __init__(self, /, *args: Never, **kwargs: Never) -> None:
        """Not made from Python: only number_columns returns one (TypeError otherwise)."""
    def __buffer__(self, flags: int, /) -> memoryview: ...
    def __release_buffer__(self, buffer: memoryview, /) -> None: ...
    def __len__(self) -> int: ...

class RankColumn(metaclass=_pybind11_type):
    """The node ids of one column of number_columns, by row: a buffer of int32."""

    def __init__(self, /, *args: Never, **kwargs: Never) -> None:
        """Not made from Python: only number_columns returns one (TypeError otherwise)."""
    def __buffer__(self, flags: int, /) -> memoryview: ...
    def __release_buffer__(self, buffer: memoryview, /) -> None: ...
    def __len__(self) -> int: ...

def number_columns(
    sources: Buffer, targets: Buffer, *, threads: _Id = 1
) -> tuple[LabelColumn, RankColumn, RankColumn]:
    """Numbers two 1-D integer columns of labels: returns (labels, sources, targets), the
    distinct labels in ascending order (a LabelColumn of int64, or of uint64 when a label is
    beyond the int64 range) and each column's labels as their ranks among them (RankColumns of
    int32, ready for CommunityGraph.from_columns)."""

class NodeNames(metaclass=_pybind11_type):
    """The names of nodes 0, 1, 2, ..., all in one text buffer."""

    def __init__(self, names: collections.abc.Iterable[str]) -> None:
        """The names of nodes 0, 1, 2, ... from an iterable of str."""
    def __len__(self) -> int: ...
    def __getitem__(self, arg0: _Id, /) -> str: ...
    def tolist(self) -> list[str]: ...
