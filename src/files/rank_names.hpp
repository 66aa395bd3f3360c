// Node names held as one text buffer and end offsets (the layout of NodeNames), handled as a
// whole for the ranks of a distributed run: their hashes (which rank interns a name), their
// numbering by first appearance, and the order of integer names (ascending value, then the
// text: "007" before "7"), the same order in which the edge-list reader numbers them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "files/edge_list_line.hpp"
#include "files/name_interning.hpp"
#include "files/node_names.hpp"

namespace rank_names {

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

// Whether integer name a comes before b: by value (names of any length), then by text.
inline bool integer_before(std::string_view a, std::string_view b) {
    auto significant = [](std::string_view name) {
        while (name.size() > 1 && name[0] == '0') name.remove_prefix(1);
        return name;
    };
    const std::string_view da = significant(a);
    const std::string_view db = significant(b);
    if (da.size() != db.size()) return da.size() < db.size();
    if (da != db) return da < db;
    return a < b;
}

// The rank of every integer name among the distinct names, in integer order; `distinct` is
// their count. Names of at most 18 significant digits are sorted by their value, the text
// compared only between names of one value (or longer ones).
inline std::vector<std::int64_t> integer_ranks(const NameBuffer& names, std::size_t& distinct) {
    struct Key {
        std::uint64_t value;  // UINT64_MAX: more than 18 significant digits
        std::size_t index;
    };
    std::vector<Key> keys(names.count);
    for (std::size_t i = 0; i < names.count; ++i) {
        std::string_view digits = names[i];
        while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
        std::uint64_t value = UINT64_MAX;
        if (digits.size() <= edge_list_line::value_digits) {
            value = 0;
            for (const char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
        }
        keys[i] = {value, i};
    }
    std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
        if (a.value != b.value) return a.value < b.value;
        return integer_before(names[a.index], names[b.index]);
    });
    std::vector<std::int64_t> ranks(names.count);
    std::int64_t rank = -1;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        if (k == 0 || keys[k - 1].value != keys[k].value ||
            names[keys[k - 1].index] != names[keys[k].index])
            ++rank;
        ranks[keys[k].index] = rank;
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
            if (integer_before(name, bounds[middle]))
                high = middle;
            else
                low = middle + 1;
        }
        found[i] = static_cast<std::int64_t>(low);
    }
    return found;
}

inline NodeNames node_names(const NameBuffer& names) {
    NodeNames built;
    built.reserve(names.count, names.count == 0 ? 0 : names.ends[names.count - 1]);
    for (std::size_t i = 0; i < names.count; ++i) built.push_back(names[i]);
    return built;
}

}  // namespace rank_names
