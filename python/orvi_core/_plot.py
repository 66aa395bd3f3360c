"""The picture of a run (--plot PATH.png or .svg): the community-size distribution on log-log
axes beside the changes of every sweep on a log axis, titled with the input's name. Drawn with
matplotlib's Agg backend (files only, no window), from the result part of the report."""

from __future__ import annotations

import contextlib
import importlib.util
import io
import os
import threading
from collections.abc import Sequence
from typing import Any

from ._membership_output import OutputError, write_file

PLOT_SUFFIXES = (".png", ".svg")
PLOT_EXTRA = "plot"


def check_plot_name(path: str | None) -> None:
    """OutputError when the picture's name ends in neither .png nor .svg."""
    if path is not None and os.path.splitext(path)[1].lower() not in PLOT_SUFFIXES:
        raise OutputError(f"argument --plot: the picture is a .png or .svg file, got {path!r}")


def require_matplotlib() -> None:
    """OutputError naming the extra that brings matplotlib when it is missing. Only looks for it:
    importing it takes a fifth of a second, which the warm-up thread spends during the run."""
    if importlib.util.find_spec("matplotlib") is None:
        raise OutputError(
            f'--plot needs matplotlib, which is not installed: pip install "orvi-core[{PLOT_EXTRA}]"'
        )


_warming: threading.Thread | None = None


def warm_up(path: str) -> None:
    """Starts importing matplotlib and drawing a throwaway figure (its fonts, its text layout) in
    the format of `path` on a thread of its own, so that this fixed cost of the picture, about
    half a second, is paid while the engine runs without the GIL rather than after it. `draw`
    waits for it."""
    global _warming
    if _warming is None:
        suffix = _suffix_of(path)
        _warming = threading.Thread(
            target=_draw_nothing, args=(suffix,), name="orvi-core plot warm-up"
        )
        _warming.daemon = True  # an interrupted run does not wait for it
        _warming.start()


# A result like any run's, drawn once on the warm-up thread: the first drawing of log axes,
# their tick labels, a legend and titles is the slow one, in either format.
_SAMPLE = {
    "graph": {"nodes": 1000, "edges": 5000},
    "sweeps": {"changes": [900, 120, 7, 0], "converged": True},
    "communities": {
        "count": 60,
        "sizes": [
            {"smallest": 1, "communities": 20, "nodes": 20},
            {"smallest": 8, "communities": 30, "nodes": 300},
            {"smallest": 16, "communities": 10, "nodes": 680},
        ],
    },
    "quality": {"modularity": 0.5},
}


def _draw_nothing(suffix: str) -> None:
    with contextlib.suppress(Exception):  # the real drawing says what went wrong, if anything
        _rendered("warm-up", _SAMPLE, suffix)


def _suffix_of(path: str) -> str:
    return os.path.splitext(path)[1].lower().lstrip(".")


def _figure() -> Any:
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib.figure import Figure

    # Fixed margins rather than a constrained layout, which draws the figure again to measure it:
    # the texts are of known length, and one drawing is a third of the picture's cost.
    figure = Figure(figsize=(11, 4.6))
    figure.subplots_adjust(left=0.07, right=0.98, bottom=0.12, top=0.78, wspace=0.22)
    return figure


def _count(value: float, _position: object = None) -> str:
    """A tick's label in plain digits (1, 10, 100, 1k, 1M): cheaper to draw than the exponents
    of mathtext, and what the sizes are (whole numbers)."""
    for divisor, unit in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if value >= divisor:
            return f"{value / divisor:g}{unit}"
    return f"{value:g}"


def _plain_log_axis(axis: Any) -> None:
    """A log axis with labelled major ticks alone: the minor ticks of a log axis are most of its
    drawing and carry no label."""
    from matplotlib.ticker import FuncFormatter, NullLocator

    axis.set_major_formatter(FuncFormatter(_count))
    axis.set_minor_locator(NullLocator())


