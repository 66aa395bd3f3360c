// Edges given as two 1-D integer columns, read in place: CommunityGraph.from_columns reads the
// pairs (sources[k], targets[k]) through the buffer protocol chunk by chunk while the engine
// builds, so no (m, 2) copy is ever made; number_columns turns two columns of arbitrary integer
// labels into their ranks among the distinct labels, ready for from_columns.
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
#include <utility>
#include <vector>

#include "edge_columns.hpp"
#include "edge_input.hpp"
#include "engine/thread_team.hpp"
#include "engine_parts.hpp"
#include "files/node_names.hpp"
#include "initialised_only.hpp"
#include "polling.hpp"

namespace py = pybind11;

namespace {

using NodeId = EdgeList::NodeId;
using Edge = EdgeList::Edge;

// The distinct labels in ascending order, as a buffer of int64 (uint64 when some label is beyond
// the int64 range, which only unsigned columns hold).
struct LabelColumn {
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
    const EdgeList list = pairs.view();
    py::gil_scoped_release release;
    return std::make_unique<CommunityGraph>(count, list, polling.stop(), threads, threads_from);
}

// --- numbering -------------------------------------------------------------------------------

// Labels of both columns as one order-preserving key type: the values themselves when both
// columns are unsigned, else the values with their sign bit flipped (signed order as unsigned).
constexpr std::uint64_t sign_bit = std::uint64_t{1} << 63;

// Parts of `count` items, one per worker at most, each of at least `grain` items.
std::size_t part_count(const Worker& worker, std::size_t count, std::size_t grain) {
    return std::clamp<std::size_t>(count / grain, 1, static_cast<std::size_t>(worker.count()));
}

// The numbering runs over both columns as one sequence of 2m positions: the sources, then the
// targets. Large buffers are left uninitialised, as every item is written once, by the worker
// that owns it, before it is read.
class Numbering {
public:
    Numbering(const HeldColumn& sources, const HeldColumn& targets)
        : columns_{&sources, &targets},
          rows_(sources.size()),
          unsigned_keys_(!sources.is_signed() && !targets.is_signed()) {
        for (RankColumn& out : out_) {
            out.ranks.reset(new NodeId[rows_]);
            out.size = rows_;
        }
    }

    // Runs on every worker of a team.
    void run(Worker& worker) {
        find_range(worker);
        if (dense_) {
            rank_dense(worker);
        } else {
            rank_sorted(worker);
        }
    }

    LabelColumn labels() const {
        LabelColumn column;
        column.is_signed = !unsigned_keys_ || distinct_.empty() || distinct_.back() < sign_bit;
        column.values.resize(distinct_.size());
        for (std::size_t i = 0; i < distinct_.size(); ++i) {
            column.values[i] = unsigned_keys_ ? distinct_[i] : distinct_[i] ^ sign_bit;
        }
        return column;
    }

    RankColumn take_ranks(bool of_sources) { return std::move(out_[of_sources ? 0 : 1]); }

    // The first position of a label that a signed key cannot hold beside signed labels, if any.
    std::optional<std::size_t> beyond_int64() const {
        const std::size_t row = beyond_.load();
        if (row == no_row) return std::nullopt;
        return row;
    }

private:
    static constexpr std::size_t grain = std::size_t{1} << 16;
    static constexpr std::size_t no_row = std::numeric_limits<std::size_t>::max();

    // A sort entry: a key and its position, so that equal keys sort the same on any team.
    struct Entry {
        std::uint64_t key;
        std::size_t position;
        bool operator<(const Entry& other) const {
            return key < other.key || (key == other.key && position < other.position);
        }
    };

    template <class T>
    std::uint64_t key_of(T value, std::size_t position) {
        if constexpr (std::is_signed_v<T>) {
            return static_cast<std::uint64_t>(wide(value)) ^ sign_bit;
        } else {
            std::uint64_t key = wide(value);
            if (!unsigned_keys_) {
                if (key >= sign_bit) note_beyond(position);
                key ^= sign_bit;
            }
            return key;
        }
    }

    // visit(position, key) for positions [begin, end) of one column, decoded for its type.
    template <class Visit>
    void visit_column(std::size_t c, std::size_t begin, std::size_t end, Visit& visit) {
        const HeldColumn& column = *columns_[c];
        const std::size_t offset = c * rows_;
        column.with_type([&](auto type, auto swap) {
            using T = decltype(type);
            for (std::size_t k = begin; k < end; ++k) {
                visit(offset + k, key_of(column.at<T, decltype(swap)::value>(k), offset + k));
            }
        });
    }

