"""What every benchmark shares: sizes and repetitions from the command line, timing with the
garbage collector paused, rotated orders, memory of a process, workers in fresh processes, progress
lines, and the report's files, verdicts and exit status.

Both sides import it: the drivers, and worker.py in the fresh processes, whose memory is part of
what they measure, so this module imports nothing beyond the standard library, and what only one side needs
(numpy, ctypes, subprocess) where it is used.
"""

from __future__ import annotations

import contextlib
import gc
import hashlib
import json
import os
import resource
import sys
import time
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any, TypeVar

HERE = Path(__file__).resolve().parent
WORKER = HERE / "worker.py"
RESULTS = HERE / "results"
T = TypeVar("T")


# ---- the command line


def sizes(text: str) -> list[int]:
    # "1e5,1e6" -> [100000, 1000000]
    return [int(float(part)) for part in text.split(",") if part.strip()]


def per_size(
    text: str | None,
    edge_counts: list[int],
    option: str,
    default: Callable[[int], int] | None = None,
) -> dict[int, int]:
    # "3,1" with sizes 1e6,1e7 -> {1e6: 3, 1e7: 1}; one count stands for every size; none given,
    # default(m) for each size.
    if text is None and default is not None:
        return {m: default(m) for m in edge_counts}
    counts = [int(part) for part in str(text).split(",")]
    if len(counts) == 1:
        counts *= len(edge_counts)
    if len(counts) != len(edge_counts) or min(counts) < 1:
        sys.exit(f"{option}: one count, or one per size, each at least 1")
    return dict(zip(edge_counts, counts, strict=True))


# ---- timing


def timed(fn: Callable[[], T]) -> tuple[float, T]:
    # Seconds of one call and its result, the cyclic garbage collector paused (as timeit does).
    gc.disable()
    start = time.perf_counter()
    try:
        result = fn()
    finally:
        seconds = time.perf_counter() - start
        gc.enable()
    return seconds, result


class Clock:
    # The `timed(phase, fn)` callback of the tools: records seconds per phase of one run.
    def __init__(self) -> None:
        self.times: dict[str, float] = {}

    def __call__(self, phase: str, fn: Callable[[], T]) -> T:
        self.times[phase], result = timed(fn)
        return result


def spans(build: Callable[[], Any], detect: Callable[[Any], Any], finish: Callable[[Any], Any]):
    # One end-to-end run, the garbage collector paused, split at the end of construction:
    # (construct s, detect s, graph, finish(detect(graph))).
    gc.disable()
    try:
        start = time.perf_counter()
        graph = build()
        built = time.perf_counter()
        result = finish(detect(graph))
        done = time.perf_counter()
    finally:
        gc.enable()
    return built - start, done - built, graph, result


def rotations(items: Sequence[T], runs: int) -> list[list[T]]:
    # Repetition r visits the items starting from the r-th, so that drift of a shared machine
    # falls on every item alike; the first repetition starts with the first item.
    items = list(items)
    return [items[r % len(items) :] + items[: r % len(items)] for r in range(runs)]


class Progress:
    # Progress lines stamped with the seconds since the benchmark started.
    def __init__(self) -> None:
        self.start = time.perf_counter()

    def seconds(self) -> float:
        return time.perf_counter() - self.start

    def __call__(self, text: str) -> None:
        print(f"[{self.seconds():7.1f} s] {text}", flush=True)


# ---- memory of this process (Linux)


def resident_bytes() -> int:
    # The resident set now (ru_maxrss is only the high-water mark).
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * resource.getpagesize()


def peak_bytes() -> int:
    # The high-water mark of the resident set (ru_maxrss, KiB on Linux).
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def status_kib(field: str) -> int:
    # A VmRSS / VmHWM line of /proc/self/status, in KiB.
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def reset_peak() -> bool:
    # Make VmHWM start again from the current RSS (Linux: write 5 to clear_refs).
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        return True
    except OSError:
        return False


