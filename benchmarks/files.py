"""File benchmark: the orvi-core command's readers and writer against polars, pyarrow, pandas.

For every size it makes (once, cached under benchmarks/data/) a planted-partition graph of mean
degree 10 and writes it as "u v" lines with integer names and with string names ("user123"),
each plain and gzip, as a symmetric pattern Matrix Market file and as Parquet. Every tool then
runs on the same files in a fresh process, pinned to the same first CPUs, side by side: each
repetition goes through every measurement, starting one later than the one before. The report
sets the ratios beside their targets; results go to benchmarks/results/files-<host>-<date>.json.

    python benchmarks/files.py [--sizes 1e6,1e7] [--runs 3] [--threads 4]
    python benchmarks/files.py --sizes 1e5,1e6 --runs 1     # a quick try
    python benchmarks/files.py --from-json benchmarks/results/files-HOST-DATE.json
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import re
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass
from importlib import metadata
from pathlib import Path

import harness

HERE = Path(__file__).resolve().parent
GROUPS = ("integers", "strings", "mtx", "parquet", "frames")

SUMMARY_COUNTS = re.compile(r"(\d+) nodes, (\d+) edges")
SUMMARY_TIMES = re.compile(r"time: (.*)$", re.MULTILINE)
SUMMARY_PHASE = re.compile(r"(\w+) ([0-9.]+) s")


@dataclass(frozen=True)
class Input:
    """One file of a graph: the key its measurements are filed under, its file name, the peers
    that read it beside the command, and the --groups name that selects it."""

    key: str
    file: str
    peers: tuple[str, ...]  # `worker.py file` tools, and "gzip -dc"
    group: str


INPUTS = (
    Input("integers", "int.txt", ("polars", "pyarrow", "pandas"), "integers"),
    Input("integers gzip", "int.txt.gz", ("gzip -dc", "polars", "pyarrow", "pandas"), "integers"),
    Input("strings", "str.txt", ("polars", "pyarrow", "pandas"), "strings"),
    Input("strings gzip", "str.txt.gz", ("gzip -dc", "polars", "pyarrow", "pandas"), "strings"),
    Input("mtx", "graph.mtx", ("scipy.io.mmread",), "mtx"),
    Input("parquet", "graph.parquet", ("polars parquet", "pyarrow parquet"), "parquet"),
)
FRAMES = ("pandas frame", "polars frame", "pyarrow frame", "membership")
COMMAND = "orvi-core"


def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1e6,1e7", help="edge counts, e.g. 1e6,1e7,1e8")
    parser.add_argument("--runs", type=int, default=3, help="runs per measurement; median counts")
    parser.add_argument("--threads", type=int, default=4, help="CPUs (the first N) and threads")
    parser.add_argument("--groups", default=",".join(GROUPS), help="what to measure")
    parser.add_argument("--seed", type=int, default=1, help="seed of the graphs")
    parser.add_argument("--data", default=str(HERE / "data"), help="folder of the cached files")
    parser.add_argument(
        "--command",
        default=None,
        help="the command to measure (default: orvi-core beside this Python)",
    )
    parser.add_argument("--timeout", type=float, default=3600, help="seconds per process")
    parser.add_argument("--out", default=str(HERE / "results"), help="results folder")
    parser.add_argument("--stem", default=None, help="results file name without suffix")
    parser.add_argument("--from-json", default=None, help="print the report of a saved run")
    return parser.parse_args(argv)


def graph_files(args: argparse.Namespace, m: int, cpus: list[int], progress) -> dict:
    """The graph of m edges and its files, made by files_data.py in a process of its own on
    the measured CPUs (or found in the cache): its nodes, edges, folder and each file's bytes."""
    command = [*harness.taskset(cpus), sys.executable]
    command += [str(HERE / "files_data.py"), "--edges", str(m)]
    command += ["--seed", str(args.seed), "--data", args.data]
    began = time.perf_counter()
    env = child_env(len(cpus))
    done = subprocess.run(command, capture_output=True, text=True, check=False, env=env)
    if done.returncode != 0:
        sys.exit(f"files_data.py failed: {harness.last_line(done.stderr, done.returncode)}")
    graph = json.loads(done.stdout.strip().splitlines()[-1])
    took = time.perf_counter() - began
    progress(
        f"graph of {m} edges, {graph['nodes']} nodes, ready in {took:.1f} s: {graph['folder']}",
    )
    return graph


