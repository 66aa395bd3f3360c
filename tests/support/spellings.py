"""The ways to spell an edge list that the module accepts, for the tests that check that each
gives the same pairs, results and errors: containers of pairs, pairs, and numpy arrays."""

import array
from collections import deque

import numpy as np


class Int(int):
    """An int subclass: read by its value."""


def pair_spellings(u, v, n):
    """The pair (u, v) spelled as the different 2-element sequences the conversion accepts."""
    spellings = [(u, v), [u, v], array.array("i", [u, v]), deque([u, v])]
    if n <= 256:
        spellings += [bytes([u, v]), bytearray([u, v])]
    if u != v:
        spellings.append(range(u, v + (v - u), v - u))  # exactly u, v
    return spellings


# Containers of pairs, whatever sequences the pairs are.
CONTAINERS = {
    "list": list,
    "tuple": tuple,
    "deque": deque,
    "generator": lambda pairs: (p for p in pairs),
    "map": lambda pairs: map(lambda pair: pair, pairs),  # noqa: C417 - a map object it must be
    "zip": lambda pairs: zip([u for u, _ in pairs], [v for _, v in pairs], strict=True),
    "dict values": lambda pairs: dict(enumerate(pairs)).values(),
}

# Whole edge lists, from at least one pair of ints given as lists [[u, v], ...]: each container
# of tuples, and the spellings that take each way into the constructor (its direct readers of
# exact lists, tuples and arrays, and the standard conversion).
SPELLINGS = {
    **{
        f"{name} of tuples": lambda pairs, container=container: container([tuple(p) for p in pairs])
        for name, container in CONTAINERS.items()
    },
    "tuple of lists": lambda pairs: tuple(list(p) for p in pairs),
    "list with one int subclass": lambda pairs: [(Int(pairs[0][0]), pairs[0][1]), *pairs[1:]],
    "list with one numpy scalar": lambda pairs: [(np.int64(pairs[0][0]), pairs[0][1]), *pairs[1:]],
    "int32 array": lambda pairs: np.array(pairs, dtype=np.int32),
    "big-endian int64 array": lambda pairs: np.array(pairs, dtype=">i8"),
    "transposed view": lambda pairs: np.ascontiguousarray(np.array(pairs, np.int64).T).T,
    "every other row of a larger array": lambda pairs: np.repeat(np.array(pairs), 2, axis=0)[::2],
}
