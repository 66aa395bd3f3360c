"""One graph through the threaded engine at several thread counts, or through NetworKit's PLP, in
a process of its own; prints the measurements as one line of JSON.

    python benchmarks/threads_worker.py GRAPH.npz engine --threads 1,2,4,8,15 --runs 3
    python benchmarks/threads_worker.py GRAPH.npz networkit --threads 15 --runs 3 --plp-runs 10

Every run is end to end from the same C-contiguous (m, 2) int32 array: the graph built from it,
then detection, then the membership as a numpy array; the span is timed as a whole and split at
the end of construction. The engine's runs go through the thread counts in a rotated order, one
rotation per repetition, so that drift of a shared machine falls on every count alike; the
first repetition starts with one thread, whose membership and sweep statistics every later run
must equal. NetworKit's partitions are compared as partitions (labels renamed in order of first
appearance), since its label ids carry no meaning.
"""

from __future__ import annotations

import argparse
import gc
import hashlib
import json
import time

import graphs
import numpy as np

MAX_ITER = 50


def spans(build, detect, finish):
    # One end-to-end run, the garbage collector paused: (construct s, detect s, graph, result).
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


def timed(fn):
    # Seconds of one call and its result, the garbage collector paused.
    gc.disable()
    try:
        start = time.perf_counter()
        result = fn()
        return time.perf_counter() - start, result
    finally:
        gc.enable()


def digest(labels: np.ndarray) -> str:
    return hashlib.sha256(np.ascontiguousarray(labels).tobytes()).hexdigest()[:16]


# ---- the threaded engine


def labels_of(found) -> tuple[np.ndarray, list[int]]:
    membership, changes = found
    return np.asarray(membership), changes


def engine_run(engine, n: int, pairs: np.ndarray, threads: int, again: bool) -> dict:
    # One end-to-end run; then, on the same graph, detection without sweeps (the schedule of
    # levels already made) and, if asked, the whole detection once more.
    def build():
        return engine.CommunityGraph(n, pairs, threads=threads)

    def detect(graph):
        return graph.detect(MAX_ITER, threads=threads)

    construct, seconds, graph, result = spans(build, detect, labels_of)
    run = {"threads": threads, "construct": construct, "detect": seconds, "result": result}
    run["detect(0)"], _ = timed(lambda: graph.detect(0, threads=threads))
    if again:
        run["detect again"], run["result again"] = timed(lambda: labels_of(detect(graph)))
    return run


def rotations(counts: list[int], runs: int) -> list[list[int]]:
    # Repetition r visits the counts starting from the r-th; the first starts with the first.
    return [counts[r % len(counts) :] + counts[: r % len(counts)] for r in range(runs)]


def same(found: tuple[np.ndarray, list[int]], reference: tuple[np.ndarray, list[int]]) -> bool:
    return bool(np.array_equal(found[0], reference[0]) and found[1] == reference[1])


def engine_main(args, n: int, pairs: np.ndarray) -> dict:
    from orvi_core import _engine

    counts = args.threads
    if counts[0] != 1:
        raise SystemExit("the first thread count must be 1: it gives the reference result")
    engine_run(_engine, n, pairs, max(counts), False)  # warm-up: libraries, allocator, pages
    reference = None
    rows = []
    for repetition, order in enumerate(rotations(counts, args.runs)):
        last = repetition == args.runs - 1
        for threads in order:
            run = engine_run(_engine, n, pairs, threads, again=last)
            result = run.pop("result")
            if reference is None:
                reference = result
            run["same"] = same(result, reference)
            if last:
                run["same"] = run["same"] and same(run.pop("result again"), reference)
            rows.append(
                {
                    "repetition": repetition,
                    **run,
                    "sweeps": len(result[1]),
                    "digest": digest(result[0]),
                }
            )
    communities = len(np.unique(reference[0]))
    return {"runs": rows, "communities": communities, **core_check(args, n, pairs, reference[0])}


def core_check(args, n: int, pairs: np.ndarray, labels: np.ndarray) -> dict:
    # The one-thread module's labels by node id, beside the engine's, on graphs up to a size.
    if len(pairs) > args.core_check_up_to:
        return {}
    import _orvi_core

    found = _orvi_core.ORVI_Core(n, pairs).fit_predict(MAX_ITER)
    by_node = np.full(n, -1, dtype=np.int64)
    by_node[np.fromiter(found.keys(), np.int64, len(found))] = np.fromiter(
        found.values(), np.int64, len(found)
    )
    return {"same_as_orvi_core": bool(np.array_equal(by_node, labels))}


# ---- NetworKit


def canonical(labels: np.ndarray) -> np.ndarray:
    # The partition with its groups numbered in order of first appearance by node id.
    _, first, inverse = np.unique(labels, return_index=True, return_inverse=True)
    rank = np.empty(len(first), dtype=np.int64)
    rank[np.argsort(first)] = np.arange(len(first))
    return rank[inverse]


def networkit_main(args, n: int, pairs: np.ndarray) -> dict:
    import networkit as nk

    threads = max(args.threads)
    nk.setNumberOfThreads(threads)

    def build():
        return nk.GraphFromCoo((pairs[:, 0], pairs[:, 1]), n=n)

    def detect(graph):
        nk.setSeed(args.seed, False)  # the seed fixed: what still varies comes from the threads
        plp = nk.community.PLP(graph)
        plp.run()
        return plp.getPartition()

    rows, partitions, graph = [], [], None
    for repetition in range(args.runs):
        graph = None  # one NetworKit graph alive at a time
        construct, seconds, graph, partition = spans(build, detect, lambda found: found)
        start = time.perf_counter()
        labels = np.asarray(partition.getVector())
        to_numpy = time.perf_counter() - start
        partitions.append(labels)
        rows.append(
            {
                "threads": threads,
                "repetition": repetition,
                "construct": construct,
                "detect": seconds,
                "to numpy": to_numpy,
            }
        )
    for _ in range(args.plp_runs - args.runs):  # on the last timed run's graph
        partitions.append(np.asarray(detect(graph).getVector()))
    return {
        "runs": rows,
        "max threads": nk.getMaxNumberOfThreads(),
        "partitions": len(partitions),
        "distinct partitions": len({digest(canonical(p)) for p in partitions}),
        "communities": sorted({len(np.unique(p)) for p in partitions}),
    }


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("graph")
    parser.add_argument("tool", choices=("engine", "networkit"))
    parser.add_argument("--threads", type=lambda s: [int(t) for t in s.split(",")], default=[1])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--plp-runs", type=int, default=10, help="PLP partitions to compare")
    parser.add_argument("--core-check-up-to", type=float, default=0)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    graph = graphs.load(args.graph)
    n = graph.n
    pairs = np.column_stack((graph.u, graph.v))  # int32 as stored, C-contiguous (m, 2)
    del graph
    measure = engine_main if args.tool == "engine" else networkit_main
    print(json.dumps({"tool": args.tool, **measure(args, n, pairs)}))


if __name__ == "__main__":
    main()
