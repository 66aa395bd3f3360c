// Edges given as two 1-D integer columns, read in place: CommunityGraph.from_columns reads the
// pairs (sources[k], targets[k]) through the buffer protocol chunk by chunk while the engine
// builds, so no (m, 2) copy is ever made; number_columns turns two columns of arbitrary integer
// labels into their ranks among the distinct labels, ready for from_columns.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "edge_input.hpp"
#include "engine/thread_team.hpp"
#include "engine_parts.hpp"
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
    std::vector<NodeId> ranks;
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

// An item as a 64-bit integer of its signedness.
template <class T>
auto wide(T value) {
    if constexpr (std::is_signed_v<T>) {
        return std::int64_t{value};
    } else {
        return std::uint64_t{value};
    }
}

// One 1-D integer buffer, held for the length of a call. It is released with the GIL held: the
// caller keeps the GIL released only while the column is alive.
class HeldColumn {
public:
    HeldColumn(py::handle object, const char* role) : role_(role) {
        if (PyObject_GetBuffer(object.ptr(), &buffer_, PyBUF_RECORDS_RO) != 0) {
            PyErr_Clear();
            buffer_.obj = nullptr;
            throw py::type_error(std::string(role) +
                                 " must be a 1-D buffer of integers (a numpy array, "
                                 "array.array, memoryview), got " +
                                 Py_TYPE(object.ptr())->tp_name);
        }
        if (buffer_.ndim != 1) {
            std::string shape = "(";
            for (int d = 0; d < buffer_.ndim; ++d) {
                shape += (d != 0 ? ", " : "") + std::to_string(buffer_.shape[d]);
            }
            shape += buffer_.ndim == 1 ? ",)" : ")";
            throw py::value_error("expected a 1-D column of node ids for " + role_ +
                                  ", got shape " + shape);
        }
        if (!integer_items::integer_format(buffer_.format, buffer_.itemsize, is_signed_, swap_)) {
            throw py::type_error("node ids must be integers, got a buffer of format '" +
                                 std::string(buffer_.format != nullptr ? buffer_.format : "B") +
                                 "' for " + role_);
        }
        data_ = static_cast<const char*>(buffer_.buf);
        size_ = static_cast<std::size_t>(buffer_.shape[0]);
        stride_ = buffer_.strides[0];
    }
    HeldColumn(const HeldColumn&) = delete;
    HeldColumn& operator=(const HeldColumn&) = delete;
    ~HeldColumn() {
        if (buffer_.obj != nullptr) PyBuffer_Release(&buffer_);
    }

    std::size_t size() const { return size_; }
    const std::string& role() const { return role_; }

    // visit(T{}, std::bool_constant<swap>{}) with the column's item type and byte order.
    template <class Visit>
    decltype(auto) with_type(Visit&& visit) const {
        return integer_items::with_type(buffer_.itemsize, is_signed_, [&](auto type) {
            return swap_ ? visit(type, std::true_type{}) : visit(type, std::false_type{});
        });
    }

    template <class T, bool Swap>
    T at(std::size_t k) const {
        return integer_items::load<T>(data_ + static_cast<Py_ssize_t>(k) * stride_, Swap);
    }

    bool is_signed() const { return is_signed_; }
    Py_ssize_t itemsize() const { return buffer_.itemsize; }

private:
    Py_buffer buffer_{};
    std::string role_;
    const char* data_ = nullptr;
    std::size_t size_ = 0;
    Py_ssize_t stride_ = 0;
    bool is_signed_ = false;
    bool swap_ = false;
};

// The pairs of two columns as the engine reads them: each column decoded into its half of the
// scratch pairs by a reader chosen once for its type and byte order.
class ColumnPairs {
public:
    ColumnPairs(const HeldColumn& sources, const HeldColumn& targets)
        : sources_(sources), targets_(targets) {
        read_sources_ = sources.with_type([](auto type, auto swap) {
            return &read_end<decltype(type), decltype(swap)::value, true>;
        });
        read_targets_ = targets.with_type([](auto type, auto swap) {
            return &read_end<decltype(type), decltype(swap)::value, false>;
        });
    }

    EdgeList view() const { return {sources_.size(), &read, this}; }

private:
    using EndReader = void (*)(const HeldColumn& column, std::size_t begin, std::size_t count,
                               Edge* scratch);

    template <class T, bool Swap, bool Source>
    static void read_end(const HeldColumn& column, std::size_t begin, std::size_t count,
                         Edge* scratch) {
        for (std::size_t k = 0; k < count; ++k) {
            // Widened first: a one-byte item is a number, never a character.
            const auto id = static_cast<NodeId>(wide(column.at<T, Swap>(begin + k)));
            if constexpr (Source) {
                scratch[k].first = id;
            } else {
                scratch[k].second = id;
            }
        }
    }

