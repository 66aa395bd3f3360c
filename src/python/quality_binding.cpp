// The quality of a partition (src/engine/quality.hpp) bound for orvi_core.quality: the edges as
// the engine's graph takes them (an edge list, an (m, 2) array, two columns), the membership as
// any 1-D integer buffer read in place, and the per-community results lent back as buffers
// (numpy.asarray views them without a copy). The GIL is released for all of the work.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "edge_columns.hpp"
#include "edge_input.hpp"
#include "engine/community_graph.hpp"
#include "engine/quality.hpp"
#include "engine_parts.hpp"
#include "files/edge_file.hpp"
#include "initialised_only.hpp"
#include "polling.hpp"

using orvi::BigArray;
using orvi::CommunityGraph;
using orvi::EdgeFile;
using orvi::EdgePairs;

namespace py = pybind11;

namespace {

using NodeId = EdgePairs::NodeId;
using edge_columns::ColumnPairs;
using edge_columns::HeldColumn;

// A per-community result, by community: counts as int64, conductance as double.
template <class T>
struct QualityColumn {
    // The result's own storage, moved in by as_tuple. bind_column lends its address to Python, so
    // it must not be resized or replaced while a buffer view of the column exists.
    BigArray<T> values;
};
using CountColumn = QualityColumn<std::uint64_t>;
using CommunityLabels = QualityColumn<std::int64_t>;
using RatioColumn = QualityColumn<double>;

}  // namespace

namespace pybind11::detail {
// A column that comes back from Python, such as the self of __len__, is converted through
// InitialisedOnly. The specialisation has to stand before bind_column is instantiated below, or
// pybind11's general caster would be chosen for the type.
template <class T>
struct type_caster<QualityColumn<T>> : InitialisedOnly<QualityColumn<T>> {
    type_caster() : InitialisedOnly<QualityColumn<T>>("it is made by quality()") {}
};
}  // namespace pybind11::detail

