"""The run's picture (--plot): the PNG read back by a reader of the format written here (and by
Pillow), the SVG parsed as XML; what each shows against the result it was drawn from."""

import importlib.util
import io
import struct
import xml.etree.ElementTree as ET
import zlib
from pathlib import Path

import numpy as np
import pytest

from orvi_core import _font, _plot

SVG = "{http://www.w3.org/2000/svg}"
ROOT = next(p for p in Path(__file__).resolve().parents if (p / "pyproject.toml").is_file())


def result(changes=(40, 6, 0), sizes=((1, 5, 5), (2, 3, 6), (4, 1, 4)), modularity=0.25,
           converged=None, nodes=15, edges=20):  # fmt: skip
    """A report's result part: `sizes` as (smallest, communities, nodes) of each bin."""
    bins = [
        {"smallest": s, "largest": 2 * s - 1, "communities": c, "nodes": n} for s, c, n in sizes
    ]
    return {
        "graph": {"nodes": nodes, "edges": edges},
        "sweeps": {"count": len(changes), "changes": list(changes),
                   "converged": bool(changes) and changes[-1] == 0 if converged is None
                   else converged, "max_iter": 50},
        "communities": {"count": sum(c for _, c, _ in sizes), "sizes": bins},
        "quality": {"modularity": modularity},
    }  # fmt: skip


def decoded_png(data):
    """(width, height, pixels as an array of rows of RGB) of an 8-bit RGB PNG without
    interlacing whose rows all use filter 0, every chunk's CRC checked."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    chunks, at = [], 8
    while at < len(data):
        (length,) = struct.unpack(">I", data[at : at + 4])
        kind, body = data[at + 4 : at + 8], data[at + 8 : at + 8 + length]
        (crc,) = struct.unpack(">I", data[at + 8 + length : at + 12 + length])
        assert crc == zlib.crc32(kind + body), kind
        chunks.append((kind, body))
        at += 12 + length
    kinds = [kind for kind, _ in chunks]
    assert kinds[0] == b"IHDR"
    assert kinds[-1] == b"IEND"
    assert set(kinds[1:-1]) == {b"IDAT"}
    width, height, *form = struct.unpack(">IIBBBBB", chunks[0][1])
    assert form == [8, 2, 0, 0, 0], "8 bits, RGB, deflate, filter method 0, not interlaced"
    raw = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    rows = np.frombuffer(raw, dtype=np.uint8).reshape(height, 3 * width + 1)
    assert not rows[:, 0].any(), "filter type 0 on every row"
    return width, height, rows[:, 1:].reshape(height, width, 3)


def parsed_svg(data):
    return ET.fromstring(data.decode("utf-8"))


def texts(root):
    return [t.text for t in root.iter(f"{SVG}text")]


def frames(root):
    """The panels' frames (left, top, right, bottom), left to right."""
    found = [
        tuple(float(r.get(k)) for k in ("x", "y", "width", "height"))
        for r in root.iter(f"{SVG}rect")
        if r.get("fill") == "none" and r.get("stroke") == "#000000"
    ]
    return sorted((x, y, x + w, y + h) for x, y, w, h in found)


def tick_labels(root, frame):
    """The labels of a panel's x ticks (the row of texts just below the frame, within its
    width) and of its y ticks (right-aligned, just left of the frame), in the order drawn."""
    left, top, right, bottom = frame
    items = [(float(t.get("x")), float(t.get("y")), t.get("text-anchor"), t.text)
             for t in root.iter(f"{SVG}text")]  # fmt: skip
    below = [(y, text) for x, y, anchor, text in items if y > bottom and left <= x <= right]
    first_row = min(y for y, _ in below)
    xs = [text for y, text in below if y == first_row]
    ys = [text for x, y, anchor, text in items
          if anchor == "end" and left - 100 < x < left and top <= y <= bottom]  # fmt: skip
    return xs, ys


def series_points(root):
    """Every series' polyline: its class and its number of points."""
    return {p.get("class"): len(p.get("points").split()) for p in root.iter(f"{SVG}polyline")}


def test_png_is_a_valid_png_of_the_figure_size_and_pillow_reads_the_same_pixels():
    data = _plot._rendered("graph.txt", result(), "png")
    width, height, pixels = decoded_png(data)
    assert (width, height) == (1210, 506)
    image = pytest.importorskip("PIL.Image").open(io.BytesIO(data))
    assert (image.mode, image.size) == ("RGB", (1210, 506))
    assert image.tobytes() == pixels.tobytes()


