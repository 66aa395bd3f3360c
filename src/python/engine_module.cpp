// Python binding of the engine on several threads, orvi_core._engine: a graph built from the
// same edge lists and arrays as ORVI_Core, and detection runs that return the membership as a
// buffer of int32 by node id (numpy.asarray views it without a copy) with the labels each sweep
// changed. The GIL is released for all of the work; Ctrl-C and an optional progress function
// are served while it runs (polling.hpp).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dispatch_guard.hpp"
#include "edge_input.hpp"
#include "engine/community_graph.hpp"
#include "engine_parts.hpp"
#include "files/edge_file.hpp"
#include "initialised_only.hpp"
#include "polling.hpp"

using orvi::CommunityGraph;
using orvi::EdgeFile;
using orvi::EdgePairs;

namespace py = pybind11;

// Objects that Python made without their constructor have nothing in them: their methods,
// properties and buffer refuse them.
namespace pybind11::detail {
template <>
struct type_caster<CommunityGraph> : InitialisedOnly<CommunityGraph> {
    type_caster() : InitialisedOnly("construct it as CommunityGraph(node_count, edges)") {}
};
}  // namespace pybind11::detail

namespace {

using NodeId = CommunityGraph::NodeId;

// A run's communities, by node id, lent out through the buffer protocol.
struct Membership {
    std::vector<NodeId> labels;
};

}  // namespace

namespace pybind11::detail {
template <>
struct type_caster<Membership> : InitialisedOnly<Membership> {
    type_caster() : InitialisedOnly("it is made by CommunityGraph.detect()") {}
};
}  // namespace pybind11::detail

namespace {

void require_threads(int threads) {
    if (threads < 1)
        throw py::value_error("threads must be at least 1, got " + std::to_string(threads));
}

std::unique_ptr<CommunityGraph> build(NodeId node_count, const EdgeInput& edges, int threads,
                                      const py::object& progress, std::uint64_t threads_from) {
    require_threads(threads);
    polling::Polling polling(progress);
    const EdgePairs list = edges.view();
    py::gil_scoped_release release;
    return std::make_unique<CommunityGraph>(node_count, list, polling.stop(), threads,
                                            threads_from);
}

// The graph of a file: its names set the node count, its pairs are read in place. A file's node
// count may come from a declared size alone, so its nodes are checked before the build.
std::unique_ptr<CommunityGraph> build_from_file(const EdgeFile& file, int threads,
                                                const py::object& progress,
                                                std::uint64_t threads_from) {
    require_threads(threads);
    polling::Polling polling(progress);
    const auto node_count = static_cast<NodeId>(file.names.size());
    CommunityGraph::require_node_memory(node_count);
    py::gil_scoped_release release;
    return std::make_unique<CommunityGraph>(node_count, EdgePairs::of(file.edges), polling.stop(),
                                            threads, threads_from);
}

py::tuple detect(const CommunityGraph& graph, std::int32_t max_iter, int threads,
                 const py::object& progress, std::uint64_t threads_from,
                 std::uint64_t level_entries) {
    require_threads(threads);
    polling::Polling polling(progress);
    orvi::detection::Detection result;
    {
        py::gil_scoped_release release;
        result = graph.detect(max_iter, threads, polling.stop(), threads_from, level_entries);
    }
    py::list changes;
    for (const std::uint64_t changed : result.changes) changes.append(changed);
    return py::make_tuple(Membership{std::move(result.membership)}, changes);
}

}  // namespace

PYBIND11_MODULE(_engine, m) {
    m.doc() = "The community detection engine on several threads, with the one-thread results.";
    m.attr("DEFAULT_THREADS_FROM") = CommunityGraph::default_threads_from;

    py::class_<Membership>(m, "Membership", py::buffer_protocol())
        .def_buffer([](Membership& membership) {
            return py::buffer_info(membership.labels.data(),
                                   static_cast<py::ssize_t>(membership.labels.size()));
        })
        .def("__len__", [](const Membership& membership) { return membership.labels.size(); });

    py::class_<CommunityGraph> graph(m, "CommunityGraph");
    graph
        .def(py::init(&build), py::arg("node_count"), py::arg("edges"), py::kw_only(),
             py::arg("threads") = 1, py::arg("progress") = py::none(),
             py::arg("threads_from") = CommunityGraph::default_threads_from,
             "Builds the graph on `threads` threads (fewer than `threads_from` neighbour entries: "
             "on the calling thread).")
        .def_static("from_edge_file", &build_from_file, py::arg("file"), py::kw_only(),
                    py::arg("threads") = 1, py::arg("progress") = py::none(),
                    py::arg("threads_from") = CommunityGraph::default_threads_from,
                    "Builds the graph of an EdgeFile, one node per name, on `threads` threads.")
        .def("detect", &detect, py::arg("max_iter") = 50, py::kw_only(), py::arg("threads") = 1,
             py::arg("progress") = py::none(),
             py::arg("threads_from") = CommunityGraph::default_threads_from,
             py::arg("level_entries") = 0,
             "Returns (membership, labels changed per sweep) after at most max_iter sweeps.")
        .def_property_readonly("node_count",
                               [](const CommunityGraph& g) { return g.graph().num_nodes(); })
        .def_property_readonly("edge_count",
                               [](const CommunityGraph& g) { return g.graph().entry_count() / 2; });
    bound_refusals<NodeId, EdgeInput, int, py::object, std::uint64_t>(graph, "__init__");

    bind_edge_file(m);
    bind_edge_columns(m, graph);
    bind_edge_list_files(m);
    bind_matrix_market(m);
    bind_membership_writer(m);
    bind_rank_names(m);
    bind_rank_part(m);
    bind_quality(m);
}
