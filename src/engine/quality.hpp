// The quality of a partition of an undirected, unweighted multigraph: modularity, coverage, and
// every community's size, internal edges, cut edges and conductance.
//
// The algorithm, for n nodes, m pairs and k communities on T threads:
//   1. The labels, shared out among the workers: every label checked (non-negative, within
//      int64), and the largest found. O(n / T).
//   2. The communities numbered 0..k-1 in ascending order of label: by a table of one mark per
//      label value when the largest label is at most a few times n (one pass over the table on
//      one worker, O(max label)), else by sorting the labels (O(n log n) on one worker); then
//      every node's community, shared out. O(n / T).
//   3. One pass over the pairs in slices, and one over the nodes: per community, its nodes, the
//      pairs with both ends in it (a loop (u, u) counts once) and the pairs with one end in it.
//      Each worker counts into its own k counters when T k is small beside n + m, else every
//      worker adds into one shared set of atomic counters. O((n + m) / T + T k).
//   4. On one worker, in ascending order of community: the doubles, each sum taken in that one
//      order. O(k).
// Every count is an integer, which no order of additions changes; every double is then computed
// from those integers by one worker in one fixed order, so the result is the same bits on any
// number of threads. Memory: 4 n bytes for the nodes' communities, 5 bytes per label value for
// the table (or 8 n for the sort), 32 k bytes for the results, and 24 k per worker when the
// workers count apart (only while T k stays below (n + m) / 4): about 62 n + 6 m bytes at most.
//
// Definitions (those of networkx's community.modularity and igraph's Graph.modularity, which
// agree on multigraphs with loops): m is the number of pairs, every pair counted as often as it
// is listed; the degree of a node counts every pair it is an end of, a loop (u, u) twice; vol(C)
// is the sum of the degrees of C's nodes, so vol(C) = 2 internal(C) + cut(C).
//   modularity = sum over C of ( internal(C) / m - resolution * (vol(C) / 2m)^2 )
//   coverage = sum over C of internal(C), divided by m
//   conductance(C) = cut(C) / min(vol(C), 2m - vol(C)), and 0 when that minimum is 0 (then no
//                    pair leaves C either: C has no pair at all, or every pair has both ends in C)
// Without pairs (m = 0), modularity and coverage are NaN, as igraph gives; networkx divides by
// zero there.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "big_array.hpp"
#include "edge_pairs.hpp"
#include "memory_budget.hpp"
#include "stop_check.hpp"
#include "thread_team.hpp"

namespace orvi::quality {

using NodeId = EdgePairs::NodeId;
using Count = std::uint64_t;

struct Quality {
    NodeId node_count = 0;
    Count edge_count = 0;
    double resolution = 1.0;
    double modularity = 0.0;
    double coverage = 0.0;
    Count internal_edges = 0;  // pairs with both ends in one community
    Count singletons = 0;      // communities of one node
    // Per community, in ascending order of label.
    BigArray<std::int64_t> labels;
    BigArray<Count> sizes, internal, cut;
    BigArray<double> conductance;
};

// The running sums over communities taken in ascending order: what the doubles of a result
// are made of. A run over all communities at once (finish) and a run handed along in pieces, in
// the same order (the ranks of a distributed job, each with its range of communities), make
// the same additions in the same order, so they give the same bits.
struct Sums {
    double modularity = 0.0;
    Count internal_edges = 0;
    Count singletons = 0;
};

// Adds communities 0..k-1 of the counts to `sums`, in that order: the one statement of the
// formulas above. Writes every community's conductance when `conductance` is not null.
inline void add_communities(Sums& sums, Count edge_count, double resolution, std::size_t k,
                            const Count* sizes, const Count* internal, const Count* cut,
                            double* conductance) {
    const Count ends = 2 * edge_count;
    const auto m = static_cast<double>(edge_count);
    const auto two_m = static_cast<double>(ends);
    double modularity = sums.modularity;
    Count internal_edges = sums.internal_edges, singletons = sums.singletons;
    for (std::size_t c = 0; c < k; ++c) {
        const Count volume = 2 * internal[c] + cut[c];
        const double share = static_cast<double>(volume) / two_m;
        modularity += static_cast<double>(internal[c]) / m - resolution * share * share;
        if (conductance != nullptr) {
            const Count smaller = std::min(volume, ends - volume);
            conductance[c] =
                smaller == 0 ? 0.0 : static_cast<double>(cut[c]) / static_cast<double>(smaller);
        }
        internal_edges += internal[c];
        singletons += sizes[c] == 1;
    }
    sums = {modularity, internal_edges, singletons};
}

// Modularity and coverage once every community is in `sums`; NaN without pairs.
struct Ratios {
    double modularity;
    double coverage;
};
inline Ratios ratios(const Sums& sums, Count edge_count) {
    if (edge_count == 0) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return {nan, nan};
    }
    return {sums.modularity,
            static_cast<double>(sums.internal_edges) / static_cast<double>(edge_count)};
}

