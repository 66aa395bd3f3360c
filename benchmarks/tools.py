"""The tools under comparison, each as one function that runs its whole job once.

A tool's run takes the graph's edges (graphs.EdgeInput: the node count, the Python list of
tuples of ints, and the same pairs as (m, 2) numpy arrays of int32 and of int64), a seed and a
`timed(phase, fn)` callback that times fn and returns its result. Phases: "construct" (graph or
engine from the list), "construct numpy int32" and "construct numpy int64" (this module's
engine from an array), "fit_predict(0)" (this module's seeding alone) and "detect"
(fit_predict(50), or the peer's label propagation). In a run from numpy alone there is no list:
only the tools that take arrays run, and they construct from them. A run returns the raw
result, which `membership` turns into one label per node afterwards, outside the measurements.
Libraries are imported lazily so that a worker process loads only the tool it measures.
"""

from __future__ import annotations

import importlib
import itertools
import random
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np
from graphs import EdgeInput

Timed = Callable[[str, Callable[[], Any]], Any]


@dataclass(frozen=True)
class Tool:
    name: str
    setup: Callable[[], Any]  # imports and configures the library; returns a context
    run: Callable[[Any, EdgeInput, int, Timed], Any]  # (context, edges, seed, timed)
    membership: Callable[[Any, int], np.ndarray] | None = None
    max_edges: int | None = None  # larger graphs skip this tool
    digest: bool = False  # fingerprint the full result to compare runs and implementations
    takes_arrays: bool = False  # runs without the Python list, from the numpy arrays alone
    note: str = ""


# ---- this module and the plain implementation (the same class in two extensions)


def orvi_run(module, edges, seed, timed):
    core = timed("construct", lambda: module.ORVI_Core(edges.n, edges.pairs))
    timed("fit_predict(0)", lambda: core.fit_predict(0))
    return timed("detect", lambda: core.fit_predict(50))


def orvi_arrays_run(module, edges, seed, timed):
    # The engine from each array; with the list as well, the list's engine is the one kept for
    # detection, and the array engines are released first so that the peak stays one engine's.
    core = timed("construct numpy int64", lambda: module.ORVI_Core(edges.n, edges.pairs64))
    del core
    core = timed("construct numpy int32", lambda: module.ORVI_Core(edges.n, edges.pairs32))
    if edges.pairs is not None:
        del core
        core = timed("construct", lambda: module.ORVI_Core(edges.n, edges.pairs))
    timed("fit_predict(0)", lambda: core.fit_predict(0))
    return timed("detect", lambda: core.fit_predict(50))


def dict_membership(result: dict, n: int) -> np.ndarray:
    labels = np.full(n, -1, dtype=np.int64)
    labels[np.fromiter(result.keys(), np.int64, len(result))] = np.fromiter(
        result.values(), np.int64, len(result)
    )
    return labels


# ---- the floor: pybind11's conversion of the list and nothing else


def floor_run(module, edges, seed, timed):
    return timed("construct", lambda: module.convert(edges.pairs))


# ---- igraph


def igraph_setup():
    return importlib.import_module("igraph")


def igraph_run(ig, edges, seed, timed):
    graph = timed("construct", lambda: ig.Graph(edges.n, edges.pairs))
    random.seed(seed)  # igraph draws from Python's random module
    return timed("detect", graph.community_label_propagation)


# ---- NetworKit


def networkit_setup(threads: int | None):
    def setup():
        nk = importlib.import_module("networkit")
        nk.setNumberOfThreads(threads or nk.getMaxNumberOfThreads())  # default: all cores
        return nk

    return setup


def networkit_run(nk, edges, seed, timed):
    def build():
        # The list goes through numpy into NetworKit's bulk constructor; without a list, the
        # int64 array's two columns go in directly.
        if edges.pairs is None:
            ends = edges.pairs64.reshape(-1)
        else:
            ends = np.fromiter(itertools.chain.from_iterable(edges.pairs), np.int64, 2 * edges.m)
        return nk.GraphFromCoo((ends[0::2], ends[1::2]), n=edges.n)

    graph = timed("construct", build)
    nk.setSeed(seed, False)

    def detect():
        plp = nk.community.PLP(graph)
        plp.run()
        return plp.getPartition()

    return timed("detect", detect)


# ---- networkx


def networkx_run(nx, edges, seed, timed):
    def build():
        graph = nx.Graph()
        graph.add_nodes_from(range(edges.n))
        graph.add_edges_from(edges.pairs)
        return graph

    graph = timed("construct", build)
    return timed("detect", lambda: list(nx.community.asyn_lpa_communities(graph, seed=seed)))


def communities_membership(communities: list, n: int) -> np.ndarray:
    labels = np.full(n, -1, dtype=np.int64)
    for label, members in enumerate(communities):
        labels[list(members)] = label
    return labels


def module_setup(name: str):
    return lambda: importlib.import_module(name)


TOOLS = {
    tool.name: tool
    for tool in (
        Tool(
            "floor",
            module_setup("_orvi_floor"),
            floor_run,
            note="pybind11 list -> std::vector<std::pair<int32_t, int32_t>>, nothing else",
        ),
        Tool(
            "_orvi_core",
            module_setup("_orvi_core"),
            orvi_arrays_run,
            dict_membership,
            digest=True,
            takes_arrays=True,
            note="from the list, from (m, 2) int32 and int64 arrays; fit_predict(0), (50)",
        ),
        Tool(
            "_orvi_plain",
            module_setup("_orvi_plain"),
            orvi_run,
            dict_membership,
            digest=True,
            note="plain straightforward implementation of the same engine",
        ),
        Tool(
            "igraph",
            igraph_setup,
            igraph_run,
            lambda c, n: np.asarray(c.membership),
            note="Graph(n, edges) + community_label_propagation()",
        ),
        Tool(
            "networkit-1t",
            networkit_setup(1),
            networkit_run,
            lambda p, n: np.asarray(p.getVector()),
            takes_arrays=True,
            note="GraphFromCoo + PLP, 1 thread",
        ),
        Tool(
            "networkit-all",
            networkit_setup(None),
            networkit_run,
            lambda p, n: np.asarray(p.getVector()),
            takes_arrays=True,
            note="GraphFromCoo + PLP, all threads",
        ),
        Tool(
            "networkx",
            module_setup("networkx"),
            networkx_run,
            communities_membership,
            max_edges=100_000,
            note="Graph + asyn_lpa_communities (classic asynchronous LPA)",
        ),
    )
}
