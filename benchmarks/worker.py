"""The one worker entry of the benchmarks: one measurement in a process of its own, printed as
one line of JSON (harness.emit) for the driver that started it.

    python benchmarks/worker.py tool GRAPH.npz TOOL --runs 3 --seed 1 [--labels OUT.npy] [--input numpy]
    python benchmarks/worker.py threads GRAPH.npz engine --threads 1,2,4,8,15 --runs 3
    python benchmarks/worker.py threads GRAPH.npz networkit --threads 15 --runs 3 --plp-runs 10
    python benchmarks/worker.py file TOOL PATH --threads N [--nodes n]
    python benchmarks/worker.py threaded FOLDER THREADS MAX_ITER
    python benchmarks/worker.py build KIND EDGES THREADS --seed 1
    mpirun -n P python benchmarks/worker.py rank FOLDER MAX_ITER
    python benchmarks/worker.py phases GRAPH.npz MODULE BUILD_DIR --threads 1,4 --runs 3 --max-iter 5

- tool (run.py): one tool of tools.py on one graph. Memory is the growth of the resident set:
  the current RSS once the edges are built in every form the tool may take (the Python list of
  tuples, not with --input numpy, and the (m, 2) int32 and int64 arrays) and the library
  imported, against the peak RSS (VmHWM, reset just before) during the first run.
- threads (threads.py): every run end to end from the same C-contiguous (m, 2) int32 array: the
  graph built from it, then detection, then the membership as a numpy array; the span is timed
  as a whole and split at the end of construction. The engine's runs go through the thread
  counts in a rotated order, one rotation per repetition; the first repetition starts with one
  thread, whose membership and sweep statistics every later run must equal. NetworKit's
  partitions are compared as partitions (labels renamed in order of first appearance), since
  its label ids carry no meaning.
- file (files.py): imports the peer's library, then times only its one call (reading the file,
  or finding the communities of a frame built beforehand from the graph's (m, 2) int32 .npy
  array) and prints {"seconds": ..., "count": ...}, the edges that the tool read (for a frame or
  the array: the nodes given a community). The driver takes the peak memory of the process from
  the kernel, so this path imports only what the peer itself needs; the thread pools are
  limited to N here and by the environment the driver sets (POLARS_MAX_THREADS must be set
  before polars is imported).
- threaded (distributed.py): the threaded engine on one graph folder (u.npy, v.npy, n.npy): the
  construct and detect seconds, the peak memory and the resident set just before construction
  (the edges already read), and the SHA-256 of the membership in node order, as a rank job
  computes its own.
- build (construction.py): one construction of a seeded graph from its C-contiguous (m, 2) int32
  array through `orvi_core._engine.CommunityGraph`: its seconds and the growth of the resident
  set during it (VmHWM, reset just before) over the resident set with the array made.
- rank (distributed.py, under mpirun): one rank of a distributed job. Reads its slice of u.npy
  and v.npy (equal contiguous slices, mapped, not loaded whole), runs every step of the engine
  between barriers, and prints, on rank 0 alone, the job's seconds per step, every rank's
  seconds and bytes sent per phase, its peak memory (and its resident set before
  construction), the longest superstep and a digest of the whole membership in node order:
  rank 0 hashes its own slice, then each other rank's as it arrives, in rank order, so that no
  rank holds it all.
- phases (phases.py): detection timed phase by phase through a benchmark-only module compiled
  against one revision's engine: the graph built once (on as many threads as the process may
  use), then the thread counts in a rotated order, one rotation per repetition, each run's
  seconds per phase with a digest of its membership and its labels changed per sweep; with
  --peak, only the door's CommunityGraph.detect at each thread count, and the peak resident set
  of the process (graph, array and detection).

Each kind imports its libraries when it runs, so that a process loads only what it measures.
"""

from __future__ import annotations

import argparse
import gc
import sys
import time
from collections.abc import Callable
from pathlib import Path

import harness

HERE = Path(__file__).resolve().parent
MAX_ITER = 50


# ---- tool: one tool of tools.py on one graph (run.py)


