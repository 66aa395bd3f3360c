"""Writes python/orvi_core/_font.py, the bitmap fonts of the run's picture (--plot PATH.png),
from the X11 "misc-fixed" fonts, which are public domain ("Public domain font. Share and
enjoy.", the COPYRIGHT property of every file read here; Debian's package xfonts-base installs
them under /usr/share/fonts/X11/misc). Run once, by hand, when the fonts or the characters
change: the package never reads a font file itself.

    python tools/bitmap_font.py [FOLDER]
"""

from __future__ import annotations

import gzip
import struct
import sys
from pathlib import Path

FONTS = {"small": "7x13.pcf.gz", "large": "10x20.pcf.gz"}
CHARACTERS = range(32, 127)  # printable ASCII: the picture's own texts need no other

_PROPERTIES, _ACCELERATORS, _METRICS, _BITMAPS = 1, 2, 4, 8
_ENCODINGS, _BDF_ACCELERATORS = 32, 256


class _Table:
    def __init__(self, data: bytes, offset: int) -> None:
        (self.format,) = struct.unpack_from("<i", data, offset)
        self.order = ">" if self.format & 4 else "<"
        self.data, self.at = data, offset + 4

    def read(self, kind: str) -> tuple[int, ...]:
        values = struct.unpack_from(self.order + kind, self.data, self.at)
        self.at += struct.calcsize(self.order + kind)
        return values


def _tables(data: bytes) -> dict[int, int]:
    if data[:4] != b"\x01fcp":
        raise ValueError("not a PCF font")
    (count,) = struct.unpack_from("<i", data, 4)
    found = {}
    for k in range(count):
        kind, _, _, offset = struct.unpack_from("<iiii", data, 8 + 16 * k)
        found[kind] = offset
    return found


def _properties(data: bytes, offset: int) -> dict[str, object]:
    table = _Table(data, offset)
    (count,) = table.read("i")
    entries = [table.read("iBi") for _ in range(count)]
    table.at += -count % 4
    (size,) = table.read("i")
    strings = data[table.at : table.at + size]

    def text(at: int) -> str:
        return strings[at : strings.index(b"\0", at)].decode("latin-1")

    return {text(n): text(v) if is_text else v for n, is_text, v in entries}


def _metrics(data: bytes, offset: int) -> list[tuple[int, int, int, int, int]]:
    table = _Table(data, offset)
    if table.format & 0x100:  # compressed: bytes biased by 0x80
        (count,) = table.read("h")
        return [tuple(b - 0x80 for b in table.read("5B")) for _ in range(count)]  # type: ignore[misc]
    (count,) = table.read("i")
    return [table.read("5hH")[:5] for _ in range(count)]  # type: ignore[misc]


def _glyph_index(data: bytes, offset: int) -> dict[int, int]:
    table = _Table(data, offset)
    low2, high2, low1, high1, _ = table.read("5h")
    per_row = high2 - low2 + 1
    count = per_row * (high1 - low1 + 1)
    indices = table.read(f"{count}H")
    return {
        ((low1 + k // per_row) << 8) | (low2 + k % per_row): index
        for k, index in enumerate(indices)
        if index != 0xFFFF
    }


def _font(path: Path) -> tuple[int, int, int, list[list[int]], str]:
    data = gzip.decompress(path.read_bytes())
    tables = _tables(data)
    copyright_ = str(_properties(data, tables[_PROPERTIES]).get("COPYRIGHT", ""))
    if "public domain" not in copyright_.lower():
        raise ValueError(f"{path}: not marked public domain ({copyright_!r})")
    accelerators = _Table(data, tables.get(_BDF_ACCELERATORS, tables[_ACCELERATORS]))
    accelerators.read("8B")
    ascent, descent = accelerators.read("ii")[:2]
    metrics = _metrics(data, tables[_METRICS])
    bitmaps = _Table(data, tables[_BITMAPS])
    (count,) = bitmaps.read("i")
    offsets = bitmaps.read(f"{count}i")
    bitmaps.read("4i")
    pad, msb_bit = 1 << (bitmaps.format & 3), bool(bitmaps.format & 8)
    start = bitmaps.at
    index = _glyph_index(data, tables[_ENCODINGS])
    advance = metrics[index[ord("M")]][2]
    glyphs = []
    for code in CHARACTERS:
        left, right, _, top, bottom = metrics[index[code]]
        stride = ((right - left + 7) // 8 + pad - 1) // pad * pad
        rows = [0] * (ascent + descent)
        for y in range(top + bottom):
            line = data[start + offsets[index[code]] + y * stride :][:stride]
            bits = "".join(format(b, "08b") if msb_bit else format(b, "08b")[::-1] for b in line)
            row = 0
            for x in range(right - left):
                if bits[x] == "1":
                    row |= 1 << (advance - 1 - (left + x))
            rows[ascent - top + y] = row
        glyphs.append(rows)
    return advance, ascent + descent, ascent, glyphs, copyright_


FOLDER = Path("/usr/share/fonts/X11/misc")
TARGET = Path(__file__).resolve().parent.parent / "python" / "orvi_core" / "_font.py"


def module_text(folder: Path) -> str:
    """The text of python/orvi_core/_font.py from the fonts in `folder`."""
    out = [
        '"""The bitmap fonts of the run\'s picture (PNG): printable ASCII of the X11 misc-fixed',
        "fonts, which are public domain. Written by tools/bitmap_font.py; do not edit.",
        "",
        "Each font: (advance, height, ascent, glyphs), the glyphs of characters 32 to 126 in",
        "order, each one row after another as hexadecimal numbers of `advance` bits, the leftmost",
        'pixel the highest bit."""',
        "",
        f"FIRST = {CHARACTERS.start}",
        "",
    ]
    for name, file in FONTS.items():
        advance, height, ascent, glyphs, copyright_ = _font(folder / file)
        digits = (advance + 3) // 4
        out.append(f"# {file}: {copyright_}")
        out.append(f"{name.upper()} = (")
        out.append(f"    {advance},")
        out.append(f"    {height},")
        out.append(f"    {ascent},")
        out.append("    (")
        for code, rows in zip(CHARACTERS, glyphs, strict=True):
            text = "".join(format(r, f"0{digits}x") for r in rows)
            out.append(f'        "{text}",  # {chr(code)!r}')
        out.append("    ),")
        out.append(")")
        out.append("")
    return "\n".join(out)


def main() -> None:
    folder = Path(sys.argv[1]) if len(sys.argv) > 1 else FOLDER
    TARGET.write_text(module_text(folder), encoding="utf-8")


if __name__ == "__main__":
    main()
