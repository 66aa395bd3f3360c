// One line of an edge-list file cut into its fields. A line is strict UTF-8; a "#" starts a
// comment that runs to the line's end; a line with a comma is one CSV record (double quotes,
// doubled quotes inside them, a space after a comma skipped, then every field trimmed of
// whitespace), any other line splits at runs of Unicode whitespace. A line with fields has two
// node names and at most one more column.
// Cost: one pass over the bytes of a plain ASCII line with no comma and no "#"; any other line
// takes a second pass that checks its UTF-8 and reads it character by character.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace orvi::edge_list_line {

// Longer lines are refused, so that a file with no line ends is never held whole.
constexpr std::size_t max_line_bytes = std::size_t{1} << 20;

// Why a line is refused.
enum class Problem : std::uint8_t { none, utf8, field_count, empty_name, carriage_return };

inline const char* problem_name(Problem problem) {
    switch (problem) {
        case Problem::utf8:
            return "utf8";
        case Problem::field_count:
            return "field_count";
        case Problem::empty_name:
            return "empty_name";
        case Problem::carriage_return:
            return "carriage_return";
        case Problem::none:
            break;
    }
    return "none";
}

// The fields of a line: how many there are, and the first three (the only ones ever kept).
struct Fields {
    int count = 0;
    std::array<std::string_view, 3> field;
    // Whether each of the first two fields is made of ASCII digits alone, and whether it is
    // kept as its value (see canonical_integer) with that value.
    std::array<bool, 2> digits{};
    std::array<bool, 2> valued{};
    std::array<std::uint64_t, 2> value{};
    std::string scratch;  // the text of CSV fields once their quotes are taken out

    void add(const unsigned char* begin, const unsigned char* end) {
        if (count < 3)
            field[static_cast<std::size_t>(count)] = {reinterpret_cast<const char*>(begin),
                                                      static_cast<std::size_t>(end - begin)};
        ++count;
    }
};

namespace detail {

enum ByteClass : std::uint8_t { plain, space, special, line_end };

// ASCII whitespace (as Unicode defines it, the separators \x1c-\x1f included) separates fields;
// "#", "," and every non-ASCII byte send a line to the full reading.
constexpr std::array<std::uint8_t, 256> byte_classes() {
    std::array<std::uint8_t, 256> classes{};
    for (int c = 0x09; c <= 0x0d; ++c) classes[static_cast<std::size_t>(c)] = space;
    for (int c = 0x1c; c <= 0x20; ++c) classes[static_cast<std::size_t>(c)] = space;
    classes['#'] = special;
    classes[','] = special;
    for (int c = 0x80; c < 0x100; ++c) classes[static_cast<std::size_t>(c)] = special;
    classes['\n'] = line_end;
    return classes;
}
inline constexpr std::array<std::uint8_t, 256> byte_class = byte_classes();

inline bool ascii_space(unsigned char c) { return c < 0x80 && byte_class[c] == space; }

// Bytes of the whitespace character that starts at p (inside valid UTF-8 ending at end), or 0.
// Beyond ASCII: U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
inline std::size_t space_at(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = *p;
    if (c < 0x80) return ascii_space(c) ? 1 : 0;
    const std::size_t left = static_cast<std::size_t>(end - p);
    if (c == 0xc2) return left >= 2 && (p[1] == 0x85 || p[1] == 0xa0) ? 2 : 0;
    if (left < 3) return 0;
    if (c == 0xe1) return p[1] == 0x9a && p[2] == 0x80 ? 3 : 0;
    if (c == 0xe2) {
        const bool general =
            p[1] == 0x80 && (p[2] <= 0x8a || p[2] == 0xa8 || p[2] == 0xa9 || p[2] == 0xaf);
        return general || (p[1] == 0x81 && p[2] == 0x9f) ? 3 : 0;
    }
    if (c == 0xe3) return p[1] == 0x80 && p[2] == 0x80 ? 3 : 0;
    return 0;
}

// Bytes of the whitespace character that ends at end (valid UTF-8 from begin), or 0.
inline std::size_t space_before(const unsigned char* begin, const unsigned char* end) {
    const auto size = static_cast<std::size_t>(end - begin);
    if (size == 0) return 0;
    if (end[-1] < 0x80) return ascii_space(end[-1]) ? 1 : 0;
    if (size >= 2 && end[-2] == 0xc2) return space_at(end - 2, end);
    if (size >= 3 && end[-3] >= 0xe0 && end[-3] < 0xf0) return space_at(end - 3, end);
    return 0;
}

// Bytes of the UTF-8 character whose first byte is c.
inline std::size_t char_bytes(unsigned char c) {
    if (c < 0x80) return 1;
    if (c < 0xe0) return 2;
    return c < 0xf0 ? 3 : 4;
}

// UTF-8 as a strict decoder takes it: shortest forms only, no surrogates, nothing past U+10FFFF.
inline bool valid_utf8(const unsigned char* p, const unsigned char* end) {
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        const auto left = static_cast<std::size_t>(end - p);
        auto tail = [&](std::size_t i) { return left > i && (p[i] & 0xc0) == 0x80; };
        if (c >= 0xc2 && c <= 0xdf) {
            if (!tail(1)) return false;
            p += 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            if (!tail(1) || !tail(2)) return false;
            if ((c == 0xe0 && p[1] < 0xa0) || (c == 0xed && p[1] > 0x9f)) return false;
            p += 3;
        } else if (c >= 0xf0 && c <= 0xf4) {
            if (!tail(1) || !tail(2) || !tail(3)) return false;
            if ((c == 0xf0 && p[1] < 0x90) || (c == 0xf4 && p[1] > 0x8f)) return false;
            p += 4;
        } else {
            return false;
        }
    }
    return true;
}

