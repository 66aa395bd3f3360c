"""The orvi-core command: communities of the graphs in edge-list files.

    orvi-core graph.txt                  # node<TAB>community lines on standard output
    orvi-core edges.csv.gz -o out.csv    # CSV: the format follows the output file's suffix
    zcat big.txt.gz | orvi-core - --format json > communities.json

Exit status: 0 on success, 1 when an input cannot be read or holds a malformed line, when the
output is one of the inputs or memory runs out, 2 for a wrong command line, 130 when interrupted
(Ctrl-C).
"""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
import time
from collections.abc import Callable, Iterator, Sequence
from typing import IO, Any, NoReturn, TypeAlias

from . import __version__, _engine, _messages
from ._core import Progress, _run_on
from ._membership_output import (
    FORMATS,
    OutputError,
    check_not_an_input,
    check_output_name,
    format_of,
    tsv_refusal,
    write_membership,
)
from ._messages import PROG, shown
from ._plot import check_plot_name, draw, draw_ahead
from ._process import finish
from ._report import (
    bin_counts,
    check_written_paths,
    largest_sizes,
    result_fields,
    size_distribution,
    write_report,
)
from ._threads import MOST_THREADS, THREADS_VARIABLE, resolve_threads
from .edgelist import HEADER_CHOICES, STDIN, EdgeListError, feed_reader, open_source
from .formats import INPUT_FORMATS, MATRIX_MARKET, TABLE_FORMATS, FileGraph, input_format
from .matrix_market import read_matrix_market_source
from .tables import TableGraph, parse_columns, read_table_graph

Graph: TypeAlias = FileGraph | TableGraph  # what the command reads, whatever the format
INT32 = (-(2**31), 2**31 - 1)
PROGRESS_AFTER = 0.5  # seconds of reading before a progress bar appears
PROGRESS_EVERY = 0.1  # seconds between its updates
ENGINE_STAGES = {"graph": "building the graph", "sweeps": "propagation sweeps"}

EXAMPLES = """\
input:
  Two node names per line, separated by whitespace, a tab or a comma; '#' starts a comment; a
  third column (such as a weight) is ignored. A first line without integers above integer
  names (such as 'source,target') is a header; --header yes skips any first line.
  Names that are all non-negative integers keep their numeric order, other names are numbered
  in order of appearance. When the first line's two names occur nowhere else, a note says it
  looks like a header. Files ending in .gz, .bz2 or .xz, or starting with the bytes of gzip,
  bzip2 or xz, are decompressed. '-' or no FILE reads standard input. GraphML, GEXF, GML,
  Pajek and DOT files are refused: read them with networkx, then use
  orvi_core.networkx_communities.
  A FILE ending in .mtx (or .mtx.gz, .mtx.bz2, .mtx.xz) is a Matrix Market coordinate matrix
  (pattern, integer, unsigned-integer, real or complex, all read as patterns; general,
  symmetric, skew-symmetric or hermitian, the last three storing one triangle, each entry
  standing for its mirror too): the node of row k is named k, rows
  without entries included; each pair i < j with an entry (i, j) or (j, i) is one edge, the
  diagonal and the values (0 too) are ignored. A general matrix must hold both (i, j) and
  (j, i) for every entry; one that does not is refused.
  Files ending in .parquet, .arrow or .feather are tables (pyarrow): edges in their first
  two columns, or those of --columns. --input-format says the format of standard input or of a
  file whose name does not.

output:
  tsv (the default), csv or json, from --format or the output file's suffix; a name ending in
  .gz, .bz2 or .xz (out.tsv.gz, out.csv.xz) is written compressed. An output file that is one
  of the inputs (links followed, standard input's file included) is refused. TSV cannot hold
  a name with a tab, a newline or a carriage return: such names need --format csv or json.

examples:
  orvi-core graph.txt                       node<TAB>community lines on standard output
  orvi-core graph.txt -o communities.tsv    the same into a file, summary on stderr
  orvi-core edges.csv.gz --format csv       CSV with a node,community header
  cat graph.txt | orvi-core --format json   a JSON object {"node": community, ...}
  orvi-core graph.txt --max-iter 0 -q       seed communities only, no summary
  orvi-core graph.txt --threads 1           on one thread (the result is the same)
  orvi-core matrix.mtx.gz -o out.tsv        the graph of a Matrix Market file
  orvi-core edges.txt -o out.csv.gz         gzip-compressed CSV
  orvi-core --input-format mtx < m.mtx      a Matrix Market file on standard input
  orvi-core graph.txt -o out.tsv --report run.json --plot run.png
                                            the run's numbers (JSON) and its picture

exit status: 0 success, 1 unreadable or malformed input, 2 wrong usage, 130 interrupted; 1 also
for an output file that is an input, a name TSV cannot hold, or too little memory
"""


