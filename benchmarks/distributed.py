"""The distributed engine on 1, 2, 4 and 8 ranks of one host, beside the threaded engine on as
many threads.

For one generated graph (`--kind`, `--edges`; nodes = edges / 10), saved once as u.npy, v.npy
and n.npy under benchmarks/data/, every repetition runs, for each rank count P in a rotated
order, one MPI job (`mpirun -n P python worker.py rank FOLDER MAX_ITER`) and one process of
the threaded engine on P threads (`worker.py threaded FOLDER P MAX_ITER`). The report holds, per P, the
median of the repetitions: end to end and each step, seconds, bytes sent and seconds in
all-to-alls per phase (the largest rank's), the longest superstep, peak memory of every rank,
ghosts per rank, ratios against the threaded engine and against one rank, and the verdict on
each target. Every job's membership digest must equal the threaded engine's on the same graph;
a difference or a failed run is printed as FAILED and the script exits with status 1 after the
report is written.

    python benchmarks/distributed.py [--ranks 1,2,4,8] [--edges 1e7] [--kind planted] [--runs 3]
    python benchmarks/distributed.py --from-json benchmarks/results/distributed-LABEL.json
"""

from __future__ import annotations

import argparse
import json
import os
import shlex
import statistics
import sys
from functools import partial
from pathlib import Path

import graphs
import harness
import numpy as np
import report
from harness import verdict

HERE = Path(__file__).resolve().parent
MPIRUN = Path(sys.executable).with_name("mpirun")
STEPS = ("construction", "seeding", "levels", "sweeps", "compaction")
DETECTION = STEPS[1:]
# What one ghost costs its holder: its label (4 bytes), strength (8), vote factor (8), id (4).
GHOST_BYTES = 4 + 8 + 8 + 4
TRANSPORTS = {
    "shm": ["--mca", "btl", "self,sm"],
    "tcp": ["--mca", "btl", "self,tcp", "--mca", "btl_tcp_if_include", "lo"],
}


def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ranks", default="1,2,4,8", help="rank counts (and thread counts)")
    parser.add_argument("--edges", default="1e7", help="edge count, e.g. 1e7 or 1e8")
    parser.add_argument("--kind", default="planted", choices=graphs.KINDS, help="graph kind")
    parser.add_argument("--runs", type=int, default=3, help="repetitions (median)")
    parser.add_argument("--max-iter", type=int, default=50, help="sweeps at most")
    parser.add_argument("--seed", type=int, default=1, help="seed of the graph")
    parser.add_argument(
        "--cpus",
        type=int,
        default=8,
        help="the runs are pinned (taskset) to this many of the usable CPUs, the first ones",
    )
    parser.add_argument("--transport", default="shm", choices=sorted(TRANSPORTS))
    parser.add_argument("--timeout", type=float, default=3600, help="seconds per run")
    parser.add_argument("--data", default=str(HERE / "data"), help="folder of the graph files")
    parser.add_argument("--out", default=str(HERE / "results"), help="results folder")
    parser.add_argument("--label", help="results named distributed-LABEL (default KIND-SIZE)")
    parser.add_argument(
        "--from-json", help="measure nothing: write the report again from this saved run"
    )
    return parser.parse_args(argv)


# ---- the graph and the runs


def graph_folder(args, m: int) -> tuple[Path, dict]:
    # The graph's folder, made once; its description.
    folder = Path(args.data) / f"distributed-{args.kind}-m{m}-seed{args.seed}"
    if not (folder / "n.npy").exists():
        folder.mkdir(parents=True, exist_ok=True)
        seconds, graph = harness.timed(partial(graphs.make_graph, args.kind, m, args.seed))
        np.save(folder / "u.npy", graph.u.astype(np.int32))
        np.save(folder / "v.npy", graph.v.astype(np.int32))
        np.save(folder / "n.npy", np.int64(graph.n))  # last: its presence marks a whole folder
        print(f"made {graph.name} in {seconds:.1f} s: {folder}", flush=True)
        del graph
    n = int(np.load(folder / "n.npy"))
    return folder, {"kind": args.kind, "nodes": n, "edges": m, "folder": str(folder)}


def pinned(args) -> list[str]:
    return harness.taskset(harness.first_cpus(args.cpus))


def environment() -> dict[str, str]:
    # Root may start the job (containers); idle ranks yield their core; one thread per rank.
    env = dict(os.environ)
    env.update(
        OMPI_ALLOW_RUN_AS_ROOT="1",
        OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1",
        OMPI_MCA_mpi_yield_when_idle="1",
        ORVI_CORE_THREADS="1",
    )
    return env


