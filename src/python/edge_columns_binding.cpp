// Edges given as two 1-D integer columns, read in place: CommunityGraph.from_columns reads the
// pairs (sources[k], targets[k]) through the buffer protocol chunk by chunk while the engine
// builds, so no (m, 2) copy is ever made; number_columns turns two columns of arbitrary integer
// labels into their ranks among the distinct labels, ready for from_columns (the numbering is
// files/integer_numbering.hpp's; here the labels are only converted to keys and back).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "edge_columns.hpp"
#include "edge_input.hpp"
#include "engine/thread_team.hpp"
#include "engine_parts.hpp"
#include "files/integer_numbering.hpp"
#include "files/node_names.hpp"
#include "initialised_only.hpp"
#include "polling.hpp"

using orvi::CommunityGraph;
using orvi::EdgePairs;
using orvi::NodeNames;
using orvi::Team;
using orvi::Worker;

namespace py = pybind11;

namespace {

using NodeId = EdgePairs::NodeId;
using Edge = EdgePairs::Edge;

// The distinct labels in ascending order, as a buffer of int64 (uint64 when some label is beyond
// the int64 range, which only unsigned columns hold).
struct LabelColumn {
    // Raw 64-bit patterns: when is_signed is true each element holds the two's complement bits of
    // an int64, so -1 is stored as 2^64 - 1 and must be cast back before it is printed or
    // compared.
    std::vector<std::uint64_t> values;
    bool is_signed = true;
};

// Node ids by row, as a buffer of int32.
struct RankColumn {
    std::unique_ptr<NodeId[]> ranks;  // not zeroed: every rank is written once
    std::size_t size = 0;
};

}  // namespace

namespace pybind11::detail {
// An explicit specialisation has to be declared before anything instantiates the caster of that
// type, which is why both stand here, ahead of the functions and bindings that use the two
// columns.
template <>
struct type_caster<LabelColumn> : InitialisedOnly<LabelColumn> {
    type_caster() : InitialisedOnly("it is made by number_columns()") {}
};
template <>
struct type_caster<RankColumn> : InitialisedOnly<RankColumn> {
    type_caster() : InitialisedOnly("it is made by number_columns()") {}
};
}  // namespace pybind11::detail

namespace {

using edge_columns::checked_node_count;
using edge_columns::ColumnPairs;
using edge_columns::decimal;
using edge_columns::HeldColumn;
using edge_columns::require_equal_lengths;
using edge_columns::wide;

void require_threads(int threads) {
    if (threads < 1)
        throw py::value_error("threads must be at least 1, got " + std::to_string(threads));
}

// The order of the locals matters: pairs is built on the two held columns and list is a view taken
// from pairs, so all of them must outlive the build. They are destroyed in reverse order, which
// takes the GIL back before polling and the columns are torn down.
std::unique_ptr<CommunityGraph> build_from_columns(const std::optional<NodeId>& node_count,
                                                   const py::object& sources_object,
                                                   const py::object& targets_object, int threads,
                                                   const py::object& progress,
                                                   std::uint64_t threads_from) {
    require_threads(threads);
    const HeldColumn sources(sources_object, "sources");
    const HeldColumn targets(targets_object, "targets");
    const NodeId count = checked_node_count(node_count, sources, targets);
    const ColumnPairs pairs(sources, targets);
    polling::Polling polling(progress);
    const EdgePairs list = pairs.view();
    // Everything that touches a Python object on the way in is done by now; from here the build
    // runs without the GIL.
    py::gil_scoped_release release;
    return std::make_unique<CommunityGraph>(count, list, polling.stop(), threads, threads_from);
}

// --- numbering -------------------------------------------------------------------------------

// Labels of both columns as one order-preserving key type: the values themselves when both
// columns are unsigned, else the values with their sign bit flipped (signed order as unsigned).
constexpr std::uint64_t sign_bit = std::uint64_t{1} << 63;

// The two columns as keys for integer_numbering::KeyNumbering, decoded for their item types.
class ColumnKeys {
public:
    // The row count is taken from sources alone, so the caller must have checked that both columns
    // have the same length. One signed column is enough to put both on signed keys, since keys
    // from the two columns are compared with each other.
    ColumnKeys(const HeldColumn& sources, const HeldColumn& targets)
        : columns_{&sources, &targets},
          rows_(sources.size()),
          unsigned_keys_(!sources.is_signed() && !targets.is_signed()) {}

    std::size_t rows() const { return rows_; }
    bool unsigned_keys() const { return unsigned_keys_; }