def command() -> NoReturn:
    """The orvi-core command: `main` on the process's arguments, then the process's end."""
    finish(main())


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command with the arguments `argv` (default: sys.argv[1:]); returns the status."""
    parser = _parser()
    args = parser.parse_args(argv)
    try:
        args.threads = _thread_count(args.threads)
        check_output_name(args.output)
        check_plot_name(args.plot)
    except ValueError as error:
        parser.error(str(error))
    chosen = input_format(args.file, args.input_format)
    if args.columns is not None and chosen not in TABLE_FORMATS:
        parser.error(
            _messages.columns_without_a_table(
                shown(args.file), chosen == MATRIX_MARKET, input_format=True
            )
        )
    try:
        return _run(args)
    except MemoryError:
        _Messages(quiet=False).error(f"not enough memory to run on {shown(args.file)}")
        return 1
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # The reader went away (`| head`): no message, and none at exit either.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Finds communities in an undirected graph read from an edge-list file\n"
        "and writes one line per node: its name and its community 0, 1, 2, ...",
        epilog=EXAMPLES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument(
        "file", nargs="?", default=STDIN, metavar="FILE", help="edge-list file (default: -)"
    )
    parser.add_argument("-o", "--output", metavar="PATH", help="output file (default: stdout)")
    parser.add_argument(
        "-f",
        "--format",
        choices=FORMATS,
        help="output format (default: from the output file's suffix, else tsv)",
    )
    parser.add_argument(
        "--max-iter",
        type=int32_argument,
        default=50,
        metavar="N",
        help="propagation sweeps (default 50)",
    )
    # Kept as text: _thread_count turns it, or its absence, into the number of threads.
    parser.add_argument(
        "--threads",
        metavar="N",
        help=f"threads to run on (default: ${THREADS_VARIABLE}, else every CPU this process may "
        "use); every number gives the same result",
    )
    parser.add_argument(
        "--header",
        choices=HEADER_CHOICES,
        default="auto",
        help="whether the first line is a header (default auto: when it names no integer "
        "and all later names are integers)",
    )
    parser.add_argument(
        "--columns",
        type=parse_columns,
        metavar="SOURCE,TARGET",
        help="the names of the edge columns of a .parquet, .arrow or .feather file (default: "
        "its first two); tables only",
    )
    parser.add_argument(
        "--input-format",
        choices=INPUT_FORMATS,
        help="the input's format, for standard input or a file whose suffix does not say it: an "
        "edge list, Matrix Market, Parquet or Arrow (default: from the suffix, else edges)",
    )
    parser.add_argument(
        "--report",
        metavar="PATH.json",
        help="write the run's numbers to PATH.json: the graph, the sweeps, the community sizes, "
        "modularity and coverage, the times (docs/report.md)",
    )
    parser.add_argument(
        "--plot",
        metavar="PATH.png",
        help="draw the community-size distribution and the sweeps' convergence to a .png or "
        ".svg file",
    )
    parser.add_argument(
        "-q", "--quiet", action="store_true", help="no summary, notes or progress on stderr"
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    return parser


def int32_argument(text: str) -> int:
    # Any other exception would make argparse name this function ("invalid int32_argument value").
    with contextlib.suppress(ValueError):
        value = int(text)
        if INT32[0] <= value <= INT32[1]:
            return value
    raise argparse.ArgumentTypeError(
        f"expected an integer from {INT32[0]} to {INT32[1]}, got {text!r}"
    )


def _thread_count(text: str | None) -> int:
    """The threads of the run: --threads when given, else ORVI_CORE_THREADS, else the CPUs this
    process may use. ValueError, a usage error, when the option or the variable is no count."""
    if text is None:
        return resolve_threads(None)  # its message names the variable
    try:
        return resolve_threads(int(text))
    except ValueError:
        raise ValueError(
            f"argument --threads: expected a number from 1 to {MOST_THREADS}, got {text!r}"
        ) from None


def _run(args: argparse.Namespace) -> int:
    say = _Messages(quiet=args.quiet)
    timings: dict[str, float] = {}
    output_format = args.format or format_of(args.output)
    try:
        check_not_an_input(args.output, [args.file])
        check_written_paths(
            [("--report", args.report), ("--plot", args.plot)], args.output, [args.file]
        )
        with _timed(timings, "read"):
            file = _read(args.file, args.header, args.columns, say, args.threads, args.input_format)
        _refuse_names_tsv_cannot_hold(file, output_format, args.file)
    except (EdgeListError, OutputError, MemoryError) as error:
        say.error(str(error) or f"not enough memory to read {shown(args.file)}")
        return 1
    if file.edge_count == 0:
        say.note(_messages.no_edge_note(shown(args.file)))
    try:
        with _timed(timings, "build"), say.engine_progress() as progress:
            model = _graph_of(file, args.threads, progress)
        with _timed(timings, "detect"), say.engine_progress() as progress:
            found, changes = _run_on(model, args.max_iter, args.threads, progress)
        del model
        measured = None
        if not args.quiet or args.report is not None or args.plot is not None:
            with _timed(timings, "quality"):
                measured = _quality_of(file, found, args.threads)
    except MemoryError:
        nodes, edges = file.node_count, file.edge_count
        say.error(f"not enough memory for the graph of {args.file} ({nodes} nodes, {edges} edges)")
        return 1
    result = None
    if measured is not None:  # None when quiet, and nothing else asks for it
        result = result_fields(
            nodes=file.node_count,
            edges=file.edge_count,
            changes=changes,
            max_iter=args.max_iter,
            **measured,
        )
        if args.plot is not None:
            draw_ahead(args.plot, shown(args.file), result)
    try:
        with _timed(timings, "write"):
            write_membership(args.output, output_format, file.names, found)
    except OSError as error:
        say.error(_messages.cannot_write(args.output, error))
        return 1
    if result is None:
        return 0
    run = {"command": PROG, "inputs": [args.file], "threads": args.threads, "seconds": timings}
    failed = write_report_and_plot(args.report, args.plot, shown(args.file), result, run)
    if failed is not None:
        say.error(failed)
        return 1
    say.summary(_messages.summary(result, _sweeps(changes, args.threads), timings))
    return 0


def _quality_of(file: Graph, labels: Any, threads: int) -> dict[str, Any]:
    """The communities' fields of the report from the engine's quality of the partition
    `labels` of the graph of `file`, on `threads` threads."""
    if isinstance(file, TableGraph):
        found = _engine.quality_of_columns(
            file.node_count, file.sources, file.targets, labels, threads=threads
        )
    else:
        found = _engine.quality_of_edge_file(file.file, labels, threads=threads)
    modularity, coverage, singletons, _, sizes, internal, _, _ = found
    return {
        "communities": len(sizes),
        "singletons": singletons,
        "largest": largest_sizes(memoryview(sizes)),
        "distribution": size_distribution(*bin_counts(sizes)),
        "modularity": modularity,
        "coverage": coverage,
        "internal_edges": sum(memoryview(internal)),
    }


def write_report_and_plot(
    report: str | None,
    plot: str | None,
    name: str,
    result: dict[str, Any],
    run: dict[str, Any],
) -> str | None:
    """Draws the picture to `plot` (its seconds added to run["seconds"]) and then writes the
    report to `report`, each when given; None, or the one-line error of a failed write."""
    path = plot
    try:
        if plot is not None:
            with _timed(run["seconds"], "plot"):
                draw(plot, name, result)
        path = report
        if report is not None:
            write_report(report, result, run)
    except OSError as error:
        return _messages.cannot_write(path, error)
    return None


def _read(
    path: str,
    header: str,
    columns: Sequence[str] | None,
    say: _Messages,
    threads: int,
    chosen_format: str | None = None,
) -> Graph:
    """The graph that the reader of `path`'s format makes of it, with the notes on what the
    reading found."""
    kind = input_format(path, chosen_format)
    if kind in TABLE_FORMATS:
        return read_table_graph(path, columns, threads, kind)
    if path == STDIN and sys.stdin.isatty():
        say.note(_messages.terminal_note())
    with (
        open_source(path) as source,
        say.reading_progress(source.name, source.size) as progress,
    ):
        if kind == MATRIX_MARKET:
            return FileGraph(read_matrix_market_source(source, threads, progress), None)
        reader = _engine.EdgeListReader(header, threads=threads)
        file = FileGraph.of_edge_list(feed_reader(source, reader, progress))
    header_like = None
    if header == "auto" and file.file.header is None:
        header_like = _header_like_first_edge(file.file)
    for note in _messages.reading_notes(source.name, file, header_like, empty=False):
        say.note(note)
    return file


def _header_like_first_edge(file: _engine.EdgeFile) -> tuple[str, str] | None:
    """The names of the first edge when they look like a header's: two names that are no
    integers, each on no other line. Names that are not all integers are numbered by first
    appearance, so those two are nodes 0 and 1, and no later pair may hold an id below 2.
    Needs numpy for that scan (without it, no note)."""
    if file.edge_count == 0:
        return None
    try:
        import numpy
    except ModuleNotFoundError:
        return None
    ids = numpy.asarray(file.edges).reshape(-1)
    if (int(ids[0]), int(ids[1])) != (0, 1):
        return None
    names = (file.names[0], file.names[1])
    if not _engine.looks_like_header(names):
        return None
    if len(ids) > 2 and int(ids[2:].min()) < 2:
        return None
    return names


def _refuse_names_tsv_cannot_hold(file: Graph, output_format: str, path: str) -> None:
    """EdgeListError when the output is TSV and a name holds a tab, a newline or a carriage
    return, which would split its row: told before the detection runs."""
    if output_format != "tsv":
        return
    found = _engine.first_name_tsv_cannot_hold(file.names)
    if found is not None:
        raise EdgeListError(tsv_refusal(shown(path), file.names[found]))


def _graph_of(file: Graph, threads: int, progress: Progress | None) -> _engine.CommunityGraph:
    """The engine's graph of what was read, its pairs read where they lie."""
    if isinstance(file, TableGraph):
        return _engine.CommunityGraph.from_columns(
            file.node_count, file.sources, file.targets, threads=threads, progress=progress
        )
    return _engine.CommunityGraph.from_edge_file(file.file, threads=threads, progress=progress)


