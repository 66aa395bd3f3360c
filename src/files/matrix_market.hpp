// Matrix Market coordinate files read into an EdgeFile: node k is named str(k + 1), the number
// of its row and column, and the edges are the stored pattern's upper triangle in row-major
// order. A file is fed in blocks of any size; the entry lines of each block are parsed on
// several threads, in chunks cut at line ends, and the pattern is built at the end with a
// counting sort by row and a sort of every row's columns. Whatever the blocks and the threads,
// the result and the first error are those of reading the file line by line.
//
//   %%MatrixMarket matrix coordinate <field> <symmetry>
//   % comments and blank lines
//   rows columns entries
//   i j [value] [value]  (entries lines; comments and blank lines may come between them)
//
// The field is pattern (no value), integer, unsigned-integer or real (one value) or complex (two
// values); the symmetry general, symmetric, skew-symmetric or hermitian. Values are never read,
// only counted as fields: the engine weighs edges itself, so an entry whose value is 0 is an edge
// like any other, and every field is read as a pattern. The diagonal is ignored and repeated
// entries count once. Each entry (i, j) of a symmetric, skew-symmetric or hermitian file stands
// for itself and its mirror (j, i), whose value only differs; a general file must store both,
// and the edge is given once.
//
// Memory: the size line's counts are checked against what the process can use before anything
// is allocated for them (24 bytes per declared entry, held while the file is read and sorted
// into edges); the rows cost nothing, their names being spelled only when asked for.
#pragma once

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/memory_budget.hpp"
#include "engine/thread_team.hpp"
#include "files/edge_file.hpp"

namespace orvi::matrix_market {

// A file that cannot be read: the number of the line at fault (1-based) and what is wrong with
// it, without the file's name, which the caller knows.
class Error : public std::runtime_error {
public:
    Error(std::uint64_t line, const std::string& message)
        : std::runtime_error(message), line_(line) {}
    std::uint64_t line() const { return line_; }

private:
    std::uint64_t line_;
};

// Longer lines are refused rather than held: a file without line ends would otherwise be
// gathered whole in memory before anything could be said about it.
constexpr std::size_t longest_line = std::size_t{1} << 20;

// Entry lines are cut into chunks of at least this many bytes per thread, so that small blocks
// are not spread over threads whose start would cost more than their work.
constexpr std::size_t chunk_bytes = std::size_t{1} << 18;

namespace detail {

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A line as its message shows it: at most 60 bytes, every byte outside printable ASCII escaped,
// so that the message is valid text whatever the file holds.
inline std::string shown(std::string_view line) {
    constexpr std::size_t most = 60;
    std::string text = "'";
    for (std::size_t i = 0; i < line.size() && i < most; ++i) {
        const auto byte = static_cast<unsigned char>(line[i]);
        if (byte >= 0x20 && byte < 0x7f && byte != '\\' && byte != '\'') {
            text += static_cast<char>(byte);
        } else {
            static constexpr char digits[] = "0123456789abcdef";
            text += "\\x";
            text += digits[byte >> 4];
            text += digits[byte & 15];
        }
    }
    text += line.size() > most ? "'..." : "'";
    return text;
}

// The whitespace-separated words of a line.
inline std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> found;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        if (i > start) found.push_back(line.substr(start, i - start));
    }
    return found;
}

inline std::string lowered(std::string_view word) {
    std::string text(word);
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// A non-negative decimal integer (digits only), or nothing; values past the largest uint64
// saturate, which every range check then refuses.
inline std::optional<std::uint64_t> natural(std::string_view word) {
    if (word.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : word) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
        value = value > (most - digit) / 10 ? most : value * 10 + digit;
    }
    return value;
}

inline std::string_view without_line_end(const char* begin, const char* newline) {
    std::string_view line(begin, static_cast<std::size_t>(newline - begin));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

inline std::string line_too_long() {
    return "line longer than " + std::to_string(longest_line) + " bytes";
}

}  // namespace detail

class Reader {
public:
    // One stored entry, 0-based, as written (row, column).
    struct Coordinate {
        std::uint32_t row, column;
    };

