// The rule of a header line, for every reader of edge-list text (one machine's and the ranks'):
// "yes" takes the first line with fields for a header, "no" never does, and "auto" does when
// none of its fields is an integer while every later line with fields names two integers, and
// there are at least two lines with fields. A first line read as an edge looks like a header
// when its two names are no integers (and, as the readers check, occur on no other line).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "files/edge_list_line.hpp"

namespace orvi::header_rule {

enum class Header : std::uint8_t { automatic, yes, no };

inline bool no_integer_among(const std::vector<std::string>& fields) {
    return std::none_of(fields.begin(), fields.end(),
                        [](const std::string& f) { return edge_list_line::is_integer(f); });
}

// Whether the first line with fields (`first`) is a header, of `lines_with_fields` in all.
inline bool takes_header(Header header, std::uint64_t lines_with_fields, bool later_integers,
                         const std::vector<std::string>& first) {
    if (header == Header::yes) return true;
    if (header == Header::no || lines_with_fields < 2 || !later_integers) return false;
    return no_integer_among(first);
}

// Whether the first line's names, read as an edge, look like a header's.
inline bool looks_like_header(const std::vector<std::string>& names) {
    return names.size() == 2 && no_integer_among(names);
}

}  // namespace orvi::header_rule
