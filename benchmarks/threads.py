"""The threaded engine against itself on one thread, and against NetworKit on all threads.

For every generated graph (uniform, skewed, planted; nodes = edges / 10) one worker process
(`worker.py threads`) runs `orvi_core._engine` end to end from a numpy int32 array at each thread
count, the counts in a rotated order per repetition, and checks every membership against the
one-thread one; a second process runs NetworKit's GraphFromCoo + PLP on all threads from the
same array and counts the distinct partitions it returns. The report holds the times (best of
the repetitions), the speed-ups over one thread measured in the same process, the comparison
with NetworKit and the verdict on each target. A membership that differs from the one-thread
result, or a worker that fails, makes the run exit with status 1 after the report is written.

    python benchmarks/threads.py [--sizes 1e6,1e7] [--threads 1,2,4,8,all] [--runs 3]
    python benchmarks/threads.py --sizes 1e8 --kinds uniform --runs 1 --stem threads-1e8
    python benchmarks/threads.py --from-json benchmarks/results/threads.json
"""

from __future__ import annotations

import argparse
import json
import os
import shlex
import shutil
import sys
import tempfile
from functools import partial
from pathlib import Path

import graphs
import harness
import report
from harness import verdict

HERE = Path(__file__).resolve().parent
ENGINE = "orvi_core._engine"
PHASES = ("construct", "detect", "end to end")


def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1e6,1e7", help="edge counts, e.g. 1e6,1e7,1e8")
    parser.add_argument("--kinds", default=",".join(graphs.KINDS), help="graph kinds")
    parser.add_argument(
        "--threads",
        default="1,2,4,8,all",
        help="thread counts; all = the CPUs this process may use",
    )
    parser.add_argument(
        "--runs",
        help="repetitions of every thread count, best counts: one count, or one per size "
        "(default 3 up to 10^6 edges, 2 above)",
    )
    parser.add_argument(
        "--networkit-runs",
        help="NetworKit's timed runs: one count, or one per size (default 3 up to 10^6 edges, 1 "
        "above: its construction takes about 1 us an edge)",
    )
    parser.add_argument(
        "--plp-runs", type=int, default=10, help="PLP partitions compared per graph"
    )
    parser.add_argument(
        "--networkit-up-to", type=float, default=1e7, help="largest edge count for NetworKit"
    )
    parser.add_argument(
        "--core-check-up-to",
        type=float,
        default=1e6,
        help="largest edge count where _orvi_core's labels are compared as well",
    )
    parser.add_argument("--seed", type=int, default=1, help="seed of graphs and of PLP")
    parser.add_argument("--worker-timeout", type=float, default=3600, help="seconds per worker")
    parser.add_argument("--out", default=str(HERE / "results"), help="results folder")
    parser.add_argument("--stem", default="threads", help="results file name without suffix")
    parser.add_argument(
        "--from-json", help="measure nothing: write the report again from this saved run"
    )
    return parser.parse_args(argv)


def thread_counts(text: str, usable: int) -> list[int]:
    # "1,2,4,8,all" -> [1, 2, 4, 8, 15] on 15 usable CPUs; one thread always, first.
    counts = {usable if part.strip() == "all" else int(part) for part in text.split(",")}
    if min(counts) < 1:
        sys.exit("thread counts must be at least 1")
    return sorted(counts | {1})


def per_size(text: str | None, edge_counts: list[int], above_1e6: int) -> dict[int, int]:
    # One count, or one per size; none given, 3 up to 10^6 edges and `above_1e6` beyond.
    return harness.per_size(
        text,
        edge_counts,
        "--runs, --networkit-runs",
        default=lambda m: 3 if m <= 10**6 else above_1e6,
    )


def run_worker(path: Path, tool: str, args, counts: list[int], runs: int) -> dict:
    # One worker process; its JSON record, or an error record.
    command = harness.worker_command(
        "threads",
        path,
        tool,
        "--threads",
        ",".join(map(str, counts)),
        "--runs",
        runs,
        "--plp-runs",
        max(args.plp_runs, runs),
        "--core-check-up-to",
        args.core_check_up_to,
        "--seed",
        args.seed,
    )
    return {"tool": tool, **harness.run_json(command, args.worker_timeout)}