    explicit Reader(int threads = 1) : threads_(threads < 1 ? 1 : threads) {}

    // Reads the lines that `data` completes; the bytes after its last line end wait for the next
    // block. Throws Error at the first line at fault; the reader then refuses everything.
    void feed(const char* data, std::size_t size) {
        usable();
        guarded([&] { feed_block(data, size); });
    }

    // Reads the last line, if the file does not end with a line end, checks that the file held
    // everything it announced and builds the graph.
    EdgeFile finish() {
        usable();
        EdgeFile file;
        guarded([&] {
            if (!pending_.empty()) {
                pending_ += '\n';
                std::string last;
                last.swap(pending_);
                read_lines(last.data(), last.data() + last.size());
            }
            check_complete();
            file = build();
        });
        finished_ = true;
        return file;
    }

    // The lines read so far.
    std::uint64_t lines() const { return lines_; }

private:
    enum class Stage : std::uint8_t { header, size, entries };

    // What a thread makes of a chunk of entry lines: its entries, the entries before each of its
    // comment and blank lines, its line count and its first fault (a line within the chunk, from
    // 1, and the entries read before it).
    struct EntryChunk {
        std::vector<Coordinate> entries;
        std::vector<std::uint64_t> gaps;
        std::uint64_t lines = 0;
        std::uint64_t fault_line = 0;
        std::string fault;
    };

    void usable() const {
        if (failed_) throw std::logic_error("the reader stopped at an error in its file");
        if (finished_) throw std::logic_error("the reader has finished its file");
    }

    template <class Work>
    void guarded(Work&& work) {
        try {
            work();
        } catch (...) {
            failed_ = true;
            throw;
        }
    }

    void feed_block(const char* data, std::size_t size) {
        const char* end = data + size;
        if (!pending_.empty()) {
            const auto* newline = static_cast<const char*>(std::memchr(data, '\n', size));
            if (newline == nullptr) {
                hold(data, end);
                return;
            }
            pending_.append(data, newline + 1);
            std::string line;
            line.swap(pending_);
            read_lines(line.data(), line.data() + line.size());
            data = newline + 1;
        }
        const char* complete = data;
        for (const char* p = end; p > data; --p) {
            if (p[-1] == '\n') {
                complete = p;
                break;
            }
        }
        read_lines(data, complete);
        hold(complete, end);
    }

    // Keeps the start of a line that a later block ends.
    void hold(const char* begin, const char* end) {
        if (pending_.size() + static_cast<std::size_t>(end - begin) > longest_line)
            throw Error(lines_ + 1, detail::line_too_long());
        pending_.append(begin, end);
    }

    // Reads whole lines, [begin, end) ending with '\n': the header and size lines one by one,
    // the entry lines in chunks on the threads.
    void read_lines(const char* begin, const char* end) {
        while (begin < end && stage_ != Stage::entries) {
            const auto* newline = static_cast<const char*>(
                std::memchr(begin, '\n', static_cast<std::size_t>(end - begin)));
            ++lines_;
            if (static_cast<std::size_t>(newline - begin) > longest_line)
                throw Error(lines_, detail::line_too_long());
            if (stage_ == Stage::header) {
                read_header(detail::without_line_end(begin, newline));
            } else {
                read_size(detail::without_line_end(begin, newline));
            }
            begin = newline + 1;
        }
        if (begin < end) read_entries(begin, end);
    }

