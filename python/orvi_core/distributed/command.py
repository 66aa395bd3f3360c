"""The distributed command: the communities of a graph read from files, on every rank of an MPI
job, written to one file (or one per rank) exactly as `orvi-core` writes it for the same input.

    mpirun -n 8 python -m orvi_core.distributed big.txt -o communities.tsv
    mpirun -n 8 python -m orvi_core.distributed part-*.parquet -o out.tsv --checkpoint ckpt/

Exit status: 0 on success, 1 when an input cannot be read or the output written, 2 for a wrong
command line, 130 when interrupted (Ctrl-C reaching the ranks). A rank that fails (out of
memory, say) ends the whole job with a non-zero status.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import signal
import sys
import threading
import time
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field
from typing import Any, NoReturn

import numpy as np
from mpi4py import MPI

from .. import _messages
from .._membership_output import (
    FORMATS,
    OutputError,
    check_not_an_input,
    check_output_name,
    format_of,
    tsv_refusal,
)
from .._messages import LARGEST_SHOWN
from .._plot import check_plot_name
from .._report import check_written_paths, result_fields
from .._threads import MOST_THREADS
from ..cli import int32_argument, write_report_and_plot
from ..edgelist import HEADER_CHOICES, STDIN, EdgeListError
from ..formats import is_matrix_market, is_table
from ..tables import parse_columns
from ._exchange import exchange
from .checkpoint import Checkpoint, CheckpointError
from .detection import RankDetection, RankGraph
from .reading import ReadingMemoryError


@dataclass
class Run:
    """What a run found: this rank's share of the communities, the sizes of the largest ones
    (on rank 0), the seconds of every phase, and on rank 0 the communities' fields of the
    report when the quality was measured (their count, sizes, singletons, modularity, ...)."""

    detection: RankDetection
    largest: list[int]
    timings: dict[str, float] = field(default_factory=dict)
    communities: dict[str, Any] | None = None


def run(
    inputs: Sequence[str],
    output: str | None,
    *,
    comm: MPI.Comm | None = None,
    output_format: str | None = None,
    max_iter: int = 50,
    header: str = "auto",
    columns: Sequence[str] | None = None,
    shards: bool = False,
    checkpoint: str | None = None,
    threads: int = 1,
    notes: Any = None,
    quality: bool = False,
) -> Run:
    """Reads the graph of `inputs` (one edge-list file read in byte ranges, or shards: edge
    lists, Parquet or Arrow files), finds its communities and writes them to `output` (skipped
    when None); collective over `comm` (default: every rank of the job). `notes(text)` is called
    on rank 0 with what the reading found (a header, a third column). With `quality`, the
    communities' sizes and quality are measured too, as orvi-core measures them."""
    from ._quality import rank_quality
    from .reading import read_rank_edges
    from .writing import write_rank_membership, write_rank_shards

    comm = MPI.COMM_WORLD if comm is None else comm
    timings: dict[str, float] = {}
    with _phase(comm, timings, "read"):
        edges = read_rank_edges(inputs, comm, header=header, columns=columns, threads=threads)
    if notes is not None and comm.Get_rank() == 0:
        for note in _messages.reading_notes(inputs[0], edges, edges.header_like):
            notes(note)
    chosen = output_format or format_of(output)
    if output is not None and chosen == "tsv":
        unwritable = edges.first_name_tsv_cannot_hold(comm)
        if unwritable is not None:  # found alike on every rank
            raise EdgeListError(tsv_refusal(inputs[0], unwritable))
    with _phase(comm, timings, "build"):
        graph = RankGraph(comm, edges.node_count, edges.sources, edges.targets)
        del edges.sources, edges.targets
    with _phase(comm, timings, "detect"):
        saved = Checkpoint(checkpoint, notes=notes) if checkpoint is not None else None
        detection = graph.detect(max_iter, saved)
    membership = detection.membership
    communities = None
    if quality:
        with _phase(comm, timings, "quality"):
            communities = rank_quality(comm, graph, membership, detection.community_count)
    if output is not None:
        with _phase(comm, timings, "write"):
            names = edges.names_of(comm, graph.first, graph.last)
            write = write_rank_shards if shards else write_rank_membership
            write(comm, output, chosen, names, membership)
    largest = largest_communities(comm, membership, detection.community_count)
    return Run(detection, largest, timings, communities)