def phase_seconds(run: dict, phase: str) -> float:
    # End to end is one run's whole span, construction and detection.
    return run["construct"] + run["detect"] if phase == "end to end" else run[phase]


def best(runs: list[dict], threads: int) -> dict[str, float]:
    # The fastest run of each phase at one thread count.
    mine = [r for r in runs if r["threads"] == threads]
    return {phase: min(phase_seconds(r, phase) for r in mine) for phase in PHASES}


def measure(path: Path, row: dict, args, counts: list[int], progress) -> dict:
    name, edges = row["graph"], row["edges"]
    measured = {"graph": name, "kind": row["kind"], "edges": edges}
    measured["engine"] = run_worker(path, "engine", args, counts, args.engine_runs[edges])
    progress(f"{name}: {describe_engine(measured['engine'], counts)}")
    if edges <= args.networkit_up_to:
        peer_runs = args.peer_runs[edges]
        every_cpu = [len(os.sched_getaffinity(0))]
        measured["networkit"] = run_worker(path, "networkit", args, every_cpu, peer_runs)
        progress(f"{name}: {describe_networkit(measured['networkit'])}")
    return measured


def describe_engine(record: dict, counts: list[int]) -> str:
    if "error" in record:
        return f"engine FAILED ({record['error']})"
    parts = []
    for threads in counts:
        times = best(record["runs"], threads)
        parts.append(f"T={threads} {report.number(times['end to end'])} s")
    wrong = mismatches(record)
    verdict = f"{len(wrong)} MISMATCHES" if wrong else "all equal to 1 thread"
    return f"engine end to end {', '.join(parts)}; {verdict}"


def describe_networkit(record: dict) -> str:
    if "error" in record:
        return f"NetworKit FAILED ({record['error']})"
    whole = min(r["construct"] + r["detect"] for r in record["runs"])
    return (
        f"NetworKit end to end {report.number(whole)} s; "
        f"{record['distinct partitions']} distinct partition(s) in {record['partitions']} runs"
    )


def mismatches(record: dict) -> list[str]:
    # Every run whose membership or sweep statistics differ from the one-thread result.
    wrong = [
        f"{r['threads']} threads, repetition {r['repetition']}"
        for r in record.get("runs", [])
        if not r["same"]
    ]
    if record.get("same_as_orvi_core") is False:
        wrong.append("one thread against _orvi_core's fit_predict")
    return wrong


def main(argv: list[str]) -> int:
    args = parse_args(argv)
    if args.from_json:
        saved = Path(args.from_json)
        return finish(json.loads(saved.read_text()), saved.parent, saved.stem)
    args.engine_runs = per_size(args.runs, harness.sizes(args.sizes), above_1e6=2)
    args.peer_runs = per_size(args.networkit_runs, harness.sizes(args.sizes), above_1e6=1)
    progress = harness.Progress()

    usable = len(os.sched_getaffinity(0))
    counts = thread_counts(args.threads, usable)
    machine = report.machine()
    machine["engine binary"] = report.module_digest(ENGINE)
    machine["load average at start"] = harness.load_average()
    workdir = Path(tempfile.mkdtemp(prefix="orvi-threads-"))
    made, measured = [], []
    try:
        for m in harness.sizes(args.sizes):
            for kind in args.kinds.split(","):
                path, row = make_graph(kind, m, args.seed, workdir)
                made.append(row)
                progress(f"made {row['graph']}: {row['nodes']} nodes, {row['edges']} edges")
                measured.append(measure(path, row, args, counts, progress))
                path.unlink()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    run = {
        "command": shlex.join(["python", "benchmarks/threads.py", *argv]),
        "runs": {graphs.size_label(m): count for m, count in args.engine_runs.items()},
        "threads": counts,
        "usable cores": usable,
        "core check up to": args.core_check_up_to,
        "machine": machine,
        "graphs": made,
        "measured": measured,
        "seconds": progress.seconds(),
    }
    machine["load average at end"] = harness.load_average()
    return finish(run, Path(args.out), args.stem)