# Running one measurement.


def first_cpus(count: int) -> list[int]:
    cpus = harness.first_cpus(count)
    if count > len(cpus):
        sys.exit(f"--threads {count}: only {len(cpus)} CPUs may be used here")
    return cpus


def child_env(threads: int) -> dict[str, str]:
    # Every pool of every tool gets the same threads as the command.
    value = str(threads)
    env = dict(os.environ)
    for name in ("ORVI_CORE_THREADS", "POLARS_MAX_THREADS", "OMP_NUM_THREADS"):
        env[name] = value
    env["OPENBLAS_NUM_THREADS"] = value
    return env


def run_child(
    argv: list[str],
    cpus: list[int],
    env: dict,
    timeout: float,
    workdir: Path,
    discard_output: bool = False,
) -> dict:
    """Runs argv pinned to `cpus` and waits for it with wait4, whose resource usage is that of
    this one process: its wall time, peak resident set, exit status, stdout (unless it goes to
    /dev/null: read here it would grow this process, the floor of every later child's peak)
    and stderr."""
    pinned = [*harness.taskset(cpus), *argv]
    with (
        open(workdir / "stdout", "w+b") as out,
        open(workdir / "stderr", "w+b") as err,
    ):
        began = time.perf_counter()
        child = subprocess.Popen(
            pinned,
            stdout=subprocess.DEVNULL if discard_output else out,
            stderr=err,
            stdin=subprocess.DEVNULL,
            env=env,
        )
        killed = threading.Event()

        def kill() -> None:
            killed.set()
            os.kill(child.pid, signal.SIGKILL)

        timer = threading.Timer(timeout, kill)
        timer.start()
        try:
            _, status, usage = os.wait4(child.pid, 0)
        finally:
            timer.cancel()
        wall = time.perf_counter() - began
        child.returncode = os.waitstatus_to_exitcode(status)  # reaped here, not by Popen
        out.seek(0)
        err.seek(0)
        stdout, stderr = out.read().decode(errors="replace"), err.read().decode(errors="replace")
    if killed.is_set():
        stderr += f"\ntimed out after {timeout:g} s (--timeout)\n"
    return {
        "wall": wall,
        "peak_bytes": usage.ru_maxrss * 1024,  # KiB on Linux
        "status": child.returncode,
        "stdout": stdout,
        "stderr": stderr,
    }


def short(message: str, path: Path) -> str:
    # The file's folder is in the report's header already.
    return message.replace(str(path), path.name)


def command_prefix(args: argparse.Namespace) -> list[str]:
    if args.command:
        return shlex.split(args.command)
    beside = Path(sys.executable).parent / COMMAND
    return [str(beside)] if beside.exists() else [sys.executable, "-m", "orvi_core"]


def measure_command(graph: dict, item: Input, args, cpus: list[int], workdir: Path) -> dict:
    """One run of the command on one file, its output written to a file: the phases of its
    summary line, the wall time and the peak. A failure, or a file read as another graph than
    the one it holds (an .mtx read as an edge list counts its size line as an edge), is n/a."""
    path = Path(graph["folder"]) / item.file
    output = workdir / "communities.tsv"
    argv = [*command_prefix(args), str(path), "-o", str(output), "--threads", str(args.threads)]
    done = run_child(argv, cpus, child_env(args.threads), args.timeout, workdir)
    output.unlink(missing_ok=True)
    record = {"wall": done["wall"], "peak_bytes": done["peak_bytes"]}
    if done["status"] != 0:
        return {**record, "na": short(harness.last_line(done["stderr"], done["status"]), path)}
    counts = SUMMARY_COUNTS.search(done["stderr"])
    times = SUMMARY_TIMES.search(done["stderr"])
    if counts is None or times is None:
        return {**record, "na": "no summary line with nodes, edges and times"}
    edges = int(counts.group(2))
    if edges != graph["edges"]:
        return {**record, "na": f"read {edges} edges, the file holds {graph['edges']}"}
    phases = {name: float(value) for name, value in SUMMARY_PHASE.findall(times.group(1))}
    return {**record, **phases, "nodes": int(counts.group(1))}