    static const Edge* read(const void* source, std::size_t begin, std::size_t count,
                            Edge* scratch) {
        const auto& pairs = *static_cast<const ColumnPairs*>(source);
        pairs.read_sources_(pairs.sources_, begin, count, scratch);
        pairs.read_targets_(pairs.targets_, begin, count, scratch);
        return scratch;
    }

    const HeldColumn& sources_;
    const HeldColumn& targets_;
    EndReader read_sources_ = nullptr;
    EndReader read_targets_ = nullptr;
};

// A value of a column as text, whatever its type (one byte is a number, not a character).
template <class T>
std::string decimal(T value) {
    if constexpr (sizeof(T) == 1) {
        return std::to_string(static_cast<int>(value));
    } else {
        return std::to_string(value);
    }
}

// The largest value of a column, as a 64-bit signed integer clamped to the int32 range + 1 (only
// whether it is a node id matters), or nullopt for an empty column.
std::optional<std::int64_t> largest(const HeldColumn& column) {
    if (column.size() == 0) return std::nullopt;
    return column.with_type([&](auto type, auto swap) {
        using T = decltype(type);
        T most = column.at<T, decltype(swap)::value>(0);
        for (std::size_t k = 1; k < column.size(); ++k) {
            most = std::max(most, column.at<T, decltype(swap)::value>(k));
        }
        constexpr std::int64_t beyond = std::int64_t{std::numeric_limits<NodeId>::max()} + 1;
        if constexpr (std::is_unsigned_v<T>) {
            return static_cast<std::uint64_t>(most) > static_cast<std::uint64_t>(beyond)
                       ? beyond
                       : static_cast<std::int64_t>(most);
        } else {
            return std::min<std::int64_t>(most, beyond);
        }
    });
}

// The first pair k with an end outside 0..node_count-1, refused as the engine refuses one: the
// engine itself only sees ids cut to 32 bits, so a column whose type holds more is checked here.
void refuse_ids_beyond_int32(const HeldColumn& sources, const HeldColumn& targets,
                             NodeId node_count) {
    const auto wide = [](const HeldColumn& column) {
        return column.itemsize() == 8 || (column.itemsize() == 4 && !column.is_signed());
    };
    if (!wide(sources) && !wide(targets)) return;
    const auto valid_at = [node_count](const HeldColumn& column, std::size_t k) {
        return column.with_type([&](auto type, auto swap) {
            using T = decltype(type);
            const T value = column.at<T, decltype(swap)::value>(k);
            if constexpr (std::is_signed_v<T>) {
                if (value < 0) return false;
            }
            return static_cast<std::uint64_t>(value) < static_cast<std::uint64_t>(node_count);
        });
    };
    const auto text_at = [](const HeldColumn& column, std::size_t k) {
        return column.with_type([&](auto type, auto swap) {
            return decimal(column.at<decltype(type), decltype(swap)::value>(k));
        });
    };
    for (std::size_t k = 0; k < sources.size(); ++k) {
        const bool source_valid = valid_at(sources, k);
        if (source_valid && valid_at(targets, k)) continue;
        const std::string u = text_at(sources, k), v = text_at(targets, k);
        const std::string range = node_count == 0
                                      ? "there are none in a graph of 0 nodes"
                                      : "valid ids are 0 to " + std::to_string(node_count - 1) +
                                            " for " + std::to_string(node_count) + " nodes";
        std::string message = "edge " + std::to_string(k) + " is (";
        for (const std::string& part :
             {u, std::string(", "), v, std::string("): node id "), source_valid ? v : u,
              std::string(" is out of range; "), range}) {
            message += part;
        }
        throw py::value_error(message);
    }
}

void require_threads(int threads) {
    if (threads < 1)
        throw py::value_error("threads must be at least 1, got " + std::to_string(threads));
}

void require_equal_lengths(const HeldColumn& sources, const HeldColumn& targets) {
    if (sources.size() != targets.size()) {
        throw py::value_error(
            "sources and targets differ in length: " + std::to_string(sources.size()) + " and " +
            std::to_string(targets.size()));
    }
}