// The doubles of a result, from its counts. Runs on one thread, communities in ascending order.
inline void finish(Quality& q) {
    const std::size_t k = q.labels.size();
    q.conductance.resize(k);
    Sums sums;
    add_communities(sums, q.edge_count, q.resolution, k, q.sizes.data(), q.internal.data(),
                    q.cut.data(), q.conductance.data());
    q.internal_edges = sums.internal_edges;
    q.singletons = sums.singletons;
    const Ratios found = ratios(sums, q.edge_count);
    q.modularity = found.modularity;
    q.coverage = found.coverage;
}

// The refusals of the entry, each naming the first offending item.
[[noreturn]] inline void refuse_label_count(std::size_t labels, NodeId node_count) {
    throw std::invalid_argument("the membership has " + std::to_string(labels) +
                                " labels for a graph of " + std::to_string(node_count) +
                                " nodes: it needs one community label per node");
}
[[noreturn]] inline void refuse_label(std::size_t node, const std::string& label) {
    throw std::invalid_argument("membership[" + std::to_string(node) + "] is " + label +
                                ": community labels must be integers from 0 to 2**63 - 1");
}
inline void require_resolution(double resolution) {
    if (!std::isfinite(resolution))
        throw std::invalid_argument("resolution must be a finite number, got " +
                                    std::to_string(resolution));
}

// Labels per node: labels(i) for i in 0..count-1, any integer type, safe to call from several
// threads at once.
template <class Labels>
class Measure {
public:
    using Label = std::decay_t<decltype(std::declval<const Labels&>()(std::size_t{0}))>;

    Measure(NodeId node_count, const EdgePairs& edges, const Labels& labels, double resolution)
        : n_(static_cast<std::size_t>(node_count)), edges_(edges), labels_(labels) {
        result_.node_count = node_count;
        result_.edge_count = edges.size;
        result_.resolution = resolution;
    }

    void run(Worker& worker) {
        check_labels(worker);
        number_communities(worker);
        count(worker);
        worker.alone([&] { finish(result_); });
    }

    Quality take() { return std::move(result_); }

private:
    static constexpr std::size_t grain = std::size_t{1} << 14;
    static constexpr std::size_t no_item = std::numeric_limits<std::size_t>::max();

    static std::uint64_t as_unsigned(Label label) { return static_cast<std::uint64_t>(label); }

    static bool valid_label(Label label) {
        if constexpr (std::is_signed_v<Label>) {
            return label >= 0;
        } else {
            return static_cast<std::uint64_t>(label) <=
                   static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        }
    }

    static void note_first(std::atomic<std::size_t>& first, std::size_t item) {
        std::size_t seen = first.load(std::memory_order_relaxed);
        while (item < seen && !first.compare_exchange_weak(seen, item)) {}
    }

    // One unsigned comparison refuses negative ids too.
    bool valid_node(NodeId id) const {
        return static_cast<std::size_t>(static_cast<std::uint32_t>(id)) < n_;
    }

    void check_labels(Worker& worker) {
        worker.alone([&] { largest_.assign(static_cast<std::size_t>(worker.count()), 0); });
        std::uint64_t largest = 0;
        worker.share(0, n_, grain, [&](std::size_t first, std::size_t last) {
            for (std::size_t i = first; i < last; ++i) {
                const Label label = labels_(i);
                if (!valid_label(label)) {
                    note_first(bad_label_, i);
                    continue;
                }
                largest = std::max(largest, as_unsigned(label));
            }
            worker.stop().tick(last - first);
        });
        largest_[static_cast<std::size_t>(worker.index())] = largest;
        worker.alone([&] {
            const std::size_t bad = bad_label_.load();
            if (bad != no_item) refuse_label(bad, std::to_string(labels_(bad)));
            largest_label_ = *std::max_element(largest_.begin(), largest_.end());
        });
    }