def measure_peer(graph: dict, tool: str, path: Path, args, cpus, workdir: Path) -> dict:
    """One run of a peer: gzip -dc's wall time, or the time that `worker.py file` took for the
    tool's one call; n/a when it fails, or when a reader reads another number of edges than the
    file holds."""
    env = child_env(args.threads)
    if tool == "gzip -dc":
        argv = ["gzip", "-dc", str(path)]
        done = run_child(argv, cpus, env, args.timeout, workdir, discard_output=True)
        record = {"wall": done["wall"], "peak_bytes": done["peak_bytes"], "read": done["wall"]}
        return (
            record
            if done["status"] == 0
            else {**record, "na": harness.last_line(done["stderr"], done["status"])}
        )
    worker = harness.worker_command(
        "file", tool, path, "--threads", args.threads, "--nodes", graph["nodes"]
    )
    done = run_child(worker, cpus, env, args.timeout, workdir)
    record = {"wall": done["wall"], "peak_bytes": done["peak_bytes"]}
    if done["status"] != 0:
        return {**record, "na": short(harness.last_line(done["stderr"], done["status"]), path)}
    result = json.loads(done["stdout"].strip().splitlines()[-1])
    wanted = graph["edges"] if tool not in FRAMES else None
    if wanted is not None and result["count"] != wanted:
        return {**record, "na": f"{result['count']} edges read of {wanted}"}
    phase = "read" if tool not in FRAMES else "run"
    return {**record, phase: result["seconds"], "count": result["count"]}


def plan(groups: list[str]) -> list[tuple[str, str]]:
    """(input key, tool) of every measurement of one graph."""
    steps = []
    for item in INPUTS:
        if item.group in groups:
            steps += [(item.key, COMMAND)] + [(item.key, peer) for peer in item.peers]
    if "frames" in groups:
        steps += [("frames", tool) for tool in FRAMES]
    return steps


def measure_graph(graph: dict, args, cpus: list[int], progress) -> list[dict]:
    """Every measurement of one graph, --runs times, each repetition starting one step later."""
    by_key = {item.key: item for item in INPUTS}
    steps = plan(args.groups.split(","))
    runs: dict[tuple[str, str], list[dict]] = {step: [] for step in steps}
    with tempfile.TemporaryDirectory(prefix="orvi-files-") as scratch:
        workdir = Path(scratch)
        for order in harness.rotations(steps, args.runs):
            for key, tool in order:
                if key == "frames":
                    path = Path(graph["folder"]) / "edges.npy"
                    record = measure_peer(graph, tool, path, args, cpus, workdir)
                elif tool == COMMAND:
                    record = measure_command(graph, by_key[key], args, cpus, workdir)
                else:
                    path = Path(graph["folder"]) / by_key[key].file
                    record = measure_peer(graph, tool, path, args, cpus, workdir)
                runs[(key, tool)].append(record)
                progress(f"{graph['edges']} edges, {key}, {tool}: {brief(record)}")
    return [summarize(graph, key, tool, records) for (key, tool), records in runs.items()]


def brief(record: dict) -> str:
    if "na" in record:
        return f"n/a ({record['na']})"
    phases = ("read", "build", "detect", "write", "run", "wall")
    parts = [f"{phase} {record[phase]:.3f} s" for phase in phases if phase in record]
    return ", ".join(parts) + f", peak {record['peak_bytes'] / 2**20:.0f} MiB"


def summarize(graph: dict, key: str, tool: str, records: list[dict]) -> dict:
    """The medians of the runs that worked; n/a (with the first reason) when none did."""
    good = [record for record in records if "na" not in record]
    row = {"edges": graph["edges"], "nodes": graph["nodes"], "input": key, "tool": tool}
    row["runs"] = records
    if not good:
        return {**row, "na": records[0]["na"]}
    names = sorted(set.intersection(*(set(record) for record in good)))
    for name in names:
        if isinstance(good[0][name], float | int):
            row[name] = statistics.median(record[name] for record in good)
    row["peak_per_edge"] = row["peak_bytes"] / graph["edges"]
    if len(good) < len(records):
        row["failed_runs"] = len(records) - len(good)
    return row


