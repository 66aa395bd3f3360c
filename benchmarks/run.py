"""Benchmark driver: `_orvi_core` against its floor, a plain build and igraph, NetworKit, networkx.

For every generated graph each tool runs in a fresh worker process (`worker.py tool`), so its memory
growth is its own; the quality of the found partitions is scored against planted groups and
LFR graphs. Results go to benchmarks/results/ as markdown, PNG and JSON.

    python benchmarks/run.py [--sizes 1e5,1e6,1e7] [--runs 3] [--kinds uniform,skewed,planted]
    python benchmarks/run.py --sizes 1e8 --kinds uniform --input numpy --runs 1 --lfr-mu ''
"""

from __future__ import annotations

import argparse
import shlex
import shutil
import sys
import tempfile
from functools import partial
from pathlib import Path

import extensions
import graphs
import harness
import numpy as np
import quality
import report
from tools import TOOLS

HERE = Path(__file__).resolve().parent
# Measured at every size; the other tools only up to --peers-up-to edges.
OWN_TOOLS = ("floor", "_orvi_core")


def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1e5,1e6,1e7", help="edge counts, e.g. 1e5,1e6")
    parser.add_argument("--runs", type=int, default=3, help="runs per measurement; best counts")
    parser.add_argument("--kinds", default=",".join(graphs.KINDS), help="graph kinds")
    parser.add_argument("--tools", default=",".join(TOOLS), help="tools to measure")
    parser.add_argument(
        "--peers-up-to",
        default="1e6",
        help=f"largest edge count for tools other than {' and '.join(OWN_TOOLS)}",
    )
    parser.add_argument(
        "--input",
        choices=("list", "numpy"),
        default="list",
        help="numpy: no Python list is built; only tools that take arrays run",
    )
    parser.add_argument("--seed", type=int, default=1, help="seed of graphs and peers")
    parser.add_argument("--mu", type=float, default=0.2, help="cross-group edge share, planted")
    parser.add_argument("--lfr-n", type=int, default=5000, help="LFR node count")
    parser.add_argument("--lfr-mu", default="0.1,0.2,0.3", help="LFR mixing values; '' for none")
    parser.add_argument("--lfr-timeout", type=float, default=120, help="seconds per LFR graph")
    parser.add_argument("--worker-timeout", type=float, default=3600, help="seconds per worker")
    parser.add_argument("--out", default=str(HERE / "results"), help="results folder")
    parser.add_argument("--stem", default="bench", help="results file name without suffix")
    return parser.parse_args(argv)


def available_tools(names: list[str], built: dict, source: str) -> tuple[list[str], list[str]]:
    # Requested tools that can run here, and notes on those that cannot.
    unknown = [name for name in names if name not in TOOLS]
    if unknown:
        sys.exit(f"unknown tools: {', '.join(unknown)}; known: {', '.join(TOOLS)}")
    notes = []
    if "_orvi_plain" in names and "_orvi_plain" not in built:
        names = [name for name in names if name != "_orvi_plain"]
        notes.append("- `_orvi_plain` skipped: tests/support/plain/orvi_plain.cpp does not exist.")
    if source == "numpy":
        listed = [name for name in names if not TOOLS[name].takes_arrays]
        names = [name for name in names if TOOLS[name].takes_arrays]
        if listed:
            notes.append(f"- Skipped, they take only the Python list: {', '.join(listed)}.")
    return names, notes


def run_worker(path: Path, tool: str, args: argparse.Namespace, labels: Path | None) -> dict:
    # One tool on one graph in a fresh process; its JSON record, or an error record.
    command = harness.worker_command(
        "tool", path, tool, "--runs", args.runs, "--seed", args.seed, "--input", args.input
    )
    if labels is not None:
        command += ["--labels", str(labels)]
    return {"tool": tool, **harness.run_json(command, args.worker_timeout)}


def describe(record: dict) -> str:
    if "error" in record:
        return f"{record['tool']}: FAILED ({record['error']})"
    parts = ", ".join(f"{phase} {report.number(t)} s" for phase, t in record["best"].items())
    return f"{record['tool']}: {parts}, peak {report.number(record['peak_mib'])} MiB"