def make_graph(kind: str, m: int, seed: int, workdir: Path) -> tuple[Path, dict]:
    # The graph saved for the workers, and its row; the driver keeps none of its arrays.
    seconds, graph = harness.timed(partial(graphs.make_graph, kind, m, seed))
    path = workdir / f"{graph.name.replace(' ', '_')}.npz"
    graphs.save(graph, path)
    row = {
        "graph": graph.name,
        "kind": graph.kind,
        "nodes": graph.n,
        "edges": graph.m,
        "max degree": graphs.max_degree(graph),
        "seconds": seconds,
    }
    return path, row


def finish(run: dict, out: Path, stem: str) -> int:
    # Writes the report, prints it, and fails loudly on any mismatch or failed worker.
    return harness.finish(run, out, stem, markdown(run), failures_of(run))


def failures_of(run: dict) -> list[str]:
    failures = []
    for graph in run["measured"]:
        for tool in ("engine", "networkit"):
            if "error" in graph.get(tool, {}):
                failures.append(f"{graph['graph']}: {tool} worker: {graph[tool]['error']}")
        failures += [
            f"{graph['graph']}: membership differs from one thread: {what}"
            for what in mismatches(graph["engine"])
        ]
    return failures


# ---- the report


def markdown(run: dict) -> str:
    lines = [
        "# The threaded engine: speed-up over one thread, and NetworKit",
        "",
        (
            f"Command: `{run['command']}`; repetitions of every thread count: "
            f"{repetitions(run)} edges, best run per phase; whole run took "
            f"{run['seconds']:.0f} s."
        ),
        "",
        "## Targets",
        "",
        *targets(run),
        "",
        *report.machine_section(run["machine"]),
        "",
        "## Graphs",
        "",
        *report.table(
            ["graph", "nodes", "edges", "max degree", "made in s"],
            [
                [
                    g["graph"],
                    str(g["nodes"]),
                    str(g["edges"]),
                    str(g["max degree"]),
                    report.number(g["seconds"]),
                ]
                for g in run["graphs"]
            ],
        ),
        "",
        "## Speed-up over one thread",
        "",
        *report.table(
            ["graph", "threads", "construct speed-up", "detect speed-up", "end to end speed-up"],
            speedup_rows(run),
        ),
        "",
        speedup_note(run),
        "",
        "## Where the detection time goes",
        "",
        *report.table(
            [
                "graph",
                "threads",
                "detect s",
                "again s",
                "schedule s",
                "seeding, compaction s",
                "sweeps s",
            ],
            detection_split_rows(run),
        ),
        "",
        (
            "- One run each, the last repetition's: detect = `detect(50)` on a fresh graph; "
            "again = `detect(50)` once more on the same graph, which keeps the schedule of "
            "levels the first call made; schedule = detect - again (none on one thread); "
            "seeding, compaction = `detect(0)` on that graph; sweeps = again - detect(0) "
            "(sweep order and plan included). Differences of single runs: rough on a busy "
            "machine, and below zero where the scatter exceeds the part."
        ),
        "",
        "## End to end against NetworKit, all threads",
        "",
        *networkit_table(run),
        "",
        "## Times",
        "",
        *report.table(
            [
                "graph",
                "tool",
                "threads",
                "construct s",
                "detect s",
                "end to end s",
                "sweeps",
                "communities",
                "equals 1 thread",
            ],
            time_rows(run),
        ),
        "",
        *notes(run),
        "",
    ]
    return "\n".join(lines)


def repetitions(run: dict) -> str:
    # "3 at 1e6, 2 at 1e7"
    return ", ".join(f"{count} at {size}" for size, count in run["runs"].items())


