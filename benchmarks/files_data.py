"""The graphs of the file benchmark (files.py) and their files, made once and cached.

    python benchmarks/files_data.py --edges 1000000 --seed 1 --data benchmarks/data

makes (unless they are there) a planted-partition graph of mean degree 10 and its files in a
folder of its own under --data: edges.npy (the (m, 2) int32 pairs), int.txt ("u v" lines of
node ids), str.txt (the same with names "user<id>"), both gzipped too, graph.mtx (symmetric
pattern Matrix Market, 1-based) and graph.parquet (int32 columns source and target), then
prints the graph's description as one JSON line. The driver runs this in a process of its own,
so that its own resident set, which every child it starts inherits as the floor of its peak,
stays small.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
from files import INPUTS

DATA_VERSION = 1  # part of each graph's folder name: a change of the generator makes new files
MEAN_DEGREE = 10
GROUP_SIZE = 50
CROSS_SHARE = 0.2  # of the edges go from a node to any node, the rest stay in its group
GZIP_LEVEL = 6  # gzip's default


def planted_edges(m: int, seed: int) -> tuple[int, np.ndarray]:
    """n and the (m, 2) int32 edges of a planted-partition graph: groups of about GROUP_SIZE
    nodes, mean degree MEAN_DEGREE, no self-loops and no pair twice (in either order), in the
    order drawn. More pairs than m are drawn, as the repeated ones are dropped."""
    n = max(2 * m // MEAN_DEGREE, 2)
    group_count = max(n // GROUP_SIZE, 1)
    setup = np.random.default_rng(seed)
    group_of = setup.permutation(n) % group_count
    members = np.argsort(group_of, kind="stable").astype(np.int32)
    starts = np.searchsorted(group_of[members], np.arange(group_count + 1)).astype(np.int64)
    oversample = 1.3
    while True:
        # Drawn again from the same seed with more pairs, so the graph depends on m and seed.
        rng = np.random.default_rng([seed, m])
        count = int(m * oversample) + 16
        u = rng.integers(0, n, count, dtype=np.int32)
        anywhere = rng.random(count) < CROSS_SHARE
        group = group_of[u]
        size = starts[group + 1] - starts[group]
        inside = members[starts[group] + (rng.random(count) * size).astype(np.int64)]
        v = np.where(anywhere, rng.integers(0, n, count, dtype=np.int32), inside)
        keep = u != v
        u, v = u[keep], v[keep]
        low, high = np.minimum(u, v).astype(np.int64), np.maximum(u, v).astype(np.int64)
        _, first = np.unique(low * n + high, return_index=True)
        if len(first) >= m:
            first.sort()
            first = first[:m]
            return n, np.column_stack((u[first], v[first])).astype(np.int32)
        oversample *= 1.25


def graph_folder(data: Path, m: int, seed: int) -> Path:
    return data / f"planted-m{m}-seed{seed}-v{DATA_VERSION}"


def _write_once(path: Path, write) -> None:
    # Written under another name and renamed: an interrupted run leaves no half file behind.
    if path.exists():
        return
    partial = path.with_name(path.name + ".partial")
    write(partial)
    partial.replace(path)


def make_files(data: Path, m: int, seed: int) -> dict:
    """The graph's files (made unless cached) and its description: nodes, edges, seed, the
    seconds its files took to make, the bytes of each file and the folder that holds them."""
    import polars
    import pyarrow
    import pyarrow.parquet

    folder = graph_folder(data, m, seed)
    folder.mkdir(parents=True, exist_ok=True)
    meta_path = folder / "graph.json"
    if meta_path.exists() and all((folder / i.file).exists() for i in INPUTS):
        meta = json.loads(meta_path.read_text())
        return {**meta, "folder": str(folder)}
    began = time.perf_counter()
    n, edges = planted_edges(m, seed)
    _write_once(folder / "edges.npy", lambda p: save_array(p, edges))
    numbers = polars.DataFrame({"u": edges[:, 0], "v": edges[:, 1]})
    names = numbers.select(polars.format("user{}", "u"), polars.format("user{}", "v"))

    def text(frame):
        return lambda p: frame.write_csv(p, separator=" ", include_header=False)

    _write_once(folder / "int.txt", text(numbers))
    _write_once(folder / "str.txt", text(names))
    for plain in ("int.txt", "str.txt"):
        _write_once(folder / f"{plain}.gz", lambda p, plain=plain: gzip_file(folder / plain, p))

    def matrix_market(path: Path) -> None:
        # Symmetric: each edge once, in the lower triangle (row >= column), 1-based.
        rows = numbers.select(
            (polars.max_horizontal("u", "v") + 1).alias("row"),
            (polars.min_horizontal("u", "v") + 1).alias("column"),
        )
        with open(path, "wb") as stream:
            stream.write(b"%%MatrixMarket matrix coordinate pattern symmetric\n")
            stream.write(f"{n} {n} {m}\n".encode())
            rows.write_csv(stream, separator=" ", include_header=False)

    _write_once(folder / "graph.mtx", matrix_market)
    table = pyarrow.table({"source": edges[:, 0].copy(), "target": edges[:, 1].copy()})
    _write_once(folder / "graph.parquet", lambda p: pyarrow.parquet.write_table(table, p))
    meta = {"nodes": n, "edges": m, "seed": seed, "seconds": time.perf_counter() - began}
    meta["bytes"] = {i.file: (folder / i.file).stat().st_size for i in INPUTS}
    meta_path.write_text(json.dumps(meta, indent=1))
    return {**meta, "folder": str(folder)}


def save_array(path: Path, array: np.ndarray) -> None:
    # Through a file object: np.save would add ".npy" to the partial file's name.
    with open(path, "wb") as stream:
        np.save(stream, array)


def gzip_file(source: Path, target: Path) -> None:
    with open(source, "rb") as plain, open(target, "wb") as packed:
        subprocess.run(
            ["gzip", f"-{GZIP_LEVEL}", "-n", "-c"], stdin=plain, stdout=packed, check=True
        )


def main(argv: list[str]) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--edges", type=int, required=True)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--data", type=Path, required=True)
    args = parser.parse_args(argv)
    print(json.dumps(make_files(args.data, args.edges, args.seed)))


if __name__ == "__main__":
    main(sys.argv[1:])