def measure_graph(
    graph: graphs.Graph, tools: list[str], args, workdir: Path, progress: harness.Progress
) -> tuple[list[dict], list[dict]]:
    # Every tool on one graph; speed records, and quality rows when the graph has groups.
    path = workdir / f"{graph.name.replace(' ', '_')}.npz"
    graphs.save(graph, path)
    records, labelled = [], {}
    for tool in tools:
        limit = TOOLS[tool].max_edges
        if limit is not None and graph.m > limit:
            continue
        if tool not in OWN_TOOLS and graph.m > harness.sizes(args.peers_up_to)[0]:
            continue
        labels = workdir / f"{path.stem}-{tool}.npy"
        wants_labels = graph.truth is not None and TOOLS[tool].membership is not None
        record = run_worker(path, tool, args, labels if wants_labels else None)
        record["graph"] = graph.name
        records.append(record)
        progress(f"{graph.name}: {describe(record)}")
        if wants_labels and "error" not in record:
            labelled[tool] = labels
    return records, score_partitions(graph, labelled)


def score_partitions(graph: graphs.Graph, labelled: dict[str, Path]) -> list[dict]:
    # Quality rows: the true groups first, then every tool's first-run partition.
    if graph.truth is None:
        return []
    ig_graph = quality.igraph_graph(graph)
    rows = [
        {
            "graph": graph.name,
            "tool": "ground truth",
            **quality.scores(graph.truth, graph.truth, ig_graph),
        }
    ]
    for tool, labels in labelled.items():
        rows.append(
            {
                "graph": graph.name,
                "tool": tool,
                **quality.scores(graph.truth, np.load(labels), ig_graph),
            }
        )
    return rows


def generated_graphs(args, progress: harness.Progress):
    # Each requested kind and size, seeded, with a row for the graphs table.
    for m in harness.sizes(args.sizes):
        for kind in args.kinds.split(","):
            seconds, graph = harness.timed(partial(graphs.make_graph, kind, m, args.seed, args.mu))
            progress(f"made {graph.name}: {graph.n} nodes, {graph.m} edges")
            yield graph, graph_row(graph, seconds)


def graph_row(graph: graphs.Graph, seconds: float | None) -> dict:
    groups = None if graph.truth is None else len(np.unique(graph.truth))
    return {
        "graph": graph.name,
        "nodes": graph.n,
        "edges": graph.m,
        "max degree": graphs.max_degree(graph),
        "groups": groups,
        "seconds": seconds,
    }


def lfr_runs(args, tools: list[str], workdir: Path, progress: harness.Progress):
    # LFR graphs for each mixing value: quality rows, or a row that says why it was skipped.
    rows, made = [], []
    for text in filter(None, args.lfr_mu.split(",")):
        mu = float(text)
        path = workdir / f"lfr-{mu:g}.npz"
        name = f"LFR n={args.lfr_n} mu={mu:g}"
        why = quality.make_lfr(path, args.lfr_n, mu, args.seed, args.lfr_timeout)
        if why:
            rows.append({"graph": name, "skipped": why})
            progress(f"{name}: skipped, {why}")
            continue
        graph = graphs.load(str(path))
        made.append(graph_row(graph, None))
        quiet = argparse.Namespace(**{**vars(args), "runs": 1})
        _, scored = measure_graph(
            graph, [t for t in tools if t != "floor"], quiet, workdir, progress
        )
        rows += scored
    return rows, made