def thread_label(threads: int, usable: int) -> str:
    return f"{threads} (> {usable} cores)" if threads > usable else str(threads)


def engine_times(graph: dict) -> dict[int, dict[str, float]] | None:
    record = graph["engine"]
    if "error" in record:
        return None
    return {t: best(record["runs"], t) for t in sorted({r["threads"] for r in record["runs"]})}


def paired_ratios(runs: list[dict], threads: int, phase: str) -> list[float]:
    # One thread's time over T threads' in each repetition: the pairs measured side by side.
    one = {r["repetition"]: phase_seconds(r, phase) for r in runs if r["threads"] == 1}
    return [
        one[r["repetition"]] / phase_seconds(r, phase)
        for r in runs
        if r["threads"] == threads and r["repetition"] in one
    ]


def speedup_cell(best_ratio: float, pairs: list[float]) -> str:
    # The ratio of the best runs, and the range of the repetitions' paired ratios.
    if len(pairs) < 2:
        return report.ratio(best_ratio)
    return f"{report.ratio(best_ratio)} ({report.ratio(min(pairs))}-{report.ratio(max(pairs))})"


def speedup_rows(run: dict) -> list[list[str]]:
    rows = []
    for graph in run["measured"]:
        times = engine_times(graph)
        if times is None:
            rows.append([graph["graph"], "-", "failed", "-", "-"])
            continue
        for threads, at in times.items():
            if threads == 1:
                continue
            cells = [
                speedup_cell(
                    times[1][phase] / at[phase],
                    paired_ratios(graph["engine"]["runs"], threads, phase),
                )
                for phase in PHASES
            ]
            rows.append([graph["graph"], thread_label(threads, run["usable cores"]), *cells])
    return rows


def speedup_note(run: dict) -> str:
    text = "- Best run of each phase on one thread ÷ best run on T threads"
    if max(run["runs"].values()) < 2:
        return text + "."
    return text + (
        "; in brackets, the lowest and highest of the repetitions' ratios, each repetition's "
        "one-thread run against its run on T threads."
    )


def detection_split_rows(run: dict) -> list[list[str]]:
    # The last repetition: its detection, the same again on the same graph (the schedule of
    # levels kept), and detection without sweeps; what each part took follows from those.
    rows = []
    for graph in run["measured"]:
        again = [r for r in graph["engine"].get("runs", []) if "detect again" in r]
        for r in sorted(again, key=lambda r: r["threads"]):
            rows.append(
                [
                    graph["graph"],
                    thread_label(r["threads"], run["usable cores"]),
                    report.number(r["detect"]),
                    report.number(r["detect again"]),
                    report.number(r["detect"] - r["detect again"]) if r["threads"] > 1 else "-",
                    report.number(r["detect(0)"]),
                    report.number(r["detect again"] - r["detect(0)"]),
                ]
            )
    return rows


def networkit_best(record: dict) -> dict[str, float]:
    phases = (*PHASES, "to numpy")
    return {phase: min(phase_seconds(r, phase) for r in record["runs"]) for phase in phases}


def peer_threads(times: dict[int, dict], peer: dict) -> int:
    # The engine's thread count set against NetworKit's: the same, else the most measured.
    threads = peer["runs"][0]["threads"]
    return threads if threads in times else max(times)


def networkit_table(run: dict) -> list[str]:
    rows = networkit_rows(run)
    if not rows:
        return ["- No NetworKit results: graphs above `--networkit-up-to` edges, or failed runs."]
    header = [
        "graph",
        "threads",
        "engine s",
        "NetworKit s",
        "NetworKit ÷ engine",
        "PLP ÷ detect",
        "PLP partitions",
    ]
    return report.table(header, rows)