# The ratios and their targets.


@dataclass(frozen=True)
class Ratio:
    name: str
    top: tuple[str, str, tuple[str, ...]]  # input, tool, phases added up
    bottom: tuple[str, str, tuple[str, ...]]
    target: float | None
    strict: bool = False  # the ratio must be below the target, not at most it


def ratio_list() -> list[Ratio]:
    read, run = ("read",), ("run",)
    ratios = [
        Ratio(
            "command read / polars read_csv, integer names",
            ("integers", COMMAND, read),
            ("integers", "polars", read),
            1.0,
        ),
        Ratio(
            "command read / polars read_csv, string names",
            ("strings", COMMAND, read),
            ("strings", "polars", read),
            2.0,
        ),
    ]
    for key in ("integers gzip", "strings gzip"):
        ratios.append(
            Ratio(
                f"command read / gzip -dc, {key}",
                (key, COMMAND, read),
                (key, "gzip -dc", read),
                1.5,
            )
        )
    ratios.append(
        Ratio(
            "command read / scipy.io.mmread",
            ("mtx", COMMAND, read),
            ("mtx", "scipy.io.mmread", read),
            1.0,
            True,
        )
    )
    ratios.append(
        Ratio(
            "command read / polars read_parquet",
            ("parquet", COMMAND, read),
            ("parquet", "polars parquet", read),
            None,
        )
    )
    for key in ("integers", "strings"):
        ratios.append(
            Ratio(
                f"command (read + write) / (build + detect), {key}",
                (key, COMMAND, ("read", "write")),
                (key, COMMAND, ("build", "detect")),
                None,
            )
        )
    for frame in FRAMES[:-1]:
        ratios.append(
            Ratio(
                f"dataframe_communities({frame.split()[0]}) / membership(int32 array)",
                ("frames", frame, run),
                ("frames", "membership", run),
                1.3,
            )
        )
    return ratios


def ratios_of(rows: list[dict]) -> list[dict]:
    """Every ratio at every size, with its verdict: PASS, FAIL, n/a (a side is missing) or -
    (no target)."""
    found = {(row["edges"], row["input"], row["tool"]): row for row in rows}
    results = []
    for m in sorted({row["edges"] for row in rows}):
        for ratio in ratio_list():
            top, bottom = (
                seconds(found.get((m, *side[:2])), side[2]) for side in (ratio.top, ratio.bottom)
            )
            entry = {
                "edges": m,
                "ratio": ratio.name,
                "target": ratio.target,
                "strict": ratio.strict,
            }
            if top is None or bottom is None or bottom <= 0:
                results.append({**entry, "value": None, "verdict": "n/a"})
                continue
            value = top / bottom
            results.append(
                {**entry, "value": value, "verdict": verdict(value, ratio.target, ratio.strict)}
            )
        for row in rows:
            if row["edges"] == m and row["tool"] == COMMAND:
                value = row.get("peak_per_edge") if "na" not in row else None
                entry = {
                    "edges": m,
                    "ratio": f"command peak bytes per edge, {row['input']}",
                    "target": 70.0,
                    "strict": False,
                    "value": value,
                }
                entry["verdict"] = "n/a" if value is None else verdict(value, 70.0, False)
                results.append(entry)
    return results


def seconds(row: dict | None, phases: tuple[str, ...]) -> float | None:
    if row is None or "na" in row or any(phase not in row for phase in phases):
        return None
    return sum(row[phase] for phase in phases)


def verdict(value: float, target: float | None, strict: bool) -> str:
    if target is None:
        return "-"
    return "PASS" if (value < target if strict else value <= target) else "FAIL"


# The report.


def machine(args: argparse.Namespace, cpus: list[int]) -> dict:
    versions = {}
    for package in ("orvi-core", "numpy", "polars", "pyarrow", "pandas", "scipy"):
        try:
            versions[package] = metadata.version(package)
        except metadata.PackageNotFoundError:
            versions[package] = None
    return {
        "host": platform.node(),
        "cpus": cpus,
        "cpu_count": os.cpu_count(),
        "processor": processor(),
        "platform": platform.platform(),
        "python": platform.python_version(),
        "load_average": os.getloadavg(),
        "versions": versions,
        "command": command_prefix(args),
    }