inline Problem judge(const Fields& fields) {
    if (fields.count == 0) return Problem::none;
    if (fields.count < 2 || fields.count > 3) return Problem::field_count;
    if (fields.field[0].empty() || fields.field[1].empty()) return Problem::empty_name;
    return Problem::none;
}

// Fields separated by runs of Unicode whitespace, in valid UTF-8.
inline Problem split_at_spaces(const unsigned char* p, const unsigned char* end, Fields& out) {
    for (;;) {
        while (p < end) {
            const std::size_t skip = space_at(p, end);
            if (skip == 0) break;
            p += skip;
        }
        if (p == end) return judge(out);
        const unsigned char* start = p;
        while (p < end && space_at(p, end) == 0) p += char_bytes(*p);
        out.add(start, p);
    }
}

// One CSV record: the state machine of Python's csv module with its default dialect and
// skipinitialspace, over the bytes (its special characters are all ASCII, and no UTF-8
// sequence holds an ASCII byte). The text ends the record as the end of a line does; a quoted
// field left open takes the rest of the text.
inline Problem split_csv(const unsigned char* p, const unsigned char* end, Fields& out) {
    enum State : std::uint8_t { record, field, unquoted, quoted, quote_in_quoted, after_cr };
    out.scratch.resize(static_cast<std::size_t>(end - p));
    auto* text = reinterpret_cast<unsigned char*>(out.scratch.data());
    std::size_t length = 0;
    std::size_t start = 0;
    std::array<std::size_t, 3> begins{};  // where the first three fields lie in the scratch
    std::array<std::size_t, 3> ends{};
    auto save = [&] {
        if (out.count < 3) {
            begins[static_cast<std::size_t>(out.count)] = start;
            ends[static_cast<std::size_t>(out.count)] = length;
        }
        ++out.count;
        start = length;
    };
    State state = record;
    for (; p < end; ++p) {
        const unsigned char c = *p;
        switch (state) {
            case record:
                if (c == '\r') {
                    state = after_cr;
                    break;
                }
                state = field;
                [[fallthrough]];
            case field:
                if (c == '\r') {
                    save();
                    state = after_cr;
                } else if (c == '"') {
                    state = quoted;
                } else if (c == ',') {
                    save();
                } else if (c != ' ') {
                    text[length++] = c;
                    state = unquoted;
                }
                break;
            case unquoted:
                if (c == '\r') {
                    save();
                    state = after_cr;
                } else if (c == ',') {
                    save();
                    state = field;
                } else {
                    text[length++] = c;
                }
                break;
            case quoted:
                if (c == '"')
                    state = quote_in_quoted;
                else
                    text[length++] = c;
                break;
            case quote_in_quoted:
                if (c == '"') {
                    text[length++] = c;
                    state = quoted;
                } else if (c == ',') {
                    save();
                    state = field;
                } else if (c == '\r') {
                    save();
                    state = after_cr;
                } else {
                    text[length++] = c;
                    state = unquoted;
                }
                break;
            case after_cr:
                if (c != '\r') return Problem::carriage_return;
                break;
        }
    }
    if (state != record && state != after_cr) save();
    const auto* base = reinterpret_cast<const unsigned char*>(out.scratch.data());
    for (int i = 0; i < out.count && i < 3; ++i) {
        const unsigned char* first = base + begins[static_cast<std::size_t>(i)];
        const unsigned char* last = base + ends[static_cast<std::size_t>(i)];
        for (std::size_t n; first < last && (n = space_at(first, last)) != 0;) first += n;
        for (std::size_t n; first < last && (n = space_before(first, last)) != 0;) last -= n;
        out.field[static_cast<std::size_t>(i)] = {reinterpret_cast<const char*>(first),
                                                  static_cast<std::size_t>(last - first)};
    }
    return judge(out);
}

