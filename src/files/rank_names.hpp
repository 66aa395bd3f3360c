// Node names held as one text buffer and end offsets (the layout of NodeNames), handled as a
// whole for the ranks of a distributed run: their hashes (which rank interns a name), their
// numbering by first appearance, and the order of integer names (integer_numbering.hpp, the
// order in which the edge-list reader numbers them); and the per-rank passes over names and
// pairs that the exchanges between ranks need (the names the pairs use, the first row of every
// id, names taken by position), each linear, so that no rank sorts what it need not.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "files/edge_list_line.hpp"
#include "files/integer_numbering.hpp"
#include "files/name_interning.hpp"
#include "files/node_names.hpp"

namespace orvi::rank_names {

// Names as text and end offsets: name i is text[ends[i - 1], ends[i]) (from 0 for the first).
struct NameBuffer {
    const char* text = nullptr;
    const std::uint64_t* ends = nullptr;
    std::size_t count = 0;

    std::string_view operator[](std::size_t i) const {
        const std::uint64_t begin = i == 0 ? 0 : ends[i - 1];
        return {text + begin, static_cast<std::size_t>(ends[i] - begin)};
    }
};

inline std::vector<std::uint64_t> hashes(const NameBuffer& names) {
    std::vector<std::uint64_t> found(names.count);
    for (std::size_t i = 0; i < names.count; ++i) found[i] = name_interning::hash_bytes(names[i]);
    return found;
}

inline std::vector<std::uint8_t> integer_flags(const NameBuffer& names) {
    std::vector<std::uint8_t> found(names.count);
    for (std::size_t i = 0; i < names.count; ++i)
        found[i] = edge_list_line::is_integer(names[i]) ? 1 : 0;
    return found;
}

// The id of every name, ids from 0 in order of first appearance; `distinct` is their count.
inline std::vector<std::int64_t> first_appearance(const NameBuffer& names, std::size_t& distinct) {
    name_interning::StringTable table;
    std::vector<std::int64_t> ids(names.count);
    for (std::size_t i = 0; i < names.count; ++i) {
        const std::string_view name = names[i];
        ids[i] = table.intern(name, name_interning::hash_bytes(name));
    }
    distinct = table.size();
    return ids;
}

// The rank of every integer name among the distinct names, in integer order; `distinct` is
// their count. The runs of names already in order are merged (a rank's names, numbered by
// value by its reader, are one run; the names a rank receives, one run from each rank), and
// names in no order are sorted.
inline std::vector<std::int64_t> integer_ranks(const NameBuffer& names, std::size_t& distinct) {
    using integer_numbering::integer_before;
    const std::size_t count = names.count;
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = i;
    std::vector<std::size_t> runs{0};
    for (std::size_t i = 1; i < count; ++i)
        if (integer_before(names[i], names[i - 1])) runs.push_back(i);
    runs.push_back(count);
    const auto before = [&](std::size_t a, std::size_t b) {
        return integer_before(names[a], names[b]);
    };
    constexpr std::size_t most_runs = 256;  // beyond them, one sort costs less than the merges
    if (runs.size() - 1 > most_runs) {
        std::sort(order.begin(), order.end(), before);
    } else {
        std::vector<std::size_t> merged(count);
        for (std::size_t width = 1; width + 1 < runs.size(); width *= 2) {
            for (std::size_t first = 0; first + 1 < runs.size(); first += 2 * width) {
                const std::size_t middle = std::min(first + width, runs.size() - 1);
                const std::size_t last = std::min(first + 2 * width, runs.size() - 1);
                const auto at = [](std::vector<std::size_t>& of, std::size_t k) {
                    return of.begin() + static_cast<std::ptrdiff_t>(k);
                };
                std::merge(at(order, runs[first]), at(order, runs[middle]), at(order, runs[middle]),
                           at(order, runs[last]), at(merged, runs[first]), before);
            }
            order.swap(merged);
        }
    }
    std::vector<std::int64_t> ranks(count);
    std::int64_t rank = -1;
    for (std::size_t k = 0; k < count; ++k) {
        if (k == 0 || names[order[k - 1]] != names[order[k]]) ++rank;
        ranks[order[k]] = rank;
    }
    distinct = static_cast<std::size_t>(rank + 1);
    return ranks;
}

// For every integer name, how many of the `bounds` (distinct, in integer order) are not after
// it: the rank whose range of names holds it, when the bounds start the ranges after the first.
inline std::vector<std::int64_t> integer_ranges(const NameBuffer& bounds, const NameBuffer& names) {
    std::vector<std::int64_t> found(names.count);
    for (std::size_t i = 0; i < names.count; ++i) {
        const std::string_view name = names[i];
        std::size_t low = 0;
        std::size_t high = bounds.count;
        while (low < high) {  // the first bound after the name
            const std::size_t middle = low + (high - low) / 2;
            if (integer_numbering::integer_before(name, bounds[middle]))
                high = middle;
            else
                low = middle + 1;
        }
        found[i] = static_cast<std::int64_t>(low);
    }
    return found;
}

// The names that the node ids `ids` (below `name_count`) use: their indices in ascending order,
// or in order of first appearance, and every id renumbered among them (into `renumbered`).
inline std::vector<std::int64_t> used_names(const std::int32_t* ids, std::size_t count,
                                            std::size_t name_count, bool first_appearance,
                                            std::vector<std::int64_t>& renumbered) {
    std::vector<std::int64_t> given(name_count, -1);
    std::vector<std::int64_t> order;
    renumbered.resize(count);
    if (first_appearance) {
        for (std::size_t k = 0; k < count; ++k) {
            std::int64_t& id = given[static_cast<std::size_t>(ids[k])];
            if (id < 0) {
                id = static_cast<std::int64_t>(order.size());
                order.push_back(ids[k]);
            }
            renumbered[k] = id;
        }
        return order;
    }
    for (std::size_t k = 0; k < count; ++k) given[static_cast<std::size_t>(ids[k])] = 0;
    for (std::size_t i = 0; i < name_count; ++i) {
        if (given[i] < 0) continue;
        given[i] = static_cast<std::int64_t>(order.size());
        order.push_back(static_cast<std::int64_t>(i));
    }
    for (std::size_t k = 0; k < count; ++k) renumbered[k] = given[static_cast<std::size_t>(ids[k])];
    return order;
}

// The first row of every id 0..distinct-1 among `ids` (each of them present).
inline std::vector<std::int64_t> first_rows(const std::int64_t* ids, std::size_t count,
                                            std::size_t distinct) {
    std::vector<std::int64_t> first(distinct, -1);
    for (std::size_t k = count; k-- > 0;)
        first[static_cast<std::size_t>(ids[k])] = static_cast<std::int64_t>(k);
    return first;
}

// The names at `order`, in that order, as a text and end offsets.
inline void take(const NameBuffer& names, const std::int64_t* order, std::size_t count,
                 std::string& text, std::vector<std::uint64_t>& ends) {
    std::uint64_t total = 0;
    ends.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
        total += names[static_cast<std::size_t>(order[k])].size();
        ends[k] = total;
    }
    text.resize(static_cast<std::size_t>(total));
    char* out = text.data();
    for (std::size_t k = 0; k < count; ++k) {
        const std::string_view name = names[static_cast<std::size_t>(order[k])];
        std::copy(name.begin(), name.end(), out);
        out += name.size();
    }
}

inline NodeNames node_names(const NameBuffer& names) {
    NodeNames built;
    built.reserve(names.count, names.count == 0 ? 0 : names.ends[names.count - 1]);
    for (std::size_t i = 0; i < names.count; ++i) built.push_back(names[i]);
    return built;
}

}  // namespace orvi::rank_names