namespace {

// The entry points call this before they look at an array or a column, so a bad thread count is
// reported first and costs no reading of the input.
void require_threads(int threads) {
    if (threads < 1)
        throw py::value_error("threads must be at least 1, got " + std::to_string(threads));
}

// The quality of `list` with the labels of `membership`, on the GIL's release.
orvi::quality::Quality measure_with(NodeId node_count, const EdgePairs& list,
                                    const py::object& membership_object, double resolution,
                                    int threads, std::uint64_t threads_from) {
    // Held outside the region without the GIL: `labels` reads this column while the engine runs,
    // and letting go of a Python buffer needs the GIL.
    const HeldColumn membership(membership_object, "membership");
    // Made here because its constructor asks Python which thread this is. With no progress
    // function it polls for signal handlers on the main thread, and elsewhere the stop check stays
    // as constructed.
    polling::Polling polling;
    // with_type hands the label type and the swap flag over as types, so the choice is made once
    // per call and the read of each node's label below is compiled for it, with no test per node.
    return membership.with_type([&](auto type, auto swap) {
        using T = decltype(type);
        const auto labels = [&membership](std::size_t i) {
            return membership.at<T, decltype(swap)::value>(i);
        };
        // Declared inside the lambda so that the GIL is back before `polling` and `membership` are
        // destroyed, whether measure returns or a signal handler's exception passes through.
        py::gil_scoped_release release;
        return orvi::quality::measure(node_count, list, labels, membership.size(), resolution,
                                      polling.stop(), threads, threads_from);
    });
}

// Takes the result by rvalue and moves its arrays into the columns, so nothing is copied per
// community. The order of the items is the one that `returns` spells out in bind_quality; change
// both together. Needs the GIL, since it makes Python objects.
py::tuple as_tuple(orvi::quality::Quality&& q) {
    return py::make_tuple(q.modularity, q.coverage, q.singletons,
                          CommunityLabels{std::move(q.labels)}, CountColumn{std::move(q.sizes)},
                          CountColumn{std::move(q.internal)}, CountColumn{std::move(q.cut)},
                          RatioColumn{std::move(q.conductance)});
}

// `edges` has already been converted by pybind11 when this runs, and stays alive until the call
// returns, which is as long as the view of it is used.
py::tuple quality_of_edges(NodeId node_count, const EdgeInput& edges, const py::object& membership,
                           double resolution, int threads, std::uint64_t threads_from) {
    require_threads(threads);
    return as_tuple(
        measure_with(node_count, edges.view(), membership, resolution, threads, threads_from));
}

// Needs no node count from the caller: nodes are numbered by the file's names, so a name without
// an edge still counts as a node and needs a label in `membership`.
py::tuple quality_of_edge_file(const EdgeFile& file, const py::object& membership,
                               double resolution, int threads, std::uint64_t threads_from) {
    require_threads(threads);
    return as_tuple(measure_with(static_cast<NodeId>(file.names.size()), EdgePairs::of(file.edges),
                                 membership, resolution, threads, threads_from));
}

// Both columns stay held in this frame because `pairs` reads them in place during the whole
// measurement. With node_count None, sources {0, 4} and targets {7, 2} make 8 nodes, the largest
// id plus one.
py::tuple quality_of_columns(const std::optional<NodeId>& node_count,
                             const py::object& sources_object, const py::object& targets_object,
                             const py::object& membership, double resolution, int threads,
                             std::uint64_t threads_from) {
    require_threads(threads);
    const HeldColumn sources(sources_object, "sources");
    const HeldColumn targets(targets_object, "targets");
    const NodeId count = edge_columns::checked_node_count(node_count, sources, targets);
    const ColumnPairs pairs(sources, targets);
    return as_tuple(
        measure_with(count, pairs.view(), membership, resolution, threads, threads_from));
}

// Per community counts as int64 columns of one length, none negative.
const std::uint64_t* counts_of(const py::array_t<std::int64_t>& column, const char* name,
                               std::size_t length) {
    // The dimension is tested as well as the size, because a (2, 3) array also has 6 items. For
    // "sizes" the length asked for is its own, so there the dimension is what can fail.
    if (column.ndim() != 1 || static_cast<std::size_t>(column.size()) != length)
        throw py::value_error(std::string(name) + " must be a 1-D array of " +
                              std::to_string(length) + " counts, one per community");
    const std::int64_t* values = column.data();
    // Checked before the pointer is reinterpreted: -1 read as uint64 would be 2**64 - 1 and would
    // enter the sums as a huge count.
    for (std::size_t c = 0; c < length; ++c) {
        if (values[c] < 0)
            throw py::value_error(std::string(name) + "[" + std::to_string(c) + "] is " +
                                  std::to_string(values[c]) + ": counts are non-negative");
    }
    // A non-negative int64 has the bits of the same uint64.
    return reinterpret_cast<const std::uint64_t*>(values);
}

using SumsTuple = std::tuple<double, std::uint64_t, std::uint64_t>;

// The running sums carried on over communities given by their counts, in order, and the
// modularity and coverage they make when no community follows.
std::tuple<SumsTuple, double, double> quality_sums(
    const SumsTuple& before, std::uint64_t edge_count, double resolution,
    const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>& sizes,
    const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>& internal,
    const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>& cut) {
    // Refused before the sums are touched, by the engine's own rule for a resolution.
    orvi::quality::require_resolution(resolution);
    // The length of `sizes` sets the number of communities and the other two columns must match
    // it. With no communities k is 0 and the sums of `before` are carried on with nothing added.
    const auto k = static_cast<std::size_t>(sizes.size());
    const std::uint64_t* size_counts = counts_of(sizes, "sizes", k);
    const std::uint64_t* internal_counts = counts_of(internal, "internal", k);
    const std::uint64_t* cut_counts = counts_of(cut, "cut", k);
    // The three fields are filled in the order of SumsTuple, the same order in which they are
    // returned, so one call's sums can be the next call's `before`.
    orvi::quality::Sums sums{std::get<0>(before), std::get<1>(before), std::get<2>(before)};
    // Adding doubles depends on the order, so batches have to follow the order of the communities:
    // 0..99 and then 100..149, not the reverse, to repeat the sum of a single pass.
    orvi::quality::add_communities(sums, edge_count, resolution, k, size_counts, internal_counts,
                                   cut_counts, nullptr);
    // The ratios go out beside the sums rather than in their place, so a caller with more
    // communities can ignore them and carry the sums on.
    const orvi::quality::Ratios found = orvi::quality::ratios(sums, edge_count);
    return {SumsTuple{sums.modularity, sums.internal_edges, sums.singletons}, found.modularity,
            found.coverage};
}

template <class T>
void bind_column(py::module_& m, const char* name, const char* format, const char* doc) {
    // No constructor is bound: a column gets its values from as_tuple. `format` is kept as a
    // pointer by the lambda, so it must outlive the class, as the string literals passed in
    // bind_quality do.
    py::class_<QualityColumn<T>>(m, name, py::buffer_protocol(), doc)
        .def_buffer([format](QualityColumn<T>& column) {
            // One dimension with items back to back: 5 doubles have shape {5} and stride {8}. The
            // final `true` marks the buffer read-only, and the buffer keeps a reference to the
            // column, so a numpy view outlives the caller's name for it.
            constexpr auto item = static_cast<py::ssize_t>(sizeof(T));
            return py::buffer_info(column.values.data(), item, format, 1,
                                   {static_cast<py::ssize_t>(column.values.size())}, {item}, true);
        })
        .def("__len__", [](const QualityColumn<T>& column) { return column.values.size(); });
}

}  // namespace