def coloured(pixels, box, colour):
    left, top, right, bottom = (round(v) for v in box)
    return int((pixels[top:bottom, left:right] == colour).all(axis=2).sum())


@pytest.mark.parametrize(
    ("drawn", "sizes_series", "sweeps_series"),
    [
        (result(), True, True),
        (result(changes=(0,)), True, False),  # a sweep that changed nothing has no point
        (result(changes=(), sizes=()), False, False),
    ],
    ids=["both", "no-change", "nothing"],
)
def test_png_shows_each_series_in_its_colour_in_its_panel(drawn, sizes_series, sweeps_series):
    _, _, pixels = decoded_png(_plot._rendered("graph.txt", drawn, "png"))
    sizes, sweeps = frames(parsed_svg(_plot._rendered("graph.txt", drawn, "svg")))
    blue, orange = (31, 119, 180), (255, 127, 14)
    assert (coloured(pixels, sizes, blue) > 0) == sizes_series
    assert (coloured(pixels, sizes, orange) > 0) == sizes_series
    assert (coloured(pixels, sweeps, blue) > 0) == sweeps_series
    assert coloured(pixels, sweeps, orange) == 0
    if not (sizes_series or sweeps_series):
        assert (pixels[:, :, 0] == pixels[:, :, 2]).all(), "greys alone: frames, grid, texts"
    black = (pixels == 0).all(axis=2)
    assert black[: round(sizes[1])].any(), "the titles are drawn above the panels"


def test_png_draws_the_nodes_line_dashed_and_the_communities_line_solid():
    drawn = result(changes=(), sizes=((1, 5, 5), (2, 0, 0), (4, 1, 4)))
    _, _, pixels = decoded_png(_plot._rendered("graph.txt", drawn, "png"))
    root = parsed_svg(_plot._rendered("graph.txt", drawn, "svg"))
    first, last = [float(c.get("cx")) for c in root.iter(f"{SVG}circle")][:2]
    heights = [float(point.split(",")[1])
               for line in root.iter(f"{SVG}polyline") for point in line.get("points").split()]  # fmt: skip
    top, bottom = min(heights) - 6, max(heights) + 6
    # the band of the two lines alone, not the legend's samples of them
    between = pixels[round(top) : round(bottom), round(first) + 8 : round(last) - 8].astype(int)
    red_over_blue = between[:, :, 0] - between[:, :, 2]
    orange_columns = (red_over_blue > 60).any(axis=0)
    blue_columns = (red_over_blue < -60).any(axis=0)
    assert blue_columns.all(), "no gap in the solid line"
    assert 0.5 < orange_columns.mean() < 0.9, "dashes about 8.5 pixels long, 3.7 apart"


def test_png_suptitle_is_as_wide_as_its_characters():
    name = "x" * 40
    _, _, pixels = decoded_png(_plot._rendered(name, result(), "png"))
    text = f"{name}: 15 nodes, 20 edges, 9 communities, modularity 0.250"
    ink = np.flatnonzero((pixels[:40] == 0).all(axis=2).any(axis=0))
    advance = 10  # the large font's cell
    assert len(text) * advance - 2 * advance <= ink[-1] - ink[0] + 1 <= len(text) * advance
    assert abs((ink[0] + ink[-1] + 1) / 2 - 605) <= advance, "centred on the figure"


@pytest.mark.parametrize("suffix", ["png", "svg"])
def test_equal_results_draw_equal_bytes_and_another_result_others(suffix):
    first = _plot._rendered("graph.txt", result(), suffix)
    assert _plot._rendered("graph.txt", result(), suffix) == first
    assert _plot._rendered("graph.txt", result(changes=(40, 7, 0)), suffix) != first


