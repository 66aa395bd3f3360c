"""Communities of a graph read from an edge-list text file, written as node<TAB>community lines.

Input: one edge per line, two node names separated by whitespace. ``#`` starts a comment that
runs to the end of the line; blank lines are skipped. A name is any token without whitespace or
``#``. If every name is a non-negative integer, the nodes get ids in ascending numeric order
(a file numbered 0 to n - 1 keeps its numbering, gaps are closed up); otherwise in the order in
which their names first appear. A line with one field or more than two stops the reading with an
EdgeListError that names the file, the line number and the line.

Output: one line per node, ``name<TAB>community``, in id order; communities are 0, 1, 2, ...

    python examples/from_edgelist.py graph.txt            # to standard output
    python examples/from_edgelist.py graph.txt -o communities.tsv
"""

import argparse
import re
import sys
from collections.abc import Iterable
from pathlib import Path

from _orvi_core import ORVI_Core

_INTEGER = re.compile(r"[0-9]+")


class EdgeListError(ValueError):
    """A malformed line in an edge-list file."""


def parse_edge_list(
    lines: Iterable[str], source: str = "<edges>"
) -> tuple[list[str], list[tuple[int, int]]]:
    """Reads edge-list lines into (names, edges): names[i] is the name of node i."""
    named: list[tuple[str, str]] = []
    for number, line in enumerate(lines, start=1):
        fields = line.split("#", 1)[0].split()
        if not fields:
            continue
        if len(fields) != 2:
            shown = line.rstrip("\r\n")
            raise EdgeListError(
                f"{source}, line {number}: expected 2 node names, found {len(fields)}: {shown!r}"
            )
        named.append((fields[0], fields[1]))
    names = list(dict.fromkeys(name for pair in named for name in pair))  # first-seen order
    if all(_INTEGER.fullmatch(name) for name in names):
        names.sort(key=lambda name: (int(name), name))
    index = {name: i for i, name in enumerate(names)}
    return names, [(index[u], index[v]) for u, v in named]


def detect(path: str | Path, max_iter: int = 50) -> dict[str, int]:
    """Maps every node name in the edge-list file `path` to its community, in id order."""
    with open(path, encoding="utf-8") as lines:
        names, edges = parse_edge_list(lines, str(path))
    labels = ORVI_Core(len(names), edges).fit_predict(max_iter)
    return {name: labels[i] for i, name in enumerate(names)}


def main(argv: list[str] | None = None) -> int:
    """Command line: reads the file named in `argv`, writes the communities; returns the status."""
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("edges", help="edge-list file: two node names per line")
    parser.add_argument("-o", "--output", help="output file (default: standard output)")
    parser.add_argument("--max-iter", type=int, default=50, help="propagation sweeps (50)")
    args = parser.parse_args(argv)
    try:
        communities = detect(args.edges, args.max_iter)
    except (OSError, EdgeListError) as error:
        print(f"error: {error}", file=sys.stderr)
        return 1
    text = "".join(f"{name}\t{label}\n" for name, label in communities.items())
    if args.output:
        Path(args.output).write_text(text, encoding="utf-8")
    else:
        sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
