"""The picture of a run (--plot PATH.png or .svg): the community-size distribution on log-log
axes beside the changes of every sweep on a log axis, titled with the input's name, from the
result part of the report.

One layout in pixels (lines, markers, boxes and texts) is written either as SVG text or
rasterised here into a PNG, in pure Python and zlib, its texts in the public-domain bitmap
fonts of `_font`. No plotting library: matplotlib's import and first drawing cost several times
the picture itself, on CPUs the engine's threads use."""

from __future__ import annotations

import math
import os
import struct
import threading
import zlib
from collections.abc import Sequence
from dataclasses import dataclass
from itertools import chain, pairwise
from typing import Any

from . import _font
from ._membership_output import OutputError, write_file

PLOT_SUFFIXES = (".png", ".svg")


def check_plot_name(path: str | None) -> None:
    """OutputError when the picture's name ends in neither .png nor .svg."""
    if path is not None and os.path.splitext(path)[1].lower() not in PLOT_SUFFIXES:
        raise OutputError(f"argument --plot: the picture is a .png or .svg file, got {path!r}")


def _suffix_of(path: str) -> str:
    return os.path.splitext(path)[1].lower().lstrip(".")


class _Rendering(threading.Thread):
    """The bytes of one picture, drawn on a thread of their own."""

    def __init__(self, path: str, name: str, result: dict[str, Any]) -> None:
        super().__init__(name="orvi-core plot", daemon=True)
        self.key = (path, name, result)
        self.picture: bytes | None = None
        self.failure: BaseException | None = None

    def run(self) -> None:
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
    items = _layout(name, result)
    return _svg(items) if suffix == "svg" else _png(items)


def _count(value: float) -> str:
    """A tick's label in plain digits (1, 10, 100, 1k, 1M): what the sizes are (whole
    numbers), shorter than powers."""
    for divisor, unit in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if value >= divisor:
            return f"{value / divisor:g}{unit}"
    return f"{value:g}"


# The layout -------------------------------------------------------------------------------

Colour = tuple[int, int, int]
WHITE: Colour = (255, 255, 255)
BLACK: Colour = (0, 0, 0)
BLUE: Colour = (31, 119, 180)
ORANGE: Colour = (255, 127, 14)
GRID: Colour = (231, 231, 231)  # light grey, as a grey grid of 30% opacity on white
FRAME: Colour = (204, 204, 204)

WIDTH, HEIGHT = 1210, 506
LINE_WIDTH = 2.29  # 1.5 points at 110 dots per inch
DASHES = (8.5, 3.7)
MARKER_RADIUS = 4.5
TICK_LENGTH = 5
PAD = 5
MOST_TICKS = 8
# math.log(1000, 10) is 2.9999999999999996: a power of the base is met within this of its
# exponent.
_ROUNDING = 1e-9


@dataclass(frozen=True)
class _Line:
    """A polyline; `series` names a data series (the SVG's class), None for the frame's lines."""

    points: tuple[tuple[float, float], ...]
    colour: Colour
    width: float
    dashes: tuple[float, float] | None = None
    series: str | None = None


@dataclass(frozen=True)
class _Box:
    x0: float
    y0: float
    x1: float
    y1: float
    fill: Colour | None
    outline: Colour | None = None


@dataclass(frozen=True)
class _Marker:
    square: bool
    x: float
    y: float
    colour: Colour
    series: str


@dataclass(frozen=True)
class _Text:
    """A line of text: `x` where `anchor` says (start, middle, end), `y` its vertical middle;
    `upright` turns it a quarter turn anticlockwise, read upwards, centred on (x, y)."""

    x: float
    y: float
    text: str
    large: bool
    anchor: str = "middle"
    upright: bool = False


_Item = _Line | _Box | _Marker | _Text


@dataclass(frozen=True)
class _Axis:
    """One axis of a panel: data values (log `base`, or linear when 0) to pixels, and its
    labelled ticks. Pixels grow from `start` (the value `low`) to `end` (`high`)."""

    low: float
    high: float
    base: int
    start: float
    end: float
    ticks: tuple[float, ...]

    def at(self, value: float) -> float:
        if self.base:
            value = math.log(value, self.base)
        share = (value - self.low) / (self.high - self.low)
        return self.start + share * (self.end - self.start)

    def label(self, value: float) -> str:
        return _count(value) if self.base else str(round(value))