def run(command: list[str], timeout: float) -> dict:
    # One process; its last line of JSON and its wall time, or an error record.
    return harness.run_json(command, timeout, env=environment(), wall=True)


def distributed_run(args, folder: Path, ranks: int) -> dict:
    mpirun = str(MPIRUN) if MPIRUN.exists() else "mpirun"
    command = [
        *pinned(args),
        mpirun,
        "--oversubscribe",
        "-n",
        str(ranks),
        "--bind-to",
        "none",
        *TRANSPORTS[args.transport],
        *harness.worker_command("rank", folder, args.max_iter),
    ]
    return run(command, args.timeout)


def threaded_run(args, folder: Path, threads: int) -> dict:
    command = [*pinned(args), *harness.worker_command("threaded", folder, threads, args.max_iter)]
    return run(command, args.timeout)


def main(argv: list[str]) -> int:
    args = parse_args(argv)
    if args.from_json:
        saved = Path(args.from_json)
        return finish(json.loads(saved.read_text()), saved.parent, saved.stem)
    m = harness.sizes(args.edges)[0]
    counts = sorted({int(p) for p in args.ranks.split(",")})
    label = args.label or f"{args.kind}-{graphs.size_label(m)}"
    progress = harness.Progress()
    machine = report.machine()
    machine["load average at start"] = harness.load_average()
    folder, graph = graph_folder(args, m)
    records: dict[str, dict[str, list[dict]]] = {
        str(p): {"distributed": [], "threaded": []} for p in counts
    }
    for repetition, order in enumerate(harness.rotations(counts, args.runs)):
        for p in order:
            for side, measure in (("distributed", distributed_run), ("threaded", threaded_run)):
                record = measure(args, folder, p)
                record["repetition"] = repetition
                records[str(p)][side].append(record)
                progress(f"repetition {repetition}, P={p}, {side}: {describe(record)}")
    machine["load average at end"] = harness.load_average()
    saved = {
        "command": shlex.join(["python", "benchmarks/distributed.py", *argv]),
        "label": label,
        "graph": graph,
        "ranks": counts,
        "runs": args.runs,
        "max iter": args.max_iter,
        "cpus": args.cpus,
        "transport": args.transport,
        "machine": machine,
        "records": records,
        "seconds": progress.seconds(),
    }
    return finish(saved, Path(args.out), f"distributed-{label}")


def describe(record: dict) -> str:
    if "error" in record:
        return f"FAILED ({record['error']})"
    if "steps" in record:
        return f"end to end {sum(record['steps'].values()):.3f} s, wall {record['wall']:.2f} s"
    return f"end to end {record['construct'] + record['detect']:.3f} s"


# ---- the summary of the repetitions


def median(values) -> float:
    return float(statistics.median(values))


def summary(run: dict) -> dict[int, dict]:
    # Per rank count, the medians of the repetitions (None where a side failed).
    out = {}
    for p in run["ranks"]:
        sides = run["records"][str(p)]
        good = [r for r in sides["distributed"] if "error" not in r]
        threaded = [r for r in sides["threaded"] if "error" not in r]
        out[p] = {"distributed": summarise_jobs(good), "threaded": summarise_threaded(threaded)}
    return out


