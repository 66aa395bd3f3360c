"""Draws the karate club network: node colour = ORVI_Core community, node shape = faction.

The layout is networkx's spring layout with a fixed seed, so the picture is the same every run.
It is written to docs/karate.png (or the path given), which the README shows.

    make demo                                   # or, inside the project's venv:
    python examples/karate_picture.py [PATH]
"""

import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # files only, no window

import matplotlib.pyplot as plt
import networkx as nx
from _orvi_core import ORVI_Core
from karate import EDGES, FACTIONS, HI, MEMBERS, OFFICER
from matplotlib.lines import Line2D

DEFAULT_PATH = Path(__file__).resolve().parent.parent / "docs" / "karate.png"
LAYOUT_SEED = 7
SHAPES = {HI: "o", OFFICER: "s"}  # circle: Mr. Hi's side, square: the Officer's side
LEADERS = {0: HI, 33: OFFICER}
INK = "#222222"  # node outlines


def _marker(label: str, shape: str = "o", colour: object = "white", outline: float = 1.0):
    """A legend entry: one marker, no line."""
    return Line2D([], [], linestyle="", marker=shape, markersize=10, markerfacecolor=colour,
                  markeredgecolor=INK, markeredgewidth=outline, label=label)  # fmt: skip


def draw(path: str | Path = DEFAULT_PATH) -> Path:
    """Detects the communities, draws the picture to `path` (PNG) and returns the path."""
    communities = ORVI_Core(MEMBERS, EDGES).fit_predict()
    graph = nx.Graph(EDGES)
    pos = nx.spring_layout(graph, seed=LAYOUT_SEED, k=0.35, iterations=200)
    palette = plt.get_cmap("tab10").colors
    colour = {m: palette[communities[m] % len(palette)] for m in range(MEMBERS)}

    fig, ax = plt.subplots(figsize=(11.5, 7.5), layout="constrained")
    nx.draw_networkx_edges(graph, pos, ax=ax, edge_color="#b8b8b8", width=1.0)
    for faction, shape in SHAPES.items():
        members = [m for m in range(MEMBERS) if FACTIONS[m] == faction]
        nx.draw_networkx_nodes(
            graph, pos, nodelist=members, node_shape=shape, ax=ax,
            node_color=[colour[m] for m in members], edgecolors=INK,
            node_size=[720 if m in LEADERS else 380 for m in members],
            linewidths=[2.5 if m in LEADERS else 0.8 for m in members],
        )  # fmt: skip
    nx.draw_networkx_labels(graph, pos, ax=ax, font_size=8, font_color="white", font_weight="bold")
    for member, name in LEADERS.items():
        ax.annotate(
            name, pos[member], xytext=(0, 18), textcoords="offset points", ha="center",
            fontsize=10, fontweight="bold", bbox={"boxstyle": "round,pad=0.2", "fc": "white",
            "ec": "none", "alpha": 0.85},
        )  # fmt: skip

    labels = list(communities.values())
    handles = [
        _marker(f"community {c} ({labels.count(c)} members)", colour=palette[c % len(palette)])
        for c in sorted(set(labels))
    ]
    handles += [_marker(f"{faction}'s faction", shape) for faction, shape in SHAPES.items()]
    handles.append(_marker("leader", outline=2.5))
    ax.legend(
        handles=handles, title="colour = community\nshape = faction", loc="upper left",
        bbox_to_anchor=(1.0, 1.0), fontsize=9, title_fontsize=9, frameon=False, alignment="left",
    )  # fmt: skip
    ax.set_title(
        "Zachary's karate club: ORVI_Core communities (colour) and the factions after the"
        " split (shape)",
        fontsize=12,
    )
    ax.set_axis_off()

    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110, metadata={"Software": None})
    plt.close(fig)
    return path


def main(argv: list[str] | None = None) -> Path:
    """Draws to the path in `argv` (default docs/karate.png) and prints where it went."""
    args = sys.argv[1:] if argv is None else argv
    path = draw(args[0] if args else DEFAULT_PATH)
    try:
        shown = path.resolve().relative_to(Path.cwd())
    except ValueError:
        shown = path
    print(f"wrote the karate club picture to {shown}")
    return path


if __name__ == "__main__":
    main()
