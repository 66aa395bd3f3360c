"""Detection phase by phase, one revision of the engine beside another, in one run.

For every size, a uniform graph (nodes = edges / 10) is saved once; then, for every revision, a
fresh process (`worker.py phases`, pinned to the CPUs given) builds the graph and times each
phase of detection (the sweep order or the levels, the plan, the seeding, the vote values, the
sweeps) through the benchmark-only module `phases/orvi_phases.cpp`, compiled against that
revision's `src/engine` (a git revision is read with `git archive`; `.` is the working tree).
The revisions' processes alternate, in a rotated order per repetition, so that drift of a shared
machine falls on all alike; each process runs the thread counts in a rotated order. Then one
more process per revision runs the door itself (`CommunityGraph.detect` on each thread count)
for the peak resident set of a run. The report
holds the best seconds per phase, the sweeps' nanoseconds per entry and sweep, the ratio of
each revision to the first and the scaling of every phase from one thread to the most. Every run
must give the membership and the labels changed per sweep of the first revision's one-thread
run; a difference makes the run exit with status 1 after the report is written.

    python benchmarks/phases.py --revisions base=HEAD~3,new=. --sizes 1e6,1e7 --cpus 4-7
    python benchmarks/phases.py --revisions base=b66c07b,new=. --sizes 1e8 --runs 1 --stem phases-1e8
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import extensions
import graphs
import harness

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
SOURCE = HERE / "phases" / "orvi_phases.cpp"
PHASES = ("order", "levels", "plan", "seeding", "votes", "sweeps")


def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--revisions",
        default="new=.",
        help="label=revision pairs, the first the reference; '.' is the working tree",
    )
    parser.add_argument("--sizes", default="1e6,1e7", help="edge counts, e.g. 1e6,1e7,1e8")
    parser.add_argument("--threads", default="1,4", help="thread counts")
    parser.add_argument("--cpus", default="4-7", help="the CPUs of the timed processes")
    parser.add_argument("--runs", default="3", help="repetitions: one count, or one per size")
    parser.add_argument("--max-iter", type=int, default=5, help="sweeps at most")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--timeout", type=float, default=3600)
    parser.add_argument("--stem", default="phases", help="report file name, in results/")
    return parser.parse_args(argv)


def cpu_list(text: str) -> list[int]:
    cpus: list[int] = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.extend(range(int(first), int(last or first) + 1))
    return cpus


def engine_sources(revision: str) -> Path:
    # The src folder of a revision: the working tree's, or a git revision's read into build/.
    if revision == ".":
        return ROOT / "src"
    sha = subprocess.run(
        ["git", "-C", str(ROOT), "rev-parse", "--short=12", revision],
        check=True,
        capture_output=True,
        text=True,
    ).stdout.strip()
    folder = extensions.BUILD_DIR / f"phases-src-{sha}"
    if not (folder / "src" / "engine").is_dir():
        folder.mkdir(parents=True, exist_ok=True)
        archive = subprocess.run(
            ["git", "-C", str(ROOT), "archive", sha, "src/engine"], check=True, capture_output=True
        ).stdout
        subprocess.run(["tar", "-x", "-C", str(folder)], input=archive, check=True)
    return folder / "src"


def build_module(label: str, revision: str) -> tuple[str, Path]:
    # The phases module built against one revision's engine, by the project's one CMake build
    # in a folder of its own: (its name, the folder to import it from).
    module = f"_orvi_phases_{label}"
    folder = extensions.BUILD_DIR.with_name(f"{extensions.BUILD_DIR.name}-phases-{label}")
    print(f"building {module} ({revision}) in {folder}", flush=True)
    definitions = {"ORVI_PHASES_SOURCE": str(engine_sources(revision)),
                   "ORVI_PHASES_MODULE": module}  # fmt: skip
    extensions.cxx.build(folder, [module], ["ORVI_BENCHMARKS"], definitions=definitions)
    return module, folder


def best(runs: list[dict], threads: int, phase: str) -> float | None:
    times = [run[phase] for run in runs if run["threads"] == threads and phase in run]
    return min(times) if times else None


def measure(args: argparse.Namespace, progress: harness.Progress) -> dict:
    revisions = [tuple(pair.split("=", 1)) for pair in args.revisions.split(",")]
    modules = {label: build_module(label, revision) for label, revision in revisions}
    sizes = harness.sizes(args.sizes)
    runs = harness.per_size(args.runs, sizes, "--runs")
    threads = [int(t) for t in args.threads.split(",")]
    cpus = cpu_list(args.cpus)
    machine = {
        "cpus": args.cpus,
        "cpu count": os.cpu_count(),
        "python": sys.version.split()[0],
        "load average at start": harness.load_average(),
    }
    rows = []
    with tempfile.TemporaryDirectory(dir=harness.RESULTS.parent) as scratch:
        for m in sizes:
            graph = graphs.make_graph("uniform", m, args.seed)
            path = Path(scratch) / f"uniform-{m}.npz"
            graphs.save(graph, str(path))
            del graph
            records: dict[str, list[dict]] = {label: [] for label, _ in revisions}
            peaks: dict[str, float] = {}
            entries = 0
            for order in harness.rotations([label for label, _ in revisions], runs[m]):
                for label in order:
                    progress(f"{graphs.size_label(m)} edges, {label}")
                    command = harness.taskset(cpus) + harness.worker_command(
                        "phases", path, *modules[label],
                        "--threads", ",".join(map(str, threads)),
                        "--runs", 1, "--max-iter", args.max_iter,
                    )  # fmt: skip
                    record = harness.run_json(command, args.timeout)
                    if "error" in record:
                        sys.exit(f"{label} at {m} edges: {record['error']}")
                    records[label].extend(record["runs"])
                    entries = record["entries"]
            for label, _ in revisions:  # the peak of the door's run, one process at a time
                progress(f"{graphs.size_label(m)} edges, {label}: peak memory")
                command = harness.taskset(cpus) + harness.worker_command(
                    "phases", path, *modules[label],
                    "--threads", ",".join(map(str, threads)), "--max-iter", args.max_iter, "--peak",
                )  # fmt: skip
                record = harness.run_json(command, args.timeout)
                if "error" in record:
                    sys.exit(f"{label} at {m} edges: {record['error']}")
                peaks[label] = record["peak MiB"]
            rows.append({"edges": m, "entries": entries, "runs": records, "peak MiB": peaks})
    machine["load average at end"] = harness.load_average()
    return {
        "machine": machine,
        "revisions": [list(pair) for pair in revisions],
        "threads": threads,
        "max iter": args.max_iter,
        "rows": rows,
    }


def failures_of(run: dict) -> list[str]:
    # Every run must give the first revision's one-thread membership and changes.
    failures = []
    for row in run["rows"]:
        reference = row["runs"][run["revisions"][0][0]][0]
        for label, records in row["runs"].items():
            for record in records:
                for key in ("digest", "changes"):
                    if record[key] != reference[key]:
                        failures.append(
                            f"{row['edges']} edges, {label} on {record['threads']} threads: "
                            f"{key} differs from {run['revisions'][0][0]} on "
                            f"{reference['threads']}"
                        )
    return failures


def report(run: dict) -> str:
    labels = [label for label, _ in run["revisions"]]
    first = labels[0]
    threads = run["threads"]
    most = max(threads)
    revisions = ", ".join(f"{label} = `{rev}`" for label, rev in run["revisions"])
    lines = [
        "# Detection phase by phase",
        "",
        (
            f"Uniform graphs (nodes = edges / 10), at most {run['max iter']} sweeps, best of the "
            f"runs; revisions {revisions}, measured side by side on CPUs "
            f"{run['machine']['cpus']}. Seconds per phase; the sweeps also as ns per entry and "
            f"sweep; ratios are to {first}, scaling is {min(threads)} thread over {most}."
        ),
        "",
    ]
    header = "| edges | phase | threads | " + " | ".join(f"{label} s" for label in labels)
    header += "".join(f" | {label} ÷ {first}" for label in labels[1:])
    header += "".join(f" | {label} scaling" for label in labels) + " |"
    lines += [header, "|" + "---|" * (header.count("|") - 1)]
    for row in run["rows"]:
        sweeps = len(row["runs"][first][0]["changes"])
        for phase in PHASES:
            for t in threads:
                times = [best(row["runs"][label], t, phase) for label in labels]
                if all(time is None for time in times):
                    continue
                cells = [f"{time:.3f}" if time is not None else "-" for time in times]
                if phase == "sweeps":
                    ns = [
                        f"{1e9 * time / (row['entries'] * sweeps):.1f}" if time else "-"
                        for time in times
                    ]
                    cells = [f"{c} ({n} ns)" for c, n in zip(cells, ns, strict=True)]
                ratios = [
                    f"{time / times[0]:.2f}" if time and times[0] else "-" for time in times[1:]
                ]
                scaling = []
                for label in labels:
                    one = best(row["runs"][label], min(threads), phase)
                    many = best(row["runs"][label], most, phase)
                    scaling.append(f"{one / many:.2f}x" if one and many and t == most else "")
                lines.append(
                    f"| {graphs.size_label(row['edges'])} | {phase} | {t} | "
                    + " | ".join(cells + ratios + scaling)
                    + " |"
                )
    lines += [
        "",
        (
            "Peak resident set of a process that builds the graph from the array and runs "
            "`CommunityGraph.detect` on each thread count once, MiB:"
        ),
        "",
    ]
    lines += ["| edges | " + " | ".join(labels) + " |", "|---|" + "---|" * len(labels)]
    for row in run["rows"]:
        peaks = " | ".join(f"{row['peak MiB'][label]:.0f}" for label in labels)
        lines.append(f"| {graphs.size_label(row['edges'])} | {peaks} |")
    lines += ["", f"Machine: {json.dumps(run['machine'])}", ""]
    return "\n".join(lines)


def main(argv: list[str]) -> int:
    args = parse_args(argv)
    run = measure(args, harness.Progress())
    return harness.finish(run, harness.RESULTS, args.stem, report(run), failures_of(run))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