def notes(args, tools: list[str]) -> dict[str, list[str]]:
    # What the tables mean, in words.
    nx_limit = TOOLS["networkx"].max_edges
    lfr = ", ".join(f"{k}={v}" for k, v in quality.LFR_PARAMETERS.items())
    graph_notes = [
        (
            f"- Seed {args.seed}; nodes = edges / 10. Self-loops are redrawn; the rare repeated "
            "pairs stay. "
            + (
                "Every tool gets the same edges, as (m, 2) numpy arrays (int32, int64); no "
                "Python list is built."
                if args.input == "numpy"
                else "Every tool gets the same Python list of tuples of ints; `_orvi_core` "
                "also the same pairs as (m, 2) numpy arrays of int32 and of int64."
            )
        ),
        (
            "- uniform: both ends uniform. skewed: each end is, with probability 1/2, a copy of a "
            "uniformly chosen earlier end (preferential attachment), else uniform."
        ),
        (
            f"- planted: nodes shuffled into groups of about {graphs.MEAN_GROUP_SIZE}; a share "
            f"{args.mu:g} of the edges go from a uniform node to anywhere, the rest stay in its "
            "group."
        ),
        (
            f"- LFR: networkx's LFR_benchmark_graph, n={args.lfr_n}, {lfr}, seed {args.seed}, "
            f"self-loops removed; time limit {args.lfr_timeout:g} s."
        ),
    ]
    peer_limit = harness.sizes(args.peers_up_to)[0]
    construct_note = (
        (
            "- construct: from the numpy arrays alone, no Python list exists. `_orvi_core`: "
            "`ORVI_Core(n, pairs32)`; NetworKit: the int64 array's two columns -> "
            "`GraphFromCoo`."
        )
        if args.input == "numpy"
        else (
            "- construct: from the Python list to a ready graph object. `_orvi_core`: "
            "`ORVI_Core(n, edges)`; floor: only pybind11's conversion of the list into "
            "`std::vector<std::pair<int32_t, int32_t>>`; igraph: `Graph(n, edges)`; NetworKit: "
            "list -> numpy -> `GraphFromCoo`; networkx: `Graph` + `add_edges_from`."
        )
    )
    speed_notes = [
        construct_note,
        (
            "- construct numpy int32 / int64 (`_orvi_core`): `ORVI_Core(n, pairs)` with pairs "
            "a C-contiguous `(m, 2)` array of that dtype. Each engine built from an array is "
            "released before the next construction; the last one built (from the list, or "
            "else from int32) runs fit_predict."
        ),
    ]
    if any(m > peer_limit for m in harness.sizes(args.sizes)):
        speed_notes.append(
            f"- Graphs above {peer_limit} edges: only {' and '.join(OWN_TOOLS)} (`--peers-up-to`)."
        )
    speed_notes += [
        (
            "- detect: `fit_predict(50)`; igraph `community_label_propagation()`; NetworKit "
            "`PLP`; networkx `asyn_lpa_communities` (the classic asynchronous label "
            f"propagation), only up to {nx_limit} edges. total = construct + detect."
        ),
        (
            "- Times: wall clock, best of the runs for each phase, Python's garbage collector "
            "paused during a phase (as timeit does). Randomised peers are seeded "
            f"(seed {args.seed}); NetworKit on several threads is not reproducible."
        ),
        (
            "- peak MiB: growth of the resident set during the first run (every construction, "
            "fit_predict(0), detect) over the RSS with the edge list built and the library "
            "imported, each tool and graph in a fresh process."
        ),
        f"- Tools measured: {', '.join(tools)}.",
    ]
    quality_notes = [
        (
            "- NMI and ARI: scikit-learn's normalized_mutual_info_score and adjusted_rand_score "
            "against the planted groups; modularity: igraph's, on the same edge list. "
            "Partitions from each tool's first run."
        ),
    ]
    return {"graph_notes": graph_notes, "speed_notes": speed_notes, "quality_notes": quality_notes}


def main(argv: list[str]) -> None:
    args = parse_args(argv)
    progress = harness.Progress()
    machine = report.machine()  # before measuring, so it names the module that is measured
    built = extensions.build_all()
    tools, skipped = available_tools(args.tools.split(","), built, args.input)
    workdir = Path(tempfile.mkdtemp(prefix="orvi-bench-"))
    results, scored, made = [], [], []
    try:
        for graph, row in generated_graphs(args, progress):
            made.append(row)
            records, rows = measure_graph(graph, tools, args, workdir, progress)
            results += records
            scored += rows
        lfr_rows, lfr_made = lfr_runs(args, tools, workdir, progress)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    run = {
        "command": shlex.join(["python", "benchmarks/run.py", *argv]),
        "runs": args.runs,
        "input": args.input,
        "machine": machine,
        "graphs": made + lfr_made,
        "results": results,
        "quality": scored + lfr_rows,
        **notes(args, tools),
    }
    run["speed_notes"] += skipped
    run["seconds"] = progress.seconds()
    paths = report.write(run, Path(args.out), args.stem)
    print()
    print(report.markdown(run))
    print(f"written: {', '.join(str(p) for p in paths.values())}")


if __name__ == "__main__":
    main(sys.argv[1:])