    // visit(position, key) for every position, shared out among the workers.
    template <class Visit>
    void share_keys(Worker& worker, Visit&& visit) {
        worker.share(0, 2 * rows_, grain, [&](std::size_t begin, std::size_t end) {
            for (std::size_t c = 0; c < 2; ++c) {
                const std::size_t low = std::max(begin, c * rows_);
                const std::size_t high = std::min(end, (c + 1) * rows_);
                if (low < high) visit_column(c, low - c * rows_, high - c * rows_, visit);
            }
        });
    }

    void rank_at(std::size_t position, NodeId rank) {
        if (position < rows_) {
            out_[0].ranks[position] = rank;
        } else {
            out_[1].ranks[position - rows_] = rank;
        }
    }

    void note_beyond(std::size_t row) {
        std::size_t seen = beyond_.load(std::memory_order_relaxed);
        while (row < seen && !beyond_.compare_exchange_weak(seen, row)) {}
    }

    void find_range(Worker& worker) {
        worker.alone([&] {
            lows_.assign(static_cast<std::size_t>(worker.count()), ~std::uint64_t{0});
            highs_.assign(static_cast<std::size_t>(worker.count()), 0);
        });
        std::uint64_t low = ~std::uint64_t{0}, high = 0;
        share_keys(worker, [&](std::size_t, std::uint64_t key) {
            low = std::min(low, key);
            high = std::max(high, key);
        });
        lows_[static_cast<std::size_t>(worker.index())] = low;
        highs_[static_cast<std::size_t>(worker.index())] = high;
        worker.alone([&] { choose_method(); });
    }

    void choose_method() {
        if (rows_ == 0) {
            dense_ = true;
            return;
        }
        low_ = *std::min_element(lows_.begin(), lows_.end());
        const std::uint64_t span = *std::max_element(highs_.begin(), highs_.end()) - low_;
        // A table of one entry per value in the range is cheaper than a sort when the range is
        // no wider than a few times the number of values (ids numbered densely, with gaps).
        dense_ = span < std::max<std::uint64_t>(4 * rows_, std::uint64_t{1} << 16);
        if (dense_) {
            table_.reset(new NodeId[static_cast<std::size_t>(span) + 1]);
            seen_ = std::vector<std::atomic<std::uint8_t>>(static_cast<std::size_t>(span) + 1);
        }
    }

    void rank_dense(Worker& worker) {
        share_keys(worker, [&](std::size_t, std::uint64_t key) {
            // Every worker that finds a value stores the same 1: the order of stores is moot.
            seen_[static_cast<std::size_t>(key - low_)].store(1, std::memory_order_relaxed);
        });
        worker.alone([&] {
            NodeId next = 0;
            for (std::size_t i = 0; i < seen_.size(); ++i) {
                if (seen_[i].load(std::memory_order_relaxed) != 0) {
                    table_[i] = next++;
                    distinct_.push_back(low_ + i);
                }
            }
        });
        share_keys(worker, [&](std::size_t position, std::uint64_t key) {
            rank_at(position, table_[static_cast<std::size_t>(key - low_)]);
        });
    }

    void rank_sorted(Worker& worker) {
        const std::size_t count = 2 * rows_;
        const std::size_t parts = part_count(worker, count, grain);
        const auto bound = [&](std::size_t part) { return count * part / parts; };
        worker.alone([&] {
            entries_.reset(new Entry[count]);
            if (parts > 1) merged_.reset(new Entry[count]);
        });
        share_keys(worker, [&](std::size_t position, std::uint64_t key) {
            entries_[position] = {key, position};
        });
        // Each worker sorts a part; the parts are merged pairwise, a round at a time, from one
        // buffer into the other. Entries are all distinct, so the result is the one sorted order.
        worker.share(0, parts, 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t part = begin; part < end; ++part)
                std::sort(&entries_[bound(part)], &entries_[0] + bound(part + 1));
        });
        bool in_merged = false;
        for (std::size_t width = 1; width < parts; width *= 2) {
            Entry* from = in_merged ? merged_.get() : entries_.get();
            Entry* into = in_merged ? entries_.get() : merged_.get();
            const std::size_t merges = (parts + 2 * width - 1) / (2 * width);
            worker.share(0, merges, 1, [&](std::size_t begin, std::size_t end) {
                for (std::size_t merge = begin; merge < end; ++merge) {
                    const std::size_t first = bound(merge * 2 * width);
                    const std::size_t middle = bound(std::min(merge * 2 * width + width, parts));
                    const std::size_t last = bound(std::min(merge * 2 * width + 2 * width, parts));
                    std::merge(from + first, from + middle, from + middle, from + last,
                               into + first);
                }
            });
            in_merged = !in_merged;
        }
        const Entry* sorted = in_merged ? merged_.get() : entries_.get();
        const auto starts_label = [&](std::size_t i) {
            return i == 0 || sorted[i].key != sorted[i - 1].key;
        };
        // The labels that start in each part, then each part's entries ranked from the count
        // of labels before it.
        worker.alone([&] { starts_.assign(parts + 1, 0); });
        worker.share(0, parts, 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t part = begin; part < end; ++part) {
                std::size_t starts = 0;
                for (std::size_t i = bound(part); i < bound(part + 1); ++i)
                    starts += starts_label(i);
                starts_[part + 1] = starts;
            }
        });
        worker.alone([&] {
            for (std::size_t part = 0; part < parts; ++part) starts_[part + 1] += starts_[part];
            distinct_.resize(starts_[parts]);
        });
        worker.share(0, parts, 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t part = begin; part < end; ++part) {
                std::size_t labels = starts_[part];
                for (std::size_t i = bound(part); i < bound(part + 1); ++i) {
                    if (starts_label(i)) distinct_[labels++] = sorted[i].key;
                    rank_at(sorted[i].position, static_cast<NodeId>(labels - 1));
                }
            }
        });
    }

    const HeldColumn* columns_[2];
    std::size_t rows_;
    bool unsigned_keys_;
    RankColumn out_[2];
    std::vector<std::uint64_t> lows_, highs_;
    std::uint64_t low_ = 0;
    bool dense_ = false;
    std::unique_ptr<NodeId[]> table_;
    std::vector<std::atomic<std::uint8_t>> seen_;
    std::unique_ptr<Entry[]> entries_, merged_;
    std::vector<std::size_t> starts_;
    std::vector<std::uint64_t> distinct_;
    std::atomic<std::size_t> beyond_{no_row};
};