def processor() -> str:
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor()


def number(value: float | None) -> str:
    if value is None:
        return ""
    return f"{value:.3g}" if value < 100 else f"{value:.0f}"


def table(run: dict) -> str:
    lines = [
        (
            "| edges | input | tool | read s | build s | detect s | write s | run s | wall s "
            "| peak B/edge | note |"
        ),
        "|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for row in run["rows"]:
        cells = [f"{row['edges']:.0e}".replace("+0", ""), row["input"], row["tool"]]
        cells += [number(row.get(phase)) for phase in ("read", "build", "detect", "write", "run")]
        if "na" in row:
            cells += ["", "", f"n/a: {row['na']}"]
        else:
            cells += [number(row["wall"]), number(row["peak_per_edge"]), failed(row)]
        lines.append("| " + " | ".join(cells) + " |")
    lines += ["", "| edges | ratio | measured | target | verdict |", "|---|---|---|---|---|"]
    for entry in run["ratios"]:
        target = entry["target"]
        bound = "" if target is None else f"{'<' if entry['strict'] else '<='} {target:g}"
        cells = [f"{entry['edges']:.0e}".replace("+0", ""), entry["ratio"]]
        cells += [number(entry["value"]) or "-", bound or "-", entry["verdict"]]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def failed(row: dict) -> str:
    count = row.get("failed_runs")
    return f"{count} of {len(row['runs'])} runs failed" if count else ""


def header(run: dict) -> str:
    box = run["machine"]
    used = ",".join(map(str, box["cpus"]))
    versions = ", ".join(
        f"{name} {version}" for name, version in box["versions"].items() if version
    )
    return (
        f"{run['date']} on {box['host']} ({box['processor']}, {box['cpu_count']} CPUs, "
        f"load {box['load_average'][0]:.1f}), every process pinned to CPUs {used} with "
        f"{run['threads']} threads, median of {run['runs']} runs; {versions}. A child "
        f"starts as a copy of the driver: no peak reads below its "
        f"{run['driver_peak_bytes'] / 2**20:.0f} MiB. Files: "
        + ", ".join(graph["folder"] for graph in run["graphs"])
        + "."
    )


def main(argv: list[str]) -> None:
    args = parse_args(argv)
    if args.from_json:
        run = json.loads(Path(args.from_json).read_text())
        print(header(run))
        print()
        print(table(run))
        return
    unknown = set(args.groups.split(",")) - set(GROUPS)
    if unknown:
        sys.exit(f"unknown groups: {', '.join(sorted(unknown))}; known: {', '.join(GROUPS)}")
    if shutil.which("taskset") is None or shutil.which("gzip") is None:
        sys.exit("files.py needs taskset and gzip on PATH")
    progress = harness.Progress()
    cpus = first_cpus(args.threads)
    now = datetime.datetime.now(datetime.timezone.utc)
    run = {
        "command": shlex.join(["python", "benchmarks/files.py", *argv]),
        "date": now.strftime("%Y-%m-%d %H:%M UTC"),
        "threads": args.threads,
        "runs": args.runs,
        "machine": machine(args, cpus),
        "graphs": [],
        "rows": [],
    }
    for m in harness.sizes(args.sizes):
        graph = graph_files(args, m, cpus, progress)
        run["graphs"].append(graph)
        run["rows"] += measure_graph(graph, args, cpus, progress)
    run["ratios"] = ratios_of(run["rows"])
    # A child starts as a copy of this process: its peak never reads below this one's.
    run["driver_peak_bytes"] = harness.peak_bytes()
    run["seconds"] = progress.seconds()
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    stem = args.stem or f"files-{run['machine']['host']}-{now.strftime('%Y-%m-%d')}"
    path = out / f"{stem}.json"
    path.write_text(json.dumps(run, indent=1) + "\n")
    print()
    print(header(run))
    print()
    print(table(run))
    print(f"\nwritten: {path}")


if __name__ == "__main__":
    main(sys.argv[1:])