    void read_header(std::string_view line) {
        if (lines_ == 1 && line.substr(0, 3) == "\xef\xbb\xbf") line.remove_prefix(3);
        const std::vector<std::string_view> words = detail::words(line);
        constexpr const char* form =
            "'%%MatrixMarket matrix coordinate <pattern|integer|unsigned-integer|real|complex> "
            "<general|symmetric|skew-symmetric|hermitian>'";
        if (words.empty() || detail::lowered(words[0]) != "%%matrixmarket")
            fail(std::string("expected the Matrix Market header ") + form + ", found " +
                 detail::shown(line));
        if (words.size() != 5)
            fail("expected the header " + std::string(form) + ", found " +
                 std::to_string(words.size()) + " words: " + detail::shown(line));
        const std::string object = detail::lowered(words[1]);
        const std::string format = detail::lowered(words[2]);
        const std::string field = detail::lowered(words[3]);
        const std::string symmetry = detail::lowered(words[4]);
        if (object != "matrix")
            fail("only matrices are read, this file holds a " + detail::shown(words[1]));
        if (format == "array")
            fail("dense 'array' files are not read, only sparse 'coordinate' files");
        if (format != "coordinate")
            fail("unknown format " + detail::shown(words[2]) + ", expected 'coordinate'");
        const bool one_value = field == "integer" || field == "unsigned-integer" || field == "real";
        if (field != "pattern" && !one_value && field != "complex")
            fail("unknown field " + detail::shown(words[3]) +
                 ", expected pattern, integer, unsigned-integer, real or complex");
        if (symmetry != "general" && symmetry != "symmetric" && symmetry != "skew-symmetric" &&
            symmetry != "hermitian")
            fail("unknown symmetry " + detail::shown(words[4]) +
                 ", expected general, symmetric, skew-symmetric or hermitian");
        field_ = field;
        fields_ = field == "pattern" ? 2 : one_value ? 3 : 4;
        mirrored_ = symmetry != "general";
        stage_ = Stage::size;
    }

    void read_size(std::string_view line) {
        const std::vector<std::string_view> words = detail::words(line);
        if (words.empty() || words[0][0] == '%') return;
        const std::string expected = "expected the size line 'rows columns entries', found ";
        if (words.size() != 3)
            fail(expected + std::to_string(words.size()) + " fields: " + detail::shown(line));
        const std::optional<std::uint64_t> rows = detail::natural(words[0]);
        const std::optional<std::uint64_t> columns = detail::natural(words[1]);
        const std::optional<std::uint64_t> entries = detail::natural(words[2]);
        if (!rows || !columns || !entries)
            fail(expected + "a field that is no non-negative integer: " + detail::shown(line));
        if (*rows != *columns)
            fail("the matrix is not square: " + std::string(words[0]) + " rows, " +
                 std::string(words[1]) + " columns");
        constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
        if (*rows > most)
            fail("the matrix has " + std::string(words[0]) + " rows, more than the " +
                 std::to_string(most) + " nodes a graph may have");
        // Before any entry is read: a file that announces more than can be held is refused at
        // once, not after reading gigabytes of it.
        constexpr std::uint64_t entry_bytes = sizeof(Coordinate) + sizeof(std::uint64_t) +
                                              sizeof(EdgePairs::Edge);  // entry, key, edge
        const std::uint64_t bytes =
            *entries > std::numeric_limits<std::uint64_t>::max() / entry_bytes
                ? std::numeric_limits<std::uint64_t>::max()
                : *entries * entry_bytes;
        require_memory(bytes, "reading the matrix declared on line " + std::to_string(lines_) +
                                  " (" + std::string(words[0]) + " rows, " + std::string(words[2]) +
                                  " entries)");
        nodes_ = *rows;
        announced_ = *entries;
        size_line_ = lines_;
        stage_ = Stage::entries;
    }

    [[noreturn]] void fail(const std::string& message) const { throw Error(lines_, message); }

    // The line of entry k (from 0): the entries before it and the comment and blank lines among
    // them follow the size line.
    std::uint64_t line_of_entry(std::uint64_t k) const {
        const auto before = std::upper_bound(gaps_.begin(), gaps_.end(), k) - gaps_.begin();
        return size_line_ + 1 + k + static_cast<std::uint64_t>(before);
    }