def summarise_jobs(jobs: list[dict]) -> dict | None:
    if not jobs:
        return None
    steps = {s: median(j["steps"][s] for j in jobs) for s in STEPS}
    phase_names = list(jobs[0]["ranks"][0]["phases"])
    phases = {}
    for name in phase_names:
        # The largest rank's seconds, bytes sent and seconds in all-to-alls, median over jobs.
        phases[name] = [
            median(max(r["phases"].get(name, [0, 0, 0])[k] for r in j["ranks"]) for j in jobs)
            for k in range(3)
        ]
    last = jobs[-1]
    growth = [
        median(j["ranks"][k]["peak_bytes"] - j["ranks"][k]["resident_before_bytes"] for j in jobs)
        for k in range(len(last["ranks"]))
    ]
    peaks = [median(j["ranks"][k]["peak_bytes"] for j in jobs) for k in range(len(last["ranks"]))]
    largest = max(range(len(growth)), key=lambda k: growth[k])
    # Where the largest rank reached its peak: its high-water mark after each step.
    after_step = {
        s: median(
            j["ranks"][largest]["peak_after_step_bytes"][s]
            - j["ranks"][largest]["resident_before_bytes"]
            for j in jobs
        )
        for s in STEPS
        if "peak_after_step_bytes" in last["ranks"][largest]
    }
    exchange = sum(phases.get(name, [0, 0, 0])[2] for name in DETECTION_PHASES)
    return {
        "steps": steps,
        "end to end": median(sum(j["steps"].values()) for j in jobs),
        "detection": median(sum(j["steps"][s] for s in DETECTION) for j in jobs),
        "wall": median(j["wall"] for j in jobs),
        "phases": phases,
        "exchange in detection": exchange,
        "longest superstep": median(max(r["longest_superstep"] for r in j["ranks"]) for j in jobs),
        "peak bytes": peaks,
        "growth bytes": growth,
        "largest rank": largest,
        "growth after step": after_step,
        "ghosts": [r["ghosts"] for r in last["ranks"]],
        "entries": [r["entries"] for r in last["ranks"]],
        "owned": [r["owned"] for r in last["ranks"]],
        "levels": last["ranks"][0]["levels"],
        "supersteps per sweep": last["ranks"][0].get(
            "supersteps_per_sweep", last["ranks"][0]["levels"]
        ),
        "sweeps": len(last["changes"]),
        "communities": last["communities"],
        "digests": sorted({j["digest"] for j in jobs}),
        "changes": [list(j["changes"]) for j in jobs],
        "jobs": len(jobs),
    }


# Detection's phases in the engine's accounts: seeding, the levels' wavefront, the sweeps and
# compaction (construction is ranges, lists, weights, threshold).
DETECTION_PHASES = ("seeding", "levels", "sweeps", "compaction")


def summarise_threaded(runs: list[dict]) -> dict | None:
    if not runs:
        return None
    return {
        "construct": median(r["construct"] for r in runs),
        "detect": median(r["detect"] for r in runs),
        "end to end": median(r["construct"] + r["detect"] for r in runs),
        "peak bytes": median(r["peak_bytes"] for r in runs),
        "growth bytes": median(r["peak_bytes"] - r["resident_before_bytes"] for r in runs),
        "communities": runs[0]["communities"],
        "sweeps": len(runs[0]["changes"]),
        "digests": sorted({r["digest"] for r in runs}),
        "changes": [list(r["changes"]) for r in runs],
    }


def failures_of(run: dict) -> list[str]:
    failures = []
    reference = None
    for p in run["ranks"]:
        for side, records in run["records"][str(p)].items():
            for r in records:
                if "error" in r:
                    failures.append(f"P={p} {side}, repetition {r['repetition']}: {r['error']}")
                    continue
                found = (r["digest"], list(r["changes"]))
                if reference is None:
                    reference = found
                elif found != reference:
                    failures.append(
                        f"P={p} {side}, repetition {r['repetition']}: membership or changes per "
                        "sweep differ from the first run's"
                    )
    return failures


# ---- the report


def mib(x: float) -> str:
    return report.number(x / 2**20)


def finish(run: dict, out: Path, stem: str) -> int:
    # Writes the report, prints it, and fails loudly on any mismatch or failed run.
    return harness.finish(run, out, stem, markdown(run), failures_of(run))


def markdown(run: dict) -> str:
    sums = summary(run)
    g = run["graph"]
    lines = [
        f"# The distributed engine on {', '.join(map(str, run['ranks']))} ranks of one host",
        "",
        (
            f"Command: `{run['command']}`; graph: {g['kind']}, {g['nodes']} nodes, {g['edges']} "
            f"edges; median of {run['runs']} repetitions; runs pinned to {run['cpus']} CPUs, "
            f"transport {run['transport']}; whole run took {run['seconds']:.0f} s."
        ),
        "",
        "## Targets",
        "",
        *targets(run, sums),
        "",
        "## End to end and each step",
        "",
        *report.table(
            [
                "P",
                "end to end s",
                *[f"{s} s" for s in STEPS],
                "threaded P s",
                "÷ threaded",
                "speed-up over P=1",
                "construction speed-up",
                "detection speed-up",
                "equal to threaded",
            ],
            step_rows(run, sums),
        ),
        "",
        "## Per phase, the largest rank's seconds, MiB sent and seconds in all-to-alls",
        "",
        *phase_table(run, sums),
        "",
        "## Memory and ghosts",
        "",
        *report.table(
            [
                "P",
                "largest rank growth MiB",
                "its ghosts",
                "threaded growth MiB",
                "every rank's growth MiB",
                "every rank's peak MiB",
                "ghosts per rank",
                "entries per rank",
                "bytes per entry",
            ],
            memory_rows(run, sums),
        ),
        "",
        (
            "The largest rank's growth of the resident set by the end of each step, MiB (the "
            "high-water mark, so the step where it rises is where the peak is):"
        ),
        "",
        *report.table(["P", *STEPS], growth_rows(run, sums)),
        "",
        "## Supersteps",
        "",
        *report.table(
            ["P", "levels", "sweeps", "supersteps", "longest superstep ms", "communities"],
            superstep_rows(run, sums),
        ),
        "",
        *report.machine_section(run["machine"]),
        "",
        *notes(),
        "",
    ]
    return "\n".join(lines)