@dataclass(frozen=True)
class _Series:
    label: str
    points: tuple[tuple[float, float], ...]
    colour: Colour
    square: bool
    dashes: tuple[float, float] | None
    name: str


def _log_axis(values: Sequence[float], base: int, start: float, end: float) -> _Axis:
    """A log axis over the positive `values`, with a twentieth of its span as margin each side
    and at least two labelled powers of `base`: a span that holds fewer is widened to the
    powers around the values (a single value: its power and the next)."""
    held = [math.log(v, base) for v in values if v > 0]
    low, high = (min(held), max(held)) if held else (0.0, 1.0)
    if high == low:
        low = high = math.floor(low + _ROUNDING)
        high += 1
    margin = 0.05 * (high - low)
    if math.floor(high + margin + _ROUNDING) - math.ceil(low - margin - _ROUNDING) < 1:
        low, high = math.floor(low + _ROUNDING), math.ceil(high - _ROUNDING)
        margin = 0.05 * (high - low)
    low, high = low - margin, high + margin
    first, last = math.ceil(low - _ROUNDING), math.floor(high + _ROUNDING)
    stride = -(-(last - first + 1) // MOST_TICKS)
    ticks = tuple(float(base) ** k for k in range(first, last + 1) if k % stride == 0)
    return _Axis(low, high, base, start, end, ticks)


def _sweep_axis(count: int, start: float, end: float) -> _Axis:
    """The sweeps' axis, 1 to `count` with half a sweep each side, ticks on whole steps of 1, 2
    or 5 times a power of ten."""
    count = max(count, 1)
    step = 1
    while count // step > MOST_TICKS + 1:
        step = step * 5 // 2 if str(step)[0] == "2" else step * 2
    ticks = tuple(float(k) for k in range(step, count + 1, step))
    return _Axis(0.5, count + 0.5, 0, start, end, ticks)


def _width(text: str, large: bool) -> int:
    return len(text) * (_font.LARGE if large else _font.SMALL)[0]


def _printable(text: str) -> str:
    """`text` with every control character, lone surrogate (a file name's undecodable bytes)
    and non-character as ?: XML cannot hold them, nor a picture show them."""
    return "".join(
        "?"
        if ord(c) < 32
        or 127 <= ord(c) < 160
        or 0xD800 <= ord(c) < 0xE000
        or ord(c) in (0xFFFE, 0xFFFF)
        else c
        for c in text
    )


def _layout(name: str, result: dict[str, Any]) -> list[_Item]:
    graph, sweeps = result["graph"], result["sweeps"]
    communities, quality = result["communities"], result["quality"]
    modularity = quality["modularity"]
    shown = "undefined" if modularity is None else f"{modularity:.3f}"
    suptitle = (
        f"{_printable(name)}: {graph['nodes']:,} nodes, {graph['edges']:,} edges, "
        f"{communities['count']:,} communities, modularity {shown}"
    )
    left, right = round(0.07 * WIDTH), round(0.98 * WIDTH)
    top, bottom = round(0.22 * HEIGHT), round(0.88 * HEIGHT)
    panel = round((right - left) / 2.22)  # two panels, a gap of 0.22 of one between them
    items = _sizes_panel((left, top, left + panel, bottom), communities["sizes"])
    items += _sweeps_panel((right - panel, top, right, bottom), sweeps["changes"],
                           sweeps["converged"])  # fmt: skip
    items.append(_Text(WIDTH / 2, 20, suptitle, large=True))
    return items


def _sizes_panel(frame: tuple[int, int, int, int], bins: Sequence[dict[str, int]]) -> list[_Item]:
    held = [b for b in bins if b["communities"]]
    x0, y0, x1, y1 = frame
    xs = _log_axis([b["smallest"] for b in held], 2, x0, x1)
    counts = [b["communities"] for b in held] + [b["nodes"] for b in held]
    ys = _log_axis(counts, 10, y1, y0)
    series = [
        _Series("communities", tuple((b["smallest"], b["communities"]) for b in held), BLUE,
                False, None, "communities"),
        _Series("nodes in them", tuple((b["smallest"], b["nodes"]) for b in held), ORANGE,
                True, DASHES, "nodes"),
    ]  # fmt: skip
    return _panel(
        frame,
        xs,
        ys,
        series,
        "community size (each bin at its smallest: 1, 2-3, 4-7, ...)",
        "count in the bin",
        ("Community sizes", "(bins of powers of two)"),
        legend=bool(held),
    )


def _sweeps_panel(
    frame: tuple[int, int, int, int], changes: Sequence[int], converged: bool
) -> list[_Item]:
    # A sweep that changed nothing has no place on a log axis: it is named in the title.
    moved = tuple((float(k + 1), float(c)) for k, c in enumerate(changes) if c > 0)
    x0, y0, x1, y1 = frame
    xs = _sweep_axis(len(changes), x0, x1)
    ys = _log_axis([c for _, c in moved], 10, y1, y0)
    if not changes:
        state = "no sweep run"
    elif converged:
        state = f"converged: sweep {len(changes)} changed no label"
    else:
        state = f"stopped by --max-iter after {len(changes)} sweeps"
    series = [_Series("labels changed", moved, BLUE, False, None, "changes")]
    return _panel(frame, xs, ys, series, "sweep", "labels changed",
                  ("Convergence of the sweeps", f"({state})"), legend=False)  # fmt: skip


def _grid_at(pixel: float) -> float:
    """A pixel's middle, so that a line one pixel wide covers one column or row exactly."""
    return math.floor(pixel) + 0.5


def _panel(
    frame: tuple[int, int, int, int],
    xs: _Axis,
    ys: _Axis,
    series: Sequence[_Series],
    xlabel: str,
    ylabel: str,
    title: tuple[str, str],
    legend: bool,
) -> list[_Item]:
    x0, y0, x1, y1 = frame
    items: list[_Item] = []
    for tick in xs.ticks:
        at = _grid_at(xs.at(tick))
        items.append(_Line(((at, y0), (at, y1)), GRID, 1))
    for tick in ys.ticks:
        at = _grid_at(ys.at(tick))
        items.append(_Line(((x0, at), (x1, at)), GRID, 1))
    for one in series:
        points = tuple((xs.at(x), ys.at(y)) for x, y in one.points)
        items.append(_Line(points, one.colour, LINE_WIDTH, one.dashes, one.name))
        items += [_Marker(one.square, x, y, one.colour, one.name) for x, y in points]
    items.append(_Box(x0 + 0.5, y0 + 0.5, x1 - 0.5, y1 - 0.5, None, BLACK))
    small = _font.SMALL[1]
    label_y = y1 + TICK_LENGTH + PAD + small / 2
    for tick in xs.ticks:
        at = _grid_at(xs.at(tick))
        items.append(_Line(((at, y1), (at, y1 + TICK_LENGTH)), BLACK, 1))
        items.append(_Text(at, label_y, xs.label(tick), large=False))
    widest = 0
    for tick in ys.ticks:
        at = _grid_at(ys.at(tick))
        items.append(_Line(((x0 - TICK_LENGTH, at), (x0, at)), BLACK, 1))
        text = ys.label(tick)
        widest = max(widest, _width(text, False))
        items.append(_Text(x0 - TICK_LENGTH - PAD, at, text, large=False, anchor="end"))
    middle_x, middle_y = (x0 + x1) / 2, (y0 + y1) / 2
    items.append(_Text(middle_x, label_y + small + PAD, xlabel, large=False))
    ylabel_x = x0 - TICK_LENGTH - PAD - widest - PAD - small / 2
    items.append(_Text(ylabel_x, middle_y, ylabel, large=False, upright=True))
    large = _font.LARGE[1]
    items.append(_Text(middle_x, y0 - 9 - large * 1.5, title[0], large=True))
    items.append(_Text(middle_x, y0 - 9 - large * 0.5, title[1], large=True))
    if legend:
        items += _legend(frame, series, [i for i in items if isinstance(i, _Marker)])
    return items


def _legend(
    frame: tuple[int, int, int, int], series: Sequence[_Series], markers: Sequence[_Marker]
) -> list[_Item]:
    """The legend in the corner of the panel (or the middle of its top or bottom) that hides
    the fewest of its points and the lines' middles, the first in that order when tied."""
    x0, y0, x1, y1 = frame
    row = _font.SMALL[1] + 5
    sample = 26
    width = 8 + sample + 8 + max(_width(s.label, False) for s in series) + 8
    height = 6 + row * len(series) + 2
    inset = 8
    left, right = x0 + inset, x1 - inset - width
    high, low = y0 + inset, y1 - inset - height
    centre = (x0 + x1 - width) / 2
    places = [(right, high), (left, high), (left, low), (right, low), (centre, high), (centre, low)]
    points = [(m.x, m.y) for m in markers]
    points += [((a.x + b.x) / 2, (a.y + b.y) / 2) for a, b in pairwise(markers)]

    def hidden(place: tuple[float, float]) -> int:
        bx, by = place
        return sum(bx <= x <= bx + width and by <= y <= by + height for x, y in points)

    bx, by = min(places, key=hidden)
    items: list[_Item] = [_Box(bx + 0.5, by + 0.5, bx + width - 0.5, by + height - 0.5, WHITE,
                               FRAME)]  # fmt: skip
    for k, one in enumerate(series):
        y = by + 6 + row * k + row / 2 - 2
        start = bx + 8
        items.append(_Line(((start, y), (start + sample, y)), one.colour, LINE_WIDTH, one.dashes))
        items.append(_Marker(one.square, start + sample / 2, y, one.colour, f"{one.name}-key"))
        items.append(_Text(start + sample + 8, y, one.label, large=False, anchor="start"))
    return items


# SVG --------------------------------------------------------------------------------------


def _number(value: float) -> str:
    return f"{value:.2f}"


def _colour(colour: Colour) -> str:
    return "#{:02x}{:02x}{:02x}".format(*colour)


def _escaped(text: str) -> str:
    return (
        text.replace("&", "&amp;")
        .replace("<", "&lt;")
        .replace(">", "&gt;")
        .replace('"', "&quot;")
        .replace("'", "&apos;")
    )


def _svg(items: Sequence[_Item]) -> bytes:
    out = [
        '<?xml version="1.0" encoding="utf-8"?>',
        (
            f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{HEIGHT}" '
            f'viewBox="0 0 {WIDTH} {HEIGHT}" font-family="sans-serif">'
        ),
        _svg_item(_Box(0, 0, WIDTH, HEIGHT, WHITE)),
    ]
    for item in items:
        out.append(_svg_item(item))
    out.append("</svg>\n")
    return "\n".join(s for s in out if s).encode("utf-8")


def _svg_item(item: _Item) -> str:
    if isinstance(item, _Box):
        fill = "none" if item.fill is None else _colour(item.fill)
        stroke = "" if item.outline is None else f' stroke="{_colour(item.outline)}"'
        return (
            f'<rect x="{_number(item.x0)}" y="{_number(item.y0)}" '
            f'width="{_number(item.x1 - item.x0)}" height="{_number(item.y1 - item.y0)}" '
            f'fill="{fill}"{stroke}/>'
        )
    if isinstance(item, _Line):
        if not item.points:
            return ""
        stroke = f'stroke="{_colour(item.colour)}" stroke-width="{_number(item.width)}"'
        if item.dashes is not None:
            stroke += f' stroke-dasharray="{_number(item.dashes[0])} {_number(item.dashes[1])}"'
        if item.series is None:
            (ax, ay), (bx, by) = item.points
            return (
                f'<line x1="{_number(ax)}" y1="{_number(ay)}" x2="{_number(bx)}" '
                f'y2="{_number(by)}" {stroke}/>'
            )
        points = " ".join(f"{_number(x)},{_number(y)}" for x, y in item.points)
        return (
            f'<polyline class="{item.series}" points="{points}" fill="none" {stroke} '
            'stroke-linejoin="round"/>'
        )
    if isinstance(item, _Marker):
        fill = _colour(item.colour)
        if item.square:
            side = 2 * MARKER_RADIUS * 0.9
            return (
                f'<rect class="{item.series}" x="{_number(item.x - side / 2)}" '
                f'y="{_number(item.y - side / 2)}" width="{_number(side)}" '
                f'height="{_number(side)}" fill="{fill}"/>'
            )
        return (
            f'<circle class="{item.series}" cx="{_number(item.x)}" cy="{_number(item.y)}" '
            f'r="{_number(MARKER_RADIUS)}" fill="{fill}"/>'
        )
    size = 18 if item.large else 13
    turn = f' transform="rotate(-90 {_number(item.x)} {_number(item.y)})"' if item.upright else ""
    return (
        f'<text x="{_number(item.x)}" y="{_number(item.y)}" font-size="{size}" '
        f'text-anchor="{item.anchor}" dominant-baseline="central"{turn}>'
        f"{_escaped(item.text)}</text>"
    )


# PNG --------------------------------------------------------------------------------------


class _Canvas:
    """Rows of 8-bit RGB pixels, white at first. Whole runs of a row are set by slices, so a
    drawing costs what it covers; only the edges of lines and markers are blended pixel by
    pixel."""

    def __init__(self, width: int, height: int) -> None:
        self.width, self.height = width, height
        blank = b"\xff" * (3 * width)
        self.rows = [bytearray(blank) for _ in range(height)]

    def span(self, y: int, x0: int, x1: int, colour: Colour) -> None:
        x0, x1 = max(x0, 0), min(x1, self.width)
        if 0 <= y < self.height and x0 < x1:
            self.rows[y][3 * x0 : 3 * x1] = bytes(colour) * (x1 - x0)

    def blend(self, x: int, y: int, colour: Colour, cover: float) -> None:
        if cover <= 0.0 or not (0 <= x < self.width and 0 <= y < self.height):
            return
        row, at = self.rows[y], 3 * x
        if cover >= 1.0:
            row[at : at + 3] = bytes(colour)
            return
        for k in range(3):
            row[at + k] = int(row[at + k] + (colour[k] - row[at + k]) * cover + 0.5)

    def rectangle(self, x0: float, y0: float, x1: float, y1: float, colour: Colour) -> None:
        """The area from (x0, y0) to (x1, y1), its partly covered pixels blended."""
        inner0, inner1 = math.ceil(x0), math.floor(x1)
        for y in range(math.floor(y0), math.ceil(y1)):
            down = min(y + 1, y1) - max(y, y0)
            if inner0 > inner1:  # within one column
                self.blend(inner1, y, colour, down * (x1 - x0))
                continue
            if down >= 1.0:
                self.span(y, inner0, inner1, colour)
            else:
                for x in range(inner0, inner1):
                    self.blend(x, y, colour, down)
            self.blend(inner0 - 1, y, colour, down * (inner0 - x0))
            self.blend(inner1, y, colour, down * (x1 - inner1))

    def segment(
        self, a: tuple[float, float], b: tuple[float, float], width: float, colour: Colour
    ) -> None:
        """A line `width` wide from a to b, anti-aliased: in each column (or row, for a steep
        line) the share of every pixel that the line's band covers."""
        (ax, ay), (bx, by) = a, b
        if ax == bx or ay == by:
            half = width / 2
            if ay == by:
                self.rectangle(min(ax, bx), ay - half, max(ax, bx), ay + half, colour)
            else:
                self.rectangle(ax - half, min(ay, by), ax + half, max(ay, by), colour)
            return
        steep = abs(by - ay) > abs(bx - ax)
        if steep:
            ax, ay, bx, by = ay, ax, by, bx
        if ax > bx:
            ax, ay, bx, by = bx, by, ax, ay
        slope = (by - ay) / (bx - ax)
        half = width / 2 * math.sqrt(1 + slope * slope)
        for u in range(math.floor(ax), math.ceil(bx)):
            across = min(u + 1, bx) - max(u, ax)
            centre = ay + slope * (min(max(u + 0.5, ax), bx) - ax)
            for v in range(math.floor(centre - half), math.ceil(centre + half)):
                cover = across * (min(v + 1, centre + half) - max(v, centre - half))
                if steep:
                    self.blend(v, u, colour, cover)
                else:
                    self.blend(u, v, colour, cover)

    def disc(self, cx: float, cy: float, radius: float, colour: Colour) -> None:
        for y in range(math.floor(cy - radius), math.ceil(cy + radius)):
            for x in range(math.floor(cx - radius), math.ceil(cx + radius)):
                distance = math.hypot(x + 0.5 - cx, y + 0.5 - cy)
                self.blend(x, y, colour, min(1.0, radius + 0.5 - distance))

    def text(self, item: _Text) -> None:
        font = _font.LARGE if item.large else _font.SMALL
        advance, height = font[0], font[1]
        spans = _glyph_spans(item.large, item.upright)
        length = len(item.text) * advance
        if item.upright:
            left, top = round(item.x - height / 2), round(item.y - length / 2)
            for k, character in enumerate(item.text):
                bottom = top + length - (k + 1) * advance
                for dy, dx, run in spans.get(character, spans["?"]):
                    self.span(bottom + dy, left + dx, left + dx + run, BLACK)
            return
        left = round(item.x - {"start": 0, "middle": length / 2, "end": length}[item.anchor])
        top = round(item.y - height / 2)
        for k, character in enumerate(item.text):
            for dy, dx, run in spans.get(character, spans["?"]):
                self.span(top + dy, left + k * advance + dx, left + k * advance + dx + run, BLACK)

    def png(self) -> bytes:
        raw = b"".join(chain.from_iterable((b"\x00", row) for row in self.rows))
        header = struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0)
        return b"".join(
            (
                b"\x89PNG\r\n\x1a\n",
                _chunk(b"IHDR", header),
                _chunk(b"IDAT", zlib.compress(raw, 6)),
                _chunk(b"IEND", b""),
            )
        )


