"""Hypothesis strategies for graphs that the randomized tests share."""

from hypothesis import strategies as st


@st.composite
def small_graphs(draw):
    node_count = draw(st.integers(1, 8))
    node = st.integers(0, node_count - 1)
    return node_count, draw(st.lists(st.tuples(node, node), max_size=16))
