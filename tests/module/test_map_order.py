"""The engine's shortcuts through libstdc++'s hash map order against the real maps.

Built against libstdc++, the engine lays out the result without building the result map and
gives a tie between two labels to the later-created one without building the vote map
(src/engine/map_order.hpp). The probe tests/support/map_order_probe.cpp is built twice
(tests/CMakeLists.txt), as the module is and with ORVI_LIBSTDCXX_MAP_ORDER=0, which builds the
real std::unordered_maps for every tie and for the result order: both must print the same results, and the module's must be
theirs. Against another standard library both builds take the real maps, and the module must
still agree with them.
"""

import random
import subprocess

import pytest
from _orvi_core import ORVI_Core
from cxx import program
from graphs import hub_graph, petal_graph, random_multigraph, tie_rich_graph

pytestmark = pytest.mark.libcxx

# Each build of the probe: its target in the tests' CMake build.
BUILDS = {"shortcuts": "map_order_probe", "real maps": "map_order_probe_real_maps"}
# Around the first growths of the result map, past a few prime bucket counts, and large.
NODE_COUNTS = [0, 1, 2, 3, 12, 13, 14, 29, 30, 59, 60, 97, 98, 128, 199, 200, 1000, 20000,
               100_003, 1_000_000]  # fmt: skip
GRAPHS = {
    "multigraph": random_multigraph,
    "ties": tie_rich_graph,
    "hubs": hub_graph,
    "petals": petal_graph,
}
MAX_ITERS = (1, 2, 3, 50)
THREADS = 3


@pytest.fixture(scope="session")
def map_order_probes():
    """The probe built both ways: {build: run(commands) -> output lines}."""
    binaries = {build: program(target) for build, target in BUILDS.items()}

    def runner(binary):
        def run(commands):
            return subprocess.run(
                [str(binary)], input="".join(commands), capture_output=True, text=True, check=True
            ).stdout.splitlines()

        return run

    return {build: runner(binary) for build, binary in binaries.items()}


def numbers(line):
    return [int(value) for value in line.split()]


def test_result_order_is_the_real_maps(map_order_probes):
    commands = [f"order {n}\n" for n in NODE_COUNTS]
    outputs = {build: run(commands) for build, run in map_order_probes.items()}
    assert outputs["shortcuts"] == outputs["real maps"]
    for n, line in zip(NODE_COUNTS, outputs["real maps"], strict=True):
        assert sorted(numbers(line)) == list(range(n))
        if n <= 100_003:
            assert list(ORVI_Core(n, []).fit_predict(0)) == numbers(line), n


@pytest.mark.parametrize("kind", GRAPHS)
def test_ties_go_as_the_real_vote_maps_say(map_order_probes, kind):
    # 60 graphs of each kind, each at every max_iter, on one thread and on three.
    cases = []
    for seed in range(60):
        node_count, edges = GRAPHS[kind](random.Random(f"map-order-{kind}-{seed}"))
        cases += [(node_count, edges, max_iter) for max_iter in MAX_ITERS]
    commands = [
        f"graph {n} {len(edges)} {max_iter} {THREADS}\n" + "".join(f"{u} {v}\n" for u, v in edges)
        for n, edges, max_iter in cases
    ]
    outputs = {build: run(commands) for build, run in map_order_probes.items()}
    assert outputs["shortcuts"] == outputs["real maps"]
    orders = map_order_probes["real maps"](sorted({f"order {n}\n" for n, _, _ in cases}))
    order_of = {len(numbers(line)): numbers(line) for line in orders}
    lines = iter(outputs["real maps"])
    for node_count, edges, max_iter in cases:
        one_thread, threaded = numbers(next(lines)), numbers(next(lines))
        assert threaded == one_thread, (node_count, edges, max_iter)
        expected = [(i, one_thread[i]) for i in order_of[node_count]]
        result = ORVI_Core(node_count, edges).fit_predict(max_iter)
        assert list(result.items()) == expected, (node_count, edges, max_iter)