def _chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


_spans: dict[tuple[bool, bool], dict[str, list[tuple[int, int, int]]]] = {}


def _glyph_spans(large: bool, upright: bool) -> dict[str, list[tuple[int, int, int]]]:
    """Every glyph of a font as runs of ink (row, first column, length), turned a quarter turn
    anticlockwise when `upright`; made once per font and direction."""
    key = (large, upright)
    if key not in _spans:
        advance, _, _, glyphs = _font.LARGE if large else _font.SMALL
        digits = (advance + 3) // 4
        found = {}
        for code, text in enumerate(glyphs, _font.FIRST):
            rows = [int(text[k : k + digits], 16) for k in range(0, len(text), digits)]
            ink = {(x, y) for y, r in enumerate(rows) for x in range(advance)
                   if r >> (advance - 1 - x) & 1}  # fmt: skip
            if upright:
                ink = {(y, advance - 1 - x) for x, y in ink}
            runs = []
            for y in sorted({y for _, y in ink}):
                xs = sorted(x for x, v in ink if v == y)
                start = previous = xs[0]
                for x in [*xs[1:], -2]:
                    if x != previous + 1:
                        runs.append((y, start, previous - start + 1))
                        start = x
                    previous = x
            found[chr(code)] = runs
        _spans[key] = found
    return _spans[key]


