"""The quality of a partition: orvi_core.quality against igraph's and NetworKit's modularity,
and networkx's where it can take the graph.

For each size, one seeded graph of the benchmarks (graphs.py: planted groups by default, nodes =
edges / 10) and its communities as orvi_core.membership finds them. Every tool gets the graph already built in
its own form, and only the call that computes the modularity is timed:

- `orvi_core.quality(pairs, membership, threads=T)` from the (m, 2) int32 array and the int32
  membership, on one thread and on all (every field, not modularity alone);
- igraph's `Graph.modularity(membership)` (one thread: igraph has no threaded modularity);
- NetworKit's `community.Modularity().getQuality(partition, graph)` on one thread and on all
  (`setNumberOfThreads`), the graph from `GraphFromCoo`;
- networkx's `community.modularity(graph, communities)` on a MultiGraph, up to
  `--networkx-up-to` edges (10^5): it takes seconds per 10^6 edges.

Each repetition runs every tool once, the first tool one later than in the repetition before, so
that drift of the machine falls on all of them; the best time counts. Every value must equal
orvi_core's within 1e-9, and orvi_core's must be the same bits on every thread count; otherwise
the script prints FAILED and exits 1 after writing the report.

Then the cost of the report and the picture in the command: `orvi-core FILE -o OUT -q` against
the same with `--report run.json --plot run.png`, on an edge-list file of `--command-edges` edges
(10^7; 0 leaves it out) and `--command-threads` threads (8) pinned to as many CPUs, the two
started in turn `--command-runs` times (7), the ratio taken pair by pair; the median ratio must
stay under 1.10 (the run's verdict; a miss is not a failure, as it depends on the machine's load).

    python benchmarks/modularity.py [--sizes 1e5,1e6,1e7] [--runs 3] [--stem modularity]
"""

from __future__ import annotations

import argparse
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import graphs
import harness
import numpy as np
import report

import orvi_core
from orvi_core._threads import usable_cpus

HERE = Path(__file__).resolve().parent


def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1e5,1e6,1e7", help="edge counts, e.g. 1e5,1e7")
    parser.add_argument("--runs", type=int, default=3, help="repetitions of every tool")
    parser.add_argument("--kind", default="planted", choices=graphs.KINDS, help="graph kind")
    parser.add_argument("--seed", type=int, default=1, help="seed of the graphs")
    parser.add_argument(
        "--networkx-up-to", type=float, default=1e5, help="largest graph networkx is given"
    )
    parser.add_argument(
        "--command-edges",
        type=float,
        default=1e7,
        help="edges of the command's file (0: no command runs)",
    )
    parser.add_argument("--command-threads", type=int, default=8, help="the command's threads")
    parser.add_argument("--command-runs", type=int, default=7, help="pairs of command runs")
    parser.add_argument("--out", default=str(HERE / "results"), help="results folder")
    parser.add_argument("--stem", default="modularity", help="results file name without suffix")
    return parser.parse_args(argv)


def tools_for(graph: graphs.Graph, membership: np.ndarray, args) -> dict:
    # Every tool's timed call, on inputs made beforehand in its own form.
    pairs = np.ascontiguousarray(np.column_stack((graph.u, graph.v)).astype(np.int32))
    every = usable_cpus()
    calls = {
        "orvi_core, 1 thread": lambda: orvi_core.quality(pairs, membership, threads=1),
        f"orvi_core, {every} threads": lambda: orvi_core.quality(pairs, membership, threads=every),
    }
    try:
        import igraph
    except ImportError:
        pass
    else:
        ig_graph = igraph.Graph(graph.n, pairs)
        labels = membership.tolist()
        calls["igraph"] = lambda: ig_graph.modularity(labels)
    try:
        import networkit as nk
    except ImportError:
        pass
    else:
        nk_graph = nk.GraphFromCoo((graph.u.astype(np.int64), graph.v.astype(np.int64)), n=graph.n)
        partition = nk.Partition(graph.n, membership.tolist())

        def networkit(threads: int):
            def call():
                nk.setNumberOfThreads(threads)
                return nk.community.Modularity().getQuality(partition, nk_graph)

            return call

        calls["NetworKit, 1 thread"] = networkit(1)
        calls[f"NetworKit, {every} threads"] = networkit(every)
    if graph.m <= args.networkx_up_to:
        import networkx as nx

        nx_graph = nx.MultiGraph()
        nx_graph.add_nodes_from(range(graph.n))
        nx_graph.add_edges_from(pairs.tolist())
        groups: dict[int, set[int]] = {}
        for node, label in enumerate(membership.tolist()):
            groups.setdefault(label, set()).add(node)
        communities = list(groups.values())
        calls["networkx"] = lambda: nx.community.modularity(nx_graph, communities, weight=None)
    return calls


def value_of(result) -> float:
    return result.modularity if isinstance(result, orvi_core.Quality) else float(result)


