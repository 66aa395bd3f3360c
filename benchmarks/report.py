"""Turns the measurements into tables (markdown, also printed), a PNG chart and a JSON dump."""

from __future__ import annotations

import hashlib
import importlib.util
import json
import os
import platform
import subprocess
import sys
from importlib import metadata
from pathlib import Path

DISTRIBUTIONS = (
    "orvi-core",
    "numpy",
    "igraph",
    "networkit",
    "networkx",
    "scikit-learn",
    "matplotlib",
    "pybind11",
)
CORE = "_orvi_core"
REPO = Path(__file__).resolve().parent.parent


def number(x: float | None, digits: int = 3) -> str:
    # Three significant digits without exponents; "-" for nothing.
    if x is None:
        return "-"
    if abs(x) >= 10**digits:
        return f"{x:.0f}"
    return f"{x:.{digits}g}"


def ratio(x: float) -> str:
    # Ratios with two decimals while small.
    return f"{x:.2f}" if x < 10 else number(x)


def machine() -> dict:
    # Where the numbers come from: processor, cores, memory, system and versions.
    info = {
        "cpu": cpuinfo_field("model name"),
        "logical cores": os.cpu_count(),
        "usable cores": len(os.sched_getaffinity(0)),
        "physical cores": physical_cores(),
        "memory": f"{meminfo_kib('MemTotal') / 2**20:.1f} GiB",
        "system": f"{platform.system()} {platform.release()}",
        "python": sys.version.split()[0],
        "compiler": compiler(),
        "module source": source_revision(),
        "module binary": module_digest(),
    }
    for name in DISTRIBUTIONS:
        try:
            info[name] = metadata.version(name)
        except metadata.PackageNotFoundError:
            info[name] = "not installed"
    return info


def source_revision() -> str:
    # The commit the measured module comes from, and whether src/ had local changes.
    def git(*args: str) -> str:
        done = subprocess.run(
            ["git", "-C", str(REPO), *args], capture_output=True, text=True, check=False
        )
        return done.stdout.strip() if done.returncode == 0 else ""

    commit = git("rev-parse", "--short", "HEAD") or "unknown"
    return commit + (" with local changes in src/" if git("status", "--porcelain", "src") else "")


def module_digest(name: str = CORE) -> str:
    # Fingerprint of the installed extension, to tell builds apart.
    found = importlib.util.find_spec(name)
    if found is None or found.origin is None:
        return "not installed"
    digest = hashlib.sha256(Path(found.origin).read_bytes()).hexdigest()[:12]
    return f"{Path(found.origin).name} sha256 {digest}"


def cpuinfo_field(field: str) -> str:
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith(field):
                return line.split(":", 1)[1].strip()
    return "unknown"


def physical_cores() -> int:
    # Distinct (package, core) pairs in /proc/cpuinfo.
    cores, package = set(), None
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            key, _, value = line.partition(":")
            if key.strip() == "physical id":
                package = value.strip()
            elif key.strip() == "core id":
                cores.add((package, value.strip()))
    return len(cores) or os.cpu_count() or 0


def meminfo_kib(field: str) -> int:
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def compiler() -> str:
    try:
        out = subprocess.run(["c++", "--version"], capture_output=True, text=True, check=True)
        return out.stdout.splitlines()[0]
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def machine_section(machine: dict) -> list[str]:
    # The report's section on the machine a run came from, one line per fact.
    return ["## Machine", "", *[f"- {key}: {value}" for key, value in machine.items()]]


def table(header: list[str], rows: list[list[str]]) -> list[str]:
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    return lines + ["| " + " | ".join(row) + " |" for row in rows]


def construct_seconds(best: dict) -> float:
    # From the list; in a run from numpy alone, this module's construction from int32.
    return best["construct"] if "construct" in best else best["construct numpy int32"]


def total(record: dict) -> float | None:
    # Construction plus detection, each its best run; None for the floor or a failure.
    best = record.get("best", {})
    if "detect" not in best:
        return None
    return construct_seconds(best) + best["detect"]


def speed_rows(results: list[dict]) -> list[list[str]]:
    # One row per graph and tool: times, ratios, memory, communities.
    rows = []
    for graph in dict.fromkeys(r["graph"] for r in results):
        records = [r for r in results if r["graph"] == graph]
        by_tool = {r["tool"]: r for r in records}
        floor = by_tool.get("floor", {}).get("best", {}).get("construct")
        core = total(by_tool.get(CORE, {}))
        for r in records:
            rows.append(speed_row(graph, r, floor, core))
    return rows


