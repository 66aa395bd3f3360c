"""Type stub of orvi_core._engine, the engine on several threads, shipped beside the extension.

The signatures are those that pybind11 generates, with the edge list widened to what the module
takes at run time (numpy arrays through the buffer protocol) and the results spelled out.
"""

import collections.abc
import typing

import numpy
import numpy.typing
from typing_extensions import Buffer, Never

_Id: typing.TypeAlias = typing.SupportsInt | typing.SupportsIndex
_Edges: typing.TypeAlias = collections.abc.Sequence[tuple[_Id, _Id]] | Buffer
_Progress: typing.TypeAlias = collections.abc.Callable[[str, int, int], object] | None

DEFAULT_THREADS_FROM: int

# The arrays of a rank's part of a distributed run (orvi_core.distributed): numpy arrays in and
# out of these exact dtypes, contiguous and 1-D, never converted (TypeError otherwise).
_I32: typing.TypeAlias = numpy.typing.NDArray[numpy.int32]
_I64: typing.TypeAlias = numpy.typing.NDArray[numpy.int64]
_F64: typing.TypeAlias = numpy.typing.NDArray[numpy.float64]
_U8: typing.TypeAlias = numpy.typing.NDArray[numpy.uint8]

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

class RankPart(metaclass=_pybind11_type):
    """One rank's part of a distributed run, owning its arrays: the lists of the owned nodes of
    one range of ids, their slots and ghosts, weights, strengths, levels, supersteps and labels.
    Each call checks what it is handed (ValueError) and is made between two exchanges."""

    def __init__(self, starts: _I64, rank: _Id) -> None:
        """starts: where every rank's range of ids starts, ranks + 1 bounds from 0."""
    @property
    def ranks(self) -> int: ...
    @property
    def first(self) -> int: ...
    @property
    def owned(self) -> int: ...
    @property
    def entry_count(self) -> int: ...
    @property
    def slot_count(self) -> int: ...
    @property
    def step_count(self) -> int: ...
    @property
    def starts(self) -> _I64: ...
    @property
    def offsets(self) -> _I64: ...
    @property
    def neighbours(self) -> _I32: ...
    @property
    def slots(self) -> _I32: ...
    @property
    def degrees(self) -> _I64: ...
    @property
    def ghosts(self) -> _I32: ...
    @property
    def weights(self) -> _F64: ...
    @property
    def strengths(self) -> _F64: ...
    @property
    def levels(self) -> _I64: ...
    @property
    def ghost_levels(self) -> _I64: ...
    @property
    def labels(self) -> _I32: ...
    def entries_by_owner(self, sources: _I32, targets: _I32) -> tuple[_I32, _I32, _I64]:
        """Every pair's two entries grouped by owner: (nodes, neighbours, counts)."""
    def build_lists(self, nodes: _I32, neighbours: _I32) -> None:
        """The owned nodes' sorted lists from their entries, the ghosts and the slots."""
    def weigh_owned_pairs(self, ghost_degrees: _I64) -> tuple[_I64, _I64]:
        """Weighs the pairs of two owned nodes; returns the lists to send, (ranks, nodes)."""
    def gather_lists(self, nodes: _I64) -> _I32:
        """The lists of the given owned nodes, back to back."""
    def weigh_arrived(self, ids: _I32, lengths: _I64, values: _I32) -> None:
        """Weighs the waiting pairs whose ghost's list arrived."""
    def finish_here(self) -> tuple[_I32, _I32, _F64]:
        """The pairs with a ghost weighed here, by ghost then node: (ghost ids, node ids, weights)."""
    def fill_weights(self, nodes: _I32, ids: _I32, weights: _F64) -> None:
        """The weights other ranks found for pairs of owned nodes."""
    def weights_at(self, nodes: _I32, ids: _I32) -> _F64:
        """The weight of each pair (nodes[k], ids[k]) of an owned node."""
    def find_strengths(self) -> None:
        """Each owned node's strength, from its weights in list order."""
    def take_ghost_strengths(self, strengths: _F64) -> None:
        """The ghosts' strengths, from their owners."""
    def attachments(self, threshold: float) -> _I32:
        """The node each owned node attaches to, or its own id."""
    def start_levels(self) -> None:
        """Starts the levels' wavefront."""
    def settle(self) -> _I64:
        """Settles the nodes whose earlier neighbours all are; returns them."""
    def receive_levels(self, ghosts: _I64, levels: _I64) -> None:
        """Takes the levels of ghosts that their owners settled."""
    def take_level_peers(self, serve: _I64, serve_counts: _I64, ghost_counts: _I64) -> None:
        """Who holds which owned nodes as ghosts, for the wavefront's exchanges."""
    def settle_for_peers(self) -> tuple[_I64, _I64, int]:
        """Settles what it can; returns the rows per peer, the rows and how many settled."""
    def receive_from_peers(self, rows: _I64, counts: _I64) -> None:
        """Takes the levels that the peers' settle_for_peers wrote here."""
    def first_reads(self, levels: _Id) -> _I64:
        """For each level, the first later level that reads its labels on this rank."""
    def add_step(
        self, nodes: _I64, send: _I64, send_counts: _I64, receive: _I64, receive_counts: _I64
    ) -> None:
        """Adds a superstep of the sweeps: its nodes, what it sends and receives."""
    def plan_steps(self, run_of_level: _I64) -> _I64:
        """Makes the supersteps from the runs of levels; returns the labels each one moves."""
    def step(self, index: _Id) -> tuple[_I64, _I64, _I64, _I64, _I64]:
        """A superstep's nodes, send list and counts, receive list and counts."""
    def clear_steps(self) -> None:
        """Forgets the supersteps added."""
    def end_sweeps(self) -> None:
        """Lets go of what only the sweeps need (the labels stay)."""
    def start_sweeps(self, labels: _I32) -> None:
        """Starts the sweeps from every slot's label."""
    def visit(self, step: _Id) -> int:
        """Visits a superstep's nodes; returns how many changed label."""
    def changed_labels(self, step: _Id) -> tuple[_I32, _I64]:
        """The labels of a superstep's send list changed since sent: (pairs, pair_counts)."""
    def receive_changed(self, step: _Id, pairs: _I32, pair_counts: _I64) -> None:
        """Takes the changed labels received after a superstep."""