    void read_entries(const char* begin, const char* end) {
        const auto bytes = static_cast<std::size_t>(end - begin);
        const std::size_t most = std::max<std::size_t>(1, bytes / chunk_bytes);
        const std::size_t count = std::min(static_cast<std::size_t>(threads_), most);
        // Cut points at line ends: chunk c is [cuts[c], cuts[c + 1]).
        std::vector<const char*> cuts{begin};
        for (std::size_t c = 1; c < count; ++c) {
            const char* cut = std::max(begin + bytes / count * c, cuts.back());
            if (cut < end && cut > begin && cut[-1] != '\n') {
                const auto* newline = static_cast<const char*>(
                    std::memchr(cut, '\n', static_cast<std::size_t>(end - cut)));
                cut = newline + 1;
            }
            cuts.push_back(cut);
        }
        cuts.push_back(end);
        std::vector<EntryChunk> chunks(count);
        in_parallel(count, static_cast<int>(count),
                    [&](std::size_t c) { parse(cuts[c], cuts[c + 1], chunks[c]); });
        for (EntryChunk& chunk : chunks) take(chunk);
    }

    // Adds a parsed chunk to the file read so far, in file order, and reports the first fault:
    // an entry beyond those announced, or the chunk's own.
    void take(EntryChunk& chunk) {
        const std::uint64_t first = entries_;
        for (const std::uint64_t gap : chunk.gaps) gaps_.push_back(first + gap);
        entries_ += chunk.entries.size();
        if (entries_ > announced_)
            throw Error(line_of_entry(announced_),
                        "more entries than the " + std::to_string(announced_) +
                            " announced on line " + std::to_string(size_line_));
        if (!chunk.fault.empty()) throw Error(lines_ + chunk.fault_line, chunk.fault);
        lines_ += chunk.lines;
        if (!chunk.entries.empty()) blocks_.push_back(std::move(chunk.entries));
    }

    // Parses entry lines [begin, end), each ending with '\n', into `chunk`, up to the first fault.
    void parse(const char* begin, const char* end, EntryChunk& chunk) const {
        while (begin < end) {
            ++chunk.lines;
            Coordinate entry{};
            if (const char* next = fast_entry(begin, entry)) {
                chunk.entries.push_back(entry);
                begin = next;
                continue;
            }
            const auto* newline = static_cast<const char*>(
                std::memchr(begin, '\n', static_cast<std::size_t>(end - begin)));
            if (static_cast<std::size_t>(newline - begin) > longest_line) {
                chunk.fault = detail::line_too_long();
            } else {
                const std::string_view line = detail::without_line_end(begin, newline);
                std::size_t i = 0;
                while (i < line.size() && detail::is_blank(line[i])) ++i;
                if (i == line.size() || line[i] == '%') {
                    chunk.gaps.push_back(chunk.entries.size());
                } else {
                    chunk.fault = slow_entry(line, entry);
                    if (chunk.fault.empty()) chunk.entries.push_back(entry);
                }
            }
            if (!chunk.fault.empty()) {
                chunk.fault_line = chunk.lines;
                return;
            }
            begin = newline + 1;
        }
    }

    // The usual entry line at `line`, "i j" or "i j value" separated by spaces or tabs, indices
    // in range: the entry and the start of the next line. Every scan stops at the line's '\n'.
    // Null for anything else, which slow_entry then reads or explains.
    const char* fast_entry(const char* line, Coordinate& entry) const {
        const char* p = line;
        std::uint64_t index[2] = {0, 0};
        for (int k = 0; k < 2; ++k) {
            while (detail::is_blank(*p)) ++p;
            const char* start = p;
            std::uint64_t value = 0;
            // Ten digits hold every index up to the largest node count, and cannot overflow.
            while (static_cast<unsigned char>(*p - '0') < 10 && p - start < 10)
                value = value * 10 + static_cast<std::uint64_t>(*p++ - '0');
            if (p == start || value == 0 || value > nodes_) return nullptr;
            const bool line_ends = *p == '\n' || *p == '\r';
            if (!detail::is_blank(*p) && !(k == 1 && line_ends)) return nullptr;
            index[k] = value;
        }
        while (detail::is_blank(*p)) ++p;
        for (std::size_t k = 2; k < fields_; ++k) {
            const char* value = p;
            // Every byte above ' ' is part of the value; blanks and line ends are at or below it.
            while (static_cast<unsigned char>(*p) > ' ') ++p;
            if (p == value) return nullptr;
            while (detail::is_blank(*p)) ++p;
        }
        if (*p == '\r') ++p;
        if (*p != '\n' || static_cast<std::size_t>(p - line) > longest_line) return nullptr;
        entry = {static_cast<std::uint32_t>(index[0] - 1),
                 static_cast<std::uint32_t>(index[1] - 1)};
        return p + 1;
    }