def trim_heap() -> None:
    # Hand freed heap memory back to the system, so the baseline RSS holds only live data.
    import ctypes

    with contextlib.suppress(OSError):
        ctypes.CDLL("libc.so.6").malloc_trim(0)


def peak_growth(fn: Callable[[], T]) -> tuple[T, float, str]:
    # fn's result and the growth of the resident set during it over the RSS before it, in MiB,
    # with the way it was read: VmHWM reset just before, else ru_maxrss (which sees only the
    # growth beyond the earlier peak).
    gc.collect()
    trim_heap()
    baseline = status_kib("VmRSS")
    via_hwm = reset_peak()
    before_max = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    result = fn()
    if via_hwm:
        peak = status_kib("VmHWM") - baseline
    else:
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before_max
    return result, peak / 1024, "VmHWM" if via_hwm else "ru_maxrss"


# ---- results and digests


def fingerprint(result: dict) -> str:
    # Digest of the dict's items in their order: equal digests mean identical results.
    import numpy as np

    items = np.fromiter((x for item in result.items() for x in item), np.int64, 2 * len(result))
    return hashlib.sha256(items.tobytes()).hexdigest()


def array_digest(array: Any) -> str:
    # SHA-256 of an array's bytes in C order.
    import numpy as np

    return hashlib.sha256(np.ascontiguousarray(array).tobytes()).hexdigest()


def emit(record: dict) -> None:
    # A worker's answer: one line of JSON, the last on its standard output.
    print(json.dumps(record), flush=True)


# ---- workers in fresh processes


def first_cpus(count: int) -> list[int]:
    # The first `count` of the CPUs this process may use (fewer where there are fewer).
    return sorted(os.sched_getaffinity(0))[:count]


def taskset(cpus: list[int]) -> list[str]:
    # taskset execs the command, so that its pid is the command's own.
    return ["taskset", "-c", ",".join(map(str, cpus))]


def worker_command(*args: object) -> list[str]:
    # The one worker entry, with this Python.
    return [sys.executable, str(WORKER), *map(str, args)]


def last_line(text: str, status: int, limit: int = 300) -> str:
    # The last non-empty line of a failed process's output, as its error.
    lines = [line for line in text.strip().splitlines() if line.strip()]
    return (lines[-1] if lines else f"exit status {status}")[:limit]


def run_json(
    command: list[str], timeout: float, env: dict[str, str] | None = None, wall: bool = False
) -> dict:
    # One process; the JSON of its last line of output (with its wall time, if asked), or a
    # record {"error": why} when it failed or ran out of time.
    import subprocess  # here: a worker, whose own memory is measured, never starts one

    began = time.perf_counter()
    try:
        done = subprocess.run(
            command, capture_output=True, text=True, timeout=timeout, env=env, check=False
        )
    except subprocess.TimeoutExpired:
        return {"error": f"timed out after {timeout:g} s"}
    seconds = time.perf_counter() - began
    if done.returncode != 0:
        return {"error": last_line(done.stderr, done.returncode)}
    record = json.loads(done.stdout.strip().splitlines()[-1])
    return {**record, "wall": seconds} if wall else record


def load_average() -> str:
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


# ---- the report


def verdict(met: bool | None) -> str:
    return "not measured in this run" if met is None else ("**met**" if met else "**NOT MET**")


def write(run: dict, out: Path, stem: str, text: str) -> None:
    # The report as markdown and the run as JSON, the report printed.
    out.mkdir(parents=True, exist_ok=True)
    (out / f"{stem}.md").write_text(text, encoding="utf-8")
    (out / f"{stem}.json").write_text(json.dumps(run, indent=1), encoding="utf-8")
    print()
    print(text)
    print(f"written: {out / stem}.md, .json")


def finish(run: dict, out: Path, stem: str, text: str, failures: list[str]) -> int:
    # Writes the report, then fails loudly: every failure on stderr, and exit status 1.
    write(run, out, stem, text)
    for failure in failures:
        print(f"FAILED: {failure}", file=sys.stderr)
    return 1 if failures else 0