    // Passes the visitor each row k in [begin, end) of column c (0 for sources, 1 for targets)
    // with its key. The item type and byte order are resolved once per call, outside the loop, so
    // larger ranges spread that cost.
    template <class Visit>
    void visit(std::size_t c, std::size_t begin, std::size_t end, Visit& visit) const {
        const HeldColumn& column = *columns_[c];
        column.with_type([&](auto type, auto swap) {
            using T = decltype(type);
            for (std::size_t k = begin; k < end; ++k)
                visit(k, key_of(column.at<T, decltype(swap)::value>(k), c * rows_ + k));
        });
    }

    // The first position (sources, then targets) of a label that a signed key cannot hold
    // beside signed labels, if any.
    std::optional<std::size_t> beyond_int64() const {
        const std::size_t row = beyond_.load();
        // no_row is the largest size_t, so every real position compares below it and the first one
        // noted replaces it.
        if (row == no_row) return std::nullopt;
        return row;
    }

private:
    static constexpr std::size_t no_row = std::numeric_limits<std::size_t>::max();

    template <class T>
    std::uint64_t key_of(T value, std::size_t position) const {
        if constexpr (std::is_signed_v<T>) {
            // Flipping the sign bit makes unsigned comparison follow signed order: -1 becomes 2^63
            // - 1 and 0 becomes 2^63, so -1 sorts just below 0.
            return static_cast<std::uint64_t>(wide(value)) ^ sign_bit;
        } else {
            std::uint64_t key = wide(value);
            if (!unsigned_keys_) {
                // Such a label would wrap onto the key of a negative one: 2^63 flips to 0, which
                // is also the key of the smallest int64. The position is noted instead of thrown,
                // and number_columns raises the error once the run is over.
                if (key >= sign_bit) note_beyond(position);
                key ^= sign_bit;
            }
            return key;
        }
    }

    // An atomic minimum: a failed exchange reloads seen, and the loop stops once a position at
    // least as low is stored. The result therefore does not depend on the order in which threads
    // find such labels, and noting one twice is harmless.
    void note_beyond(std::size_t row) const {
        std::size_t seen = beyond_.load(std::memory_order_relaxed);
        while (row < seen && !beyond_.compare_exchange_weak(seen, row)) {}
    }

    // Borrowed, not owned: the held columns must outlive this object.
    const HeldColumn* columns_[2];
    std::size_t rows_;
    bool unsigned_keys_;
    // Mutable because the const visit may record a position, and atomic because several workers
    // may do so at once.
    mutable std::atomic<std::size_t> beyond_{no_row};
};

// Turns keys back into labels, undoing key_of. The keys ascend, so the last one decides the type:
// unsigned columns holding 3 and 7 still come out as int64, while 3 and 2^63 give uint64. The
// empty test must precede back().
LabelColumn labels_of(const ColumnKeys& keys, const std::vector<std::uint64_t>& distinct) {
    LabelColumn column;
    const bool unsigned_keys = keys.unsigned_keys();
    column.is_signed = !unsigned_keys || distinct.empty() || distinct.back() < sign_bit;
    column.values.resize(distinct.size());
    for (std::size_t i = 0; i < distinct.size(); ++i)
        column.values[i] = unsigned_keys ? distinct[i] : distinct[i] ^ sign_bit;
    return column;
}

RankColumn rank_column(std::unique_ptr<NodeId[]> ranks, std::size_t size) {
    RankColumn column;
    column.ranks = std::move(ranks);
    column.size = size;
    return column;
}

// For sources [30, 10] and targets [10, 20] the labels are [10, 20, 30] and the ranks [2, 0] and
// [0, 1].
py::tuple number_columns(const py::object& sources_object, const py::object& targets_object,
                         int threads) {
    require_threads(threads);
    const HeldColumn sources(sources_object, "sources");
    const HeldColumn targets(targets_object, "targets");
    // Must come before ColumnKeys, which applies the length of sources to both columns.
    require_equal_lengths(sources, targets);
    if (sources.size() > std::size_t{std::numeric_limits<NodeId>::max()}) {
        throw py::value_error("more than 2147483647 rows cannot be numbered with 32-bit ids");
    }
    const ColumnKeys keys(sources, targets);
    orvi::integer_numbering::KeyNumbering<ColumnKeys> numbering(keys);
    polling::Polling polling;
    {
        py::gil_scoped_release release;
        // Counts the labels of both columns: below 131072, that is under 65536 rows, one thread
        // does the work whatever was asked for.
        Team team(2 * sources.size() < (std::size_t{1} << 17) ? 1 : threads);
        team.run(polling.stop(), [&](Worker& worker) { numbering.run(worker); });
    }
    // Checked before any result is handed out, because a noted label may share its key with a
    // different one. The GIL is held again here, as raising needs it.
    if (const auto row = keys.beyond_int64()) {
        const HeldColumn& column = *row < sources.size() ? sources : targets;
        // Positions run through sources and then targets: with 5 rows, position 7 is targets[2]. A
        // noted position implies at least one row, so the modulus is never zero.
        const std::size_t k = *row % sources.size();
        const std::string value = column.with_type([&](auto type, auto swap) {
            return decimal(column.at<decltype(type), decltype(swap)::value>(k));
        });
        throw py::value_error(column.role() + "[" + std::to_string(k) + "] is " + value +
                              ", beyond the int64 range of the signed labels of the other column");
    }
    return py::make_tuple(labels_of(keys, numbering.distinct()),
                          rank_column(numbering.take_ranks(0), sources.size()),
                          rank_column(numbering.take_ranks(1), sources.size()));
}

// The labels written in decimal, as the names of the nodes they number.
std::shared_ptr<NodeNames> decimal_names(const LabelColumn& column) {
    auto names = std::make_shared<NodeNames>();
    // The longest values, -9223372036854775808 and 18446744073709551615, take 20 characters, so
    // to_chars always has room and its error code needs no test.
    std::array<char, 24> digits{};
    names->reserve(column.values.size(), column.values.size() * 8);
    for (const std::uint64_t value : column.values) {
        const auto written =
            column.is_signed ? std::to_chars(digits.data(), digits.data() + digits.size(),
                                             static_cast<std::int64_t>(value))
                             : std::to_chars(digits.data(), digits.data() + digits.size(), value);
        // to_chars writes no terminating zero, so the length comes from the end pointer; digits is
        // overwritten on the next pass.
        names->push_back({digits.data(), static_cast<std::size_t>(written.ptr - digits.data())});
    }
    return names;
}

}  // namespace

