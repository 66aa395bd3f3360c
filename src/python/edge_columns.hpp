// Edges given as two 1-D integer columns, and any 1-D integer buffer, read in place through the
// buffer protocol: the columns held for a call, their pairs as an EdgePairs view, the node count
// they imply, and the refusal of ids that a 32-bit node id cannot hold.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "edge_input.hpp"
#include "engine/edge_pairs.hpp"

namespace edge_columns {

namespace py = pybind11;
using NodeId = orvi::EdgePairs::NodeId;
using Edge = orvi::EdgePairs::Edge;

// An item as a 64-bit integer of its signedness.
template <class T>
inline auto wide(T value) {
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

    orvi::EdgePairs view() const { return {sources_.size(), &read, this}; }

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
inline std::string decimal(T value) {
    if constexpr (sizeof(T) == 1) {
        return std::to_string(static_cast<int>(value));
    } else {
        return std::to_string(value);
    }
}

// The largest value of a column, as a 64-bit signed integer clamped to the int32 range + 1 (only
// whether it is a node id matters), or nullopt for an empty column.
inline std::optional<std::int64_t> largest(const HeldColumn& column) {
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
inline void refuse_ids_beyond_int32(const HeldColumn& sources, const HeldColumn& targets,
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
inline void require_equal_lengths(const HeldColumn& sources, const HeldColumn& targets) {
    if (sources.size() != targets.size()) {
        throw py::value_error(
            "sources and targets differ in length: " + std::to_string(sources.size()) + " and " +
            std::to_string(targets.size()));
    }
}

// The node count of a graph of two columns: `node_count` when given, else one more than the
// largest id, as for an (m, 2) array (no node for no edges); then every pair checked to hold
// ids within it. A largest id beyond the 32-bit range is left for that check to name.
inline NodeId checked_node_count(const std::optional<NodeId>& node_count, const HeldColumn& sources,
                                 const HeldColumn& targets) {
    require_equal_lengths(sources, targets);
    NodeId count = 0;
    if (node_count) {
        count = *node_count;
    } else {
        const std::int64_t most =
            std::max(largest(sources).value_or(-1), largest(targets).value_or(-1));
        count = static_cast<NodeId>(
            std::clamp<std::int64_t>(most + 1, 0, std::numeric_limits<NodeId>::max()));
    }
    refuse_ids_beyond_int32(sources, targets, count);
    return count;
}

}  // namespace edge_columns
