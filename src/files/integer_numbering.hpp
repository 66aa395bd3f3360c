// Integer names and labels, and their numbering: the nodes of a graph whose names are all
// integers are numbered in integer order. For names written in text that order is by value,
// then by the text ("007" before "7", names of any length); the edge-list reader, the ranks of
// a distributed run and the columns of frames all number by it.
//
// KeyNumbering numbers two columns of 64-bit keys (labels already mapped to keys that order as
// the labels do) on a thread team: every key's rank among the distinct keys, by a table of one
// entry per value when the keys span a range no wider than a few times their count, else by a
// sort of (key, position) entries in runs merged pairwise (engine/parallel_sort.hpp). Cost: one
// pass over the keys to find their range, then two passes and a table of the range, or the sort
// (16 bytes an entry, twice). Large buffers are left uninitialised, as every item is written
// once, by the worker that owns it, before it is read.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/edge_pairs.hpp"
#include "engine/parallel_sort.hpp"
#include "engine/thread_team.hpp"

namespace orvi::integer_numbering {

// The digits of an integer name without its leading zeros ("0" for a name of zeros alone).
inline std::string_view significant_digits(std::string_view name) {
    while (name.size() > 1 && name[0] == '0') name.remove_prefix(1);
    return name;
}

// Whether integer name a comes before b in the order of integer names: by value (names of any
// length), then by text.
inline bool integer_before(std::string_view a, std::string_view b) {
    const std::string_view da = significant_digits(a);
    const std::string_view db = significant_digits(b);
    if (da.size() != db.size()) return da.size() < db.size();
    if (da != db) return da < db;
    return a < b;
}

using NodeId = EdgePairs::NodeId;

// `Keys` gives rows() and visit(column, begin, end, visit), which calls visit(row, key) for
// the rows [begin, end) of column 0 (the sources) or 1 (the targets).
template <class Keys>
class KeyNumbering {
public:
    explicit KeyNumbering(const Keys& keys) : keys_(keys), rows_(keys.rows()) {
        for (std::unique_ptr<NodeId[]>& out : out_) out.reset(new NodeId[rows_]);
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

    // The distinct keys in ascending order; the node of rank i is distinct()[i].
    const std::vector<std::uint64_t>& distinct() const { return distinct_; }
    // The ranks of column 0 or 1, row by row.
    std::unique_ptr<NodeId[]> take_ranks(std::size_t column) { return std::move(out_[column]); }

private:
    static constexpr std::size_t grain = std::size_t{1} << 16;

    // A sort entry: a key and its position, so that equal keys sort the same on any team.
    struct KeyPosition {
        std::uint64_t key;
        std::size_t position;
        bool operator<(const KeyPosition& other) const {
            return key < other.key || (key == other.key && position < other.position);
        }
    };

    // visit(position, key) for every position of both columns as one sequence of 2 * rows
    // (the sources, then the targets), shared out among the workers.
    template <class Visit>
    void share_keys(Worker& worker, Visit&& visit) {
        worker.share(0, 2 * rows_, grain, [&](std::size_t begin, std::size_t end) {
            for (std::size_t c = 0; c < 2; ++c) {
                const std::size_t low = std::max(begin, c * rows_);
                const std::size_t high = std::min(end, (c + 1) * rows_);
                if (low >= high) continue;
                const std::size_t offset = c * rows_;
                auto at = [&](std::size_t row, std::uint64_t key) { visit(offset + row, key); };
                keys_.visit(c, low - offset, high - offset, at);
            }
        });
    }

    void rank_at(std::size_t position, NodeId rank) {
        if (position < rows_) {
            out_[0][position] = rank;
        } else {
            out_[1][position - rows_] = rank;
        }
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
        const std::size_t parts =
            std::clamp<std::size_t>(count / grain, 1, static_cast<std::size_t>(worker.count()));
        const auto bound = [&](std::size_t part) { return count * part / parts; };
        worker.alone([&] {
            entries_.reset(new KeyPosition[count]);
            if (parts > 1) merged_.reset(new KeyPosition[count]);
        });
        share_keys(worker, [&](std::size_t position, std::uint64_t key) {
            entries_[position] = {key, position};
        });
        const KeyPosition* sorted =
            parallel_sort::sort_in_runs(worker, entries_.get(), merged_.get(), count, parts);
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

    const Keys& keys_;
    std::size_t rows_;
    std::unique_ptr<NodeId[]> out_[2];
    std::vector<std::uint64_t> lows_, highs_;
    std::uint64_t low_ = 0;
    bool dense_ = false;
    std::unique_ptr<NodeId[]> table_;
    std::vector<std::atomic<std::uint8_t>> seen_;
    std::unique_ptr<KeyPosition[]> entries_, merged_;
    std::vector<std::size_t> starts_;
    std::vector<std::uint64_t> distinct_;
};

}  // namespace orvi::integer_numbering
