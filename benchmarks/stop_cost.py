"""What polling for Ctrl-C costs: the engine with and without its stop checks, side by side.

The benchmark-only extension `_orvi_stopcheck` holds the engine twice: `Polled`, the
module's own constructor and fit_predict (stop checks that run Python's signal handlers, the
GIL taken for a moment inside fit_predict), and `Unpolled`, the same with an empty stop check.
Both are built from the same (m, 2) int32 array of a uniform graph (nodes = edges / 10) in
alternating order, so that drift of the machine falls on both; every repetition checks that
both return the same dict, items and order.

    python benchmarks/stop_cost.py [--sizes 1e6,1e7] [--runs 5] [--seed 1]
"""

from __future__ import annotations

import argparse
import gc
import hashlib
import json
import statistics
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "build"))  # the benchmark-only extensions

import extensions
import graphs
import numpy as np
import report

PHASES = ("construct", "fit_predict(50)")
VARIANTS = ("Polled", "Unpolled")


def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1e6,1e7", help="edge counts, e.g. 1e6,1e7")
    parser.add_argument("--runs", type=int, default=5, help="repetitions of each variant")
    parser.add_argument("--seed", type=int, default=1, help="seed of the graphs")
    parser.add_argument("--out", default=str(HERE / "results"), help="results folder")
    parser.add_argument("--stem", default="stop_cost", help="results file name without suffix")
    return parser.parse_args(argv)


def timed(fn):
    # Seconds of one call and its result, the cyclic garbage collector paused (as timeit does).
    gc.disable()
    start = time.perf_counter()
    try:
        result = fn()
    finally:
        seconds = time.perf_counter() - start
        gc.enable()
    return seconds, result


def fingerprint(result: dict) -> str:
    # Digest of the dict's items in their order: equal digests mean identical results.
    items = np.fromiter((x for item in result.items() for x in item), np.int64, 2 * len(result))
    return hashlib.sha256(items.tobytes()).hexdigest()


def one_run(engine_class, n: int, pairs: np.ndarray) -> tuple[dict[str, float], str]:
    # Construction and fit_predict(50) once: the seconds of each and the result's fingerprint.
    # The engine and the dict are released on return, before the other variant runs.
    construct, engine = timed(lambda: engine_class(n, pairs))
    detect, result = timed(lambda: engine.fit_predict(50))
    return {"construct": construct, "fit_predict(50)": detect}, fingerprint(result)


def measure(module, m: int, runs: int, seed: int, start: float) -> dict:
    # Alternating repetitions of both variants on one uniform graph of m edges.
    graph = graphs.make_graph("uniform", m, seed)
    pairs = np.column_stack((graph.u.astype(np.int32), graph.v.astype(np.int32)))
    del graph
    n = max(m // 10, 2)
    times = {variant: {phase: [] for phase in PHASES} for variant in VARIANTS}
    for run in range(runs):
        order = VARIANTS if run % 2 == 0 else VARIANTS[::-1]
        results = {}
        for variant in order:
            seconds, results[variant] = one_run(getattr(module, variant), n, pairs)
            for phase in PHASES:
                times[variant][phase].append(seconds[phase])
        if results["Polled"] != results["Unpolled"]:
            sys.exit(f"{m} edges: the two variants returned different results")
        progress(start, f"{graphs.size_label(m)} edges, run {run + 1} of {runs}")
    return {"edges": m, "nodes": n, "times": times}


def summary_rows(measured: list[dict]) -> list[list[str]]:
    # Per size and phase: min and median of each variant, and polled / unpolled for both.
    rows = []
    for entry in measured:
        for phase in PHASES:
            polled = entry["times"]["Polled"][phase]
            unpolled = entry["times"]["Unpolled"][phase]
            low = (min(polled), min(unpolled))
            middle = (statistics.median(polled), statistics.median(unpolled))
            rows.append(
                [
                    graphs.size_label(entry["edges"]),
                    phase,
                    report.number(low[0]),
                    report.number(low[1]),
                    f"{low[0] / low[1]:.4f}",
                    report.number(middle[0]),
                    report.number(middle[1]),
                    f"{middle[0] / middle[1]:.4f}",
                ]
            )
    return rows


HEADER = [
    "edges",
    "phase",
    "polled min s",
    "unpolled min s",
    "polled ÷ unpolled (min)",
    "polled median s",
    "unpolled median s",
    "polled ÷ unpolled (median)",
]


def markdown(run: dict) -> str:
    lines = [
        "# Cost of polling for Ctrl-C",
        "",
        (
            f"Command: `{run['command']}`; {run['runs']} alternating runs of each variant per "
            f"size; whole run took {run['seconds']:.0f} s."
        ),
        "",
        *report.table(HEADER, summary_rows(run["measured"])),
        "",
        "- polled: the module's own constructor and fit_predict (src/orvi_core.cpp compiled "
        "into the benchmark extension): stop checks that run Python's signal handlers, inside "
        "fit_predict with the GIL taken for a moment. unpolled: the same with an empty stop "
        "check. Both from the same uniform graph as a C-contiguous (m, 2) int32 array, "
        "nodes = edges / 10, seed " + str(run["seed"]) + "; both returned the identical dict "
        "in every run.",
        "- Ratios above 1 are the cost of polling; wall clock, garbage collector paused.",
        "",
        "## Machine",
        "",
        *[f"- {key}: {value}" for key, value in run["machine"].items()],
        "",
    ]
    return "\n".join(lines)


def progress(start: float, text: str) -> None:
    print(f"[{time.perf_counter() - start:7.1f} s] {text}", flush=True)


def main(argv: list[str]) -> None:
    args = parse_args(argv)
    start = time.perf_counter()
    machine = report.machine()
    extensions.build("_orvi_stopcheck")
    import _orvi_stopcheck

    measured = [
        measure(_orvi_stopcheck, m, args.runs, args.seed, start) for m in run_sizes(args.sizes)
    ]
    run = {
        "command": " ".join(["python", "benchmarks/stop_cost.py", *argv]),
        "runs": args.runs,
        "seed": args.seed,
        "machine": machine,
        "measured": measured,
        "seconds": time.perf_counter() - start,
    }
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    (out / f"{args.stem}.md").write_text(markdown(run))
    (out / f"{args.stem}.json").write_text(json.dumps(run, indent=1))
    print()
    print(markdown(run))
    print(f"written: {out / args.stem}.md, .json")


def run_sizes(text: str) -> list[int]:
    return [int(float(part)) for part in text.split(",") if part.strip()]


if __name__ == "__main__":
    main(sys.argv[1:])