// The column classes are registered ahead of the functions; a call that returned a column of an
// unregistered class would fail to convert it.
void bind_quality(py::module_& m) {
    // Counts never reach 2**63, so they are lent as int64, numpy's usual integer.
    bind_column<std::uint64_t>(m, "CountColumn", "q",
                               "A count per community, as a buffer of int64.");
    bind_column<std::int64_t>(m, "CommunityLabels", "q",
                              "The label of every community, ascending, as a buffer of int64.");
    bind_column<double>(m, "RatioColumn", "d", "A ratio per community, as a buffer of double.");
    // Shared by the docstrings below. Each is joined in a temporary string, which may end with the
    // statement because pybind11 copies the text of a docstring.
    constexpr const char* returns =
        " Returns (modularity, coverage, singletons, labels, sizes, internal, cut, conductance), "
        "the last five by community in ascending order of label.";
    // Arguments after py::kw_only() must be named in Python, so their order there is free, but
    // py::arg still has to follow the order of the C++ parameters.
    m.def("quality", &quality_of_edges, py::arg("node_count"), py::arg("edges"),
          py::arg("membership"), py::kw_only(), py::arg("resolution") = 1.0, py::arg("threads") = 1,
          py::arg("threads_from") = CommunityGraph::default_threads_from,
          (std::string("The quality of the partition `membership` (a 1-D integer buffer, one "
                       "label per node) of the graph of `edges`.") +
           returns)
              .c_str());
    m.def("quality_of_edge_file", &quality_of_edge_file, py::arg("file"), py::arg("membership"),
          py::kw_only(), py::arg("resolution") = 1.0, py::arg("threads") = 1,
          py::arg("threads_from") = CommunityGraph::default_threads_from,
          (std::string("The quality of the partition `membership` of the graph of an EdgeFile, "
                       "one node per name, its pairs read in place.") +
           returns)
              .c_str());
    m.def("quality_sums", &quality_sums, py::arg("before"), py::arg("edge_count"),
          py::arg("resolution"), py::arg("sizes"), py::arg("internal"), py::arg("cut"),
          "The sums of quality (modularity's sum, internal edges, singletons) carried on from "
          "`before` over the communities of the counts, in order, by the arithmetic of quality(); "
          "returns (sums, modularity, coverage), the last two as they stand once no community "
          "follows (NaN when edge_count is 0).");
    m.def("quality_of_columns", &quality_of_columns, py::arg("node_count"), py::arg("sources"),
          py::arg("targets"), py::arg("membership"), py::kw_only(), py::arg("resolution") = 1.0,
          py::arg("threads") = 1, py::arg("threads_from") = CommunityGraph::default_threads_from,
          (std::string("The quality of the partition `membership` of the graph of the edges "
                       "(sources[k], targets[k]), read in place; node_count None: the largest id "
                       "plus one.") +
           returns)
              .c_str());
}