def equal_to_threaded(at: dict) -> str:
    d, t = at["distributed"], at["threaded"]
    if d is None or t is None:
        return "n/a (failed)"
    same = d["digests"] == t["digests"] and len(d["digests"]) == 1
    same = same and all(c == t["changes"][0] for c in d["changes"] + t["changes"])
    return "yes" if same else "**NO: MISMATCH**"


def step_rows(run: dict, sums: dict) -> list[list[str]]:
    rows = []
    one = sums[min(run["ranks"])]["distributed"]
    for p in run["ranks"]:
        d, t = sums[p]["distributed"], sums[p]["threaded"]
        if d is None:
            rows.append([str(p), "failed", *["-"] * (len(STEPS) + 6), equal_to_threaded(sums[p])])
            continue
        rows.append(
            [
                str(p),
                report.number(d["end to end"]),
                *[report.number(d["steps"][s]) for s in STEPS],
                report.number(t["end to end"]) if t else "-",
                report.ratio(d["end to end"] / t["end to end"]) if t else "-",
                report.ratio(one["end to end"] / d["end to end"]) if one else "-",
                report.ratio(one["steps"]["construction"] / d["steps"]["construction"])
                if one
                else "-",
                report.ratio(one["detection"] / d["detection"]) if one else "-",
                equal_to_threaded(sums[p]),
            ]
        )
    return rows


def phase_table(run: dict, sums: dict) -> list[str]:
    names: list[str] = []
    for p in run["ranks"]:
        d = sums[p]["distributed"]
        for name in d["phases"] if d else []:
            if name not in names:
                names.append(name)
    rows = []
    for name in names:
        cells = [name]
        for p in run["ranks"]:
            d = sums[p]["distributed"]
            account = d["phases"].get(name) if d else None
            if account is None:
                cells.append("-")
                continue
            seconds, sent, waited = account
            cells.append(f"{report.number(seconds)} / {mib(sent)} / {report.number(waited)}")
        rows.append(cells)
    return report.table(["phase", *[f"P={p}" for p in run["ranks"]]], rows)


def memory_rows(run: dict, sums: dict) -> list[list[str]]:
    rows = []
    for p in run["ranks"]:
        d, t = sums[p]["distributed"], sums[p]["threaded"]
        if d is None:
            rows.append([str(p), "failed", *["-"] * 7])
            continue
        k = d["largest rank"]
        rows.append(
            [
                str(p),
                mib(d["growth bytes"][k]),
                str(d["ghosts"][k]),
                mib(t["growth bytes"]) if t else "-",
                " / ".join(mib(x) for x in d["growth bytes"]),
                " / ".join(mib(x) for x in d["peak bytes"]),
                " / ".join(map(str, d["ghosts"])),
                " / ".join(map(str, d["entries"])),
                report.number(d["growth bytes"][k] / max(d["entries"][k], 1)),
            ]
        )
    return rows


def growth_rows(run: dict, sums: dict) -> list[list[str]]:
    rows = []
    for p in run["ranks"]:
        d = sums[p]["distributed"]
        if d is None or not d["growth after step"]:
            continue
        rows.append([str(p), *[mib(d["growth after step"][s]) for s in STEPS]])
    return rows


def superstep_rows(run: dict, sums: dict) -> list[list[str]]:
    rows = []
    for p in run["ranks"]:
        d = sums[p]["distributed"]
        if d is None:
            continue
        rows.append(
            [
                str(p),
                str(d["levels"]),
                str(d["sweeps"]),
                str(d["supersteps per sweep"] * d["sweeps"]),
                report.number(d["longest superstep"] * 1e3),
                str(d["communities"]),
            ]
        )
    return rows


# ---- the targets