    // An entry line that fast_entry did not take: the entry, or why it is none.
    std::string slow_entry(std::string_view line, Coordinate& entry) const {
        const std::vector<std::string_view> words = detail::words(line);
        if (words.size() != fields_) {
            const std::string wanted = fields_ == 2   ? "2 fields (row column)"
                                       : fields_ == 3 ? "3 fields (row column value)"
                                                      : "4 fields (row column real imaginary)";
            return "expected " + wanted + " in a " + field_ + " file, found " +
                   std::to_string(words.size()) + ": " + detail::shown(line);
        }
        std::uint64_t index[2];
        constexpr const char* names[2] = {"row", "column"};
        for (int k = 0; k < 2; ++k) {
            const std::optional<std::uint64_t> value = detail::natural(words[k]);
            if (!value)
                return std::string(names[k]) + " index " + detail::shown(words[k]) +
                       " is not an integer";
            if (*value == 0 || *value > nodes_)
                return std::string(names[k]) + " index " + std::string(words[k]) +
                       " is out of range 1.." + std::to_string(nodes_);
            index[k] = *value;
        }
        entry = {static_cast<std::uint32_t>(index[0] - 1),
                 static_cast<std::uint32_t>(index[1] - 1)};
        return {};
    }

    void check_complete() const {
        if (stage_ == Stage::header)
            throw Error(1, "empty file: expected the Matrix Market header '%%MatrixMarket ...'");
        if (stage_ == Stage::size)
            throw Error(lines_, "the file ends before its size line 'rows columns entries'");
        if (entries_ < announced_)
            throw Error(lines_, "the file ends after " + std::to_string(entries_) + " of the " +
                                    std::to_string(announced_) + " entries announced on line " +
                                    std::to_string(size_line_));
    }

    // Calls visit(k, entry) for the entries [first, last) in file order.
    template <class Visit>
    void for_entries(std::uint64_t first, std::uint64_t last, Visit&& visit) const {
        std::uint64_t start = 0;
        for (const std::vector<Coordinate>& block : blocks_) {
            const std::uint64_t stop = start + block.size();
            if (stop > first && start < last) {
                const std::uint64_t from = std::max(first, start) - start;
                const std::uint64_t to = std::min(last, stop) - start;
                for (std::uint64_t i = from; i < to; ++i) visit(start + i, block[i]);
            }
            if (stop >= last) return;
            start = stop;
        }
    }

    // An off-diagonal entry as a sort key: its smaller end, its larger end, and whether it lies
    // below the diagonal, so that sorted keys are row-major with both sides of a pair together.
    static std::uint64_t key_of(Coordinate entry) {
        const std::uint64_t low = std::min(entry.row, entry.column);
        const std::uint64_t high = std::max(entry.row, entry.column);
        return low << 32 | high << 1 | static_cast<std::uint64_t>(entry.row > entry.column);
    }

