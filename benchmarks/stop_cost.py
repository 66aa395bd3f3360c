"""What polling for Ctrl-C costs: the engine with and without its stop checks, side by side.

The benchmark-only extension `_orvi_stopcheck` holds the engine twice: `Polled`, the
module's own constructor and fit_predict (stop checks that run Python's signal handlers, the
GIL taken for a moment inside fit_predict), and `Unpolled`, the same with an empty stop check.
Each repetition builds both from the same (m, 2) int32 array of a uniform graph (nodes =
edges / 10), then runs both detections, the variant that goes first alternating, so that drift
of the machine falls on both; it checks that both return the same dict, items and order.
Beside them, what one poll costs (a call of the module's check function, with the GIL held
and taking it, and a read of the clock) and, from how often the engine polls, the most that
polling can cost in each phase.

    python benchmarks/stop_cost.py [--sizes 1e6,1e7] [--runs 8,4] [--seed 1]
"""

from __future__ import annotations

import argparse
import statistics
import sys
from functools import partial
from pathlib import Path

import extensions

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(extensions.BUILD_DIR))  # the benchmark-only extensions

import graphs
import harness
import numpy as np
import report

PHASES = ("construct", "fit_predict(50)")
VARIANTS = ("Polled", "Unpolled")


def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1e6,1e7", help="edge counts, e.g. 1e6,1e7")
    parser.add_argument(
        "--runs", default="8,4", help="repetitions of each variant: one count, or one per size"
    )
    parser.add_argument("--seed", type=int, default=1, help="seed of the graphs")
    parser.add_argument("--out", default=str(HERE / "results"), help="results folder")
    parser.add_argument("--stem", default="stop_cost", help="results file name without suffix")
    return parser.parse_args(argv)


def measure(module, m: int, runs: int, seed: int, progress: harness.Progress) -> dict:
    # Repetitions on one uniform graph of m edges: both engines built one after the other, then
    # both detections back to back on them, the variant that goes first alternating. Both
    # engines are released before the next repetition.
    graph = graphs.make_graph("uniform", m, seed)
    pairs = np.column_stack((graph.u.astype(np.int32), graph.v.astype(np.int32)))
    n = graph.n
    units = work_units(graph)
    del graph
    times = {variant: {phase: [] for phase in PHASES} for variant in VARIANTS}
    for run, order in enumerate(harness.rotations(VARIANTS, runs)):
        engines, digests = {}, {}
        for variant in order:
            seconds, engines[variant] = harness.timed(partial(getattr(module, variant), n, pairs))
            times[variant]["construct"].append(seconds)
        for variant in order:
            seconds, result = harness.timed(partial(engines[variant].fit_predict, 50))
            times[variant]["fit_predict(50)"].append(seconds)
            digests[variant] = harness.fingerprint(result)
            del result
        del engines
        if digests["Polled"] != digests["Unpolled"]:
            sys.exit(f"{m} edges: the two variants returned different results")
        progress(f"{graphs.size_label(m)} edges, run {run + 1} of {runs}")
    return {"edges": m, "nodes": n, "times": times, "units at most": units}


def work_units(graph: graphs.Graph) -> dict[str, int]:
    # The most units of work the engine counts in each phase, from where it ticks: construction
    # one per pair while counting degrees, scattering and summing the threshold, one per entry
    # while sorting, and the degree of the other end of each pair while weighing it (at most
    # the sum of squared degrees); fit_predict one per neighbour entry of each node a sweep
    # visits, at most 50 sweeps of all 2m entries.
    m = graph.m
    degree = np.bincount(np.concatenate((graph.u, graph.v)), minlength=graph.n).astype(np.int64)
    return {"construct": 5 * m + int((degree * degree).sum()), "fit_predict(50)": 50 * 2 * m}


def poll_costs(module, calls: int = 200_000, reads: int = 10_000_000) -> dict[str, float]:
    # Seconds per call of the check function and per clock read, best of three.
    def best(fn):
        return min(fn() for _ in range(3))

    return {
        "call, GIL held": best(lambda: module.seconds_per_stop_call(calls, gil_released=False)),
        "call, taking the GIL": best(lambda: module.seconds_per_stop_call(calls, True)),
        "clock read": best(lambda: module.seconds_per_clock_read(reads)),
        "interval units": module.poll_interval_units,
        "period seconds": module.poll_period_seconds,
    }


def summary_rows(measured: list[dict]) -> list[list[str]]:
    # Per size and phase: min and median of each variant, polled / unpolled of both, and the
    # spread of the ratio between the two runs of one repetition.
    rows = []
    for entry in measured:
        for phase in PHASES:
            polled = entry["times"]["Polled"][phase]
            unpolled = entry["times"]["Unpolled"][phase]
            paired = [p / u for p, u in zip(polled, unpolled, strict=True)]
            rows.append(
                [
                    graphs.size_label(entry["edges"]),
                    phase,
                    str(len(polled)),
                    report.number(min(polled)),
                    report.number(min(unpolled)),
                    f"{min(polled) / min(unpolled):.3f}",
                    report.number(statistics.median(polled)),
                    report.number(statistics.median(unpolled)),
                    f"{statistics.median(polled) / statistics.median(unpolled):.3f}",
                    f"{statistics.median(paired):.3f} ({min(paired):.3f}-{max(paired):.3f})",
                ]
            )
    return rows