class _Rendering(threading.Thread):
    """The bytes of one picture, drawn on a thread of their own."""

    def __init__(self, path: str, name: str, result: dict[str, Any]) -> None:
        super().__init__(name="orvi-core plot", daemon=True)
        self.key = (path, name, result)
        self.picture: bytes | None = None
        self.failure: BaseException | None = None

    def run(self) -> None:
        if _warming is not None:
            _warming.join()
        path, name, result = self.key
        try:
            self.picture = _rendered(name, result, _suffix_of(path))
        except BaseException as error:  # noqa: BLE001 (raised again by draw, on the caller's thread)
            self.failure = error


_ahead: _Rendering | None = None


def draw_ahead(path: str, name: str, result: dict[str, Any]) -> None:
    """Starts drawing the picture that `draw(path, name, result)` writes, on a thread of its
    own, so that it is drawn while the output is written (without the GIL) rather than after.
    Nothing is written before `draw`: a run whose output fails leaves no picture."""
    global _ahead
    _ahead = _Rendering(path, name, result)
    _ahead.start()


def draw(path: str, name: str, result: dict[str, Any]) -> None:
    """Draws the picture of `result` (a report's result part) for the input `name` to `path`,
    written under a temporary name and renamed as the output is."""
    global _ahead
    rendering, _ahead = _ahead, None
    if rendering is None or rendering.key != (path, name, result):
        rendering = _Rendering(path, name, result)
        rendering.run()  # on this thread
    else:
        rendering.join()
    if rendering.failure is not None:
        raise rendering.failure
    assert rendering.picture is not None
    write_file(path, [rendering.picture])


def _rendered(name: str, result: dict[str, Any], suffix: str) -> bytes:
    """The picture's bytes, in the format `suffix` (png or svg)."""
    graph, sweeps = result["graph"], result["sweeps"]
    communities, quality = result["communities"], result["quality"]
    figure = _figure()
    sizes_axes, sweeps_axes = figure.subplots(1, 2)
    _draw_sizes(sizes_axes, communities["sizes"])
    _draw_sweeps(sweeps_axes, sweeps["changes"], sweeps["converged"])
    modularity = quality["modularity"]
    shown = "undefined" if modularity is None else f"{modularity:.3f}"
    figure.suptitle(
        f"{name}: {graph['nodes']:,} nodes, {graph['edges']:,} edges, "
        f"{communities['count']:,} communities, modularity {shown}"
    )
    buffer = io.BytesIO()
    # No date in the file, so that equal runs draw equal bytes.
    metadata = {"Date": None} if suffix == "svg" else {}
    figure.savefig(buffer, format=suffix, dpi=110, metadata=metadata)
    return buffer.getvalue()


def _draw_sizes(axes: Any, bins: Sequence[dict[str, int]]) -> None:
    held = [b for b in bins if b["communities"]]
    smallest = [b["smallest"] for b in held]
    axes.plot(smallest, [b["communities"] for b in held], "o-", label="communities")
    axes.plot(smallest, [b["nodes"] for b in held], "s--", label="nodes in them")
    axes.set_xscale("log", base=2)
    axes.set_yscale("log")
    _plain_log_axis(axes.xaxis)
    _plain_log_axis(axes.yaxis)
    axes.set_xlabel("community size (each bin at its smallest: 1, 2-3, 4-7, ...)")
    axes.set_ylabel("count in the bin")
    axes.set_title("Community sizes\n(bins of powers of two)")
    if held:
        axes.legend()
    axes.grid(True, which="major", alpha=0.3)


def _draw_sweeps(axes: Any, changes: Sequence[int], converged: bool) -> None:
    # A sweep that changed nothing has no place on a log axis: it is named in the title.
    moved = [(k + 1, c) for k, c in enumerate(changes) if c > 0]
    axes.plot([k for k, _ in moved], [c for _, c in moved], "o-")
    axes.set_yscale("log")
    _plain_log_axis(axes.yaxis)
    axes.set_xlabel("sweep")
    axes.set_ylabel("labels changed")
    if not changes:
        state = "no sweep run"
    elif converged:
        state = f"converged: sweep {len(changes)} changed no label"
    else:
        state = f"stopped by --max-iter after {len(changes)} sweeps"
    axes.set_title(f"Convergence of the sweeps\n({state})")
    if changes:
        axes.set_xlim(0.5, len(changes) + 0.5)
        axes.xaxis.get_major_locator().set_params(integer=True)
    axes.grid(True, which="major", alpha=0.3)