def speed_row(graph: str, r: dict, floor: float | None, core: float | None) -> list[str]:
    name = tool_label(r)
    if "error" in r:
        return [graph, name, f"failed: {r['error']}", *["-"] * 7]
    best = r["best"]
    construct, whole = construct_seconds(best), total(r)
    return [
        graph,
        name,
        number(construct),
        ratio(construct / floor) if floor else "-",
        number(best.get("fit_predict(0)")),
        number(best.get("detect")),
        number(whole),
        ratio(whole / core) if whole and core else "-",
        number(r["peak_mib"]),
        str(r["communities"]) if r["communities"] else "-",
    ]


def tool_label(r: dict) -> str:
    threads = r.get("threads")
    return f"{r['tool']} ({threads} thr)" if threads and r["tool"].endswith("-all") else r["tool"]


SPEED_HEADER = [
    "graph",
    "tool",
    "construct s",
    "construct ÷ floor",
    "fit_predict(0) s",
    "detect s",
    "total s",
    "total ÷ _orvi_core",
    "peak MiB",
    "communities",
]
QUALITY_HEADER = ["graph", "partition", "communities", "NMI", "ARI", "modularity"]
GRAPH_HEADER = ["graph", "nodes", "edges", "max degree", "true groups", "made in s"]

# The rows of the cost table: (label, tool, phase of that tool's best times).
PHASES_PER_EDGE = [
    ("conversion floor", "floor", "construct"),
    ("construct from list", CORE, "construct"),
    ("construct from numpy int32", CORE, "construct numpy int32"),
    ("construct from numpy int64", CORE, "construct numpy int64"),
    ("fit_predict(0)", CORE, "fit_predict(0)"),
    ("fit_predict(50)", CORE, "detect"),
]


def per_edge_table(run: dict) -> list[str]:
    # ns per edge of every phase, one row per graph kind and phase, one column per size, so
    # that a row shows how the cost grows with the graph; then the peak in bytes per edge.
    edges = {g["graph"]: g["edges"] for g in run["graphs"]}
    best = {(r["graph"], r["tool"]): r for r in run["results"] if "error" not in r}
    graphs = [g for g in dict.fromkeys(r["graph"] for r in run["results"]) if g in edges]
    kinds = list(dict.fromkeys(g.split()[0] for g in graphs))
    size_labels = list(dict.fromkeys(g.split()[1] for g in graphs))

    def cell(graph: str, tool: str, phase: str | None) -> str:
        record = best.get((graph, tool))
        if record is None:
            return "-"
        if phase is None:
            return number(record["peak_mib"] * 2**20 / edges[graph])
        seconds = record["best"].get(phase)
        return "-" if seconds is None else number(seconds * 1e9 / edges[graph])

    rows = []
    for kind in kinds:
        for label, tool, phase in [*PHASES_PER_EDGE, ("peak memory, bytes per edge", CORE, None)]:
            cells = [cell(f"{kind} {size}", tool, phase) for size in size_labels]
            if any(c != "-" for c in cells):
                rows.append([kind, label, *cells])
    return table(["graph", "phase, ns per edge", *(f"{size} edges" for size in size_labels)], rows)


def score(x: float | None) -> str:
    # Scores between about -1 and 1, to three decimals.
    return "-" if x is None else f"{x:.3f}"


def quality_rows(quality: list[dict]) -> list[list[str]]:
    return [
        [
            q["graph"],
            q["tool"],
            str(q.get("communities", "-")),
            score(q.get("nmi")),
            score(q.get("ari")),
            score(q.get("modularity")),
        ]
        if "skipped" not in q
        else [q["graph"], "-", f"skipped: {q['skipped']}", "-", "-", "-"]
        for q in quality
    ]


def graph_rows(graphs_made: list[dict]) -> list[list[str]]:
    return [
        [
            g["graph"],
            str(g["nodes"]),
            str(g["edges"]),
            str(g["max degree"]),
            str(g["groups"] or "-"),
            number(g["seconds"]),
        ]
        for g in graphs_made
    ]


