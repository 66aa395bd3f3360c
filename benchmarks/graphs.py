"""Seeded graph generators for the benchmarks, the edge-list file format the workers read, and
the forms in which a worker hands the edges to a tool.

Every generator returns a Graph: node count, the two end arrays of the edges (numpy int64,
one entry per edge, self-loops redrawn) and, for graphs with planted structure, the true group
of every node. Repeated pairs are kept: they are rare at these densities and every tool gets
the same edges.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass

import numpy as np

KINDS = ("uniform", "skewed", "planted")
MEAN_GROUP_SIZE = 50  # planted groups hold about this many nodes


@dataclass
class Graph:
    name: str
    kind: str
    n: int
    u: np.ndarray
    v: np.ndarray
    truth: np.ndarray | None = None

    @property
    def m(self) -> int:
        return len(self.u)


def size_label(m: int) -> str:
    # 100000 -> "1e5", 2500000 -> "2.5e6"
    exponent = len(str(m)) - 1
    mantissa = m / 10**exponent
    return f"{mantissa:g}e{exponent}"


def make_graph(kind: str, m: int, seed: int, mu: float = 0.2) -> Graph:
    # One seeded graph of the given kind with m edges on m // 10 nodes.
    n = max(m // 10, 2)
    rng = np.random.default_rng([seed, KINDS.index(kind), m])
    name = f"{kind} {size_label(m)}"
    if kind == "uniform":
        return Graph(name, kind, n, *uniform_ends(rng, n, m))
    if kind == "skewed":
        return Graph(name, kind, n, *skewed_ends(rng, n, m))
    if kind == "planted":
        return Graph(name, kind, n, *planted_ends(rng, n, m, mu))
    raise ValueError(f"unknown graph kind {kind!r}; known: {', '.join(KINDS)}")


def uniform_ends(rng: np.random.Generator, n: int, m: int):
    # Both ends uniform over all nodes.
    u = rng.integers(0, n, m)
    v = rng.integers(0, n, m)
    return u, redraw_loops(u, v, lambda idx: rng.integers(0, n, len(idx)))


def skewed_ends(rng: np.random.Generator, n: int, m: int):
    # Ends written one after another: each one is, with probability 1/2, a copy of a uniformly
    # chosen earlier end (so a node is picked in proportion to its degree so far), else a
    # uniform node. This preferential-attachment draw gives a heavy tail of hubs.
    total = 2 * m
    fresh = rng.integers(0, n, total)
    position = np.arange(total)
    copies = rng.random(total) < 0.5
    copies[0] = False
    source = np.where(copies, (rng.random(total) * position).astype(np.int64), position)
    source = resolve_copies(source)
    ends = fresh[source]
    u, v = ends[0::2].copy(), ends[1::2].copy()
    return u, redraw_loops(u, v, lambda idx: rng.integers(0, n, len(idx)))


def resolve_copies(source: np.ndarray) -> np.ndarray:
    # Follow every copy chain (source[k] < k, roots point to themselves) by pointer jumping.
    while True:
        jumped = source[source]
        if np.array_equal(jumped, source):
            return source
        source = jumped


def planted_ends(rng: np.random.Generator, n: int, m: int, mu: float):
    # Nodes shuffled into groups of nearly equal size; a fraction 1 - mu of the edges join two
    # members of one group, the rest join u to a uniform node anywhere.
    groups = max(n // MEAN_GROUP_SIZE, 1)
    truth = rng.permutation(n) % groups
    members = np.argsort(truth, kind="stable")
    sizes = np.bincount(truth, minlength=groups)
    starts = np.concatenate(([0], np.cumsum(sizes)[:-1]))
    u = rng.integers(0, n, m)
    inside = rng.random(m) >= mu

    def draw(idx: np.ndarray) -> np.ndarray:
        # A partner for the edges idx: a member of u's group for inside edges, else anyone.
        g = truth[u[idx]]
        local = members[starts[g] + (rng.random(len(idx)) * sizes[g]).astype(np.int64)]
        anywhere = rng.integers(0, n, len(idx))
        return np.where(inside[idx], local, anywhere)

    v = draw(np.arange(m))
    return u, redraw_loops(u, v, draw), truth


def redraw_loops(u: np.ndarray, v: np.ndarray, draw: Callable[[np.ndarray], np.ndarray]):
    # Replace v where it equals u until no self-loop is left.
    for _ in range(100):
        loops = np.flatnonzero(u == v)
        if len(loops) == 0:
            return v
        v[loops] = draw(loops)
    raise RuntimeError("could not draw a graph without self-loops")


def edge_list(u: np.ndarray, v: np.ndarray) -> list[tuple[int, int]]:
    # The input every tool takes: a Python list of tuples of two ints.
    return list(zip(u.tolist(), v.tolist(), strict=True))


@dataclass
class EdgeInput:
    """One graph's edges in every form a tool may take, all built before any measurement.

    pairs is the Python list of tuples, or None when the run is from numpy alone (no tool that
    needs the list runs then); pairs32 and pairs64 are C-contiguous (m, 2) arrays.
    """

    n: int
    pairs: list[tuple[int, int]] | None
    pairs32: np.ndarray
    pairs64: np.ndarray

    @property
    def m(self) -> int:
        return len(self.pairs32)


def edge_input(u: np.ndarray, v: np.ndarray, n: int, with_list: bool) -> EdgeInput:
    pairs32 = np.column_stack((u.astype(np.int32, copy=False), v.astype(np.int32, copy=False)))
    pairs = edge_list(u, v) if with_list else None
    return EdgeInput(n, pairs, pairs32, pairs32.astype(np.int64))


def save(graph: Graph, path: str) -> None:
    # Node ids are 32-bit, so the ends are stored as int32: half the file at 10^8 edges.
    truth = graph.truth if graph.truth is not None else np.empty(0, dtype=np.int64)
    u, v = graph.u.astype(np.int32), graph.v.astype(np.int32)
    np.savez(path, n=graph.n, u=u, v=v, truth=truth, name=graph.name, kind=graph.kind)


def load(path: str) -> Graph:
    with np.load(path) as data:
        truth = data["truth"] if len(data["truth"]) else None
        return Graph(
            str(data["name"]), str(data["kind"]), int(data["n"]), data["u"], data["v"], truth
        )


def max_degree(graph: Graph) -> int:
    return int(np.bincount(np.concatenate((graph.u, graph.v)), minlength=graph.n).max())