void bind_edge_columns(py::module_& m, py::class_<CommunityGraph>& graph) {
    py::class_<LabelColumn>(m, "LabelColumn", py::buffer_protocol())
        .def_buffer([](LabelColumn& column) {
            constexpr auto item = static_cast<py::ssize_t>(sizeof(std::uint64_t));
            // The same storage serves both types and only the format letter tells the reader which
            // it is. The view is read-only and points straight into the vector, so values must not
            // be resized once exported.
            return py::buffer_info(column.values.data(), item, column.is_signed ? "q" : "Q", 1,
                                   {static_cast<py::ssize_t>(column.values.size())}, {item}, true);
        })
        .def("__len__", [](const LabelColumn& column) { return column.values.size(); })
        .def("names", &decimal_names,
             "The labels in decimal as NodeNames: the name of node i is labels[i].");
    py::class_<RankColumn>(m, "RankColumn", py::buffer_protocol())
        .def_buffer([](RankColumn& column) {
            constexpr auto item = static_cast<py::ssize_t>(sizeof(NodeId));
            // Lends the ranks in place as a read-only, contiguous int32 buffer.
            return py::buffer_info(column.ranks.get(), item,
                                   py::format_descriptor<NodeId>::format(), 1,
                                   {static_cast<py::ssize_t>(column.size)}, {item}, true);
        })
        .def("__len__", [](const RankColumn& column) { return column.size; });

    // node_count has no default, so a caller who wants it derived must pass None explicitly.
    graph.def_static(
        "from_columns", &build_from_columns, py::arg("node_count"), py::arg("sources"),
        py::arg("targets"), py::kw_only(), py::arg("threads") = 1, py::arg("progress") = py::none(),
        py::arg("threads_from") = CommunityGraph::default_threads_from,
        "Builds the graph of the edges (sources[k], targets[k]): two 1-D integer buffers of one "
        "length, any item size, stride and byte order, read in place. node_count None: the "
        "largest id plus one.");
    m.def("number_columns", &number_columns, py::arg("sources"), py::arg("targets"), py::kw_only(),
          py::arg("threads") = 1,
          "Numbers two 1-D integer columns of labels: returns (labels, sources, targets), the "
          "distinct labels in ascending order (a LabelColumn of int64, or of uint64 when a label "
          "is beyond the int64 range) and each column's labels as their ranks among them "
          "(RankColumns of int32, ready for CommunityGraph.from_columns).");
}
