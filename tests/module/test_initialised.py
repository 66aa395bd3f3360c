"""No object without its engine. Python can make an instance of a bound class whose constructor
never ran, or raised, and keep it; every method and property of such an object raises a
TypeError that says how to get a working one, in both modules, instead of reading memory that
was never written. A buffer request on such a membership is refused the same way."""

import copy
import pickle

import pytest
from _orvi_core import ORVI_Core

from orvi_core._engine import CommunityGraph, Membership

pytestmark = pytest.mark.libcxx

REMEDY = {
    ORVI_Core: "construct it as ORVI_Core(node_count, edges)",
    CommunityGraph: "construct it as CommunityGraph(node_count, edges)",
    Membership: "it is made by CommunityGraph.detect()",
}


def not_initialised(cls):
    return f"{cls.__name__} object is not initialised: {REMEDY[cls]}"


def made_by_new(cls):
    return cls.__new__(cls)


def init_that_raised(args, kwargs, error):
    def make(cls):
        hollow = cls.__new__(cls)
        with pytest.raises(error):
            hollow.__init__(*args, **kwargs)
        return hollow

    return make


def subclass_that_skips_init(cls):
    """A subclass whose __init__ keeps the object and does not construct it: pybind11 refuses
    the call, and the kept object has no engine."""
    kept = []

    class Skips(cls):
        def __init__(self, *args):
            kept.append(self)

    with pytest.raises(TypeError, match=r"__init__\(\) must be called when overriding __init__"):
        Skips(3, [(0, 1)])
    return kept[0]


# Every way to get an object without its engine, by class.
HOLLOW = {
    "made by __new__": (None, made_by_new),
    "node id out of range": (
        (ORVI_Core, CommunityGraph),
        init_that_raised((2, [(0, 5)]), {}, ValueError),
    ),
    "negative node count": (
        (ORVI_Core, CommunityGraph),
        init_that_raised((-1, []), {}, ValueError),
    ),
    "refused edge list": (
        (ORVI_Core, CommunityGraph),
        init_that_raised((2, [(0, 0.5)]), {}, TypeError),
    ),
    "no threads": ((CommunityGraph,), init_that_raised((2, [(0, 1)]), {"threads": 0}, ValueError)),
    "no constructor": ((Membership,), init_that_raised((), {}, TypeError)),
    "subclass that skips __init__": (None, subclass_that_skips_init),
}

# Every method and property, by class (the buffer is tested below).
MEMBERS = {
    "ORVI_Core.fit_predict": (ORVI_Core, lambda core: core.fit_predict()),
    "ORVI_Core.fit_predict(max_iter)": (ORVI_Core, lambda core: core.fit_predict(max_iter=0)),
    "CommunityGraph.detect": (CommunityGraph, lambda graph: graph.detect()),
    "CommunityGraph.detect(threads)": (CommunityGraph, lambda graph: graph.detect(3, threads=2)),
    "CommunityGraph.node_count": (CommunityGraph, lambda graph: graph.node_count),
    "CommunityGraph.edge_count": (CommunityGraph, lambda graph: graph.edge_count),
    "Membership.__len__": (Membership, len),
}

CASES = [
    pytest.param(cls, make, use, id=f"{member}, {way}")
    for member, (cls, use) in MEMBERS.items()
    for way, (classes, make) in HOLLOW.items()
    if classes is None or cls in classes
]


@pytest.mark.parametrize(("cls", "make", "use"), CASES)
def test_every_member_of_an_object_without_its_engine_raises(cls, make, use):
    hollow = make(cls)
    # Twice: a refused call leaves nothing behind that a second call could take for an engine.
    for _ in range(2):
        with pytest.raises(TypeError) as caught:
            use(hollow)
        assert str(caught.value) == not_initialised(cls)


BUFFER_REQUESTS = {
    "memoryview": memoryview,
    "bytes": bytes,
    "__buffer__": lambda membership: membership.__buffer__(0),
}


