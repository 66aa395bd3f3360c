// Edge-list text read block by block into an EdgeFile, on several threads. The lines of a block
// are cut into one chunk per thread at line ends; each chunk is read on its own (the rules of a
// line are in edge_list_line.hpp) into two tokens per edge: a node number written without a
// leading zero (at most 18 digits) is its value, any other name an id in a table of the chunk's
// own names in order of first appearance. A short merge in file order then gives every name its
// id in one table of the file, so that first appearance is that of a reading front to back.
//
// The first line with fields may be a header, by the rule of header_rule.hpp. When every node
// name is a number, the nodes are numbered in the order of integer names (integer_numbering.hpp:
// by value, then by the text, "007" before "7"); otherwise in order of first appearance.
//
// Cost: one pass over the text on `threads` threads, then a merge proportional to the distinct
// names of each chunk. The reader keeps 8 bytes per edge end until finish() numbers the nodes, a
// bit per value up to the largest node number (or a sorted copy of the values, when they are
// sparse) and, for names that are not numbers, their text and a hash.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/thread_team.hpp"
#include "files/edge_file.hpp"
#include "files/edge_list_line.hpp"
#include "files/header_rule.hpp"
#include "files/integer_numbering.hpp"
#include "files/name_interning.hpp"

namespace orvi::edge_list {

// A refused file: the kind of fault, the line (from 1) it is on, the line's field count and text.
struct FormatError : std::exception {
    std::string kind;
    std::uint64_t line = 0;
    int fields = 0;
    std::string text;