class rank_part(metaclass=_pybind11_type):
    """The kernels of one rank of a distributed run, each on its own (RankPart is made of them)."""

    def __init__(self, /, *args: Never, **kwargs: Never) -> None:
        """Never made: a namespace of static functions (TypeError)."""
    @staticmethod
    def group_order(keys: _I32 | _I64, key_count: _Id) -> _I64:
        """The stable order that groups the items by key: a counting sort."""
    @staticmethod
    def owners_of(ids: _I32 | _I64, starts: _I64) -> _I64:
        """The rank whose range of ids holds each id."""
    @staticmethod
    def entries_by_owner(sources: _I32, targets: _I32, starts: _I64) -> tuple[_I32, _I32, _I64]:
        """Every pair's two entries grouped by owner: (nodes, neighbours, counts)."""
    @staticmethod
    def build_lists(nodes: _I32, neighbours: _I32, first: _Id, owned: _Id) -> tuple[_I64, _I32]:
        """The owned nodes' sorted lists from their entries: (offsets, neighbours)."""
    @staticmethod
    def slots_of(neighbours: _I32, first: _Id, owned: _Id, ghosts: _I32) -> _I32:
        """Every entry's slot among the owned nodes and the ghosts."""
    @staticmethod
    def gather_lists(offsets: _I64, neighbours: _I32, nodes: _I64) -> _I32:
        """The lists of the given owned nodes, back to back."""
    @staticmethod
    def ghost_lists(offsets: _I64, slots: _I32, ghosts: _Id) -> tuple[_I64, _I64]:
        """Each ghost's owned neighbours, one per entry: (ghost_offsets, ghost_neighbours)."""
    @staticmethod
    def common_counts(
        a_offsets: _I64,
        a_values: _I32,
        b_offsets: _I64,
        b_values: _I32,
        a_node: _I64,
        b_node: _I64,
    ) -> _I64:
        """Sizes of the multiset intersections of the lists a_node[k] and b_node[k]."""
    @staticmethod
    def pair_weights(common: _I64, degree_u: _I64, degree_v: _I64) -> _F64:
        """(c + 1) / (deg u + deg v - c + 1) of every pair."""
    @staticmethod
    def weigh_owned_pairs(
        offsets: _I64,
        neighbours: _I32,
        slots: _I32,
        ghost_degrees: _I64,
        first: _Id,
        starts: _I64,
        entry_weights: _F64,
    ) -> tuple[_I64, _I64, _I64, _I64]:
        """Weighs the pairs of two owned nodes; returns (here_nodes, here_ghosts, send_ranks,
        send_nodes)."""
    @staticmethod
    def fill_weights(
        offsets: _I64, neighbours: _I32, nodes: _I64, ids: _I32, weights: _F64, entry_weights: _F64
    ) -> None:
        """Gives the entries of ids[k] in the list of nodes[k] the weight weights[k]."""
    @staticmethod
    def weights_at(
        offsets: _I64, neighbours: _I32, entry_weights: _F64, nodes: _I64, ids: _I32
    ) -> _F64:
        """The weight of the entry of ids[k] in the list of nodes[k]."""
    @staticmethod
    def strengths(offsets: _I64, weights: _F64) -> _F64:
        """Each list's weights summed from 0 in list order."""
    @staticmethod
    def inside_entries(offsets: _I64, slots: _I32, slot_labels: _I32) -> _I64:
        """Per owned node, the entries of its list whose neighbour has its label."""
    @staticmethod
    def add_weights(weights: _F64, sum: float, squares: float) -> tuple[float, float]:
        """The threshold's sum and sum of squares carried on over `weights`."""
    @staticmethod
    def weight_threshold(sum: float, squares: float, pair_count: _Id) -> float:
        """The seeding threshold of the pairs from their two sums."""
    @staticmethod
    def vote_factors(strengths: _F64) -> _F64:
        """log(e + strength) per slot."""
    @staticmethod
    def attachments(
        offsets: _I64,
        slots: _I32,
        weights: _F64,
        slot_ids: _I32,
        slot_strengths: _F64,
        threshold: float,
    ) -> _I32:
        """The node each owned node attaches to, or its own id."""
    @staticmethod
    def require_memory(bytes: _Id, what: str) -> None:
        """MemoryError naming `what` when `bytes` are more than this process can ever use."""
    @staticmethod
    def first_reads(
        ghost_offsets: _I64,
        ghost_neighbours: _I64,
        levels_of: _I64,
        ghost_levels: _I64,
        levels: _Id,
    ) -> _I64:
        """For each level, the first later level that reads its labels on this rank."""

    class LevelWavefront(metaclass=_pybind11_type):
        """The levels' wavefront over arrays the caller holds."""

        def __init__(
            self,
            offsets: _I64,
            slots: _I32,
            slot_strengths: _F64,
            slot_ids: _I32,
            ghost_offsets: _I64,
            ghost_neighbours: _I64,
            levels: _I64,
            ghost_levels: _I64,
        ) -> None: ...
        def settle(self) -> _I64:
            """Settles the nodes whose earlier neighbours all are; returns them."""
        def receive(self, ghosts: _I64, levels: _I64) -> None:
            """Takes the levels of ghosts that their owners settled."""

    class Sweeps(metaclass=_pybind11_type):
        """The sweeps over arrays the caller holds."""

        def __init__(
            self,
            offsets: _I64,
            slots: _I32,
            votes: _F64,
            ghost_offsets: _I64,
            ghost_neighbours: _I64,
            labels: _I32,
            stale: _U8,
        ) -> None: ...
        def visit(self, nodes: _I64) -> int:
            """Visits the owned nodes given; returns how many changed label."""
        def changed_labels(self, nodes: _I64, part_counts: _I64) -> tuple[_I32, _I64]:
            """The labels of a send list that changed since sent: (pairs, pair_counts)."""
        def receive_changed(
            self, slots: _I64, slot_counts: _I64, pairs: _I32, pair_counts: _I64
        ) -> None:
            """Takes the changed labels received, flagging the owned neighbours of each."""

def used_names(ids: Buffer, name_count: int, first_appearance: bool) -> tuple[bytes, bytes]:
    """(order, renumbered): the names that the int32 ids use, in ascending order or in order
    of first appearance, and every id renumbered among them, as bytes of int64."""

def first_rows(ids: Buffer, distinct: int) -> bytes:
    """The first row of every id 0..distinct-1 among the int64 ids, as bytes of int64."""

def take_names(text: Buffer, ends: Buffer, order: Buffer) -> tuple[bytes, bytes]:
    """(text, ends): the names at the int64 positions of order, in that order."""