def _dashed(
    points: Sequence[tuple[float, float]], dashes: tuple[float, float]
) -> list[tuple[tuple[float, float], tuple[float, float]]]:
    """The drawn pieces of a dashed polyline, the pattern carried on across its corners as
    SVG's stroke-dasharray carries it."""
    on, off = dashes
    pieces = []
    drawing, left = True, on
    for (ax, ay), (bx, by) in pairwise(points):
        length = math.hypot(bx - ax, by - ay)
        done = 0.0
        while done < length:
            step = min(left, length - done)
            if drawing:
                t0, t1 = done / length, (done + step) / length
                pieces.append(
                    ((ax + (bx - ax) * t0, ay + (by - ay) * t0),
                     (ax + (bx - ax) * t1, ay + (by - ay) * t1))
                )  # fmt: skip
            done += step
            left -= step
            if left <= 0:
                drawing = not drawing
                left = on if drawing else off
    return pieces


def _png(items: Sequence[_Item]) -> bytes:
    canvas = _Canvas(WIDTH, HEIGHT)
    for item in items:
        if isinstance(item, _Box):
            x0, y0, x1, y1 = item.x0, item.y0, item.x1, item.y1
            if item.fill is not None:
                canvas.rectangle(x0, y0, x1, y1, item.fill)
            if item.outline is not None:  # one pixel wide, its corners filled
                edges = ((x0, y0, x1, y0), (x0, y1, x1, y1), (x0, y0, x0, y1), (x1, y0, x1, y1))
                for left, top, right, bottom in edges:
                    canvas.rectangle(left - 0.5, top - 0.5, right + 0.5, bottom + 0.5, item.outline)
        elif isinstance(item, _Line):
            if item.dashes is None:
                pieces = list(pairwise(item.points))
            else:
                pieces = _dashed(item.points, item.dashes)
            for a, b in pieces:
                canvas.segment(a, b, item.width, item.colour)
        elif isinstance(item, _Marker):
            if item.square:
                half = MARKER_RADIUS * 0.9
                canvas.rectangle(item.x - half, item.y - half, item.x + half, item.y + half,
                                 item.colour)  # fmt: skip
            else:
                canvas.disc(item.x, item.y, MARKER_RADIUS, item.colour)
        else:
            canvas.text(item)
    return canvas.png()