def tool_main(args: argparse.Namespace) -> dict:
    import extensions

    sys.path.insert(0, str(extensions.BUILD_DIR))  # the benchmark-only extensions
    import graphs
    import numpy as np
    from tools import TOOLS

    if args.tool not in TOOLS:
        sys.exit(f"unknown tool {args.tool}; known: {', '.join(sorted(TOOLS))}")
    tool = TOOLS[args.tool]
    if args.input == "numpy" and not tool.takes_arrays:
        sys.exit(f"{tool.name} needs the Python list")
    graph = graphs.load(args.graph)
    n = graph.n
    edges = graphs.edge_input(graph.u, graph.v, n, with_list=args.input == "list")
    del graph
    context = tool.setup()

    def first_run():
        clock = harness.Clock()
        return tool.run(context, edges, args.seed, clock), clock.times

    (result, first_times), peak_mib, memory_method = harness.peak_growth(first_run)
    runs = [first_times]
    digests = [harness.fingerprint(result)[:16]] if tool.digest else []
    communities = None
    if tool.membership is not None:
        labels = tool.membership(result, n)
        communities = len(np.unique(labels))
        if args.labels:
            np.save(args.labels, labels)
    del result
    for _ in range(args.runs - 1):
        clock = harness.Clock()
        result = tool.run(context, edges, args.seed, clock)
        runs.append(clock.times)
        if tool.digest:
            digests.append(harness.fingerprint(result)[:16])
        del result

    getter = getattr(context, "getMaxNumberOfThreads", None)  # NetworKit's thread count
    return {
        "tool": tool.name,
        "runs": runs,
        "best": {phase: min(run[phase] for run in runs) for phase in runs[0]},
        "peak_mib": peak_mib,
        "memory_method": memory_method,
        "digests": digests,
        "communities": communities,
        "threads": getter() if getter else None,
    }


# ---- threads: the threaded engine at every thread count, or NetworKit's PLP (threads.py)


def labels_of(found):
    import numpy as np

    membership, changes = found
    return np.asarray(membership), changes


def engine_run(engine, n: int, pairs, threads: int, again: bool) -> dict:
    # One end-to-end run; then, on the same graph, detection without sweeps (the schedule of
    # levels already made) and, if asked, the whole detection once more.
    def build():
        return engine.CommunityGraph(n, pairs, threads=threads)

    def detect(graph):
        return graph.detect(MAX_ITER, threads=threads)

    construct, seconds, graph, result = harness.spans(build, detect, labels_of)
    run = {"threads": threads, "construct": construct, "detect": seconds, "result": result}
    run["detect(0)"], _ = harness.timed(lambda: graph.detect(0, threads=threads))
    if again:
        run["detect again"], run["result again"] = harness.timed(lambda: labels_of(detect(graph)))
    return run


def same(found, reference) -> bool:
    import numpy as np

    return bool(np.array_equal(found[0], reference[0]) and found[1] == reference[1])


def engine_main(args: argparse.Namespace, n: int, pairs) -> dict:
    import numpy as np

    from orvi_core import _engine

    counts = args.threads
    if counts[0] != 1:
        raise SystemExit("the first thread count must be 1: it gives the reference result")
    engine_run(_engine, n, pairs, max(counts), False)  # warm-up: libraries, allocator, pages
    reference = None
    rows = []
    for repetition, order in enumerate(harness.rotations(counts, args.runs)):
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
                    "digest": harness.array_digest(result[0])[:16],
                }
            )
    communities = len(np.unique(reference[0]))
    return {"runs": rows, "communities": communities, **core_check(args, n, pairs, reference[0])}


def core_check(args: argparse.Namespace, n: int, pairs, labels) -> dict:
    # The one-thread module's labels by node id, beside the engine's, on graphs up to a size.
    if len(pairs) > args.core_check_up_to:
        return {}
    import _orvi_core
    import numpy as np

    found = _orvi_core.ORVI_Core(n, pairs).fit_predict(MAX_ITER)
    by_node = np.full(n, -1, dtype=np.int64)
    by_node[np.fromiter(found.keys(), np.int64, len(found))] = np.fromiter(
        found.values(), np.int64, len(found)
    )
    return {"same_as_orvi_core": bool(np.array_equal(by_node, labels))}


def canonical(labels):
    # The partition with its groups numbered in order of first appearance by node id.
    import numpy as np

    _, first, inverse = np.unique(labels, return_index=True, return_inverse=True)
    rank = np.empty(len(first), dtype=np.int64)
    rank[np.argsort(first)] = np.arange(len(first))
    return rank[inverse]


def networkit_main(args: argparse.Namespace, n: int, pairs) -> dict:
    import networkit as nk
    import numpy as np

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
        construct, seconds, graph, partition = harness.spans(build, detect, lambda found: found)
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
        "distinct partitions": len({harness.array_digest(canonical(p))[:16] for p in partitions}),
        "communities": sorted({len(np.unique(p)) for p in partitions}),
    }


