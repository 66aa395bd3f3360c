"""The threaded engine on graphs built to stress the schedule of the sweeps: one level per node
(paths), many narrow levels (grids), two levels of which one holds a single node (stars, one
huge hub), a level per node of a dense block (cliques), thousands of components, loops and
repeated pairs, and graphs without nodes or edges; then random graphs large enough for the
engine's own schedule and thread threshold to decide. Every run equals the one-thread module.
"""

import itertools
import random

import numpy as np
import pytest
from graphs import relabelled
from reference import reference_model
from threaded import (
    MAX_ITERS,
    THREADS,
    UNDER_TSAN,
    Expected,
    every_combination,
    middle_level_entries,
)

from orvi_core import _engine

pytestmark = [pytest.mark.libcxx, pytest.mark.concurrent]

# Barriers between levels of a node each are the slowest case of the schedule (and the slower
# the more the threads outnumber the cores), so the path that shares each of its levels is short;
# the long one runs on the engine's own schedule, which must fall back to the one-thread sweep.
SHORT_PATH, LONG_PATH = (60, 3000) if UNDER_TSAN else (150, 30_000)


def path(node_count):
    return node_count, list(itertools.pairwise(range(node_count)))


def grid(rows, columns):
    def node(r, c):
        return r * columns + c

    edges = [(node(r, c), node(r, c + 1)) for r in range(rows) for c in range(columns - 1)]
    edges += [(node(r, c), node(r + 1, c)) for r in range(rows - 1) for c in range(columns)]
    return rows * columns, edges


def star(leaves):
    return leaves + 1, [(0, leaf) for leaf in range(1, leaves + 1)]


def clique(size):
    return size, list(itertools.combinations(range(size), 2))


def tiny_components(count, rng):
    """Pairs, triangles, loops and lone nodes side by side, under random ids."""
    edges, node_count = [], 0
    for _ in range(count):
        shape = rng.choice(["pair", "triangle", "loop", "lone"])
        if shape == "pair":
            edges.append((node_count, node_count + 1))
        elif shape == "triangle":
            edges += [(node_count, node_count + 1), (node_count + 1, node_count + 2)]
            edges.append((node_count + 2, node_count))
        elif shape == "loop":
            edges.append((node_count, node_count))
        node_count += {"pair": 2, "triangle": 3, "loop": 1, "lone": 1}[shape]
    return relabelled(rng, node_count, edges)


def huge_hub(node_count, rng):
    """One node joined to every other, which are sparsely joined among themselves."""
    edges = [(0, v) for v in range(1, node_count)]
    edges += [
        (rng.randrange(1, node_count), rng.randrange(1, node_count)) for _ in range(node_count)
    ]
    return relabelled(rng, node_count, edges)


def loops_and_repeats(rng):
    """Few distinct pairs, each repeated up to 300 times, many of them loops."""
    node_count = 60
    distinct = [(rng.randrange(node_count), rng.randrange(node_count)) for _ in range(80)]
    distinct += [(v, v) for v in rng.sample(range(node_count), 20)]
    edges = [pair for pair in distinct for _ in range(rng.choice([1, 2, 3, 255, 300]))]
    rng.shuffle(edges)
    return node_count, edges


def isolated_nodes_around_edges(rng):
    """Nodes without neighbours before, among and after those with."""
    linked = rng.sample(range(400), 150)
    return 400, [(rng.choice(linked), rng.choice(linked)) for _ in range(300)]


STRESS_GRAPHS = {
    "short path": lambda: path(SHORT_PATH),
    "grid": lambda: grid(12, 30),
    "star": lambda: star(2000),
    "clique": lambda: clique(40),
    "tiny components": lambda: tiny_components(1500, random.Random(1)),
    "huge hub": lambda: huge_hub(3000, random.Random(2)),
    "loops and repeats": lambda: loops_and_repeats(random.Random(3)),
    "isolated nodes": lambda: isolated_nodes_around_edges(random.Random(4)),
    "no edges": lambda: (50, []),
    "one node": lambda: (1, []),
    "no nodes": lambda: (0, []),
}


@pytest.mark.parametrize("name", STRESS_GRAPHS)
def test_stress_graphs_in_every_combination(name):
    node_count, edges = STRESS_GRAPHS[name]()
    model = reference_model(node_count, edges)
    Expected(node_count, edges, middle_level_entries(model)).check_all(every_combination)


def uniform_graph(node_count, pairs, seed):
    edges = np.random.default_rng(seed).integers(0, node_count, size=(pairs, 2))
    return node_count, edges.tolist()


def skewed(node_count, pairs, seed):
    """Pairs whose second end is drawn by a power law over the ids, so that a few nodes hold a
    large share of the entries."""
    rng = np.random.default_rng(seed)
    second = np.minimum((rng.pareto(1.2, pairs) * 20).astype(np.int64), node_count - 1)
    edges = np.column_stack([rng.integers(0, node_count, pairs), rng.permutation(second)])
    return node_count, edges.tolist()


PAIRS = 20_000 if UNDER_TSAN else 100_000
# Large enough that the engine decides itself: whether to start threads (default threads_from)
# and whether levels are shared (level_entries 0). Sparse random graphs have few levels of many
# entries each and are shared out; denser ones have more, smaller levels and fall back.
LARGE_GRAPHS = {
    "sparse uniform": lambda: uniform_graph(PAIRS // 2, PAIRS, 5),
    "denser uniform": lambda: uniform_graph(PAIRS // 5, PAIRS, 6),
    "skewed": lambda: skewed(PAIRS // 4, PAIRS, 7),
}


@pytest.fixture(scope="module", params=list(LARGE_GRAPHS))
def large(request):
    node_count, edges = LARGE_GRAPHS[request.param]()
    return Expected(node_count, edges, middle=None)


def test_large_graphs_on_the_engines_own_thresholds(large):
    for threads in THREADS:
        graph = _engine.CommunityGraph(large.node_count, large.edges, threads=threads)
        for max_iter in MAX_ITERS:
            large.check(graph, threads, "own", max_iter, threads_from=_engine.DEFAULT_THREADS_FROM)
        large.check(graph, threads, "every level", 50)


def test_building_on_more_threads_gives_the_same_model(large):
    """Built on T threads and detected on one, or built on one and detected on T: the same as
    building and detecting on one (the labels on one thread depend on every weight and
    strength of the model)."""
    on_one = _engine.CommunityGraph(large.node_count, large.edges)
    for threads in THREADS:
        built = _engine.CommunityGraph(
            large.node_count, large.edges, threads=threads, threads_from=0
        )
        assert (built.node_count, built.edge_count) == (on_one.node_count, on_one.edge_count)
        for max_iter in (0, 50):
            large.check(built, 1, "own", max_iter)
            large.check(on_one, threads, "every level", max_iter)


@pytest.mark.parametrize(
    ("node_count", "edges"), [path(LONG_PATH), grid(60, 500)], ids=["long path", "wide grid"]
)
def test_many_small_levels_fall_back_to_one_thread(node_count, edges):
    """A level per node, or per diagonal of a grid: the engine's own schedule must sweep these
    on one thread (level by level they would take a barrier per node); the results are the
    one-thread module's whatever it decides."""
    expected = Expected(node_count, edges, middle=None)
    for threads in THREADS:
        graph = _engine.CommunityGraph(node_count, edges, threads=threads, threads_from=0)
        for max_iter in MAX_ITERS:
            expected.check(graph, threads, "own", max_iter)
