"""Type stub of orvi_core._engine, the engine on several threads, shipped beside the extension.

The signatures are those that pybind11 generates, with the edge list widened to what the module
takes at run time (numpy arrays through the buffer protocol) and the results spelled out.
"""

import collections.abc
import types
import typing

from typing_extensions import Buffer, Never

_Id: typing.TypeAlias = typing.SupportsInt | typing.SupportsIndex
_Edges: typing.TypeAlias = collections.abc.Sequence[tuple[_Id, _Id]] | Buffer
_Progress: typing.TypeAlias = collections.abc.Callable[[str, int, int], object] | None

DEFAULT_THREADS_FROM: int

# The kernels of one rank of a distributed run (orvi_core.distributed): numpy arrays in and out,
# every dtype checked at run time.
rank_part: types.ModuleType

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

    @staticmethod
    def from_edge_file(
        file: EdgeFile,
        *,
        threads: _Id = 1,
        progress: _Progress = None,
        threads_from: _Id = 524288,
    ) -> CommunityGraph:
        """Builds the graph of an EdgeFile, one node per name, on `threads` threads."""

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

class NodeNames(metaclass=_pybind11_type):
    """The names of nodes 0, 1, 2, ...: one text buffer, a str made on each access."""

    def __init__(self, names: collections.abc.Iterable[str]) -> None: ...
    def __len__(self) -> int: ...
    def __getitem__(self, index: typing.SupportsIndex, /) -> str: ...
    def tolist(self) -> list[str]: ...

class EdgeArray(metaclass=_pybind11_type):
    """The pairs of an EdgeFile: an (m, 2) int32 buffer (numpy.asarray views it in place)."""

    def __init__(self, /, *args: Never, **kwargs: Never) -> None:
        """Not made from Python: only an EdgeFile lends one."""
    def __buffer__(self, flags: int, /) -> memoryview: ...
    def __release_buffer__(self, buffer: memoryview, /) -> None: ...
    def __len__(self) -> int: ...

class EdgeFile(metaclass=_pybind11_type):
    """The graph of a file: its node names, its pairs and what the reader noticed."""

    def __init__(self, /, *args: Never, **kwargs: Never) -> None:
        """Not made from Python: only a reader returns one."""
    @property
    def names(self) -> NodeNames: ...
    @property
    def edges(self) -> EdgeArray: ...
    @property
    def header(self) -> list[str] | None: ...
    @property
    def third_column(self) -> bool: ...
    @property
    def node_count(self) -> int: ...
    @property
    def edge_count(self) -> int: ...

class EdgeListFormatError(ValueError):
    """A line that the edge-list reader refuses: args are (kind, line, fields, text)."""

def takes_header(
    header: str, lines_with_fields: int, later_integers: bool, first: collections.abc.Sequence[str]
) -> bool:
    """Whether the first line with fields (its fields: first) is a header, for header
    'auto', 'yes' or 'no', of lines_with_fields lines with fields, every line after the
    first naming two integers when later_integers."""

def looks_like_header(names: collections.abc.Sequence[str]) -> bool:
    """Whether a first line read as an edge, its two names, looks like a header's (neither
    name an integer; the caller checks they occur on no other line)."""

class EdgeListReader(metaclass=_pybind11_type):
    """A reader of edge-list text fed block by block."""

    def __init__(self, header: str = "auto", *, threads: _Id = 1) -> None:
        """A reader of edge-list text; header is 'auto', 'yes' or 'no'."""
    def feed(self, data: Buffer) -> None:
        """Reads every line that these bytes complete; the text after the last newline waits
        for the next feed."""
    def finish(self) -> EdgeFile:
        """Reads the last line and returns the EdgeFile; the reader takes nothing more."""
    @property
    def lines(self) -> int: ...

class MembershipWriter(metaclass=_pybind11_type):
    """The membership file of node names and one int32 label each, in blocks of bytes."""

    def __init__(
        self, names: NodeNames, labels: Buffer, format: str, *, block_bytes: _Id = 4194304
    ) -> None:
        """The membership file of `names` and one int32 label each, in blocks of bytes."""
    def __iter__(self) -> MembershipWriter: ...
    def __next__(self) -> bytes: ...

def first_name_tsv_cannot_hold(names: NodeNames) -> int | None:
    """The first node whose name holds a tab, a newline or a carriage return, None when none
    does."""

class MatrixMarketError(ValueError):
    """A Matrix Market file at fault: args are (line, message)."""

class MatrixMarketReader(metaclass=_pybind11_type):
    """A reader of one Matrix Market coordinate file, fed its bytes block by block."""

    def __init__(self, *, threads: _Id = 1) -> None:
        """A reader of one Matrix Market coordinate file, whose entry lines are parsed on
        `threads` threads."""
    def feed(self, data: Buffer) -> None:
        """Reads the lines that the bytes-like `data` completes; the rest waits for the next
        block."""
    def finish(self) -> EdgeFile:
        """Reads the last line, checks the file's counts and returns its EdgeFile."""
    @property
    def lines(self) -> int:
        """The lines read so far."""

class LabelColumn(metaclass=_pybind11_type):
    """The distinct labels of number_columns in ascending order: a buffer of int64 (uint64 when
    a label is beyond the int64 range)."""

    def __init__(self, /, *args: Never, **kwargs: Never) -> None:
        """Not made from Python: only number_columns returns one (TypeError otherwise)."""
    def __buffer__(self, flags: int, /) -> memoryview: ...
    def __release_buffer__(self, buffer: memoryview, /) -> None: ...
    def __len__(self) -> int: ...
    def names(self) -> NodeNames:
        """The labels in decimal as NodeNames: the name of node i is labels[i]."""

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