def threads_main(args: argparse.Namespace) -> dict:
    import graphs
    import numpy as np

    graph = graphs.load(args.graph)
    n = graph.n
    pairs = np.column_stack((graph.u, graph.v))  # int32 as stored, C-contiguous (m, 2)
    del graph
    measure = engine_main if args.tool == "engine" else networkit_main
    return {"tool": args.tool, **measure(args, n, pairs)}


# ---- file: one peer's one call on one input (files.py); only the peer's own imports


def limit_arrow(threads: int) -> None:
    import pyarrow

    pyarrow.set_cpu_count(threads)
    pyarrow.set_io_thread_count(threads)


def polars_csv(path: Path, threads: int, nodes: int) -> Callable[[], int]:
    import polars

    def read() -> int:
        return polars.read_csv(path, separator=" ", has_header=False).height

    return read


def pyarrow_csv(path: Path, threads: int, nodes: int) -> Callable[[], int]:
    from pyarrow import csv

    limit_arrow(threads)
    options = csv.ReadOptions(autogenerate_column_names=True)
    parse = csv.ParseOptions(delimiter=" ")

    def read() -> int:
        return csv.read_csv(path, read_options=options, parse_options=parse).num_rows

    return read


def pandas_csv(path: Path, threads: int, nodes: int) -> Callable[[], int]:
    import pandas

    def read() -> int:
        return len(pandas.read_csv(path, sep=" ", header=None, engine="c"))

    return read


def scipy_mmread(path: Path, threads: int, nodes: int) -> Callable[[], int]:
    import scipy.io

    # scipy's Matrix Market reader runs on a thread pool of its own, every core by default.
    fast = getattr(scipy.io, "_fast_matrix_market", None)
    if fast is not None and hasattr(fast, "PARALLELISM"):
        fast.PARALLELISM = threads

    def read() -> int:
        matrix = scipy.io.mmread(path).tocoo()
        # A symmetric file may come back mirrored or as stored: count each edge once.
        return int((matrix.row >= matrix.col).sum())

    return read


def polars_parquet(path: Path, threads: int, nodes: int) -> Callable[[], int]:
    import polars

    def read() -> int:
        return polars.read_parquet(path).height

    return read


def pyarrow_parquet(path: Path, threads: int, nodes: int) -> Callable[[], int]:
    import pyarrow.dataset
    import pyarrow.parquet

    limit_arrow(threads)

    def read() -> int:
        return pyarrow.parquet.read_table(path).num_rows

    return read


def _edge_columns(path: Path) -> tuple[object, object]:
    import numpy

    pairs = numpy.load(path)
    return numpy.ascontiguousarray(pairs[:, 0]), numpy.ascontiguousarray(pairs[:, 1])


def _communities_of(frame: object, threads: int) -> Callable[[], int]:
    import orvi_core

    def run() -> int:
        found = orvi_core.dataframe_communities(frame, threads=threads)
        return len(found)

    return run


def pandas_frame(path: Path, threads: int, nodes: int) -> Callable[[], int]:
    import pandas

    source, target = _edge_columns(path)
    return _communities_of(pandas.DataFrame({"source": source, "target": target}), threads)


def polars_frame(path: Path, threads: int, nodes: int) -> Callable[[], int]:
    import polars

    source, target = _edge_columns(path)
    return _communities_of(polars.DataFrame({"source": source, "target": target}), threads)


def pyarrow_frame(path: Path, threads: int, nodes: int) -> Callable[[], int]:
    import pyarrow

    limit_arrow(threads)
    source, target = _edge_columns(path)
    return _communities_of(pyarrow.table({"source": source, "target": target}), threads)


def membership_array(path: Path, threads: int, nodes: int) -> Callable[[], int]:
    import numpy

    import orvi_core

    pairs = numpy.ascontiguousarray(numpy.load(path), dtype=numpy.int32)

    def run() -> int:
        return len(orvi_core.membership(pairs, nodes, threads=threads))

    return run


# Each makes the peer ready (imports, frame) and returns the one call that is timed; the call
# returns the edges read, or for the frames and the array the nodes given a community.
FILE_TOOLS: dict[str, Callable[[Path, int, int], Callable[[], int]]] = {
    "polars": polars_csv,
    "pyarrow": pyarrow_csv,
    "pandas": pandas_csv,
    "scipy.io.mmread": scipy_mmread,
    "polars parquet": polars_parquet,
    "pyarrow parquet": pyarrow_parquet,
    "pandas frame": pandas_frame,
    "polars frame": polars_frame,
    "pyarrow frame": pyarrow_frame,
    "membership": membership_array,
}


def file_main(args: argparse.Namespace) -> dict:
    call = FILE_TOOLS[args.tool](args.path, args.threads, args.nodes)
    gc.collect()
    seconds, count = harness.timed(call)
    return {"seconds": seconds, "count": count}