def largest_communities(comm: MPI.Comm, membership: np.ndarray, count: int) -> list[int]:
    """The sizes of the largest communities, largest first (on rank 0; empty elsewhere): each
    community's nodes are counted at the rank its number falls to."""
    size = comm.Get_size()
    found, counts = np.unique(membership, return_counts=True)
    owner = (found.astype(np.int64) * size // max(count, 1)).astype(np.int64)
    community, part, _ = exchange(comm, owner, found.astype(np.int64), counts.astype(np.int64))
    numbers, at = np.unique(community, return_inverse=True)
    totals = np.zeros(len(numbers), dtype=np.int64)
    np.add.at(totals, at, part)
    top = sorted(totals.tolist(), reverse=True)[:LARGEST_SHOWN]
    tops = comm.gather(top, root=0)
    if tops is None:  # every rank but 0
        return []
    return sorted((t for part in tops for t in part), reverse=True)[:LARGEST_SHOWN]


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command on this rank with the arguments `argv` (default: sys.argv[1:])."""
    comm = MPI.COMM_WORLD
    rank = comm.Get_rank()
    parser = _parser(rank)
    # Every rank checks the same command line alike, without a word to the others, so that a
    # wrong one ends every rank the same way before any work: one line from rank 0, status 2
    # on every rank, MPI finalised as at any exit, and mpirun's own status 2.
    try:
        args = parser.parse_args(argv)
        if STDIN in args.inputs:
            # mpirun hands standard input to rank 0 alone, and not always its end.
            parser.error("the ranks of a job cannot read standard input: give the input as files")
        _check_usage(parser, args)
    except _CommandLineError as error:
        if rank == 0:
            print(f"{parser.prog}: error: {error}", file=sys.stderr, flush=True)
        return 2
    with _interrupt_ends_the_job(rank):
        return _main(args, comm)


def _main(args: argparse.Namespace, comm: MPI.Comm) -> int:
    rank, ranks = comm.Get_rank(), comm.Get_size()
    quiet = args.quiet or rank != 0
    say = _Say(quiet)
    try:
        check_not_an_input(args.output, args.inputs)  # every rank finds the same
        written = [("--report", args.report), ("--plot", args.plot)]
        check_written_paths(written, args.output, args.inputs)
    except OutputError as error:
        if rank == 0:
            say.error(str(error))
        return 1
    measured = not args.quiet or args.report is not None or args.plot is not None
    try:
        found = run(
            args.inputs,
            args.output,
            comm=comm,
            output_format=args.format,
            max_iter=args.max_iter,
            header=args.header,
            columns=args.columns,
            shards=args.shards,
            checkpoint=args.checkpoint,
            threads=args.threads,
            notes=say.note,
            quality=measured,
        )
    except (EdgeListError, CheckpointError) as error:
        # Every rank raised the same error: one line, from rank 0.
        if rank == 0:
            say.error(str(error))
        return 1
    except ReadingMemoryError as error:  # raised on every rank: one line, no abort
        if rank == 0:
            say.error(f"not enough memory to read {', '.join(args.inputs)}: {error}")
        return 1
    except OSError as error:  # the output could not be written; every rank knows
        if rank == 0:
            say.error(_messages.cannot_write(args.output, error))
        return 1
    except BaseException as error:  # noqa: BLE001 - one rank's fault ends every rank
        reason = "interrupted" if isinstance(error, KeyboardInterrupt) else _reason(error)
        where = f"rank {rank} of {ranks}"
        text = reason if reason.startswith(where) else f"{where}: {reason}"
        print(_messages.error_line(text), file=sys.stderr, flush=True)
        comm.Abort(130 if isinstance(error, KeyboardInterrupt) else 1)
        return 1  # not reached: Abort ends the process
    if not measured:  # quiet, and nothing else asks for the quality
        return 0
    failed = None
    result = None
    if rank == 0:
        detection = found.detection
        assert found.communities is not None
        result = result_fields(
            nodes=detection.node_count,
            edges=detection.edge_count,
            changes=detection.changes,
            max_iter=args.max_iter,
            **found.communities,
        )
        run_fields = {
            "command": "python -m orvi_core.distributed",
            "inputs": list(args.inputs),
            "ranks": ranks,
            "threads_per_rank": args.threads,
            "seconds": found.timings,
        }
        failed = write_report_and_plot(
            args.report, args.plot, ", ".join(args.inputs), result, run_fields
        )
    if args.report is not None or args.plot is not None:
        failed = comm.bcast(failed, root=0)  # every rank ends with rank 0's status
    if failed is not None:
        if rank == 0:
            say.error(failed)
        return 1
    if result is not None:
        sweeps = _messages.sweeps(found.detection.changes, ranks, "rank")
        say.summary(_messages.summary(result, sweeps, found.timings))
    return 0


def _check_usage(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    """The usage errors of the output's suffix and of --columns, found alike on every rank."""
    try:
        check_output_name(args.output)
        check_plot_name(args.plot)
    except OutputError as error:
        parser.error(str(error))
    other = [path for path in args.inputs if not is_table(path)]
    if args.columns is not None and other:
        parser.error(
            _messages.columns_without_a_table(
                other[0], is_matrix_market(other[0]), input_format=False
            )
        )


def _reason(error: BaseException) -> str:
    text = str(error).splitlines()[0] if str(error) else ""
    if isinstance(error, MemoryError):
        return text or "out of memory"
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


class _CommandLineError(Exception):
    """A wrong command line, found alike on every rank."""


class _Parser(argparse.ArgumentParser):
    """A parser that every rank runs alike: a wrong command line raises _CommandLineError for
    the caller to tell once, and help is printed by rank 0 alone."""

    def __init__(self, rank: int, **options: Any) -> None:
        super().__init__(**options)
        self.rank = rank

    def error(self, message: str) -> NoReturn:
        raise _CommandLineError(message)

    def _print_message(self, message: str, file: Any = None) -> None:
        if self.rank == 0:
            super()._print_message(message, file)


def _threads(text: str) -> int:
    with contextlib.suppress(ValueError):
        value = int(text)
        if 1 <= value <= MOST_THREADS:
            return value
    raise argparse.ArgumentTypeError(f"expected a number from 1 to {MOST_THREADS}, got {text!r}")


def _parser(rank: int = 0) -> argparse.ArgumentParser:
    parser = _Parser(
        rank,
        prog="python -m orvi_core.distributed",
        description="Finds the communities of a graph on every rank of an MPI job (mpirun -n P "
        "...) and writes\none line per node, exactly as orvi-core writes them for the same input.",
    )
    parser.add_argument(
        "inputs",
        nargs="+",
        metavar="INPUT",
        help="one edge-list file (read in byte ranges, one per rank) or several shards: edge "
        "lists, .parquet, .arrow or .feather files, read in the order given",
    )
    parser.add_argument(
        "-o",
        "--output",
        required=True,
        metavar="PATH",
        help="output file (compressed when its name ends in .gz, .bz2 or .xz; never an input)",
    )
    parser.add_argument(
        "-f", "--format", choices=FORMATS, help="output format (default: from the suffix)"
    )
    parser.add_argument(
        "--shards",
        action="store_true",
        help="one output file per rank, numbered before the suffix (out.00003.tsv)",
    )
    parser.add_argument(
        "--max-iter",
        type=int32_argument,
        default=50,
        metavar="N",
        help="propagation sweeps (default 50)",
    )
    parser.add_argument("--header", choices=HEADER_CHOICES, default="auto", help="as for orvi-core")
    parser.add_argument(
        "--columns", type=parse_columns, metavar="SOURCE,TARGET", help="as for orvi-core"
    )
    parser.add_argument(
        "--checkpoint",
        metavar="DIR",
        help="save the labels after every sweep in DIR; a rerun with the same input, ranks and "
        "DIR resumes from the last complete sweep, with the same result",
    )
    parser.add_argument(
        "--threads",
        type=_threads,
        default=1,
        metavar="N",
        help="reading threads per rank (default 1)",
    )
    parser.add_argument(
        "--report", metavar="PATH.json", help="the run's numbers, as for orvi-core (rank 0)"
    )
    parser.add_argument(
        "--plot", metavar="PATH.png", help="the run's picture, as for orvi-core (rank 0)"
    )
    parser.add_argument("-q", "--quiet", action="store_true", help="no summary or notes")
    return parser


class _Say:
    """What rank 0 tells on stderr: errors always; notes and the summary unless quiet."""

    def __init__(self, quiet: bool) -> None:
        self.quiet = quiet

    def error(self, text: str) -> None:
        print(_messages.error_line(text), file=sys.stderr, flush=True)

    def note(self, text: str) -> None:
        if not self.quiet:
            print(_messages.note_line(text), file=sys.stderr, flush=True)

    def summary(self, lines: Sequence[str]) -> None:
        if not self.quiet:
            print("\n".join(lines), file=sys.stderr, flush=True)


@contextlib.contextmanager
def _interrupt_ends_the_job(rank: int) -> Iterator[None]:
    """Ctrl-C that reaches the ranks ends rank 0 at once, with one line and status 130, and
    mpirun then ends the others, as it does when any rank exits with a non-zero status. The
    other ranks leave the signal to rank 0: one that ended first would start mpirun's end of
    the job, which may drop rank 0's line. A rank waiting in an exchange never gets back to
    Python to raise KeyboardInterrupt, and MPI_Abort would add its banner: on rank 0 the
    signal wakes a thread instead (through the wakeup fd, written even while the main thread
    waits in MPI, which runs without the GIL), and the thread ends the process."""
    if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:  # started to ignore it: left so
        yield
        return
    if rank != 0:
        previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
        try:
            yield
        finally:
            signal.signal(signal.SIGINT, previous)
        return
    read, write = os.pipe()
    os.set_blocking(write, False)
    previous_fd = signal.set_wakeup_fd(write, warn_on_full_buffer=False)
    previous = signal.signal(signal.SIGINT, lambda *_: None)  # the thread does what it must

    def watch() -> None:
        while True:
            woken = os.read(read, 1)
            if not woken:  # the command is over
                return
            if woken[0] == signal.SIGINT:
                os.write(sys.stderr.fileno(), f"{_messages.error_line('interrupted')}\n".encode())
                os._exit(130)

    watcher = threading.Thread(target=watch, name="interrupt", daemon=True)
    watcher.start()
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
        signal.set_wakeup_fd(previous_fd)
        os.close(write)
        watcher.join()
        os.close(read)


@contextlib.contextmanager
def _phase(comm: MPI.Comm, timings: dict[str, float], name: str) -> Iterator[None]:
    """Times a phase of the whole job: from a common start to the last rank's end."""
    comm.Barrier()
    start = time.perf_counter()
    yield
    comm.Barrier()
    timings[name] = timings.get(name, 0.0) + time.perf_counter() - start