@pytest.mark.parametrize(
    "way", [w for w, (classes, _) in HOLLOW.items() if classes is None or Membership in classes]
)
@pytest.mark.parametrize("request_buffer", BUFFER_REQUESTS.values(), ids=BUFFER_REQUESTS)
def test_the_buffer_of_a_membership_without_labels_is_refused(way, request_buffer):
    """pybind11 refuses a buffer request with a BufferError; the TypeError is its cause."""
    if request_buffer is BUFFER_REQUESTS["__buffer__"] and not hasattr(Membership, "__buffer__"):
        pytest.skip("__buffer__ is Python 3.12's")
    hollow = HOLLOW[way][1](Membership)
    for _ in range(2):
        with pytest.raises(BufferError) as caught:
            request_buffer(hollow)
        assert isinstance(caught.value.__cause__, TypeError)
        assert str(caught.value.__cause__) == not_initialised(Membership)


# Members that are not the engine's: the conduit through which other pybind11 extensions ask
# for the C++ object, and the release of a buffer already lent out.
NOT_ENGINE_MEMBERS = {
    "__doc__",
    "__init__",
    "__module__",
    "_pybind11_conduit_v1_",
    "__release_buffer__",
    # copyreg caches it on the class the first time an instance is copied or pickled
    "__slotnames__",
    # static constructors: they take no instance
    "from_columns",
    "from_edge_file",
}
BUFFER_MEMBERS = {"__buffer__"}


@pytest.mark.parametrize("cls", REMEDY, ids=lambda cls: cls.__name__)
def test_the_tables_cover_every_member(cls):
    covered = {name.split(".")[1].split("(")[0] for name, (c, _) in MEMBERS.items() if c is cls}
    if cls is Membership:
        covered |= BUFFER_MEMBERS
    assert set(vars(cls)) - NOT_ENGINE_MEMBERS <= covered


EDGES = [(0, 1), (1, 2), (3, 4)]


def community_graph_view(graph):
    membership, changes = graph.detect()
    return graph.node_count, graph.edge_count, list(memoryview(membership)), changes


CONSTRUCTED_LATER = [
    pytest.param(ORVI_Core, make, lambda core: core.fit_predict(), id=f"ORVI_Core, {way}")
    for way, (classes, make) in HOLLOW.items()
    if classes is None or ORVI_Core in classes
] + [
    pytest.param(CommunityGraph, make, community_graph_view, id=f"CommunityGraph, {way}")
    for way, (classes, make) in HOLLOW.items()
    if classes is None or CommunityGraph in classes
]


@pytest.mark.parametrize(("cls", "make", "result"), CONSTRUCTED_LATER)
def test_an_object_constructed_after_all_works_as_a_new_one(cls, make, result):
    hollow = make(cls)
    with pytest.raises(TypeError):
        result(hollow)
    cls.__init__(hollow, 5, EDGES)
    assert result(hollow) == result(cls(5, EDGES))


@pytest.mark.parametrize(
    "args",
    [
        pytest.param((7, [(0, 6)]), id="different graph"),
        pytest.param((2, [(0, 5)]), id="bad node id"),
        pytest.param((2, [(0, 1)], ()), id="refused arguments"),
    ],
)
def test_a_second_init_of_a_community_graph_changes_nothing(args):
    graph = CommunityGraph(5, EDGES)
    before = community_graph_view(graph)
    assert graph.__init__(*args) is None
    assert community_graph_view(graph) == before == community_graph_view(CommunityGraph(5, EDGES))


@pytest.mark.parametrize("operation", [pickle.dumps, copy.copy, copy.deepcopy])
@pytest.mark.parametrize(
    "make",
    [lambda: CommunityGraph(5, EDGES), lambda: CommunityGraph(5, EDGES).detect()[0]],
    ids=["CommunityGraph", "Membership"],
)
def test_no_copy_of_an_engine_object(operation, make):
    """A copy would be made by __new__ and have no engine: copying is refused."""
    with pytest.raises(TypeError, match="cannot pickle"):
        operation(make())