inline Problem split_fully(const unsigned char* begin, const unsigned char* end, Fields& out) {
    out.count = 0;
    if (!valid_utf8(begin, end)) return Problem::utf8;
    const void* hash = std::memchr(begin, '#', static_cast<std::size_t>(end - begin));
    const unsigned char* text_end = hash ? static_cast<const unsigned char*>(hash) : end;
    if (std::memchr(begin, ',', static_cast<std::size_t>(text_end - begin)))
        return split_csv(begin, text_end, out);
    return split_at_spaces(begin, text_end, out);
}

}  // namespace detail

// Cuts `line` (without its "\n") into `out`; out.count is 0 for a line without fields (blank, or
// a comment alone). The views stay valid until the next call with the same `out`.
inline Problem split(std::string_view line, Fields& out) {
    using detail::byte_class;
    const auto* p = reinterpret_cast<const unsigned char*>(line.data());
    const unsigned char* const begin = p;
    const unsigned char* const end = p + line.size();
    out.count = 0;
    for (;;) {
        while (p < end && byte_class[*p] == detail::space) ++p;
        if (p == end) return detail::judge(out);
        const unsigned char* start = p;
        while (p < end && byte_class[*p] == detail::plain) ++p;
        if (p < end && byte_class[*p] == detail::special)
            return detail::split_fully(begin, end, out);
        out.add(start, p);
    }
}

// A name made of ASCII digits alone: a node number, in any number of digits.
inline bool is_integer(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name)
        if (c < '0' || c > '9') return false;
    return true;
}

// Integers of at most 18 digits written without a leading zero are kept as their value: no two
// such names share a value, and every value stays below 2^60.
constexpr std::size_t value_digits = 18;

inline bool canonical_integer(std::string_view name, std::uint64_t& value) {
    if (name.empty() || name.size() > value_digits || (name[0] == '0' && name.size() > 1))
        return false;
    std::uint64_t v = 0;
    for (const char c : name) {
        const auto digit = static_cast<unsigned>(c - '0');
        if (digit > 9) return false;
        v = v * 10 + digit;
    }
    value = v;
    return true;
}

// Sets what Fields says of the digits of its first two fields, from their text.
inline void classify(Fields& fields) {
    for (std::size_t i = 0; i < 2 && i < static_cast<std::size_t>(fields.count); ++i) {
        fields.digits[i] = is_integer(fields.field[i]);
        fields.valued[i] = canonical_integer(fields.field[i], fields.value[i]);
    }
}

// The common line in one pass: reads the line at p (a "\n" must follow somewhere) when it is
// ASCII without "#" or ",", classifying its fields on the way, and returns its "\n"; returns
// nullptr for any other line, which split() then reads.
inline const unsigned char* split_plain(const unsigned char* p, Fields& out) {
    using detail::byte_class;
    out.count = 0;
    for (;;) {
        while (byte_class[*p] == detail::space) ++p;
        if (*p == '\n') return p;
        const unsigned char* start = p;
        std::uint64_t value = 0;
        for (unsigned digit; (digit = static_cast<unsigned>(*p) - '0') < 10; ++p)
            value = value * 10 + digit;
        const bool digits = byte_class[*p] != detail::plain;
        while (byte_class[*p] == detail::plain) ++p;
        if (byte_class[*p] == detail::special) return nullptr;
        if (out.count < 2) {
            const auto i = static_cast<std::size_t>(out.count);
            const auto size = static_cast<std::size_t>(p - start);
            out.digits[i] = digits;
            out.valued[i] = digits && size <= value_digits && (size == 1 || *start != '0');
            out.value[i] = value;
        }
        out.add(start, p);
    }
}

}  // namespace orvi::edge_list_line