def _sweeps(changes: list[int], threads: int) -> str:
    """What the propagation did, for the summary: its sweeps, whether it settled, the threads."""
    return _messages.sweeps(changes, threads, "thread")


class _Messages:
    """What the command tells on stderr: errors always; notes, summary and progress unless quiet."""

    def __init__(self, quiet: bool, stream: IO[str] | None = None) -> None:
        self.quiet = quiet
        self.stream = stream if stream is not None else sys.stderr

    def error(self, text: str) -> None:
        print(_messages.error_line(text), file=self.stream)

    def note(self, text: str) -> None:
        if not self.quiet:
            print(_messages.note_line(text), file=self.stream)

    def summary(self, lines: Sequence[str]) -> None:
        if not self.quiet:
            print("\n".join(lines), file=self.stream)

    @contextlib.contextmanager
    def reading_progress(
        self, source: str, size: int | None, clock: Callable[[], float] = time.monotonic
    ) -> Iterator[Callable[[int, int], None] | None]:
        """A function `show(position, lines)` to call as the reading goes, which draws a progress
        bar on a terminal once the reading takes a while: the share of the file's `size` bytes
        read (`position`), or the `lines` read when the size is unknown. None when no bar may be
        drawn. The bar's line is cleared when the block ends, however it ends."""
        with self._bar_line() as bar:
            yield None if bar is None else _reading_bar(bar, source, size, clock)

    @contextlib.contextmanager
    def engine_progress(self) -> Iterator[Progress | None]:
        """A progress function that draws the engine's progress on a terminal (None elsewhere);
        the bar's line is cleared when the block ends, however it ends."""
        with self._bar_line() as bar:
            if bar is None:
                yield None
                return

            def show(stage: str, done: int, total: int) -> None:
                bar.draw(ENGINE_STAGES.get(stage, stage), done, total)

            yield show

    @contextlib.contextmanager
    def _bar_line(self) -> Iterator[_BarLine | None]:
        """The terminal line that progress bars are drawn over, None when none may be drawn."""
        if self.quiet or not self.stream.isatty():
            yield None
            return
        line = _BarLine(self.stream)
        try:
            yield line
        finally:
            line.clear()