def networkit_rows(run: dict) -> list[list[str]]:
    rows = []
    for graph in run["measured"]:
        times, peer = engine_times(graph), graph.get("networkit")
        if peer is None or times is None or "error" in peer:
            continue
        threads = peer_threads(times, peer)
        ours, theirs = times[threads], networkit_best(peer)
        rows.append(
            [
                graph["graph"],
                thread_label(threads, run["usable cores"]),
                report.number(ours["end to end"]),
                report.number(theirs["end to end"]),
                report.ratio(theirs["end to end"] / ours["end to end"]),
                report.ratio(theirs["detect"] / ours["detect"]),
                f"{peer['distinct partitions']} distinct in {peer['partitions']} runs",
            ]
        )
    return rows


def time_rows(run: dict) -> list[list[str]]:
    rows = []
    for graph in run["measured"]:
        record, times = graph["engine"], engine_times(graph)
        if times is None:
            rows.append([graph["graph"], ENGINE, "-", f"failed: {record['error']}", *["-"] * 5])
        for threads, at in (times or {}).items():
            runs = [r for r in record["runs"] if r["threads"] == threads]
            equal = "yes" if all(r["same"] for r in runs) else "**NO: MISMATCH**"
            rows.append(
                [
                    graph["graph"],
                    ENGINE,
                    thread_label(threads, run["usable cores"]),
                    *[report.number(at[phase]) for phase in PHASES],
                    str(runs[0]["sweeps"]),
                    str(record["communities"]),
                    equal,
                ]
            )
        rows += networkit_time_rows(graph, run["usable cores"])
    return rows


def networkit_time_rows(graph: dict, usable: int) -> list[list[str]]:
    peer = graph.get("networkit")
    if peer is None:
        return []
    if "error" in peer:
        return [[graph["graph"], "NetworKit PLP", "-", f"failed: {peer['error']}", *["-"] * 5]]
    at = networkit_best(peer)
    communities = peer["communities"]
    spread = str(communities[0]) if len(communities) == 1 else f"{communities[0]}-{communities[-1]}"
    return [
        [
            graph["graph"],
            "NetworKit PLP",
            thread_label(peer["runs"][0]["threads"], usable),
            *[report.number(at[phase]) for phase in PHASES],
            "-",
            spread,
            f"{peer['distinct partitions']} distinct in {peer['partitions']} runs",
        ]
    ]


# ---- the targets


def find(run: dict, kind: str, edges: int) -> dict | None:
    for graph in run["measured"]:
        if graph["kind"] == kind and graph["edges"] == edges:
            return graph
    return None


def speedup_target(run: dict, phase: str, threads: int, goal: float) -> str:
    # One phase's speed-up at 10^7 uniform edges on a given number of threads.
    graph = find(run, "uniform", 10**7)
    times = engine_times(graph) if graph else None
    what = f"- {phase} at 10^7 uniform edges on {threads} threads at least {goal:g}x: "
    if not times or threads not in times:
        return what + verdict(None)
    measured = times[1][phase] / times[threads][phase]
    crowded = (
        f" ({threads} threads on {run['usable cores']} cores)"
        if threads > run["usable cores"]
        else ""
    )
    return what + f"{report.ratio(measured)}x{crowded}, {verdict(measured >= goal)}"


def two_threads_target(run: dict) -> str:
    # On no graph and in no phase is two threads' best run slower than one thread's.
    worst = None
    for graph in run["measured"]:
        times = engine_times(graph)
        if not times or 2 not in times:
            continue
        for phase in PHASES:
            ratio = times[1][phase] / times[2][phase]
            if worst is None or ratio < worst[0]:
                worst = (ratio, f"{graph['graph']} {phase}")
    what = "- 2 threads never slower than 1 on any graph (construct, detect, end to end): "
    if worst is None:
        return what + verdict(None)
    return (
        what + f"lowest speed-up {report.ratio(worst[0])}x ({worst[1]}), {verdict(worst[0] >= 1)}"
    )