    void number_communities(Worker& worker) {
        // A table of one byte per label value costs at most a few bytes per node here.
        const bool dense = n_ == 0 || largest_label_ < 4 * static_cast<std::uint64_t>(n_) + 1024;
        worker.alone([&] {
            community_.resize(n_);
            if (dense) {
                marks_ = std::vector<std::atomic<std::uint8_t>>(
                    static_cast<std::size_t>(largest_label_) + 1);
            }
        });
        if (dense) {
            worker.share(0, n_, grain, [&](std::size_t first, std::size_t last) {
                // Every worker that finds a label stores the same 1, so the order of stores is
                // moot; a mark already set is only read, which keeps its line shared.
                for (std::size_t i = first; i < last; ++i) {
                    std::atomic<std::uint8_t>& mark = marks_[static_cast<std::size_t>(labels_(i))];
                    if (mark.load(std::memory_order_relaxed) == 0)
                        mark.store(1, std::memory_order_relaxed);
                }
            });
            worker.alone([&] {
                table_.resize(marks_.size());
                NodeId next = 0;
                for (std::size_t label = 0; label < marks_.size(); ++label) {
                    if (marks_[label].load(std::memory_order_relaxed) == 0) continue;
                    table_[label] = next++;
                    result_.labels.push_back(static_cast<std::int64_t>(label));
                }
                release(marks_);
            });
            worker.share(0, n_, grain, [&](std::size_t first, std::size_t last) {
                for (std::size_t i = first; i < last; ++i)
                    community_[i] = table_[static_cast<std::size_t>(labels_(i))];
            });
        } else {
            worker.alone([&] {
                BigArray<std::int64_t> sorted(n_);
                for (std::size_t i = 0; i < n_; ++i)
                    // NOLINTNEXTLINE(bugprone-signed-char-misuse): int8 labels are numbers
                    sorted[i] = static_cast<std::int64_t>(labels_(i));
                std::sort(sorted.begin(), sorted.end());
                sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
                result_.labels = std::move(sorted);
            });
            const BigArray<std::int64_t>& distinct = result_.labels;
            worker.share(0, n_, grain, [&](std::size_t first, std::size_t last) {
                for (std::size_t i = first; i < last; ++i) {
                    // NOLINTNEXTLINE(bugprone-signed-char-misuse): int8 labels are numbers
                    const auto label = static_cast<std::int64_t>(labels_(i));
                    community_[i] = static_cast<NodeId>(
                        std::lower_bound(distinct.begin(), distinct.end(), label) -
                        distinct.begin());
                }
            });
        }
        worker.alone([&] { release(table_); });
    }

