"""The orvi-core command: communities of the graphs in edge-list files.

    orvi-core graph.txt                  # node<TAB>community lines on standard output
    orvi-core edges.csv.gz -o out.csv    # CSV: the format follows the output file's suffix
    zcat big.txt.gz | orvi-core - --format json > communities.json

Exit status: 0 on success, 1 when an input cannot be read or holds a malformed line, 2 for a
wrong command line, 130 when interrupted (Ctrl-C).
"""

from __future__ import annotations

import argparse
import contextlib
import csv
import io
import json
import os
import sys
import time
from collections import Counter
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import IO, TypeVar

from . import __version__
from ._core import Progress, _build, _run_on
from ._threads import MOST_THREADS, THREADS_VARIABLE, resolve_threads
from .edgelist import HEADER_CHOICES, STDIN, EdgeList, EdgeListError, open_source, read_edge_list
from .tables import is_table, parse_columns, read_table_graph

PROG = "orvi-core"
FORMATS = ("tsv", "csv", "json")
INT32 = (-(2**31), 2**31 - 1)
LARGEST_SHOWN = 5  # community sizes named in the summary
PROGRESS_AFTER = 0.5  # seconds of reading before a progress bar appears
PROGRESS_EVERY = 0.1  # seconds between its updates
ENGINE_STAGES = {"graph": "building the graph", "sweeps": "propagation sweeps"}
_T = TypeVar("_T")