class _BarLine:
    """One line of a terminal, drawn over by bar after bar and cleared at the end."""

    def __init__(self, stream: IO[str]) -> None:
        self.stream = stream
        self.drawn = False

    def draw(
        self, label: str, done: int, total: int | None, *, share: bool = False, unit: str = ""
    ) -> None:
        # The rest of the line goes too: a bar may be shorter than the one before it.
        self.stream.write(f"\r{_bar(label, done, total, share=share, unit=unit)}\x1b[K")
        self.stream.flush()
        self.drawn = True

    def clear(self) -> None:
        if self.drawn:
            self.stream.write("\r\x1b[K")
            self.stream.flush()


def _reading_bar(
    bar: _BarLine, source: str, size: int | None, clock: Callable[[], float]
) -> Callable[[int, int], None]:
    label = f"reading {source}"
    start = clock()
    last: float | None = None

    def show(position: int, lines: int) -> None:
        nonlocal last
        now = clock()
        if now - start < PROGRESS_AFTER or (last is not None and now - last < PROGRESS_EVERY):
            return
        if size:
            bar.draw(label, position, size, share=True)
        else:  # a pipe: how far is unknown, how much is not
            bar.draw(label, lines, None, unit=" lines")
        last = now

    return show


def _bar(
    label: str,
    done: int,
    total: int | None,
    *,
    share: bool = False,
    unit: str = "",
    width: int = 30,
) -> str:
    """One progress bar: `label`, the bar of `done` out of `total` and done/total (or the share
    done, as a percentage); `label` and the count done alone when the total is unknown (None or
    not positive). `unit` follows that count."""
    if total is None or total <= 0:
        return f"{PROG}: {label}: {done:,}{unit}"
    part = min(done / total, 1.0)
    filled = round(part * width)
    amount = f"{part:4.0%}" if share else f"{done:,}/{total:,}"
    return f"{PROG}: {label} [{'#' * filled}{'.' * (width - filled)}] {amount}"


class _timed:
    """Adds the seconds that its block takes to timings[phase]."""

    def __init__(self, timings: dict[str, float], phase: str) -> None:
        self.timings, self.phase = timings, phase

    def __enter__(self) -> None:
        self.start = time.perf_counter()

    def __exit__(self, *_: object) -> None:
        elapsed = time.perf_counter() - self.start
        self.timings[self.phase] = self.timings.get(self.phase, 0.0) + elapsed