def measure(graph: graphs.Graph, args, progress) -> dict:
    membership = orvi_core.membership(np.column_stack((graph.u, graph.v)).astype(np.int32))
    calls = tools_for(graph, membership, args)
    names = list(calls)
    best: dict[str, float] = {}
    values: dict[str, float] = {}
    bits: set[str] = set()
    for repetition, order in enumerate(harness.rotations(names, args.runs)):
        for name in order:
            seconds, result = harness.timed(calls[name])
            best[name] = min(best.get(name, seconds), seconds)
            values[name] = value_of(result)
            if name.startswith("orvi_core"):
                bits.add(result.modularity.hex())
        progress(f"{graph.name}: repetition {repetition + 1} of {args.runs}")
    ours = values[names[0]]
    return {
        "graph": graph.name,
        "nodes": graph.n,
        "edges": graph.m,
        "communities": int(membership.max()) + 1,
        "seconds": best,
        "modularity": values,
        "failures": [
            f"{graph.name}: {name} gives {value!r}, orvi_core {ours!r}"
            for name, value in values.items()
            if abs(value - ours) > 1e-9
        ]
        + ([f"{graph.name}: orvi_core differs between thread counts"] if len(bits) > 1 else []),
    }


REPORT_TARGET = 1.10


def command_cost(args, progress) -> dict | None:
    # The command with and without --report and --plot, started in turn on the same CPUs.
    m = int(args.command_edges)
    if m <= 0:
        return None
    graph = graphs.make_graph(args.kind, m, args.seed)
    cpus = harness.first_cpus(args.command_threads)
    command = Path(sys.executable).with_name("orvi-core")
    with tempfile.TemporaryDirectory() as folder:
        work = Path(folder)
        source = work / "graph.txt"
        np.savetxt(source, np.column_stack((graph.u, graph.v)), fmt="%d")
        plain = [*harness.taskset(cpus), str(command), str(source), "-o", str(work / "a.tsv"),
                 "-q", "--threads", str(len(cpus))]  # fmt: skip
        reported = [*plain, "--report", str(work / "run.json"), "--plot", str(work / "run.png")]
        ratios, seconds = [], {"plain": [], "report and plot": []}
        for repetition in range(args.command_runs + 1):  # the first pair warms the caches
            pair = []
            for name, argv in (("plain", plain), ("report and plot", reported)):
                began = time.perf_counter()
                subprocess.run(argv, check=True)
                pair.append(time.perf_counter() - began)
                if repetition:
                    seconds[name].append(pair[-1])
            if repetition:
                ratios.append(pair[1] / pair[0])
            progress(f"the command on {graph.name}: pair {repetition} of {args.command_runs}")
    return {
        "graph": graph.name,
        "threads": len(cpus),
        "median seconds": {name: statistics.median(s) for name, s in seconds.items()},
        "ratios": ratios,
        "median ratio": statistics.median(ratios),
    }


def markdown(run: dict) -> str:
    lines = [
        "# The quality of a partition against igraph, NetworKit and networkx",
        "",
        (
            f"Best of {run['runs']} runs of the modularity call alone, each tool's graph built "
            f"beforehand; {run['kind']} graphs, nodes = edges / 10, the communities of "
            "orvi_core.membership. Ratio: the tool's time over orvi_core's on all threads."
        ),
        "",
    ]
    rows = []
    for row in run["rows"]:
        ours = next(
            t
            for name, t in row["seconds"].items()
            if name.startswith("orvi_core, ") and not name.endswith("1 thread")
        )
        for name, seconds in row["seconds"].items():
            rows.append([
                f"{row['graph']} ({row['communities']} communities)",
                name,
                report.number(seconds),
                report.ratio(seconds / ours),
                f"{row['modularity'][name]:.15f}",
            ])  # fmt: skip
    lines += report.table(["graph", "tool", "seconds", "÷ orvi_core all", "modularity"], rows)
    lines += ["", *report.machine_section(run["machine"])]
    cost = run.get("command")
    if cost is not None:
        ratio = cost["median ratio"]
        lines += [
            "",
            f"The command on the {cost['graph']} edge-list file, {cost['threads']} threads, "
            f"{len(cost['ratios'])} pairs started in turn: median "
            f"{report.number(cost['median seconds']['plain'])} s with `-q` alone, "
            f"{report.number(cost['median seconds']['report and plot'])} s with `--report` and "
            f"`--plot`; median ratio {ratio:.3f} (target under {REPORT_TARGET:.2f}): "
            + harness.verdict(ratio < REPORT_TARGET),
        ]
    failures = [failure for row in run["rows"] for failure in row["failures"]]
    lines += ["", "Every value equal to orvi_core's within 1e-9, the same bits on every thread "
              "count: " + ("yes" if not failures else "NO"), ""]  # fmt: skip
    return "\n".join(lines + failures)


def main(argv: list[str]) -> int:
    args = parse_args(argv)
    progress = harness.Progress()
    rows = []
    for m in harness.sizes(args.sizes):
        graph = graphs.make_graph(args.kind, m, args.seed)
        rows.append(measure(graph, args, progress))
    run = {"runs": args.runs, "kind": args.kind, "machine": report.machine(), "rows": rows,
           "command": command_cost(args, progress)}  # fmt: skip
    failures = [failure for row in rows for failure in row["failures"]]
    return harness.finish(run, Path(args.out), args.stem, markdown(run), failures)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