def determinism_notes(results: list[dict]) -> list[str]:
    # Whether the module repeated itself bit for bit, and whether the plain build agrees.
    notes = []
    core = {r["graph"]: r["digests"] for r in results if r["tool"] == CORE and "digests" in r}
    repeat = [g for g, d in core.items() if len(set(d)) > 1]
    if any(len(d) > 1 for d in core.values()):
        verdict = "no, differs on " + ", ".join(repeat) if repeat else "yes"
        notes.append(
            f"- `{CORE}` returned the identical dict (items and their order) in every "
            f"run on every graph: {verdict}."
        )
    plain = {
        r["graph"]: r["digests"] for r in results if r["tool"] == "_orvi_plain" and "digests" in r
    }
    if plain:
        differ = [g for g, d in plain.items() if g in core and set(d) != set(core[g][:1])]
        notes.append(
            "- `_orvi_plain` returned the same dict as `_orvi_core` on every graph: "
            f"{'no, differs on ' + ', '.join(differ) if differ else 'yes'}."
        )
    return notes


def markdown(run: dict) -> str:
    # The whole report as one markdown document.
    info = run["machine"]
    summary = (
        f"Command: `{run['command']}`; {run['runs']} runs each, best run per phase; "
        f"whole run took {run['seconds']:.0f} s."
    )
    lines = [
        "# Benchmark results",
        "",
        summary,
        "",
        *machine_section(info),
        "",
        "## Graphs",
        "",
        *table(GRAPH_HEADER, graph_rows(run["graphs"])),
        "",
        *run["graph_notes"],
        "",
        "## Cost per edge",
        "",
        *per_edge_table(run),
        "",
        (
            f"- Best run of each phase divided by the edge count; `{CORE}` and the floor. "
            "Peak: the growth of the resident set in the first run, as below, per edge."
        ),
        "",
        "## Speed and memory",
        "",
        *table(SPEED_HEADER, speed_rows(run["results"])),
        "",
        *run["speed_notes"],
        *determinism_notes(run["results"]),
        "",
        "## Quality",
        "",
        *table(QUALITY_HEADER, quality_rows(run["quality"])),
        "",
        *run["quality_notes"],
        "",
    ]
    return "\n".join(lines)


def chart(results: list[dict], path: Path) -> None:
    # Grouped bars per graph: total seconds and peak MiB per tool, log scale.
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    ok = [r for r in results if "error" not in r]
    graph_names = list(dict.fromkeys(r["graph"] for r in ok))
    tools = list(dict.fromkeys(r["tool"] for r in ok))
    width = 0.8 / max(len(tools), 1)
    fig, axes = plt.subplots(2, 1, figsize=(max(8, 1.6 * len(graph_names)), 9))
    panels = [
        (
            "seconds (construct + detect; floor: conversion only)",
            lambda r: total(r) or r["best"]["construct"],
        ),
        ("peak RSS growth, MiB", lambda r: r["peak_mib"]),
    ]
    for ax, (label, value) in zip(axes, panels, strict=True):
        bars = []
        for i, tool in enumerate(tools):
            xs, ys = [], []
            for j, graph in enumerate(graph_names):
                match = [r for r in ok if r["graph"] == graph and r["tool"] == tool]
                if match and value(match[0]) > 0:
                    xs.append(j + (i - (len(tools) - 1) / 2) * width)
                    ys.append(value(match[0]))
            bars.append(ax.bar(xs, ys, width))
        ax.set_yscale("log")
        ax.set_ylabel(label)
        ax.set_xticks(range(len(graph_names)), graph_names, rotation=20)
        ax.grid(axis="y", which="both", alpha=0.3)
    # Handles given explicitly: matplotlib would drop labels that start with "_".
    fig.legend(
        bars,
        tools,
        loc="upper center",
        ncol=min(len(tools), 4),
        fontsize="small",
        bbox_to_anchor=(0.5, 0.965),
    )
    fig.suptitle("Community detection: _orvi_core and peers")
    fig.tight_layout(rect=(0, 0, 1, 0.92))
    fig.savefig(path, dpi=110)
    plt.close(fig)


def write(run: dict, out_dir: Path, stem: str) -> dict[str, Path]:
    # bench.md, bench.png and bench.json in out_dir; returns their paths.
    out_dir.mkdir(parents=True, exist_ok=True)
    paths = {kind: out_dir / f"{stem}.{kind}" for kind in ("md", "png", "json")}
    paths["md"].write_text(markdown(run))
    chart(run["results"], paths["png"])
    paths["json"].write_text(json.dumps(run, indent=1))
    return paths


if __name__ == "__main__":
    # Render the markdown and chart again from a saved JSON: python report.py results/bench.json
    saved = Path(sys.argv[1])
    write(json.loads(saved.read_text()), saved.parent, saved.stem)