py::tuple number_columns(const py::object& sources_object, const py::object& targets_object,
                         int threads) {
    require_threads(threads);
    const HeldColumn sources(sources_object, "sources");
    const HeldColumn targets(targets_object, "targets");
    require_equal_lengths(sources, targets);
    if (sources.size() > std::size_t{std::numeric_limits<NodeId>::max()}) {
        throw py::value_error("more than 2147483647 rows cannot be numbered with 32-bit ids");
    }
    Numbering numbering(sources, targets);
    polling::Polling polling;
    {
        py::gil_scoped_release release;
        Team team(2 * sources.size() < (std::size_t{1} << 17) ? 1 : threads);
        team.run(polling.stop(), [&](Worker& worker) { numbering.run(worker); });
    }
    if (const auto row = numbering.beyond_int64()) {
        const HeldColumn& column = *row < sources.size() ? sources : targets;
        const std::size_t k = *row % sources.size();
        const std::string value = column.with_type([&](auto type, auto swap) {
            return decimal(column.at<decltype(type), decltype(swap)::value>(k));
        });
        throw py::value_error(column.role() + "[" + std::to_string(k) + "] is " + value +
                              ", beyond the int64 range of the signed labels of the other column");
    }
    return py::make_tuple(numbering.labels(), numbering.take_ranks(true),
                          numbering.take_ranks(false));
}

// The labels written in decimal, as the names of the nodes they number.
std::shared_ptr<NodeNames> decimal_names(const LabelColumn& column) {
    auto names = std::make_shared<NodeNames>();
    std::array<char, 24> digits{};
    names->reserve(column.values.size(), column.values.size() * 8);
    for (const std::uint64_t value : column.values) {
        const auto written =
            column.is_signed ? std::to_chars(digits.data(), digits.data() + digits.size(),
                                             static_cast<std::int64_t>(value))
                             : std::to_chars(digits.data(), digits.data() + digits.size(), value);
        names->push_back({digits.data(), static_cast<std::size_t>(written.ptr - digits.data())});
    }
    return names;
}

}  // namespace

void bind_edge_columns(py::module_& m, py::class_<CommunityGraph>& graph) {
    py::class_<LabelColumn>(m, "LabelColumn", py::buffer_protocol())
        .def_buffer([](LabelColumn& column) {
            constexpr auto item = static_cast<py::ssize_t>(sizeof(std::uint64_t));
            return py::buffer_info(column.values.data(), item, column.is_signed ? "q" : "Q", 1,
                                   {static_cast<py::ssize_t>(column.values.size())}, {item}, true);
        })
        .def("__len__", [](const LabelColumn& column) { return column.values.size(); })
        .def("names", &decimal_names,
             "The labels in decimal as NodeNames: the name of node i is labels[i].");
    py::class_<RankColumn>(m, "RankColumn", py::buffer_protocol())
        .def_buffer([](RankColumn& column) {
            constexpr auto item = static_cast<py::ssize_t>(sizeof(NodeId));
            return py::buffer_info(column.ranks.get(), item,
                                   py::format_descriptor<NodeId>::format(), 1,
                                   {static_cast<py::ssize_t>(column.size)}, {item}, true);
        })
        .def("__len__", [](const RankColumn& column) { return column.size; });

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
