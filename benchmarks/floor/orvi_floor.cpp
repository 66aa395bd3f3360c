// Benchmark-only module: the cheapest possible use of the edge list. pybind11 converts the
// Python sequence of pairs into the same vector type the engine's constructor takes, and the
// function returns its length. Its time and memory are the floor for any constructor that
// receives the edge list this way.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace py = pybind11;

using Edge = std::pair<std::int32_t, std::int32_t>;

static std::size_t convert(const std::vector<Edge>& edges) { return edges.size(); }

PYBIND11_MODULE(_orvi_floor, m) {
    m.def("convert", &convert, "Convert the edge list to a vector of int32 pairs; return its length.");
}