    // Three counters per community: nodes, internal pairs, cut pairs.
    void count(Worker& worker) {
        const std::size_t k = result_.labels.size();
        const auto workers = static_cast<std::size_t>(worker.count());
        const bool apart = workers == 1 || workers * k <= (n_ + edges_.size) / 4 + 4096;
        const std::size_t pairs = edges_.size;
        const std::size_t slices =
            workers == 1 ? 1 : std::clamp<std::size_t>(pairs >> 14, 1, 16 * workers);
        const auto slice_begin = [&](std::size_t s) {
            return static_cast<std::size_t>(static_cast<unsigned __int128>(pairs) * s / slices);
        };
        worker.alone([&] {
            if (apart) {
                own_.resize(workers * 3 * k);  // each worker zeroes its own counters below
            } else {
                shared_ = std::vector<std::atomic<Count>>(3 * k);
            }
        });
        Count* const own =
            apart ? own_.data() + static_cast<std::size_t>(worker.index()) * 3 * k : nullptr;
        if (apart) std::fill_n(own, 3 * k, Count{0});
        const auto add = [&](std::size_t at) {
            if (apart) {
                ++own[at];
            } else {
                shared_[at].fetch_add(1, std::memory_order_relaxed);
            }
        };
        worker.share(0, n_, grain, [&](std::size_t first, std::size_t last) {
            for (std::size_t i = first; i < last; ++i)
                add(3 * static_cast<std::size_t>(community_[i]));
        });
        worker.share(0, slices, 1, [&](std::size_t s, std::size_t) {
            StopCheck& stop = worker.stop();
            edges_.for_each_in(
                slice_begin(s), slice_begin(s + 1), [&](std::size_t index, NodeId u, NodeId v) {
                    if (!valid_node(u) || !valid_node(v)) {
                        note_first(bad_pair_, index);
                        return;
                    }
                    const auto cu =
                        static_cast<std::size_t>(community_[static_cast<std::size_t>(u)]);
                    const auto cv =
                        static_cast<std::size_t>(community_[static_cast<std::size_t>(v)]);
                    if (cu == cv) {
                        add(3 * cu + 1);
                    } else {
                        add(3 * cu + 2);
                        add(3 * cv + 2);
                    }
                    stop.tick();
                });
        });
        worker.alone([&] {
            const std::size_t bad = bad_pair_.load();
            if (bad != no_item) {
                EdgePairs::Edge pair;
                const EdgePairs::Edge* read = edges_.read(edges_.source, bad, 1, &pair);
                refuse_pair(bad, read->first, read->second, static_cast<NodeId>(n_));
            }
            result_.sizes.resize(k);
            result_.internal.resize(k);
            result_.cut.resize(k);
        });
        worker.share(0, k, grain, [&](std::size_t first, std::size_t last) {
            for (std::size_t c = first; c < last; ++c) {
                Count tally[3] = {0, 0, 0};
                for (std::size_t w = 0; w < (apart ? workers : 1); ++w) {
                    for (std::size_t j = 0; j < 3; ++j)
                        tally[j] += apart ? own_[w * 3 * k + 3 * c + j]
                                          : shared_[3 * c + j].load(std::memory_order_relaxed);
                }
                result_.sizes[c] = tally[0];
                result_.internal[c] = tally[1];
                result_.cut[c] = tally[2];
            }
        });
        worker.alone([&] {
            release(own_);
            release(shared_);
            release(community_);
        });
    }

    std::size_t n_;
    const EdgePairs& edges_;
    const Labels& labels_;
    Quality result_;
    std::vector<std::uint64_t> largest_;
    std::uint64_t largest_label_ = 0;
    std::atomic<std::size_t> bad_label_{no_item};
    std::atomic<std::size_t> bad_pair_{no_item};
    BigArray<NodeId> community_;
    std::vector<std::atomic<std::uint8_t>> marks_;
    BigArray<NodeId> table_;
    BigArray<Count> own_;
    std::vector<std::atomic<Count>> shared_;
};

// The quality of the partition `labels` (one label per node, labels(i) for node i) of the graph
// of `edges` on `threads` threads: on the calling thread alone when the graph has fewer than
// `threads_from` nodes and neighbour entries (2 m). Refuses a membership whose length is not
// node_count, a negative label, a pair with an id outside 0..node_count-1 and a resolution that
// is not finite, naming the first of each.
template <class Labels>
Quality measure(NodeId node_count, const EdgePairs& edges, const Labels& labels,
                std::size_t label_count, double resolution, StopCheck& stop, int threads,
                std::uint64_t threads_from) {
    if (node_count < 0) throw std::invalid_argument("node_count must be non-negative");
    if (label_count != static_cast<std::size_t>(node_count))
        refuse_label_count(label_count, node_count);
    require_resolution(resolution);
    const auto n = static_cast<std::uint64_t>(node_count);
    require_memory(62 * n + 6 * static_cast<std::uint64_t>(edges.size),
                   "the quality of a graph of " + std::to_string(node_count) + " nodes");
    const bool alone = n + 2 * static_cast<std::uint64_t>(edges.size) < threads_from;
    Measure<Labels> measure(node_count, edges, labels, resolution);
    Team team(alone ? 1 : threads);
    team.run(stop, [&](Worker& worker) { measure.run(worker); });
    return measure.take();
}

}  // namespace orvi::quality