EXAMPLES = """\
input:
  Two node names per line, separated by whitespace, a tab or a comma; '#' starts a comment; a
  third column (such as a weight) is ignored. A first line without integers above integer
  names (such as 'source,target') is a header; --header yes skips any first line.
  Names that are all non-negative integers keep their numeric order, other names are numbered
  in order of appearance. Files ending in .gz, .bz2 or .xz are decompressed. '-' or no FILE
  reads standard input. Files ending in .parquet, .arrow or .feather are tables (pyarrow):
  edges in their first two columns, or those of --columns.

examples:
  orvi-core graph.txt                       node<TAB>community lines on standard output
  orvi-core graph.txt -o communities.tsv    the same into a file, summary on stderr
  orvi-core edges.csv.gz --format csv       CSV with a node,community header
  cat graph.txt | orvi-core --format json   a JSON object {"node": community, ...}
  orvi-core graph.txt --max-iter 0 -q       seed communities only, no summary
  orvi-core graph.txt --threads 1           on one thread (the result is the same)

exit status: 0 success, 1 unreadable or malformed input, 2 wrong usage, 130 interrupted
"""


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command with the arguments `argv` (default: sys.argv[1:]); returns the status."""
    parser = _parser()
    args = parser.parse_args(argv)
    try:
        args.threads = _thread_count(args.threads)
    except ValueError as error:
        parser.error(str(error))
    try:
        return _run(args)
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
        "--max-iter", type=_int32, default=50, metavar="N", help="propagation sweeps (default 50)"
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
        "its first two)",
    )
    parser.add_argument(
        "-q", "--quiet", action="store_true", help="no summary, notes or progress on stderr"
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    return parser


def _int32(text: str) -> int:
    # Any other exception would make argparse name this function ("invalid _int32 value").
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
    output_format = args.format or _format_of(args.output)
    try:
        with _timed(timings, "read"):
            if is_table(args.file):
                graph = read_table_graph(args.file, args.columns, args.threads)
            else:
                graph = _read(args.file, args.header, say)
    except EdgeListError as error:
        say.error(str(error))
        return 1
    try:
        with _timed(timings, "build"), say.engine_progress() as progress:
            model = _build(len(graph.names), graph.edges, args.threads, progress)
        with _timed(timings, "detect"), say.engine_progress() as progress:
            found, changes = _run_on(model, args.max_iter, args.threads, progress)
    except MemoryError:
        nodes, edges = len(graph.names), len(graph.edges)
        say.error(f"not enough memory for the graph of {args.file} ({nodes} nodes, {edges} edges)")
        return 1
    communities: list[int] = memoryview(found).tolist()
    try:
        with _timed(timings, "write"):
            _write(args.output, output_format, graph.names, communities)
    except OSError as error:
        say.error(f"cannot write {args.output}: {error.strerror or error}")
        return 1
    say.summary(graph, communities, _sweeps(changes, args.threads), timings)
    return 0


def _format_of(output: str | None) -> str:
    suffix = os.path.splitext(output or "")[1].lower().lstrip(".")
    return suffix if suffix in FORMATS else "tsv"


def _read(path: str, header: str, say: _Messages) -> EdgeList:
    if path == STDIN and sys.stdin.isatty():
        say.note("reading edges from the terminal; Ctrl-D ends them")
    with (
        open_source(path) as source,
        say.reading_progress(source.lines, source.name, source.position, source.size) as lines,
    ):
        graph = read_edge_list(lines, source.name, header)
    if graph.header is not None:
        say.note(f"{source.name}: the first line is a header: {' '.join(graph.header)!r}")
    if graph.third_column:
        say.note(f"{source.name}: the third column is ignored (edges have no weights)")
    return graph


def _sweeps(changes: list[int], threads: int) -> str:
    """What the propagation did, for the summary: its sweeps, whether it settled, the threads."""
    count = f"{len(changes)} sweep{'s' * (len(changes) != 1)}"
    if changes:
        count += " (converged)" if changes[-1] == 0 else " (stopped by --max-iter)"
    return f"{count} on {threads} thread{'s' * (threads != 1)}"


def _write(output: str | None, output_format: str, names: list[str], labels: list[int]) -> None:
    if output is None:
        _write_to(sys.stdout, output_format, names, labels)
        sys.stdout.flush()
        return
    with open(output, "w", encoding="utf-8", newline="") as stream:
        _write_to(stream, output_format, names, labels)


def _write_to(stream: IO[str], output_format: str, names: list[str], labels: list[int]) -> None:
    if output_format == "json":
        json.dump(dict(zip(names, labels, strict=True)), stream, ensure_ascii=False)
        stream.write("\n")
    elif output_format == "csv":
        writer = csv.writer(stream, lineterminator="\n")
        writer.writerow(("node", "community"))
        writer.writerows(zip(names, labels, strict=True))
    else:
        buffered = io.StringIO()
        for name, label in zip(names, labels, strict=True):
            buffered.write(f"{name}\t{label}\n")
        stream.write(buffered.getvalue())


class _Messages:
    """What the command tells on stderr: errors always; notes, summary and progress unless quiet."""

    def __init__(self, quiet: bool, stream: IO[str] | None = None) -> None:
        self.quiet = quiet
        self.stream = stream if stream is not None else sys.stderr

    def error(self, text: str) -> None:
        print(f"{PROG}: error: {text}", file=self.stream)

    def note(self, text: str) -> None:
        if not self.quiet:
            print(f"{PROG}: note: {text}", file=self.stream)

    def summary(
        self, graph: EdgeList, labels: list[int], sweeps: str, timings: dict[str, float]
    ) -> None:
        if self.quiet:
            return
        sizes = [size for _, size in Counter(labels).most_common(LARGEST_SHOWN)]
        largest = f" (largest: {', '.join(map(str, sizes))})" if sizes else ""
        communities = len(set(labels))
        print(
            f"{PROG}: {len(graph.names)} nodes, {len(graph.edges)} edges, "
            f"{communities} communities{largest}",
            file=self.stream,
        )
        print(f"{PROG}: {sweeps}", file=self.stream)
        phases = ", ".join(f"{phase} {seconds:.3f} s" for phase, seconds in timings.items())
        print(f"{PROG}: time: {phases}", file=self.stream)

    @contextlib.contextmanager
    def reading_progress(
        self,
        lines: Iterable[_T],
        source: str,
        position: Callable[[], int],
        size: int | None,
        clock: Callable[[], float] = time.monotonic,
    ) -> Iterator[Iterable[_T]]:
        """The lines, with a progress bar on a terminal once the reading takes a while: the share
        of the file's `size` bytes read, or the lines read when the size is unknown. The bar's
        line is cleared when the block ends, however it ends."""
        with self._bar_line() as bar:
            yield (
                lines
                if bar is None
                else _drawn_while_read(lines, bar, source, position, size, clock)
            )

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


def _drawn_while_read(
    lines: Iterable[_T],
    bar: _BarLine,
    source: str,
    position: Callable[[], int],
    size: int | None,
    clock: Callable[[], float],
) -> Iterator[_T]:
    label = f"reading {source}"
    start = last = clock()
    for number, line in enumerate(lines, start=1):
        if number % 4096 == 0:
            now = clock()
            if now - start >= PROGRESS_AFTER and now - last >= PROGRESS_EVERY:
                if size:
                    bar.draw(label, position(), size, share=True)
                else:  # a pipe: how far is unknown, how much is not
                    bar.draw(label, number, None, unit=" lines")
                last = now
        yield line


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