    // The graph: names "1".."n" and the upper-triangle pattern, row by row. The keys of the
    // off-diagonal entries are placed by a counting sort into buckets of consecutive rows
    // (each thread counts and places a range of the entries, at positions fixed by the counts
    // of the threads before it), every bucket is sorted, repeats are dropped, and a general
    // file's pairs must have come from both sides. The work grows with the entries, not with
    // the rows: a bucket with fewer keys than rows is sorted as a whole.
    EdgeFile build() const {
        const std::size_t threads = std::max<std::size_t>(
            1, std::min(static_cast<std::size_t>(threads_), entries_ / (chunk_bytes / 8) + 1));
        const std::uint64_t per_thread = entries_ / threads + 1;
        auto range = [&](std::size_t t) {
            return std::pair(std::min(entries_, per_thread * t),
                             std::min(entries_, per_thread * (t + 1)));
        };
        // Rows low >> shift share a bucket: at most 2^bucket_bits buckets, small enough for the
        // counts of every thread to stay in cache while it places its keys.
        constexpr int bucket_bits = 12;
        int shift = 0;
        while (nodes_ > 0 && ((nodes_ - 1) >> shift) >= (std::uint64_t{1} << bucket_bits)) ++shift;
        const std::size_t buckets =
            nodes_ == 0 ? 1 : static_cast<std::size_t>((nodes_ - 1) >> shift) + 1;
        auto bucket_of = [&](std::uint64_t key) {
            return static_cast<std::size_t>(key >> 32 >> shift);
        };

        std::vector<std::vector<std::uint64_t>> counts(threads,
                                                       std::vector<std::uint64_t>(buckets));
        in_parallel(threads, static_cast<int>(threads), [&](std::size_t t) {
            const auto [first, last] = range(t);
            std::vector<std::uint64_t>& mine = counts[t];
            for_entries(first, last, [&](std::uint64_t, Coordinate entry) {
                if (entry.row != entry.column) ++mine[bucket_of(key_of(entry))];
            });
        });
        // Counts to positions, bucket by bucket and within a bucket thread by thread.
        std::vector<std::uint64_t> bucket_start(buckets + 1);
        std::uint64_t total = 0;
        for (std::size_t b = 0; b < buckets; ++b) {
            bucket_start[b] = total;
            for (std::size_t t = 0; t < threads; ++t) total += std::exchange(counts[t][b], total);
        }
        bucket_start[buckets] = total;

        // Left uninitialised: every key is written once below, each page first by the thread that
        // places keys in it.
        const std::unique_ptr<std::uint64_t[]> keys(new std::uint64_t[total]);
        in_parallel(threads, static_cast<int>(threads), [&](std::size_t t) {
            const auto [first, last] = range(t);
            std::vector<std::uint64_t>& next = counts[t];
            for_entries(first, last, [&](std::uint64_t, Coordinate entry) {
                if (entry.row == entry.column) return;
                const std::uint64_t key = key_of(entry);
                keys[next[bucket_of(key)]++] = key;
            });
        });

        // Buckets taken first come first served; what each holds is fixed, so the result is too.
        // A bucket is put in row order by a counting sort in cache, then each row sorted; one
        // with fewer keys than rows is sorted whole, which gives the same order (by row, then
        // column) without a pass over rows that hold nothing.
        std::vector<std::uint64_t> bucket_edges(buckets);
        std::atomic<bool> lopsided{false};
        const std::size_t rows_per_bucket = std::size_t{1} << shift;
        StopCheck never;
        Team(static_cast<int>(threads)).run(never, [&](Worker& worker) {
            std::vector<std::uint64_t> row_start;
            std::vector<std::uint64_t> scratch;
            worker.share(0, buckets, 1, [&](std::size_t b, std::size_t) {
                std::uint64_t* begin = keys.get() + bucket_start[b];
                std::uint64_t* end = keys.get() + bucket_start[b + 1];
                if (static_cast<std::size_t>(end - begin) < rows_per_bucket) {
                    std::sort(begin, end);
                } else {
                    sort_by_rows(begin, end, std::uint64_t{b} << shift, rows_per_bucket, row_start,
                                 scratch);
                }
                bucket_edges[b] = count_pairs(begin, end, lopsided);
            });
        });
        if (lopsided.load()) throw_unmirrored(keys.get(), keys.get() + total);

        EdgeFile file;
        std::vector<std::uint64_t> edge_start(buckets + 1, 0);
        for (std::size_t b = 0; b < buckets; ++b)
            edge_start[b + 1] = edge_start[b] + bucket_edges[b];
        file.edges.resize(edge_start[buckets]);
        in_parallel(buckets, static_cast<int>(threads), [&](std::size_t b) {
            EdgePairs::Edge* out = file.edges.data() + edge_start[b];
            std::uint64_t previous = std::numeric_limits<std::uint64_t>::max();
            for (std::uint64_t i = bucket_start[b]; i < bucket_start[b + 1]; ++i) {
                const std::uint64_t pair = keys[i] >> 1;
                if (pair == previous) continue;
                previous = pair;
                *out++ = {static_cast<EdgePairs::NodeId>(keys[i] >> 32),
                          static_cast<EdgePairs::NodeId>((keys[i] & 0xffffffffu) >> 1)};
            }
        });

        file.names = NodeNames::numbered(static_cast<std::size_t>(nodes_));
        return file;
    }