class CountColumn(metaclass=_pybind11_type):
    """A count per community, as a buffer of int64."""

    def __init__(self, /, *args: Never, **kwargs: Never) -> None:
        """Not made from Python: only quality() returns one (TypeError otherwise)."""
    def __buffer__(self, flags: int, /) -> memoryview: ...
    def __release_buffer__(self, buffer: memoryview, /) -> None: ...
    def __len__(self) -> int: ...

class CommunityLabels(metaclass=_pybind11_type):
    """The label of every community, ascending, as a buffer of int64."""

    def __init__(self, /, *args: Never, **kwargs: Never) -> None:
        """Not made from Python: only quality() returns one (TypeError otherwise)."""
    def __buffer__(self, flags: int, /) -> memoryview: ...
    def __release_buffer__(self, buffer: memoryview, /) -> None: ...
    def __len__(self) -> int: ...

class RatioColumn(metaclass=_pybind11_type):
    """A ratio per community, as a buffer of double."""

    def __init__(self, /, *args: Never, **kwargs: Never) -> None:
        """Not made from Python: only quality() returns one (TypeError otherwise)."""
    def __buffer__(self, flags: int, /) -> memoryview: ...
    def __release_buffer__(self, buffer: memoryview, /) -> None: ...
    def __len__(self) -> int: ...

_Quality: typing.TypeAlias = tuple[
    float, float, int, CommunityLabels, CountColumn, CountColumn, CountColumn, RatioColumn
]

def quality(
    node_count: _Id,
    edges: _Edges,
    membership: Buffer,
    *,
    resolution: float = 1.0,
    threads: _Id = 1,
    threads_from: _Id = 524288,
) -> _Quality:
    """The quality of the partition `membership` (a 1-D integer buffer, one label per node) of
    the graph of `edges`. Returns (modularity, coverage, singletons, labels, sizes, internal,
    cut, conductance), the last five by community in ascending order of label."""

def quality_of_columns(
    node_count: _Id | None,
    sources: Buffer,
    targets: Buffer,
    membership: Buffer,
    *,
    resolution: float = 1.0,
    threads: _Id = 1,
    threads_from: _Id = 524288,
) -> _Quality:
    """The quality of the partition `membership` of the graph of the edges (sources[k],
    targets[k]), read in place; node_count None: the largest id plus one. Returns (modularity,
    coverage, singletons, labels, sizes, internal, cut, conductance), the last five by community
    in ascending order of label."""

def quality_of_edge_file(
    file: EdgeFile,
    membership: Buffer,
    *,
    resolution: float = 1.0,
    threads: _Id = 1,
    threads_from: _Id = 524288,
) -> _Quality:
    """The quality of the partition `membership` of the graph of an EdgeFile, one node per
    name, its pairs read in place. Returns (modularity, coverage, singletons, labels, sizes,
    internal, cut, conductance), the last five by community in ascending order of label."""

def quality_sums(
    before: tuple[float, int, int],
    edge_count: _Id,
    resolution: float,
    sizes: Buffer,
    internal: Buffer,
    cut: Buffer,
) -> tuple[tuple[float, int, int], float, float]:
    """The sums of quality (modularity's sum, internal edges, singletons) carried on from
    `before` over the communities of the counts, in order, by the arithmetic of quality();
    returns (sums, modularity, coverage), the last two as they stand once no community follows
    (NaN when edge_count is 0)."""

def names_buffer(names: NodeNames) -> tuple[bytes, bytes]:
    """The names' text as bytes and their end offsets as bytes of uint64."""

def names_from_buffer(text: Buffer, ends: Buffer) -> NodeNames:
    """NodeNames from a buffer of text and one of uint64 end offsets."""

def name_hashes(text: Buffer, ends: Buffer) -> bytes:
    """The 64-bit hash of every name, as bytes of uint64."""

def integer_name_flags(text: Buffer, ends: Buffer) -> bytes:
    """Whether every name is made of ASCII digits alone, as bytes of 0 and 1."""

def first_appearance_ids(text: Buffer, ends: Buffer) -> tuple[bytes, int]:
    """(ids, distinct): every name's id in order of first appearance, as bytes of int64."""

def integer_name_ranks(text: Buffer, ends: Buffer) -> tuple[bytes, int]:
    """(ranks, distinct): every integer name's rank among the distinct ones, by value then
    text, as bytes of int64."""

def integer_name_ranges(
    bounds_text: Buffer, bounds_ends: Buffer, text: Buffer, ends: Buffer
) -> bytes:
    """For every integer name, how many of the sorted bounds are not after it (int64 bytes)."""

def used_names(ids: Buffer, name_count: int, first_appearance: bool) -> tuple[bytes, bytes]:
    """(order, renumbered): the names that the int32 ids use, in ascending order or in order
    of first appearance, and every id renumbered among them, as bytes of int64."""

def first_rows(ids: Buffer, distinct: int) -> bytes:
    """The first row of every id 0..distinct-1 among the int64 ids, as bytes of int64."""

def take_names(text: Buffer, ends: Buffer, order: Buffer) -> tuple[bytes, bytes]:
    """(text, ends): the names at the int64 positions of order, in that order."""