def networkit_target(run: dict) -> str:
    # End to end on all threads faster than NetworKit's on every graph of 10^6 and 10^7 edges.
    ratios = []
    for graph in run["measured"]:
        times, peer = engine_times(graph), graph.get("networkit")
        if graph["edges"] not in (10**6, 10**7) or not times or not peer or "error" in peer:
            continue
        ours = times[peer_threads(times, peer)]["end to end"]
        ratios.append((networkit_best(peer)["end to end"] / ours, graph))
    what = (
        "- end to end on all threads faster than NetworKit (GraphFromCoo + PLP) at 10^6 and 10^7: "
    )
    if not ratios:
        return what + verdict(None)
    lowest, graph = min(ratios, key=lambda pair: pair[0])
    return (
        what + f"NetworKit takes at least {report.ratio(lowest)}x as long ({graph['graph']}), "
        f"{verdict(lowest > 1)}"
    )


def targets(run: dict) -> list[str]:
    return [
        speedup_target(run, "construct", 8, 6),
        speedup_target(run, "detect", 8, 4),
        two_threads_target(run),
        networkit_target(run),
        "- every worker ran, every membership equal to one thread's: "
        + verdict(not failures_of(run)),
    ]


def notes(run: dict) -> list[str]:
    usable = run["usable cores"]
    crowded = [t for t in run["threads"] if t > usable]
    lines = [engine_note(run), equality_note(run)]
    if networkit_rows(run):
        lines.append(networkit_note(run))
    lines.append(
        "- speed-up: the best one-thread time divided by the best time on T threads, same "
        "process. PLP ÷ detect: NetworKit's detection against the engine's on all threads."
    )
    if crowded:
        lines.append(
            f"- Thread counts above the {usable} usable cores ({', '.join(map(str, crowded))}) "
            "ran all the same, on shared cores; their rows are marked."
        )
    return lines


def engine_note(run: dict) -> str:
    return (
        "- Each graph's engine runs are in one process: a warm-up on the most threads, then "
        f"repetitions ({repetitions(run)} edges), each going through every thread count, "
        "starting one count later each time, so that the speed-ups are side by side. All from one "
        "C-contiguous `(m, 2)` int32 array: construct = `_engine.CommunityGraph(n, pairs, "
        "threads=T)`, detect = `detect(50, threads=T)` (ordering, seeding and the sweeps) "
        "and the membership as a numpy array (zero-copy); end to end = both in one run. "
        "Best run per phase."
    )


def equality_note(run: dict) -> str:
    text = (
        "- equals 1 thread: every run's membership (every label, by node id) and its labels "
        "changed per sweep are identical to those of the first one-thread run"
    )
    if not any("same_as_orvi_core" in g["engine"] for g in run["measured"]):
        return text + "."
    limit = graphs.size_label(int(run["core check up to"]))
    return text + (
        f"; on graphs of up to {limit} edges (`--core-check-up-to`) the one-thread labels "
        "are also compared with those of `_orvi_core`'s fit_predict(50)."
    )


def networkit_note(run: dict) -> str:
    return (
        "- NetworKit, in a process of its own after the engine's: `GraphFromCoo((pairs[:, 0], "
        "pairs[:, 1]), n=n)` from the same array, then `PLP(graph).run()` and "
        "`getPartition()`, on all usable threads (`networkit.setNumberOfThreads`), the seed "
        "set before every run; end to end = both, best of "
        f"{networkit_run_counts(run)} timed runs. Turning the partition into a numpy array "
        f"(`getVector()`) is not counted; it took {networkit_to_numpy(run)}. PLP "
        "partitions: distinct partitions (groups compared, not label ids) among its runs on "
        "each graph, the timed ones and the rest on the last timed run's graph."
    )


def networkit_run_counts(run: dict) -> str:
    counts = {
        graphs.size_label(g["edges"]): len(g["networkit"]["runs"])
        for g in run["measured"]
        if "networkit" in g and "error" not in g["networkit"]
    }
    return ", ".join(f"{count} at {size}" for size, count in counts.items())


def networkit_to_numpy(run: dict) -> str:
    spans = [
        networkit_best(g["networkit"])["to numpy"]
        for g in run["measured"]
        if "networkit" in g and "error" not in g["networkit"]
    ]
    return f"{report.number(min(spans))}-{report.number(max(spans))} s"


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