# ---- threaded and rank: the threaded engine and one MPI rank on a graph folder (distributed.py)


def threaded_main(args: argparse.Namespace) -> dict:
    import numpy as np

    from orvi_core import _engine

    folder, threads = args.folder, args.threads
    n = int(np.load(f"{folder}/n.npy"))
    pairs = np.column_stack((np.load(f"{folder}/u.npy"), np.load(f"{folder}/v.npy")))
    pairs = np.ascontiguousarray(pairs, dtype=np.int32)
    resident_before = harness.resident_bytes()
    construct, detect, _, (membership, changes) = harness.spans(
        lambda: _engine.CommunityGraph(n, pairs, threads=threads),
        lambda graph: graph.detect(args.max_iter, threads=threads),
        labels_of,
    )
    return {
        "threads": threads,
        "construct": construct,
        "detect": detect,
        "changes": list(changes),
        "communities": len(np.unique(membership)),
        "peak_bytes": harness.peak_bytes(),
        "resident_before_bytes": resident_before,
        "digest": harness.array_digest(membership.astype("<i4")),
    }


# ---- build: one construction alone (construction.py)


def build_main(args: argparse.Namespace) -> dict:
    import graphs
    import numpy as np

    from orvi_core import _engine

    graph = graphs.make_graph(args.graph_kind, int(float(args.edges)), args.seed)
    pairs = np.ascontiguousarray(np.column_stack((graph.u, graph.v)), dtype=np.int32)
    n = graph.n
    del graph
    resident_before = harness.resident_bytes()
    (seconds, _), growth, how = harness.peak_growth(
        lambda: harness.timed(lambda: _engine.CommunityGraph(n, pairs, threads=args.threads))
    )
    return {
        "seconds": seconds,
        "peak_growth_mib": growth,
        "peak_read_by": how,
        "resident_before_bytes": resident_before,
        "array_bytes": pairs.nbytes,
    }


def membership_digest(comm, membership) -> str | None:
    # The digest of every rank's slice back to back in rank order (node order, the ranges being
    # contiguous and ascending), on rank 0; the others send theirs in turn.
    import hashlib

    import numpy as np

    rank, size = comm.Get_rank(), comm.Get_size()
    lengths = comm.gather(len(membership), root=0)
    if rank != 0:
        comm.Send(membership, dest=0, tag=11)
        return None
    digest = hashlib.sha256(membership.tobytes())
    for source in range(1, size):
        part = np.empty(lengths[source], dtype="<i4")
        comm.Recv(part, source=source, tag=11)
        digest.update(part.tobytes())
    return digest.hexdigest()


def rank_main(args: argparse.Namespace) -> dict | None:
    import numpy as np
    from mpi4py import MPI

    from orvi_core.distributed.detection import RankGraph

    folder, max_iter = args.folder, args.max_iter
    comm = MPI.COMM_WORLD
    rank, size = comm.Get_rank(), comm.Get_size()
    u = np.load(f"{folder}/u.npy", mmap_mode="r")
    v = np.load(f"{folder}/v.npy", mmap_mode="r")
    n = int(np.load(f"{folder}/n.npy"))
    m = len(u)
    lo, hi = m * rank // size, m * (rank + 1) // size
    sources, targets = np.array(u[lo:hi], dtype=np.int32), np.array(v[lo:hi], dtype=np.int32)
    del u, v
    resident_before = harness.resident_bytes()
    steps: dict[str, float] = {}
    peaks: dict[str, int] = {}  # the high-water mark of the resident set after each step

    def step(name, work):
        comm.Barrier()
        start = time.perf_counter()
        result = work()
        comm.Barrier()
        steps[name] = time.perf_counter() - start
        peaks[name] = harness.peak_bytes()
        return result

    graph = step("construction", lambda: RankGraph(comm, n, sources, targets))
    seeds = step("seeding", graph.seed_labels)
    step("levels", graph.levels)
    labels, changes = step("sweeps", lambda: graph.propagate(seeds, max_iter))
    membership, communities = step("compaction", lambda: graph.compact(labels))
    digest = membership_digest(comm, membership.astype("<i4"))
    report = {
        "phases": graph.phases,
        "peak_bytes": harness.peak_bytes(),
        "resident_before_bytes": resident_before,
        "peak_after_step_bytes": peaks,
        "longest_superstep": graph.longest_superstep,
        "entries": int(graph.offsets[-1]),
        "ghosts": len(graph.ghosts),
        "owned": graph.owned,
        "levels": graph.level_count,
        "supersteps_per_sweep": len(graph.levels()),
    }
    reports = comm.gather(report, root=0)
    if rank != 0:
        return None
    return {
        "steps": steps,
        "digest": digest,
        "changes": changes,
        "communities": communities,
        "starts": graph.starts.tolist(),
        "ranks": reports,
    }