BOUND_HEADER = [
    "edges",
    "phase",
    "clock reads at most",
    "calls at most",
    "their time at most, s",
    "share of the unpolled min",
]


def bound_rows(measured: list[dict], costs: dict[str, float]) -> list[list[str]]:
    # The polling cost from its parts: a clock read per interval units, a call per period of
    # the slowest polled run; the call with the GIL held in construction, taking it in
    # fit_predict.
    call = {"construct": costs["call, GIL held"], "fit_predict(50)": costs["call, taking the GIL"]}
    rows = []
    for entry in measured:
        for phase in PHASES:
            reads = -(-entry["units at most"][phase] // costs["interval units"])
            calls = int(max(entry["times"]["Polled"][phase]) / costs["period seconds"])
            spent = reads * costs["clock read"] + calls * call[phase]
            rows.append(
                [
                    graphs.size_label(entry["edges"]),
                    phase,
                    str(reads),
                    str(calls),
                    report.number(spent),
                    f"{spent / min(entry['times']['Unpolled'][phase]):.4%}",
                ]
            )
    return rows


def poll_lines(costs: dict[str, float]) -> list[str]:
    # What one poll costs, and the share of the engine's time that follows from how often.
    period, interval = costs["period seconds"], costs["interval units"]
    taking = costs["call, taking the GIL"]
    read = costs["clock read"]
    held = costs["call, GIL held"]
    return [
        (
            f"- One call of the check function: {held * 1e6:.3f} µs with the GIL held "
            f"(construction), {taking * 1e6:.3f} µs taking the GIL from a thread that released "
            "it (fit_predict, no other thread waiting for it). It is called at most once per "
            f"{period * 1e3:g} ms: at most {taking / period:.5%} of the time."
        ),
        (
            f"- One clock read: {read * 1e9:.1f} ns, once per {interval} units of work (a pair "
            f"or a neighbour entry handled); at 0.1 ms of work per {interval} units, "
            f"{read / 1e-4:.3%} of the time."
        ),
    ]


HEADER = [
    "edges",
    "phase",
    "runs",
    "polled min s",
    "unpolled min s",
    "ratio of min",
    "polled median s",
    "unpolled median s",
    "ratio of median",
    "ratio per run: median (range)",
]


def markdown(run: dict) -> str:
    lines = [
        "# Cost of polling for Ctrl-C",
        "",
        (
            f"Command: `{run['command']}`; alternating runs of each variant; whole run took "
            f"{run['seconds']:.0f} s."
        ),
        "",
        *report.table(HEADER, summary_rows(run["measured"])),
        "",
        (
            "- polled: the module's own constructor and fit_predict (src/python/orvi_core_module.cpp compiled "
            "into the benchmark extension): stop checks that run Python's signal handlers, "
            "inside fit_predict with the GIL taken for a moment. unpolled: the same with an "
            "empty stop check. Both from the same uniform graph as a C-contiguous (m, 2) int32 "
            f"array, nodes = edges / 10, seed {run['seed']}; both returned the identical dict "
            "in every run."
        ),
        (
            "- ratio: polled ÷ unpolled, above 1 by the cost of polling; per run: the two runs of "
            "one repetition, back to back. Wall clock, garbage collector paused."
        ),
        "",
        "## One poll",
        "",
        *poll_lines(run["poll"]),
        "",
        *report.table(BOUND_HEADER, bound_rows(run["measured"], run["poll"])),
        "",
        (
            "- Clock reads: the units of work the engine counts, at most: construction 5 per "
            "pair plus the sum of squared degrees, fit_predict(50) 50 sweeps of all 2m "
            "neighbour entries; one read per interval. Calls: one per period of the slowest "
            "polled run."
        ),
        "",
        *report.machine_section(run["machine"]),
        "",
    ]
    return "\n".join(lines)


def main(argv: list[str]) -> None:
    args = parse_args(argv)
    progress = harness.Progress()
    machine = report.machine()
    extensions.build("_orvi_stopcheck")
    import _orvi_stopcheck

    runs = harness.per_size(args.runs, harness.sizes(args.sizes), "--runs")
    measured = [
        measure(_orvi_stopcheck, m, count, args.seed, progress) for m, count in runs.items()
    ]
    run = {
        "command": " ".join(["python", "benchmarks/stop_cost.py", *argv]),
        "seed": args.seed,
        "machine": machine,
        "measured": measured,
        "poll": poll_costs(_orvi_stopcheck),
        "seconds": progress.seconds(),
    }
    harness.write(run, Path(args.out), args.stem, markdown(run))


if __name__ == "__main__":
    main(sys.argv[1:])