def targets(run: dict, sums: dict) -> list[str]:
    at_1e7 = run["graph"]["edges"] == 10**7
    size = "" if at_1e7 else f" (this run: {graphs.size_label(run['graph']['edges'])} edges)"
    one = sums.get(1, {}).get("distributed")
    eight = sums.get(8, {}).get("distributed")
    eight_threads = sums.get(8, {}).get("threaded")
    lines = []
    what = (
        f"- 10^7 edges{size}: 8 ranks end to end within 2.0x of the threaded engine on 8 threads: "
    )
    if eight and eight_threads:
        ratio = eight["end to end"] / eight_threads["end to end"]
        lines.append(what + f"{report.ratio(ratio)}x, {verdict(ratio <= 2.0)}")
    else:
        lines.append(what + verdict(None))
    for name, key, goal in (
        ("construction", None, 4.0),
        ("detection (seeding + levels + sweeps + compaction)", "detection", 3.0),
    ):
        what = f"- 1 to 8 ranks, {name} at least {goal:g}x faster: "
        if one and eight:
            a = one[key] if key else one["steps"]["construction"]
            b = eight[key] if key else eight["steps"]["construction"]
            lines.append(what + f"{report.ratio(a / b)}x, {verdict(a / b >= goal)}")
        else:
            lines.append(what + verdict(None))
    what = (
        "- peak memory of the largest rank at 8 ranks at most 1.5 x (threaded peak on 8 threads "
        f"/ 8) + its ghosts x {GHOST_BYTES} B: "
    )
    if eight and eight_threads:
        k = eight["largest rank"]
        bound = 1.5 * eight_threads["growth bytes"] / 8 + eight["ghosts"][k] * GHOST_BYTES
        found = eight["growth bytes"][k]
        lines.append(
            what + f"{mib(found)} MiB against {mib(bound)} MiB (growth of the resident set over "
            f"the run, input already read), {verdict(found <= bound)}"
        )
    else:
        lines.append(what + verdict(None))
    what = "- exchange time at most 25% of detection on 8 ranks: "
    if eight:
        share = eight["exchange in detection"] / eight["detection"]
        lines.append(
            what + f"{100 * share:.1f}% ({report.number(eight['exchange in detection'])} s of "
            f"{report.number(eight['detection'])} s), {verdict(share <= 0.25)}"
        )
    else:
        lines.append(what + verdict(None))
    failures = failures_of(run)
    lines.append(
        "- every run finished, every membership and count of changes per sweep equal to the "
        f"threaded engine's: {verdict(not failures)}"
    )
    return lines


def notes() -> list[str]:
    return [
        (
            "- Steps (`worker.py rank`): each between barriers, so a step's time is the "
            "slowest rank's. construction = `RankGraph(...)` from each rank's equal slice of the "
            "edge list (ranges, lists, weights, threshold); seeding = `seed_labels()`; levels = the "
            "schedule of levels, found once per graph; sweeps = `propagate(seeds, MAX_ITER)`; "
            "compaction = `compact(labels)`. End to end = their sum (MPI start-up and reading the "
            "slices not included)."
        ),
        (
            "- Threaded: `CommunityGraph(n, pairs, threads=P)` then `detect(MAX_ITER, threads=P)` "
            "and the membership as an array, in a fresh process per run (`worker.py threaded`)."
        ),
        (
            "- Per phase: the engine's accounts (`RankGraph.phases`): seconds, bytes sent to other "
            "ranks and seconds inside the all-to-alls of counts and of values (`Alltoall`, "
            "`Alltoallv`, waiting for the slowest rank included), the largest rank's figure of "
            "each, median over the repetitions. The exchange time of the targets is the sum of the "
            "all-to-all seconds of seeding, levels, sweeps and compaction; the reductions (the stop "
            "rule's sum) are not in it."
        ),
        (
            "- Memory: growth = peak resident set (`ru_maxrss`) less the resident set just before "
            "construction, when the process holds its edges (a rank its slice, the threaded engine "
            "the whole `(m, 2)` int32 array); peak = the whole `ru_maxrss`, interpreter and MPI "
            "included. Bytes per entry: the largest rank's growth over its neighbour entries."
        ),
        (
            "- Equal to threaded: the SHA-256 of the whole membership in node order (rank 0 hashes "
            "every rank's slice in rank order) and the changes per sweep equal the threaded "
            "engine's, in every repetition."
        ),
        (
            "- Supersteps: runs of levels per sweep x sweeps (a run of consecutive levels is one "
            "superstep when no label made in it is read later in it on another rank); the longest "
            "superstep is one run's visit and the exchange after it, the slowest of any rank."
        ),
    ]


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
