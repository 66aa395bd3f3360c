"""The construction benchmark's kernels (benchmarks/construction/kernels.hpp) against the engine.

The kernels are the yardstick the builder's passes are timed against, and each of their options
(the marks fetched ahead, presence bits, the lists made by a transpose, lists merged or
filtered instead of marked, the weight's place in the walked list fetched ahead, the degrees
of the gathered neighbours fetched ahead) is another way of the
same passes: every one must make the engine's offsets, lists, weights, strengths and threshold,
bit for bit, on any thread count, over one block or many, with or without repeated pairs.
"""

import cxx
import numpy as np
import pytest

pytestmark = [pytest.mark.libcxx, pytest.mark.uninstrumented]

BITS = ("offsets", "neighbours", "weights", "strengths", "threshold")


@pytest.fixture(scope="module")
def construction():
    return cxx.imported("_orvi_construction")


def pairs_of(seed: int, nodes: int, pairs: int, repeated: int) -> np.ndarray:
    # Random pairs with loops and unused nodes, then `repeated` copies of one pair: more than
    # 255 copies make the wide multiplicity marks necessary.
    rng = np.random.default_rng(seed)
    drawn = rng.integers(0, nodes, size=(pairs, 2), dtype=np.int32)
    drawn[: pairs // 50, 1] = drawn[: pairs // 50, 0]  # loops
    drawn = np.concatenate([drawn, drawn[: pairs // 20]])  # some pairs twice
    copies = np.tile(np.array([[1, 2]], dtype=np.int32), (repeated, 1))
    return np.ascontiguousarray(rng.permutation(np.concatenate([drawn, copies])))


# (nodes, pairs, repeated): one block; several blocks; several slices of the list on more than
# one thread (2^16 pairs a slice); a pair repeated 300 times.
GRAPHS = [(300, 2000, 3), (5000, 30000, 0), (20000, 200000, 2), (3000, 20000, 300)]
OPTIONS = [
    {},
    {"marks_ahead": 4},
    {"presence_bits": True},
    {"transpose": True},
    {"marks_ahead": 2, "presence_bits": True, "transpose": True},
    # Merged, filtered or marked by the length of the marked list: the lists of a few entries
    # are merged, the rest filtered; everything filtered; everything merged.
    {"merge_below": 4, "filter_below": 64},
    {"filter_below": 1 << 30},
    {"merge_below": 1 << 30, "presence_bits": True},
    {"filter_below": 8, "presence_bits": True, "mirror_ahead": 3},
    {"mirror_ahead": 7, "gather_ahead": 2},
]


@pytest.mark.parametrize(("nodes", "pairs", "repeated"), GRAPHS)
@pytest.mark.parametrize("threads", [1, 2, 3, 8])
def test_kernels_make_the_engines_bits(construction, nodes, pairs, repeated, threads):
    edges = pairs_of(nodes + pairs, nodes, pairs, repeated)
    engine = construction.engine_passes(nodes, edges, threads)
    for options in OPTIONS:
        kernel = construction.kernel_passes(nodes, edges, threads, **options)
        assert [kernel[name] for name in BITS] == [engine[name] for name in BITS], options
