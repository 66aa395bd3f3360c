"""Larger files (10^5 lines) read on 1, 2, 3 and 8 threads, whole and in blocks: the same graph
every time, and the graph that the plain statement of the format reads."""

import random

import pytest
from edge_list_readers import read_fast, read_plain

LINES = 100_000


def _integers(rng):
    return b"".join(
        b"%d %d\n" % (rng.randrange(30_000), rng.randrange(30_000)) for _ in range(LINES)
    )


def _sparse_integers(rng):
    return b"".join(
        b"%d\t%d\n" % (rng.randrange(10**17), rng.randrange(10**17)) for _ in range(LINES)
    )


def _leading_zeros(rng):
    return b"source,target,weight\n" + b"".join(
        b"%0*d,%d,1\n" % (rng.randrange(1, 4), rng.randrange(5000), rng.randrange(5000))
        for _ in range(LINES)
    )


def _words(rng):
    return b"".join(
        b"w%d n%d # c\n" % (rng.randrange(20_000), rng.randrange(20_000)) for _ in range(LINES)
    )


def _mixed(rng):
    def name():
        return (
            b"%d" % rng.randrange(9000)
            if rng.random() < 0.7
            else "é%d".encode() % rng.randrange(900)
        )

    return b"".join(name() + b" " + name() + b"\r\n" for _ in range(LINES))


FILES = {
    f.__name__.strip("_"): f for f in [_integers, _sparse_integers, _leading_zeros, _words, _mixed]
}


@pytest.fixture(scope="module", params=sorted(FILES))
def large_file(request):
    data = FILES[request.param](random.Random(request.param))
    return data, read_plain(data)


@pytest.mark.parametrize("threads", [1, 2, 3, 8])
@pytest.mark.parametrize("size", [None, 1 << 16])
def test_large_files_read_the_same_on_every_thread_count(large_file, threads, size):
    data, expected = large_file
    outcome = read_fast(data, threads=threads, size=size)
    assert outcome.refusal is None
    assert len(outcome.edges) >= LINES - 1
    assert outcome == expected