# ---- phases: detection phase by phase on one revision's engine (phases.py)


def phases_main(args: argparse.Namespace) -> dict:
    import hashlib
    import importlib
    import os

    import graphs
    import numpy as np

    sys.path.insert(0, args.build_dir)
    module = importlib.import_module(args.module)
    graph = graphs.load(args.graph)
    n = graph.n
    pairs = np.column_stack((graph.u, graph.v))
    del graph
    built = module.build(n, pairs, len(os.sched_getaffinity(0)))
    del pairs
    gc.collect()
    if args.peak:  # the door alone, every thread count once: the process's peak is the run's
        changes = [module.detect(built, args.max_iter, threads) for threads in args.threads]
        return {"module": args.module, "changes": changes, "peak MiB": harness.peak_bytes() / 2**20}
    runs = []
    for order in harness.rotations(args.threads, args.runs):
        for threads in order:
            found = module.phases(built, args.max_iter, threads)
            membership = found.pop("membership")
            runs.append(
                {"threads": threads, **found, "digest": hashlib.sha256(membership).hexdigest()}
            )
    return {
        "module": args.module,
        "entries": module.entries(built),
        "runs": runs,
        "peak MiB": harness.peak_bytes() / 2**20,
    }


# ---- the entry


def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    kinds = parser.add_subparsers(dest="kind", required=True)

    tool = kinds.add_parser("tool", help="one tool of tools.py on one graph (run.py)")
    tool.add_argument("graph")
    tool.add_argument("tool")
    tool.add_argument("--runs", type=int, default=3)
    tool.add_argument("--seed", type=int, default=1)
    tool.add_argument("--labels", help="write the first run's membership here (.npy)")
    tool.add_argument("--input", choices=("list", "numpy"), default="list")

    threads = kinds.add_parser("threads", help="the engine or NetworKit's PLP (threads.py)")
    threads.add_argument("graph")
    threads.add_argument("tool", choices=("engine", "networkit"))
    threads.add_argument("--threads", type=lambda s: [int(t) for t in s.split(",")], default=[1])
    threads.add_argument("--runs", type=int, default=3)
    threads.add_argument("--plp-runs", type=int, default=10, help="PLP partitions to compare")
    threads.add_argument("--core-check-up-to", type=float, default=0)
    threads.add_argument("--seed", type=int, default=1)

    file = kinds.add_parser("file", help="one peer's one call on one input (files.py)")
    file.add_argument("tool", choices=sorted(FILE_TOOLS))
    file.add_argument("path", type=Path)
    file.add_argument("--threads", type=int, required=True)
    file.add_argument("--nodes", type=int, default=0, help="node count, for membership")

    threaded = kinds.add_parser("threaded", help="the threaded engine on a graph folder")
    threaded.add_argument("folder")
    threaded.add_argument("threads", type=int)
    threaded.add_argument("max_iter", type=int)

    build = kinds.add_parser("build", help="one construction from numpy (construction.py)")
    build.add_argument("graph_kind")
    build.add_argument("edges")
    build.add_argument("threads", type=int)
    build.add_argument("--seed", type=int, default=1)
    phases = kinds.add_parser("phases", help="detection phase by phase (phases.py)")
    phases.add_argument("graph")
    phases.add_argument("module")
    phases.add_argument("build_dir")
    phases.add_argument("--threads", type=lambda s: [int(t) for t in s.split(",")], default=[1])
    phases.add_argument("--runs", type=int, default=3)
    phases.add_argument("--max-iter", type=int, default=5)
    phases.add_argument(
        "--peak", action="store_true", help="only CommunityGraph.detect, for memory"
    )

    rank = kinds.add_parser("rank", help="one rank of an MPI job on a graph folder")
    rank.add_argument("folder")
    rank.add_argument("max_iter", type=int)
    return parser.parse_args(argv)


KINDS = {
    "tool": tool_main,
    "threads": threads_main,
    "file": file_main,
    "threaded": threaded_main,
    "build": build_main,
    "rank": rank_main,
    "phases": phases_main,
}


def main(argv: list[str]) -> None:
    args = parse_args(argv)
    record = KINDS[args.kind](args)
    if record is not None:
        harness.emit(record)


if __name__ == "__main__":
    main(sys.argv[1:])