std::unique_ptr<CommunityGraph> build_from_columns(const std::optional<NodeId>& node_count,
                                                   const py::object& sources_object,
                                                   const py::object& targets_object, int threads,
                                                   const py::object& progress,
                                                   std::uint64_t threads_from) {
    require_threads(threads);
    const HeldColumn sources(sources_object, "sources");
    const HeldColumn targets(targets_object, "targets");
    require_equal_lengths(sources, targets);
    NodeId count = 0;
    if (node_count) {
        count = *node_count;
    } else {
        // One more than the largest id, as for an (m, 2) array; no node for no edges. A largest
        // id beyond the 32-bit range is left for the check below to name.
        const std::int64_t most =
            std::max(largest(sources).value_or(-1), largest(targets).value_or(-1));
        count = static_cast<NodeId>(
            std::clamp<std::int64_t>(most + 1, 0, std::numeric_limits<NodeId>::max()));
    }
    refuse_ids_beyond_int32(sources, targets, count);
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

class Numbering {
public:
    Numbering(const HeldColumn& sources, const HeldColumn& targets)
        : sources_(sources), targets_(targets), rows_(sources.size()) {
        unsigned_keys_ = !sources.is_signed() && !targets.is_signed();
    }

    // Runs on every worker of a team.
    void run(Worker& worker) {
        read_keys(worker);
        if (worker.index() == 0) choose_method();
        worker.barrier();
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

    RankColumn take_ranks(bool of_sources) {
        RankColumn column;
        column.ranks.resize(rows_);
        const std::size_t offset = of_sources ? 0 : rows_;
        std::copy(ranks_.begin() + static_cast<std::ptrdiff_t>(offset),
                  ranks_.begin() + static_cast<std::ptrdiff_t>(offset + rows_),
                  column.ranks.begin());
        return column;
    }

    // A label that a signed key cannot hold beside signed labels, if any.
    std::optional<std::size_t> beyond_int64() const { return beyond_int64_; }

private:
    static constexpr std::size_t grain = std::size_t{1} << 16;

    void read_keys(Worker& worker) {
        if (worker.index() == 0) {
            keys_.resize(2 * rows_);
            ranks_.resize(2 * rows_);
        }
        worker.barrier();
        read_column(worker, sources_, 0);
        read_column(worker, targets_, rows_);
        if (worker.index() == 0) {
            if (beyond_.load() != no_row) beyond_int64_ = beyond_.load();
        }
        worker.barrier();
    }

    static constexpr std::size_t no_row = std::numeric_limits<std::size_t>::max();

    void read_column(Worker& worker, const HeldColumn& column, std::size_t offset) {
        column.with_type([&](auto type, auto swap) {
            using T = decltype(type);
            worker.share(0, rows_, grain, [&](std::size_t begin, std::size_t end) {
                for (std::size_t k = begin; k < end; ++k) {
                    const T value = column.at<T, decltype(swap)::value>(k);
                    std::uint64_t key = 0;
                    if constexpr (std::is_signed_v<T>) {
                        key =
                            static_cast<std::uint64_t>(static_cast<std::int64_t>(value)) ^ sign_bit;
                    } else {
                        key = static_cast<std::uint64_t>(value);
                        if (!unsigned_keys_) {
                            if (key >= sign_bit) note_beyond(offset + k);
                            key ^= sign_bit;
                        }
                    }
                    keys_[offset + k] = key;
                }
            });
        });
    }

    void note_beyond(std::size_t row) {
        std::size_t seen = beyond_.load(std::memory_order_relaxed);
        while (row < seen && !beyond_.compare_exchange_weak(seen, row)) {}
    }

    void choose_method() {
        if (keys_.empty()) {
            dense_ = true;
            return;
        }
        const auto [low, high] = std::minmax_element(keys_.begin(), keys_.end());
        low_ = *low;
        const std::uint64_t span = *high - *low;
        // A table of one entry per value in the range is cheaper than a sort when the range is
        // no wider than a few times the number of values (ids numbered densely, with gaps).
        dense_ = span < std::max<std::uint64_t>(2 * keys_.size(), std::uint64_t{1} << 16);
        if (dense_) {
            table_.assign(static_cast<std::size_t>(span) + 1, 0);
            seen_ = std::vector<std::atomic<std::uint8_t>>(table_.size());
        }
    }

    void rank_dense(Worker& worker) {
        worker.share(0, keys_.size(), grain, [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k) {
                // Every worker that finds a value stores the same 1: the order of stores is moot.
                seen_[static_cast<std::size_t>(keys_[k] - low_)].store(1,
                                                                       std::memory_order_relaxed);
            }
        });
        if (worker.index() == 0) {
            NodeId next = 0;
            for (std::size_t i = 0; i < table_.size(); ++i) {
                if (seen_[i].load(std::memory_order_relaxed) != 0) {
                    table_[i] = next++;
                    distinct_.push_back(low_ + i);
                }
            }
        }
        worker.barrier();
        worker.share(0, keys_.size(), grain, [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k)
                ranks_[k] = table_[static_cast<std::size_t>(keys_[k] - low_)];
        });
    }

    bool workers_sort_parts(const Worker& worker) const {
        return part_count(worker, keys_.size(), grain) > 1;
    }

    void rank_sorted(Worker& worker) {
        // Each worker sorts a part of a copy of the keys; the parts are merged pairwise, a round
        // at a time, so the sorted result is the same on any number of workers.
        if (worker.index() == 0) {
            sorted_ = keys_;
            if (workers_sort_parts(worker)) merged_.resize(keys_.size());
        }
        worker.barrier();
        const std::size_t parts = part_count(worker, sorted_.size(), grain);
        const auto bound = [&](std::size_t part) { return sorted_.size() * part / parts; };
        const auto at = [&](std::size_t position) {
            return sorted_.begin() + static_cast<std::ptrdiff_t>(position);
        };
        worker.share(0, parts, 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t part = begin; part < end; ++part)
                std::sort(at(bound(part)), at(bound(part + 1)));
        });
        // Each round merges pairs of runs from one buffer into the other.
        bool in_merged = false;
        for (std::size_t width = 1; width < parts; width *= 2) {
            const std::vector<std::uint64_t>& from = in_merged ? merged_ : sorted_;
            std::vector<std::uint64_t>& into = in_merged ? sorted_ : merged_;
            const auto in = [&](const std::vector<std::uint64_t>& buffer, std::size_t part) {
                return buffer.begin() + static_cast<std::ptrdiff_t>(bound(part));
            };
            const std::size_t merges = (parts + 2 * width - 1) / (2 * width);
            worker.share(0, merges, 1, [&](std::size_t begin, std::size_t end) {
                for (std::size_t merge = begin; merge < end; ++merge) {
                    const std::size_t first = merge * 2 * width;
                    const std::size_t middle = std::min(first + width, parts);
                    const std::size_t last = std::min(first + 2 * width, parts);
                    std::merge(in(from, first), in(from, middle), in(from, middle), in(from, last),
                               into.begin() + static_cast<std::ptrdiff_t>(bound(first)));
                }
            });
            in_merged = !in_merged;
        }
        if (in_merged && worker.index() == 0) sorted_.swap(merged_);
        worker.barrier();
        if (worker.index() == 0) {
            sorted_.erase(std::unique(sorted_.begin(), sorted_.end()), sorted_.end());
            distinct_ = sorted_;
        }
        worker.barrier();
        worker.share(0, keys_.size(), grain, [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k) {
                ranks_[k] = static_cast<NodeId>(
                    std::lower_bound(distinct_.begin(), distinct_.end(), keys_[k]) -
                    distinct_.begin());
            }
        });
    }

    const HeldColumn& sources_;
    const HeldColumn& targets_;
    std::size_t rows_;
    bool unsigned_keys_ = false;
    std::vector<std::uint64_t> keys_;
    std::vector<std::uint64_t> sorted_;
    std::vector<std::uint64_t> merged_;
    std::vector<std::uint64_t> distinct_;
    std::vector<NodeId> table_;
    std::vector<std::atomic<std::uint8_t>> seen_;
    std::vector<NodeId> ranks_;
    std::uint64_t low_ = 0;
    bool dense_ = false;
    std::atomic<std::size_t> beyond_{no_row};
    std::optional<std::size_t> beyond_int64_;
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
        throw py::value_error(column.role() + "[" + std::to_string(k) + "] is " +
                              decimal(column.at<std::uint64_t, false>(k)) +
                              ", beyond the int64 range of the signed labels of the other column");
    }
    return py::make_tuple(numbering.labels(), numbering.take_ranks(true),
                          numbering.take_ranks(false));
}

}  // namespace

void bind_edge_columns(py::module_& m, py::class_<CommunityGraph>& graph) {
    py::class_<LabelColumn>(m, "LabelColumn", py::buffer_protocol())
        .def_buffer([](LabelColumn& column) {
            constexpr auto item = static_cast<py::ssize_t>(sizeof(std::uint64_t));
            return py::buffer_info(column.values.data(), item, column.is_signed ? "q" : "Q", 1,
                                   {static_cast<py::ssize_t>(column.values.size())}, {item}, true);
        })
        .def("__len__", [](const LabelColumn& column) { return column.values.size(); });
    py::class_<RankColumn>(m, "RankColumn", py::buffer_protocol())
        .def_buffer([](RankColumn& column) {
            constexpr auto item = static_cast<py::ssize_t>(sizeof(NodeId));
            return py::buffer_info(column.ranks.data(), item,
                                   py::format_descriptor<NodeId>::format(), 1,
                                   {static_cast<py::ssize_t>(column.ranks.size())}, {item}, true);
        })
        .def("__len__", [](const RankColumn& column) { return column.ranks.size(); });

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