@pytest.mark.parametrize("upright", [False, True], ids=["across", "upwards"])
@pytest.mark.parametrize("large", [False, True], ids=["small", "large"])
def test_png_text_is_the_glyphs_of_the_font_in_reading_order(large, upright):
    text = "Ag1|~\u00e9 q"
    advance, _, _, glyphs = _font.LARGE if large else _font.SMALL
    digits = (advance + 3) // 4
    expected = set()
    for k, character in enumerate(text.replace("\u00e9", "?")):
        rows = glyphs[ord(character) - _font.FIRST]
        for y in range(len(rows) // digits):
            bits = int(rows[y * digits : (y + 1) * digits], 16)
            for x in range(advance):
                if bits >> (advance - 1 - x) & 1:
                    across = k * advance + x
                    # turned a quarter turn anticlockwise: the glyph's top to the left, the
                    # text read from the bottom up
                    expected.add((y, -across) if upright else (across, y))
    canvas = _plot._Canvas(300, 300)
    canvas.text(_plot._Text(150, 150, text, large=large, upright=upright))
    ink = {(x, y) for y, row in enumerate(canvas.rows) for x in range(300) if row[3 * x] == 0}

    def shifted(points):
        left, top = min(x for x, _ in points), min(y for _, y in points)
        return {(x - left, y - top) for x, y in points}

    assert shifted(ink) == shifted(expected)


@pytest.mark.parametrize(
    ("name", "shown"),
    [
        ("caf\u00e9.txt", "caf?.txt"),  # outside the font's printable ASCII
        ("\u56fe.txt", "?.txt"),
        ("bad\udcff.txt", "bad?.txt"),  # an undecodable byte of a file name
        ("tab\there.txt", "tab?here.txt"),
    ],
)
def test_png_draws_characters_outside_its_font_as_question_marks(name, shown):
    assert _plot._rendered(name, result(), "png") == _plot._rendered(shown, result(), "png")


@pytest.mark.parametrize(
    ("name", "shown"),
    [
        ("a<b&\"c'.txt", "a<b&\"c'.txt"),
        ("caf\u00e9 \u56fe.txt", "caf\u00e9 \u56fe.txt"),  # SVG shows any Unicode
        ("bad\udcff\x01.txt", "bad??.txt"),  # but no lone surrogate nor control, which XML refuses
        ("]]><svg>", "]]><svg>"),
    ],
)
def test_svg_names_the_input_as_text_whatever_its_characters(name, shown):
    data = _plot._rendered(name, result(), "svg")
    assert texts(parsed_svg(data))[-1] == (
        f"{shown}: 15 nodes, 20 edges, 9 communities, modularity 0.250"
    )
    assert b"<b" not in data
    assert b"<svg>" not in data


def test_svg_holds_every_title_label_and_legend_text():
    root = parsed_svg(_plot._rendered("graph.txt", result(), "svg"))
    assert root.tag == f"{SVG}svg"
    assert (root.get("width"), root.get("height")) == ("1210", "506")
    assert {t.get("font-family") for t in root.iter(f"{SVG}text")} == {None}
    assert root.get("font-family") == "sans-serif"
    assert {
        "graph.txt: 15 nodes, 20 edges, 9 communities, modularity 0.250",
        "Community sizes",
        "(bins of powers of two)",
        "community size (each bin at its smallest: 1, 2-3, 4-7, ...)",
        "count in the bin",
        "communities",
        "nodes in them",
        "Convergence of the sweeps",
        "(converged: sweep 3 changed no label)",
        "sweep",
        "labels changed",
    } <= set(texts(root))


@pytest.mark.parametrize(
    ("drawn", "points", "state", "legend"),
    [
        (result(), {"communities": 3, "nodes": 3, "changes": 2},
         "(converged: sweep 3 changed no label)", True),
        (result(changes=()), {"communities": 3, "nodes": 3}, "(no sweep run)", True),
        (result(changes=(9, 0, 0)), {"communities": 3, "nodes": 3, "changes": 1},
         "(converged: sweep 3 changed no label)", True),
        (result(changes=(9, 4), converged=False), {"communities": 3, "nodes": 3, "changes": 2},
         "(stopped by --max-iter after 2 sweeps)", True),
        (result(sizes=((1, 0, 0), (2, 4, 8), (4, 0, 0), (8, 1, 9))),
         {"communities": 2, "nodes": 2, "changes": 2}, "(converged: sweep 3 changed no label)",
         True),
        (result(sizes=()), {"changes": 2}, "(converged: sweep 3 changed no label)", False),
    ],
    ids=["converged", "no-sweeps", "ending-in-zeros", "stopped", "empty-bins", "no-community"],
)  # fmt: skip
def test_svg_series_have_one_point_for_each_bin_held_and_sweep_that_changed(drawn, points, state,
                                                                              legend):  # fmt: skip
    root = parsed_svg(_plot._rendered("graph.txt", drawn, "svg"))
    assert series_points(root) == points
    circles = [c.get("class") for c in root.iter(f"{SVG}circle")]
    assert circles.count("communities") == points.get("communities", 0)
    assert circles.count("changes") == points.get("changes", 0)
    squares = [r.get("class") for r in root.iter(f"{SVG}rect")]
    assert squares.count("nodes") == points.get("nodes", 0)
    assert state in texts(root)
    assert ("nodes in them" in texts(root)) == legend
    dashed = [p.get("class") for p in root.iter(f"{SVG}polyline") if p.get("stroke-dasharray")]
    assert dashed == (["nodes"] if "nodes" in points else [])


@pytest.mark.parametrize(
    ("drawn", "size_ticks", "count_ticks", "change_ticks"),
    [
        # sizes 1 to 4 (log2 0 to 2, a twentieth more each side); counts 1 to 6, less than a
        # decade, widened to 1 and 10; changes 6 to 40, widened to 1 and 100
        (result(), ["1", "2", "4"], ["1", "10"], ["1", "10", "100"]),
        # one community of one size: one value on each axis, its power and the next
        (result(changes=(1, 0), sizes=((1, 1, 1),)), ["1", "2"], ["1", "10"], ["1", "10"]),
        # counts up to three billion
        (result(changes=(3_000_000_000, 0), sizes=((1, 3_000_000_000, 3_000_000_000),)),
         ["1", "2"], ["1G", "10G"], ["1G", "10G"]),
        (result(sizes=((1, 10, 10), (1024, 1, 1024))),
         ["1", "2", "4", "8", "16", "32", "64", "128", "256", "512", "1.024k"][::2],
         ["1", "10", "100", "1k"], ["1", "10", "100"]),
    ],
    ids=["small", "one-size", "huge", "many-sizes"],
)  # fmt: skip
def test_svg_ticks_are_the_powers_within_each_axis_in_plain_digits(drawn, size_ticks,
                                                                   count_ticks, change_ticks):  # fmt: skip
    root = parsed_svg(_plot._rendered("graph.txt", drawn, "svg"))
    sizes, sweeps = frames(root)
    assert tick_labels(root, sizes) == (size_ticks, count_ticks)
    sweeps_x, sweeps_y = tick_labels(root, sweeps)
    assert sweeps_x == [str(k) for k in range(1, len(drawn["sweeps"]["changes"]) + 1)]
    assert sweeps_y == change_ticks


@pytest.mark.parametrize(
    ("count", "ticks"),
    [(1, [1]), (9, list(range(1, 10))), (10, [2, 4, 6, 8, 10]), (50, list(range(10, 51, 10)))],
)
def test_sweep_ticks_are_whole_steps_of_at_most_nine(count, ticks):
    root = parsed_svg(_plot._rendered("g", result(changes=[5] * (count - 1) + [0]), "svg"))
    assert tick_labels(root, frames(root)[1])[0] == [str(t) for t in ticks]


@pytest.mark.parametrize(
    ("modularity", "shown"), [(None, "undefined"), (0.4567, "0.457"), (-0.5, "-0.500")]
)
def test_suptitle_gives_the_modularity_to_three_places(modularity, shown):
    root = parsed_svg(_plot._rendered("g.txt", result(modularity=modularity), "svg"))
    assert texts(root)[-1] == f"g.txt: 15 nodes, 20 edges, 9 communities, modularity {shown}"


@pytest.mark.parametrize(
    ("value", "label"),
    [(1, "1"), (10, "10"), (999, "999"), (1000, "1k"), (1024, "1.024k"), (10**6, "1M"),
     (10**9, "1G"), (2**40, "1099.51G"), (0.5, "0.5")],
)  # fmt: skip
def test_tick_label_in_plain_digits(value, label):
    assert _plot._count(value) == label


def test_font_data_is_what_the_script_makes_of_the_x11_fonts():
    script = ROOT / "tools" / "bitmap_font.py"
    found = importlib.util.spec_from_file_location("bitmap_font", script)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    if not all((module.FOLDER / f).is_file() for f in module.FONTS.values()):
        pytest.skip(f"no misc-fixed fonts in {module.FOLDER} (Debian's xfonts-base)")
    assert module.module_text(module.FOLDER) == module.TARGET.read_text(encoding="utf-8")