    // Puts the keys of a bucket whose rows start at `first_row` in row order by a counting sort
    // in cache, then sorts each row.
    static void sort_by_rows(std::uint64_t* begin, std::uint64_t* end, std::uint64_t first_row,
                             std::size_t rows_per_bucket, std::vector<std::uint64_t>& row_start,
                             std::vector<std::uint64_t>& scratch) {
        row_start.assign(rows_per_bucket + 1, 0);
        for (const std::uint64_t* key = begin; key < end; ++key)
            ++row_start[(*key >> 32) - first_row + 1];
        for (std::size_t r = 1; r <= rows_per_bucket; ++r) row_start[r] += row_start[r - 1];
        scratch.resize(static_cast<std::size_t>(end - begin));
        for (const std::uint64_t* key = begin; key < end; ++key)
            scratch[row_start[(*key >> 32) - first_row]++] = *key;
        // row_start[r] is now the end of row r, the start of row r + 1.
        std::uint64_t row_begin = 0;
        for (std::size_t r = 0; r < rows_per_bucket; ++r) {
            std::sort(scratch.begin() + static_cast<std::ptrdiff_t>(row_begin),
                      scratch.begin() + static_cast<std::ptrdiff_t>(row_start[r]));
            row_begin = row_start[r];
        }
        std::copy(scratch.begin(), scratch.end(), begin);
    }

    // The distinct pairs of a sorted bucket; flags a general file's pair stored on one side.
    std::uint64_t count_pairs(const std::uint64_t* begin, const std::uint64_t* end,
                              std::atomic<bool>& lopsided) const {
        std::uint64_t unique = 0;
        for (const std::uint64_t* key = begin; key < end;) {
            std::uint64_t sides = 0;
            const std::uint64_t pair = *key >> 1;
            for (; key < end && *key >> 1 == pair; ++key) sides |= 1u << (*key & 1);
            if (sides != 3 && !mirrored_) lopsided.store(true, std::memory_order_relaxed);
            ++unique;
        }
        return unique;
    }

    // The first entry of a general file, in file order, whose mirror the file lacks.
    [[noreturn]] void throw_unmirrored(const std::uint64_t* sorted_begin,
                                       const std::uint64_t* sorted_end) const {
        std::optional<std::pair<std::uint64_t, Coordinate>> found;
        for_entries(0, entries_, [&](std::uint64_t k, Coordinate entry) {
            if (found || entry.row == entry.column) return;
            const std::uint64_t mirror = key_of(entry) ^ 1;
            if (!std::binary_search(sorted_begin, sorted_end, mirror)) found = std::pair(k, entry);
        });
        if (!found) std::terminate();  // called once some entry is known to lack its mirror
        const auto [k, entry] = *found;
        const std::string i = std::to_string(std::uint64_t{entry.row} + 1);
        const std::string j = std::to_string(std::uint64_t{entry.column} + 1);
        throw Error(line_of_entry(k), "entry (" + i + ", " + j + ") has no mirror (" + j + ", " +
                                          i +
                                          "): a general matrix must hold a symmetric pattern "
                                          "(or store it as symmetric, each edge once)");
    }

    int threads_;
    Stage stage_ = Stage::header;
    std::string field_;
    std::size_t fields_ = 2;
    bool mirrored_ = false;  // each entry stands for its mirror too: every symmetry but general
    std::uint64_t nodes_ = 0, announced_ = 0, size_line_ = 0;
    std::uint64_t lines_ = 0, entries_ = 0;
    std::vector<std::uint64_t> gaps_;  // entries before each comment or blank line among them
    std::vector<std::vector<Coordinate>> blocks_;
    std::string pending_;
    bool failed_ = false, finished_ = false;
};

}  // namespace orvi::matrix_market