    FormatError(std::string kind_, std::uint64_t line_, int fields_, std::string text_)
        : kind(std::move(kind_)), line(line_), fields(fields_), text(std::move(text_)) {}
    const char* what() const noexcept override { return kind.c_str(); }
};

// A feed or finish after finish() or after a refused line.
struct ReaderClosed : std::logic_error {
    ReaderClosed() : std::logic_error("the edge-list reader has finished or refused a line") {}
};

using header_rule::Header;

namespace detail {

using name_interning::hash_bytes;
using name_interning::KeyTable;
using name_interning::StringTable;

// Bit 63 marks a token that is a string id; a value token is below 10^18 < 2^60.
constexpr std::uint64_t string_flag = std::uint64_t{1} << 63;
// With string_flag, marks a string token that is already an id in the file's table (a name an
// earlier block had) rather than in the chunk's.
constexpr std::uint64_t known_flag = std::uint64_t{1} << 62;
constexpr std::uint64_t id_bits = known_flag - 1;
constexpr std::uint64_t max_nodes = 0x7fffffff;

// A growable array of tokens whose room is not written until used: a chunk reserves room for
// its largest possible count, and only the pages it fills take memory.
class Tokens {
public:
    void reserve(std::size_t room) {
        if (room <= room_) return;
        std::unique_ptr<std::uint64_t[]> grown(new std::uint64_t[room]);
        if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_ * sizeof(std::uint64_t));
        data_ = std::move(grown);
        room_ = room;
    }
    void push_back(std::uint64_t token) {
        if (size_ == room_) reserve(2 * room_ + 16);
        data_[size_++] = token;
    }
    std::size_t size() const { return size_; }
    std::uint64_t& operator[](std::size_t i) { return data_[i]; }
    std::uint64_t operator[](std::size_t i) const { return data_[i]; }

private:
    std::unique_ptr<std::uint64_t[]> data_;
    std::size_t size_ = 0;
    std::size_t room_ = 0;
};

// The first bad line of a chunk, its line counted from the chunk's start.
struct Fault {
    std::string kind;
    std::uint64_t line = 0;
    int fields = 0;
    std::string text;
};

// What one chunk of lines holds.
struct Chunk {
    std::uint64_t lines = 0;
    std::uint64_t edges = 0;  // lines with fields, the first included
    bool third_column = false;
    bool later_integers = true;  // every line with fields after the first names two numbers
    bool first_integers = false;
    std::vector<std::string> first;  // the fields of the first line with fields
    // Two per edge; the first line's two are filled in by the merge, as that line may be the
    // file's header.
    Tokens tokens;
    StringTable names;         // names that are not kept as values nor known, by chunk id
    bool known_names = false;  // some tokens hold ids in the file's table
    std::uint64_t largest_value = 0;
    bool has_values = false;
    std::optional<Fault> fault;
};

inline const std::string_view byte_order_mark = "\xef\xbb\xbf";

inline std::string shown(std::string_view line) {
    return std::string(line.substr(0, edge_list_line::max_line_bytes));
}

// Reads the lines of [begin, end) (each ended by "\n") into `chunk`, stopping at a bad line.
// Names of the file's table so far (`known`, read only) are given their file ids at once, so
// that a chunk's own table holds only the names new to the file.
inline void read_chunk(const char* begin, const char* end, bool starts_file,
                       const StringTable& known, Chunk& chunk) {
    using edge_list_line::Problem;
    edge_list_line::Fields fields;
    // At most one edge per four bytes ("a b\n"); pages never written cost nothing.
    chunk.tokens.reserve(static_cast<std::size_t>(end - begin) / 2 + 2);
    // Names wait here for their look-up while the next lines are read, so that the table
    // slots of several are fetched from memory at once; they are looked up in file order, which
    // keeps the chunk's ids in order of first appearance.
    struct Waiting {
        std::size_t token = 0;
        std::string_view name;
        std::uint64_t hash = 0;
    };
    constexpr std::size_t ahead = 16;
    std::array<Waiting, 2 * ahead> waiting;
    std::size_t oldest = 0;
    std::size_t newest = 0;
    auto look_up = [&](const Waiting& name) {
        if (known.size() != 0) {
            const std::uint32_t id = known.find(name.name, name.hash);
            if (id != StringTable::absent) {
                chunk.known_names = true;
                chunk.tokens[name.token] = string_flag | known_flag | id;
                return;
            }
        }
        chunk.tokens[name.token] = string_flag | chunk.names.intern(name.name, name.hash);
    };
    auto look_up_until = [&](std::size_t left) {
        for (; newest - oldest > left; ++oldest) look_up(waiting[oldest % waiting.size()]);
    };
    auto token = [&](std::size_t i) -> std::uint64_t {
        if (fields.valued[i]) {
            chunk.largest_value = std::max(chunk.largest_value, fields.value[i]);
            chunk.has_values = true;
            return fields.value[i];
        }
        const std::string_view name = fields.field[i];
        const std::uint64_t hash = hash_bytes(name);
        known.prefetch(hash);
        chunk.names.prefetch(hash);
        waiting[newest++ % waiting.size()] = {chunk.tokens.size(), name, hash};
        return 0;
    };
    const auto* p = reinterpret_cast<const unsigned char*>(begin);
    const auto* const stop = reinterpret_cast<const unsigned char*>(end);
    if (starts_file &&
        std::string_view(begin, static_cast<std::size_t>(end - begin)).substr(0, 3) ==
            byte_order_mark)
        p += 3;
    while (p < stop) {
        const unsigned char* line_begin = p;
        ++chunk.lines;
        const unsigned char* line_end = edge_list_line::split_plain(p, fields);
        Problem problem = Problem::none;
        const bool plain = line_end != nullptr;
        if (!plain) {
            line_end = static_cast<const unsigned char*>(
                std::memchr(p, '\n', static_cast<std::size_t>(stop - p)));
            const std::string_view line(reinterpret_cast<const char*>(line_begin),
                                        static_cast<std::size_t>(line_end - line_begin));
            if (line.size() <= edge_list_line::max_line_bytes) {
                problem = edge_list_line::split(line, fields);
                edge_list_line::classify(fields);
            }
        } else {
            problem = edge_list_line::detail::judge(fields);
        }
        p = line_end + 1;
        const std::string_view line(reinterpret_cast<const char*>(line_begin),
                                    static_cast<std::size_t>(line_end - line_begin));
        if (line.size() > edge_list_line::max_line_bytes) {
            chunk.fault = Fault{"line_too_long", chunk.lines, 0, shown(line)};
            return;
        }
        if (problem != Problem::none) {
            chunk.fault = Fault{edge_list_line::problem_name(problem), chunk.lines, fields.count,
                                std::string(line)};
            return;
        }
        if (fields.count == 0) continue;
        chunk.third_column |= fields.count == 3;
        ++chunk.edges;
        const bool integers = fields.digits[0] && fields.digits[1];
        if (chunk.edges == 1) {
            for (int i = 0; i < fields.count; ++i)
                chunk.first.emplace_back(fields.field[static_cast<std::size_t>(i)]);
            chunk.first_integers = integers;
            chunk.tokens.push_back(0);
            chunk.tokens.push_back(0);
            continue;
        }
        chunk.later_integers = chunk.later_integers && integers;
        chunk.tokens.push_back(token(0));
        chunk.tokens.push_back(token(1));
        // The fields of a line read by split() may live in its scratch text, which the next
        // such line overwrites.
        look_up_until(plain ? ahead : 0);
    }
    look_up_until(0);
}

// The tokens of a chunk kept until the nodes are numbered, from `begin` (2 when they start with
// the header's).
struct Kept {
    Tokens tokens;
    std::size_t begin = 0;
    std::size_t edges() const { return (tokens.size() - begin) / 2; }
};

// Integer names that are not kept as values ("007", or of more than 18 digits), in node order:
// by value, then by text.
struct LongInteger {
    std::string_view name;
    std::string_view digits;  // without leading zeros
    std::uint32_t id = 0;     // in the file's table of names
};

inline bool before(const LongInteger& a, const LongInteger& b) {
    return integer_numbering::integer_before(a.name, b.name);
}

// Set bits of a word, without the library call that a build for any x86-64 makes of it.
inline std::uint64_t bit_count(std::uint64_t word) {
    word = word - ((word >> 1) & 0x5555555555555555ULL);
    word = (word & 0x3333333333333333ULL) + ((word >> 2) & 0x3333333333333333ULL);
    word = (word + (word >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
    return (word * 0x0101010101010101ULL) >> 56;
}

inline void append_number(NodeNames& names, std::uint64_t value) {
    char text[24];
    const auto written = std::to_chars(text, text + sizeof text, value);
    names.push_back({text, static_cast<std::size_t>(written.ptr - text)});
}

}  // namespace detail

class EdgeListReader {
public:
    EdgeListReader(Header header, int threads) : header_(header), threads_(threads) {}

    // Complete lines read so far.
    std::uint64_t lines() const { return lines_; }

    // Reads every line that `data` completes; the text after its last "\n" waits for more.
    void feed(const char* data, std::size_t size) {
        check_open();
        try {
            feed_text(data, size);
        } catch (...) {
            closed_ = true;
            throw;
        }
    }

    // Reads the last line (the text after the last "\n") and numbers the nodes.
    std::shared_ptr<EdgeFile> finish() {
        check_open();
        closed_ = true;
        if (!tail_.empty()) {
            std::string last;
            last.swap(tail_);
            last.push_back('\n');
            std::vector<detail::Chunk> chunks(1);
            detail::read_chunk(last.data(), last.data() + last.size(), lines_ == 0, names_,
                               chunks[0]);
            merge(chunks);
        }
        return number();
    }

private:
    void check_open() const {
        if (closed_) throw ReaderClosed();
    }

    void refuse_long_line(std::string_view start) const {
        throw FormatError("line_too_long", lines_ + 1, 0,
                          std::string(start.substr(0, edge_list_line::max_line_bytes)));
    }

    void feed_text(const char* data, std::size_t size) {
        const char* last_end = data + size;
        while (last_end > data && last_end[-1] != '\n') --last_end;
        if (last_end == data) {
            if (tail_.size() + size > edge_list_line::max_line_bytes)
                refuse_long_line(tail_ + std::string(data, std::min(size, std::size_t{1} << 20)));
            tail_.append(data, size);
            return;
        }
        const char* rest = data;
        const char* const complete = last_end;  // just past the last "\n"
        std::string joined;                     // the carried tail and the rest of its line
        if (!tail_.empty()) {
            const char* first_end = static_cast<const char*>(std::memchr(data, '\n', size)) + 1;
            if (tail_.size() + static_cast<std::size_t>(first_end - data) - 1 >
                edge_list_line::max_line_bytes)
                refuse_long_line(tail_);
            joined.swap(tail_);
            joined.append(data, first_end);
            rest = first_end;
        }
        // The chunks' ranges, cut at line ends.
        std::vector<std::pair<const char*, const char*>> ranges;
        if (!joined.empty()) ranges.emplace_back(joined.data(), joined.data() + joined.size());
        const auto parts = static_cast<std::size_t>(threads_);
        const auto length = static_cast<std::size_t>(complete - rest);
        const char* from = rest;
        for (std::size_t i = 1; i <= parts && from < complete; ++i) {
            const char* to = complete;
            if (i < parts) {
                const char* target = rest + length / parts * i;
                if (target < from) target = from;
                to = static_cast<const char*>(
                         std::memchr(target, '\n', static_cast<std::size_t>(complete - target))) +
                     1;
            }
            if (to > from) ranges.emplace_back(from, to);
            from = to;
        }
        std::vector<detail::Chunk> chunks(ranges.size());
        const bool starts_file = lines_ == 0;
        // Threads pay for themselves only on large blocks; small ones are cut the same way.
        const int team = length >= (std::size_t{1} << 18) ? threads_ : 1;
        in_parallel(chunks.size(), team, [&](std::size_t i) {
            detail::read_chunk(ranges[i].first, ranges[i].second, starts_file && i == 0, names_,
                               chunks[i]);
        });
        merge(chunks);
        tail_.assign(complete, data + size);
        if (tail_.size() > edge_list_line::max_line_bytes) refuse_long_line(tail_);
    }

    // The file-wide token of a name of a chunk's first line.
    std::uint64_t file_token(const std::string& name) {
        std::uint64_t value = 0;
        if (edge_list_line::canonical_integer(name, value)) {
            note_value(value);
            return value;
        }
        return detail::string_flag | intern(name, detail::hash_bytes(name));
    }

    std::uint32_t intern(std::string_view name, std::uint64_t hash) {
        const std::uint32_t id = names_.intern(name, hash);
        if (names_.size() > detail::max_nodes)
            throw FormatError("too_many_nodes", lines_, 0, std::string());
        return id;
    }

    void note_value(std::uint64_t value) {
        largest_value_ = std::max(largest_value_, value);
        has_values_ = true;
    }

    // Takes the chunks' results in file order into the reader: the first fault is thrown; the
    // chunks' own names join the file's table in order and their tokens are renumbered.
    void merge(std::vector<detail::Chunk>& chunks) {
        // How far ahead the table slots of names are fetched.
        constexpr std::size_t lookahead = 16;
        std::uint64_t lines_before = lines_;
        for (detail::Chunk& chunk : chunks) {
            if (chunk.fault) {
                detail::Fault& fault = *chunk.fault;
                throw FormatError(std::move(fault.kind), lines_before + fault.line, fault.fields,
                                  std::move(fault.text));
            }
            lines_before += chunk.lines;
        }
        // Names the file already has are looked up on every thread; only the new ones are
        // added one at a time, in file order, which gives them the ids of a front-to-back read.
        std::vector<std::vector<std::uint32_t>> file_ids(chunks.size());
        std::size_t local_names = 0;
        for (const detail::Chunk& chunk : chunks) local_names += chunk.names.size();
        const int team = local_names >= (std::size_t{1} << 14) ? threads_ : 1;
        in_parallel(chunks.size(), team, [&](std::size_t c) {
            const detail::StringTable& local = chunks[c].names;
            std::vector<std::uint32_t>& ids = file_ids[c];
            ids.resize(local.size());
            for (std::size_t i = 0; i < ids.size(); ++i) {
                if (i + lookahead < ids.size()) names_.prefetch(local.hash(i + lookahead));
                ids[i] = names_.find(local[i], local.hash(i));
            }
        });
        // At most this many names in all after the merge: one rehash at most.
        names_.reserve(names_.size() + local_names);
        const std::size_t kept_before = kept_.size();
        std::vector<std::size_t> kept_of(chunks.size(), SIZE_MAX);
        std::vector<char> known_names(chunks.size(), 0);
        for (std::size_t c = 0; c < chunks.size(); ++c) {
            detail::Chunk& chunk = chunks[c];
            lines_ += chunk.lines;
            third_column_ |= chunk.third_column;
            if (chunk.edges == 0) continue;
            std::size_t begin = 0;
            if (!first_) {
                first_ = chunk.first;
                first_kept_ = kept_.size();
                later_integers_ = chunk.later_integers;
                if (header_ == Header::yes) begin = 2;
            } else {
                later_integers_ = later_integers_ && chunk.first_integers && chunk.later_integers;
            }
            edge_lines_ += chunk.edges;
            if (begin == 0) {
                chunk.tokens[0] = file_token(chunk.first[0]);
                chunk.tokens[1] = file_token(chunk.first[1]);
            }
            if (chunk.has_values) note_value(chunk.largest_value);
            std::vector<std::uint32_t>& ids = file_ids[c];
            for (std::size_t i = 0; i < ids.size(); ++i) {
                if (i + lookahead < ids.size() && ids[i + lookahead] == detail::StringTable::absent)
                    names_.prefetch(chunk.names.hash(i + lookahead));
                if (ids[i] == detail::StringTable::absent)
                    ids[i] = intern(chunk.names[i], chunk.names.hash(i));
            }
            chunk.names = {};
            known_names[c] = chunk.known_names;
            kept_of[c] = kept_.size();
            kept_.push_back({std::move(chunk.tokens), begin});
        }
        in_parallel(chunks.size(), threads_for(kept_before), [&](std::size_t c) {
            if (kept_of[c] == SIZE_MAX || (file_ids[c].empty() && !known_names[c])) return;
            detail::Tokens& tokens = kept_[kept_of[c]].tokens;
            const std::vector<std::uint32_t>& ids = file_ids[c];
            for (std::size_t k = 2; k < tokens.size(); ++k) {
                const std::uint64_t token = tokens[k];
                if (!(token & detail::string_flag)) continue;
                const std::uint64_t id = token & detail::id_bits;
                tokens[k] = detail::string_flag | (token & detail::known_flag ? id : ids[id]);
            }
        });
    }

    // Threads for the tokens kept since `from`: one for little work.
    int threads_for(std::size_t from) const {
        std::size_t tokens = 0;
        for (std::size_t k = from; k < kept_.size(); ++k) tokens += kept_[k].tokens.size();
        return tokens >= (std::size_t{1} << 16) ? threads_ : 1;
    }

    bool takes_header() const {
        return first_ && header_rule::takes_header(header_, edge_lines_, later_integers_, *first_);
    }

    std::shared_ptr<EdgeFile> number() {
        auto file = std::make_shared<EdgeFile>();
        file->third_column = third_column_;
        const bool header = takes_header();
        if (header && first_) {
            file->header = *first_;
            // "auto" read the header's names as the first edge; they are numbered nowhere.
            if (header_ == Header::automatic) kept_[first_kept_].begin = 2;
        }
        std::size_t edges = 0;
        for (const detail::Kept& kept : kept_) edges += kept.edges();
        bool all_integers = header_ == Header::automatic && header;
        if (!all_integers) {
            all_integers = true;
            for (std::size_t i = 0; i < names_.size() && all_integers; ++i)
                all_integers = edge_list_line::is_integer(names_[i]);
        }
        Background sized([&file, edges] { file->edges.resize(edges); });
        if (all_integers)
            number_by_value(*file, edges, sized);
        else if (!has_values_)
            number_strings(*file, edges, sized);
        else
            number_by_appearance(*file, edges, sized);
        kept_.clear();
        return file;
    }

    // Writes every kept edge through node(token), chunk by chunk, freeing the tokens.
    // `sized` makes room for them meanwhile (the first write of every page of a large array
    // costs as much as the writing of the edges).
    template <class Node>
    void write_edges(EdgeFile& file, std::size_t edges, Background& sized, const Node& node) {
        sized.join();
        std::vector<std::size_t> offsets(kept_.size() + 1, 0);
        for (std::size_t k = 0; k < kept_.size(); ++k)
            offsets[k + 1] = offsets[k] + kept_[k].edges();
        const int team = edges >= (std::size_t{1} << 15) ? threads_ : 1;
        in_parallel(kept_.size(), team, [&](std::size_t k) {
            detail::Kept& kept = kept_[k];
            EdgePairs::Edge* out = file.edges.data() + offsets[k];
            for (std::size_t t = kept.begin; t + 1 < kept.tokens.size(); t += 2, ++out)
                *out = {node(kept.tokens[t]), node(kept.tokens[t + 1])};
            kept.tokens = {};
        });
    }

    // Every name is a number: nodes by value, then by text.
    void number_by_value(EdgeFile& file, std::size_t edges, Background& sized) {
        using detail::LongInteger;
        // The values present, as a bitmap with running counts when they are dense enough, else
        // sorted.
        std::size_t ends = 2 * edges;
        const bool dense = has_values_ && largest_value_ <= 16 * ends + (std::uint64_t{1} << 24);
        std::vector<std::uint64_t> bits;
        std::vector<std::uint64_t> counts;  // values below each word of the bitmap
        std::vector<std::uint64_t> sorted;
        if (dense) {
            const std::size_t words = largest_value_ / 64 + 1;
            auto present = std::make_unique<std::atomic<std::uint64_t>[]>(words);
            for (std::size_t w = 0; w < words; ++w) present[w].store(0, std::memory_order_relaxed);
            const int team = ends >= (std::size_t{1} << 16) ? threads_ : 1;
            in_parallel(kept_.size(), team, [&](std::size_t k) {
                const detail::Kept& kept = kept_[k];
                for (std::size_t t = kept.begin; t < kept.tokens.size(); ++t) {
                    const std::uint64_t token = kept.tokens[t];
                    if (token & detail::string_flag) continue;
                    std::atomic<std::uint64_t>& word = present[token >> 6];
                    const std::uint64_t bit = std::uint64_t{1} << (token & 63);
                    if (!(word.load(std::memory_order_relaxed) & bit))
                        word.fetch_or(bit, std::memory_order_relaxed);
                }
            });
            bits.resize(words);
            counts.resize(words + 1);
            for (std::size_t w = 0; w < words; ++w) {
                bits[w] = present[w].load(std::memory_order_relaxed);
                counts[w + 1] = counts[w] + detail::bit_count(bits[w]);
            }
        } else if (has_values_) {
            std::vector<std::vector<std::uint64_t>> parts(kept_.size());
            const int team = ends >= (std::size_t{1} << 16) ? threads_ : 1;
            in_parallel(kept_.size(), team, [&](std::size_t k) {
                const detail::Kept& kept = kept_[k];
                for (std::size_t t = kept.begin; t < kept.tokens.size(); ++t)
                    if (!(kept.tokens[t] & detail::string_flag)) parts[k].push_back(kept.tokens[t]);
                std::sort(parts[k].begin(), parts[k].end());
                parts[k].erase(std::unique(parts[k].begin(), parts[k].end()), parts[k].end());
            });
            for (std::vector<std::uint64_t>& part : parts) {
                std::vector<std::uint64_t> both(sorted.size() + part.size());
                both.erase(std::set_union(sorted.begin(), sorted.end(), part.begin(), part.end(),
                                          both.begin()),
                           both.end());
                sorted.swap(both);
                std::vector<std::uint64_t>().swap(part);
            }
        }
        const std::uint64_t value_count = dense ? counts.back() : sorted.size();
        // Values below v.
        auto rank = [&](std::uint64_t v) -> std::uint64_t {
            if (dense) {
                if (v > largest_value_) return value_count;
                const std::uint64_t below = bits[v >> 6] & ((std::uint64_t{1} << (v & 63)) - 1);
                return counts[v >> 6] + detail::bit_count(below);
            }
            return static_cast<std::uint64_t>(std::lower_bound(sorted.begin(), sorted.end(), v) -
                                              sorted.begin());
        };
        // The other integer names ("007", 30 digits) in node order, and the values of those of
        // at most 18 significant digits.
        std::vector<LongInteger> others;
        for (std::size_t i = 0; i < names_.size(); ++i) {
            const std::string_view name = names_[i];
            if (!edge_list_line::is_integer(name)) continue;  // the header's
            others.push_back(
                {name, integer_numbering::significant_digits(name), static_cast<std::uint32_t>(i)});
        }
        std::sort(others.begin(), others.end(), detail::before);
        std::vector<std::uint64_t> other_values;  // nondecreasing
        for (const LongInteger& other : others) {
            std::uint64_t value = 0;
            if (!edge_list_line::canonical_integer(other.digits, value)) break;
            other_values.push_back(value);
        }
        if (value_count + others.size() > detail::max_nodes)
            throw FormatError("too_many_nodes", lines_, 0, std::string());
        // A value v > 0 comes after the other names of value v ("007" before "7"); "0" comes
        // before "00".
        auto others_before = [&](std::uint64_t v) -> std::uint64_t {
            if (v == 0 || other_values.empty()) return 0;
            return static_cast<std::uint64_t>(
                std::upper_bound(other_values.begin(), other_values.end(), v) -
                other_values.begin());
        };
        std::vector<EdgePairs::NodeId> other_node(names_.size(), 0);
        const bool zero = value_count > 0 && rank(1) == 1;
        for (std::size_t i = 0; i < others.size(); ++i) {
            std::uint64_t values_before = value_count;
            if (i < other_values.size()) {
                const std::uint64_t w = other_values[i];
                values_before = w == 0 ? (zero ? 1 : 0) : rank(w);
            }
            other_node[others[i].id] = static_cast<EdgePairs::NodeId>(values_before + i);
        }
        // The names in node order, values and the other names merged, written beside the
        // edges.
        Background named([&] {
            file.names.reserve(value_count + others.size(), 0);
            std::size_t next_other = 0;
            auto add_value = [&](std::uint64_t v) {
                const std::uint64_t before = others_before(v);
                for (; next_other < before; ++next_other)
                    file.names.push_back(others[next_other].name);
                detail::append_number(file.names, v);
            };
            if (dense) {
                for (std::size_t w = 0; w < bits.size(); ++w)
                    for (std::uint64_t word = bits[w]; word != 0; word &= word - 1)
                        add_value(w * 64 + static_cast<std::uint64_t>(__builtin_ctzll(word)));
            } else {
                for (const std::uint64_t v : sorted) add_value(v);
            }
            for (; next_other < others.size(); ++next_other)
                file.names.push_back(others[next_other].name);
        });
        // Few enough values for a table of the node of every value up to the largest: one
        // look-up per edge end.
        std::vector<EdgePairs::NodeId> node_of_value;
        if (dense && largest_value_ < 2 * ends + (std::uint64_t{1} << 20)) {
            node_of_value.resize(largest_value_ + 1);
            for (std::size_t w = 0; w < bits.size(); ++w)
                for (std::uint64_t word = bits[w]; word != 0; word &= word - 1) {
                    const std::uint64_t v =
                        w * 64 + static_cast<std::uint64_t>(__builtin_ctzll(word));
                    node_of_value[v] = static_cast<EdgePairs::NodeId>(rank(v) + others_before(v));
                }
        }
        write_edges(file, edges, sized, [&](std::uint64_t token) {
            if (token & detail::string_flag) return other_node[token & ~detail::string_flag];
            if (!node_of_value.empty()) return node_of_value[token];
            return static_cast<EdgePairs::NodeId>(rank(token) + others_before(token));
        });
        named.join();
    }

    // No name is kept as a value: the file's table is already in order of first appearance.
    void number_strings(EdgeFile& file, std::size_t edges, Background& sized) {
        file.names.reserve(names_.size(), 0);
        for (std::size_t i = 0; i < names_.size(); ++i) file.names.push_back(names_[i]);
        write_edges(file, edges, sized, [](std::uint64_t token) {
            return static_cast<EdgePairs::NodeId>(token & ~detail::string_flag);
        });
    }

    // Values and other names mixed: a second pass finds the order of first appearance of all.
    void number_by_appearance(EdgeFile& file, std::size_t edges, Background& sized) {
        std::vector<std::vector<std::uint64_t>> firsts(kept_.size());
        const int team = edges >= (std::size_t{1} << 15) ? threads_ : 1;
        in_parallel(kept_.size(), team, [&](std::size_t k) {
            const detail::Kept& kept = kept_[k];
            detail::KeyTable seen;
            for (std::size_t t = kept.begin; t < kept.tokens.size(); ++t)
                seen.intern(kept.tokens[t]);
            firsts[k] = seen.keys();
        });
        detail::KeyTable order;
        for (std::vector<std::uint64_t>& part : firsts) {
            for (const std::uint64_t token : part) order.intern(token);
            std::vector<std::uint64_t>().swap(part);
        }
        if (order.size() > detail::max_nodes)
            throw FormatError("too_many_nodes", lines_, 0, std::string());
        file.names.reserve(order.size(), 0);
        for (std::size_t i = 0; i < order.size(); ++i) {
            const std::uint64_t token = order[i];
            if (token & detail::string_flag)
                file.names.push_back(names_[token & ~detail::string_flag]);
            else
                detail::append_number(file.names, token);
        }
        write_edges(file, edges, sized, [&](std::uint64_t token) {
            return static_cast<EdgePairs::NodeId>(order.find(token));
        });
    }

    Header header_;
    int threads_;
    bool closed_ = false;
    std::uint64_t lines_ = 0;
    std::string tail_;  // the text after the last "\n" so far
    bool third_column_ = false;
    std::optional<std::vector<std::string>> first_;  // the first line with fields
    std::size_t first_kept_ = 0;                     // the kept chunk that starts with it
    bool later_integers_ = true;
    std::uint64_t edge_lines_ = 0;
    name_interning::StringTable names_;  // names not kept as values, in order of first appearance
    std::uint64_t largest_value_ = 0;
    bool has_values_ = false;
    std::vector<detail::Kept> kept_;
};

}  // namespace orvi::edge_list
