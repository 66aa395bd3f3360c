// Graph builder: the graph model (graph_model.hpp) from a node count and an edge list.
//
// The build runs in passes that touch memory in order wherever they can:
//   1. a blocked fill: the list is cut into slices, and each slice's entries are counted by the
//      block of 2^b consecutive nodes that owns them (ids are checked on the way); every slice
//      then scatters its entries into its own stretch of each block, and each block, small
//      enough for the cache, finds its nodes' degrees, is spread to its nodes and each node's
//      entries are sorted;
//   2. each distinct pair weighed once, at its end with the longer list, by marking that list's
//      multiplicities and walking the other list against the marks; the weight goes to the
//      entries on both sides;
//   3. strengths, then the threshold's sums over the pairs in list order, each pair's weight
//      found in its first end's list.
// On several threads (thread_team.hpp) every value is still computed by one thread, in the order
// above: slices, blocks and nodes are shared out in chunks, and each writes only its own part
// of the arrays; a node's sorted list does not depend on the order its entries arrived in. The
// threshold's two sums stay on one thread and one left-to-right pass, with the weights they
// add looked up by all.
//
// Cost: O(m log d + sum over pairs of the shorter list's length) time, O(n + m) memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "big_array.hpp"
#include "build_rules.hpp"
#include "edge_pairs.hpp"
#include "graph_model.hpp"
#include "memory_budget.hpp"
#include "run.hpp"
#include "stop_check.hpp"
#include "thread_team.hpp"
#include "weight_rules.hpp"

namespace orvi {

class GraphBuilder {
public:
    using NodeId = GraphModel::NodeId;
    using EntryIndex = GraphModel::EntryIndex;

    // Bytes that building a graph of this size needs at its peak, beyond the edge list itself.
    static std::uint64_t build_bytes(std::uint64_t node_count, std::uint64_t pair_count,
                                     int threads) {
        // Per node: offsets, strengths, repeat flags, every worker's multiplicity marks. Per
        // pair, at the weighing pass: two entries of neighbour and weight.
        return node_count * (sizeof(EntryIndex) + sizeof(double) + 1 +
                             static_cast<std::uint64_t>(std::max(threads, 1))) +
               pair_count * 2 * (sizeof(NodeId) + sizeof(double));
    }

    // The model of the graph, built on `threads` threads with the same result on any number.
    // Refuses a negative node count and 2^31 pairs or more with the standard containers' own
    // length errors, an id out of range naming its pair, and memory out of reach up front.
    static GraphModel build(NodeId node_count, const EdgePairs& edges, StopCheck& stop,
                            int threads) {
        if (node_count < 0) throw std::length_error("vector::_M_default_append");
        if (edges.size > std::size_t{INT32_MAX}) throw std::length_error("vector::reserve");
        require_memory(build_bytes(as_size(node_count), edges.size, threads),
                       "a graph of " + std::to_string(node_count) + " nodes and " +
                           std::to_string(edges.size) + " pairs");
        GraphModel model;
        model.num_nodes_ = node_count;
        model.num_edges_ = static_cast<std::int32_t>(edges.size);
        GraphBuilder builder(model, edges);
        Team team(threads);
        team.run(stop, [&](Worker& worker) { builder.run_passes(worker); });
        return model;
    }

private:
    GraphBuilder(GraphModel& model, const EdgePairs& edges) : g_(model), edges_(edges) {}

    // Every worker runs the passes in turn; whatever is allocated or freed between them is done
    // by worker 0 while the others wait.
    void run_passes(Worker& worker) {
        fill_adjacency(worker);
        worker.stop().report_pass("graph", 2, 5);
        worker.alone([&] {
            release(owner_);
            g_.edge_weight_.resize(g_.adjacency_.size());
        });
        compute_weights(worker);
        worker.stop().report_pass("graph", 3, 5);
        worker.alone([&] {
            release(repeats_);
            g_.strength_.resize(as_size(g_.num_nodes_));
        });
        worker.share(0, as_size(g_.num_nodes_), node_grain(worker, g_.num_nodes_),
                     [&](std::size_t first, std::size_t last) {
                         compute_strengths(static_cast<NodeId>(first), static_cast<NodeId>(last));
                     });
        worker.stop().report_pass("graph", 4, 5);
        compute_threshold(worker);
        worker.stop().report_pass("graph", 5, 5);
    }

    // --- pass 1: the blocked fill ---------------------------------------------------------

    // Nodes per block of the fill: at least 512, and few enough blocks that the write position
    // of every block stays in the cache while the pairs are scattered.
    static int block_bits(std::int32_t node_count) {
        int bits = 9;
        while (bits < 16 && (std::int64_t{node_count} >> bits) > 8192) ++bits;
        return bits;
    }

    void fill_adjacency(Worker& worker);
    void sort_block(NodeId first, NodeId last, EntryIndex begin, EntryIndex end,
                    std::vector<NodeId>& sorted, std::vector<EntryIndex>& cursor);

    // --- pass 2: the weights --------------------------------------------------------------

    // A pair to weigh: `walked`'s list is walked against the marks of `marked`'s list, and the
    // weight goes to [begin, end), the run of walked's entries in marked's list.
    struct PairToWeigh {
        NodeId marked, walked;
        EntryIndex begin, end;
        bool wide;  // marked's list repeats a neighbour 255 times or more: 32-bit marks
    };

    // Every distinct pair is weighed once, at its end with the longer list (the larger id among
    // equal lengths): the other list is the one walked. A loop is weighed at its node.
    bool weighed_at(NodeId u, NodeId v) const {
        return build_rules::weighed_at(g_.degree(u), u, g_.degree(v), v);
    }

    void compute_weights(Worker& worker);
    void weigh_pairs_at(NodeId first, NodeId last, BigArray<std::uint8_t>& small_marks,
                        BigArray<std::int32_t>& wide_marks, StopCheck& stop);
    NodeId gather_pairs(NodeId next, NodeId last, std::vector<PairToWeigh>& pairs,
                        BigArray<std::int32_t>& wide_marks) const;
    struct Lists;

    // --- pass 3: strengths and the threshold ----------------------------------------------

    void compute_strengths(NodeId first, NodeId last);
    void compute_threshold(Worker& worker);
    void look_up_weights(const EdgePairs::Edge* pairs, std::size_t count,
                         std::vector<EntryIndex>& at, double* weights) const;
    static void add_up(const double* weights, std::size_t count, double& sum, double& squares);

    // --- refusals -------------------------------------------------------------------------

    // One unsigned comparison rejects negative ids too.
    bool valid(NodeId id) const {
        return static_cast<std::uint32_t>(id) < static_cast<std::uint32_t>(g_.num_nodes_);
    }
    [[noreturn]] void refuse_pair(std::size_t index, NodeId u, NodeId v) const;
    // The list is read more than once; a list that a signal handler changed in between must
    // not lead the build outside its arrays.
    [[noreturn]] static void refuse_changed_list() {
        throw std::invalid_argument("the edge list changed while the graph was built from it");
    }

    GraphModel& g_;
    const EdgePairs& edges_;
    // Scratch that the workers share.
    BigArray<std::uint8_t> repeats_;  // a node's list repeats a neighbour
    BigArray<std::uint16_t> owner_;   // an entry's owner within its block, during the fill
    // Per slice and block, slice-major: the entries counted, then the fill position; and where
    // the slice's stretch of the block ends.
    std::vector<EntryIndex> cursor_, limit_;
    std::vector<EntryIndex> block_begin_;     // every block's first entry, and the end
    std::vector<std::size_t> first_refused_;  // per slice: its first pair with a bad id
    std::vector<double> rounds_;              // two rounds of the threshold's weights
};

// Names the first pair with an id outside 0..num_nodes-1.
inline void GraphBuilder::refuse_pair(std::size_t index, NodeId u, NodeId v) const {
    orvi::refuse_pair(index, u, v, g_.num_nodes_);
}

inline void GraphBuilder::fill_adjacency(Worker& worker) {
    const NodeId node_count = g_.num_nodes_;
    const int bits = block_bits(node_count);
    const NodeId mask = (NodeId{1} << bits) - 1;
    const std::size_t blocks = (as_size(node_count) + static_cast<std::size_t>(mask)) >> bits;
    // Slices of the list in list order: one on one thread, else enough to share out evenly.
    const std::size_t pairs = edges_.size;
    const std::size_t slices =
        worker.count() == 1 ? 1
                            : std::clamp<std::size_t>(
                                  pairs >> 16, 1, 16 * static_cast<std::size_t>(worker.count()));
    const auto slice_begin = [&](std::size_t s) {
        return static_cast<std::size_t>(static_cast<unsigned __int128>(pairs) * s / slices);
    };
    worker.alone([&] {
        g_.offset_.resize(as_size(node_count) + 1);
        cursor_.assign(slices * blocks, 0);
        limit_.resize(slices * blocks);
        block_begin_.resize(blocks + 1);
        first_refused_.assign(slices, SIZE_MAX);
    });

    // Count: every slice its entries per block, and its first pair with an id out of range.
    worker.share(0, slices, 1, [&](std::size_t s, std::size_t) {
        EntryIndex* const count = cursor_.data() + s * blocks;
        StopCheck& stop = worker.stop();
        edges_.for_each_in(slice_begin(s), slice_begin(s + 1),
                           [&](std::size_t k, NodeId u, NodeId v) {
                               if (!valid(u) || !valid(v)) {
                                   first_refused_[s] = std::min(first_refused_[s], k);
                                   return;
                               }
                               ++count[static_cast<std::size_t>(u >> bits)];
                               ++count[static_cast<std::size_t>(v >> bits)];
                               stop.tick();
                           });
    });
    // Every slice's stretch of every block, in slice order within the block.
    worker.alone([&] {
        for (std::size_t s = 0; s < slices; ++s) {
            const std::size_t k = first_refused_[s];
            if (k == SIZE_MAX) continue;
            EdgePairs::Edge pair;
            const EdgePairs::Edge* read = edges_.read(edges_.source, k, 1, &pair);
            refuse_pair(k, read->first, read->second);
        }
        EntryIndex at = 0;
        for (std::size_t b = 0; b < blocks; ++b) {
            block_begin_[b] = at;
            for (std::size_t s = 0; s < slices; ++s) {
                const EntryIndex count = cursor_[s * blocks + b];
                cursor_[s * blocks + b] = at;
                at += count;
                limit_[s * blocks + b] = at;
            }
        }
        block_begin_[blocks] = at;
        g_.offset_[as_size(node_count)] = at;
        g_.adjacency_.resize(at);
        owner_.resize(at);
        repeats_.resize(as_size(node_count));
    });
    worker.stop().report_pass("graph", 1, 5);

    // Scatter: entries land in their slice's stretch of their owner's block, in list order; the
    // owner within the block rides along.
    worker.share(0, slices, 1, [&](std::size_t s, std::size_t) {
        EntryIndex* const next = cursor_.data() + s * blocks;
        const EntryIndex* const end = limit_.data() + s * blocks;
        const auto put = [&](NodeId at, NodeId neighbour) {
            const auto b = static_cast<std::size_t>(at >> bits);
            if (next[b] == end[b]) refuse_changed_list();
            const EntryIndex e = next[b]++;
            g_.adjacency_[e] = neighbour;
            owner_[e] = static_cast<std::uint16_t>(at & mask);
        };
        StopCheck& stop = worker.stop();
        edges_.for_each_in(slice_begin(s), slice_begin(s + 1),
                           [&](std::size_t, NodeId u, NodeId v) {
                               if (!valid(u) || !valid(v)) refuse_changed_list();
                               put(u, v);
                               put(v, u);
                               stop.tick();
                           });
    });
    // Degrees, spread and sort, block by block.
    std::vector<NodeId> sorted;
    std::vector<EntryIndex> cursor(std::size_t{1} << bits);
    worker.share(0, blocks, 1, [&](std::size_t b, std::size_t) {
        const auto first = static_cast<NodeId>(b << bits);
        const auto last =
            static_cast<NodeId>(std::min<std::size_t>((b + 1) << bits, as_size(node_count)));
        sort_block(first, last, block_begin_[b], block_begin_[b + 1], sorted, cursor);
        worker.stop().tick(block_begin_[b + 1] - block_begin_[b]);
    });
}

// Nodes first..last-1, whose entries are [begin, end) in list order: their offsets from the
// owners counted, the entries moved to their owners, then each owner's sorted.
inline void GraphBuilder::sort_block(NodeId first, NodeId last, EntryIndex begin, EntryIndex end,
                                     std::vector<NodeId>& sorted, std::vector<EntryIndex>& cursor) {
    const auto nodes = static_cast<std::size_t>(last - first);
    std::fill_n(cursor.begin(), nodes, 0);
    for (EntryIndex e = begin; e < end; ++e) ++cursor[owner_[e]];
    EntryIndex at = 0;
    for (std::size_t o = 0; o < nodes; ++o) {
        g_.offset_[static_cast<std::size_t>(first) + o] = begin + at;
        const EntryIndex count = cursor[o];
        cursor[o] = at;
        at += count;
    }
    sorted.resize(end - begin);
    for (EntryIndex e = begin; e < end; ++e) sorted[cursor[owner_[e]]++] = g_.adjacency_[e];
    for (std::size_t o = 0; o < nodes; ++o) {
        NodeId* const from = sorted.data() + (o == 0 ? 0 : cursor[o - 1]);
        NodeId* const to = sorted.data() + cursor[o];
        repeats_[static_cast<std::size_t>(first) + o] = build_rules::sort_list(from, to);
    }
    std::copy(sorted.begin(), sorted.end(), g_.adjacency_.begin() + begin);
}

// Each distinct pair once, at the end where weighed_at says. That node's list is marked with
// its multiplicities; walking the other list, its r-th occurrence of x is common when the
// marked list holds x more than r times. Marks are bytes while every multiplicity of the marked
// list stays below 255, else 32-bit counts. The weight goes to the pair's entries on both sides.
inline void GraphBuilder::compute_weights(Worker& worker) {
    BigArray<std::uint8_t> small_marks(as_size(g_.num_nodes_), 0);
    BigArray<std::int32_t> wide_marks;  // allocated when a multiplicity first needs it
    worker.share(0, as_size(g_.num_nodes_), node_grain(worker, g_.num_nodes_),
                 [&](std::size_t first, std::size_t last) {
                     weigh_pairs_at(static_cast<NodeId>(first), static_cast<NodeId>(last),
                                    small_marks, wide_marks, worker.stop());
                 });
}

// The pairs weighed at nodes from `next` on, up to a batch of them; returns the node after the
// last one gathered.
inline GraphBuilder::NodeId GraphBuilder::gather_pairs(NodeId next, NodeId last,
                                                       std::vector<PairToWeigh>& pairs,
                                                       BigArray<std::int32_t>& wide_marks) const {
    constexpr std::size_t batch = 2048;
    const NodeId* const neighbour = g_.adjacency_.data();
    pairs.clear();
    for (; next < last && pairs.size() < batch; ++next) {
        const std::size_t first_pair = pairs.size();
        std::int32_t longest_run = 0;
        for (EntryIndex begin = g_.offset(next), end; begin < g_.offset(next + 1); begin = end) {
            const NodeId j = neighbour[begin];  // the run of j's entries
            for (end = begin + 1; end < g_.offset(next + 1) && neighbour[end] == j; ++end) {}
            longest_run = std::max(longest_run, static_cast<std::int32_t>(end - begin));
            if (weighed_at(next, j)) pairs.push_back({next, j, begin, end, false});
        }
        if (!build_rules::needs_wide_marks(longest_run)) continue;
        for (std::size_t t = first_pair; t < pairs.size(); ++t) pairs[t].wide = true;
        if (wide_marks.empty()) wide_marks.assign(as_size(g_.num_nodes_), 0);
    }
    return next;
}

// The model's lists as build_rules::count_common reads them: a walked list is fetched up to
// four cache lines, with the start of its weights, which the weighing writes next.
struct GraphBuilder::Lists {
    const GraphModel& g;
    const BigArray<std::uint8_t>& repeated;

    std::pair<const NodeId*, const NodeId*> list(NodeId u) const {
        const NodeId* const neighbour = g.adjacency_.data();
        return {neighbour + g.offset(u), neighbour + g.offset(u + 1)};
    }
    bool repeats(NodeId u) const { return repeated[static_cast<std::size_t>(u)] != 0; }
    void fetch_start(NodeId u) const { __builtin_prefetch(g.offset_.data() + u); }
    void fetch(NodeId u) const {
        const NodeId* const neighbour = g.adjacency_.data();
        const NodeId* const start = neighbour + g.offset(u);
        const NodeId* const stop_at = std::min(neighbour + g.offset(u + 1), start + 64);
        for (const NodeId* line = start; line < stop_at; line += 16) __builtin_prefetch(line);
        __builtin_prefetch(g.edge_weight_.data() + g.offset(u), 1);
    }
};

// The pairs weighed at nodes first..last-1. The walked lists lie all over memory, so the pairs
// of many consecutive nodes are gathered first and counted as one batch, each walked list
// fetched well before its turn.
inline void GraphBuilder::weigh_pairs_at(NodeId first, NodeId last,
                                         BigArray<std::uint8_t>& small_marks,
                                         BigArray<std::int32_t>& wide_marks, StopCheck& stop) {
    const Lists lists{g_, repeats_};
    std::vector<PairToWeigh> pairs;
    for (NodeId next = first; next < last;) {
        next = gather_pairs(next, last, pairs, wide_marks);
        build_rules::count_common(
            lists, lists, pairs.data(), pairs.size(), small_marks, wide_marks,
            [&](std::size_t t, std::int32_t c) {
                const auto [i, j, begin, end, wide] = pairs[t];
                const double w = weight_rules::pair_weight(c, g_.degree(i), g_.degree(j));
                std::fill(g_.edge_weight_.begin() + begin, g_.edge_weight_.begin() + end, w);
                if (j != i)  // the same run of entries, mirrored in j's list
                    std::fill_n(g_.edge_weight_.begin() +
                                    g_.lower_bound_in(j, static_cast<std::uint32_t>(i)),
                                end - begin, w);
                stop.tick(static_cast<std::uint64_t>(g_.degree(j)));
            });
    }
}

// Strengths of nodes first..last-1: each summed from 0.0 over every entry, repeated ones
// included, in list order.
inline void GraphBuilder::compute_strengths(NodeId first, NodeId last) {
    for (NodeId i = first; i < last; ++i) {
        const Run<double> weights = g_.edge_weight(i);
        g_.strength_[static_cast<std::size_t>(i)] =
            weight_rules::strength(weights.begin(), weights.size());
    }
}

// The weights of `count` pairs, each looked up in its first end's list. Those lists lie all
// over memory, so the lookups run in three stages, each `ahead` pairs behind the one before:
// fetch where u's list starts; fetch the list; find v in it and fetch the weight.
// `at` receives where each pair's weight lies.
inline void GraphBuilder::look_up_weights(const EdgePairs::Edge* pairs, std::size_t count,
                                          std::vector<EntryIndex>& at, double* weights) const {
    constexpr std::size_t ahead = 8;
    for (std::size_t k = 0; k < count; ++k)
        if (!valid(pairs[k].first) || !valid(pairs[k].second)) refuse_changed_list();
    const auto find = [&](std::size_t k) {
        const auto [u, v] = pairs[k];
        if (g_.degree(u) == 0) refuse_changed_list();
        at[k] = g_.lower_bound_in(u, static_cast<std::uint32_t>(v));
        if (at[k] == g_.offset(u + 1) || g_.adjacency_[at[k]] != v) refuse_changed_list();
        __builtin_prefetch(g_.edge_weight_.data() + at[k]);
    };
    for (std::size_t k = 0; k < count + 2 * ahead; ++k) {
        if (k < count) __builtin_prefetch(g_.offset_.data() + pairs[k].first);
        if (k >= ahead && k - ahead < count)
            __builtin_prefetch(g_.adjacency_.data() + g_.offset(pairs[k - ahead].first));
        if (k >= 2 * ahead && k - 2 * ahead < count) find(k - 2 * ahead);
    }
    for (std::size_t k = 0; k < count; ++k) weights[k] = g_.edge_weight_[at[k]];
}

// The sum and the sum of squares, two separate left-to-right sums accumulated side by side.
inline void GraphBuilder::add_up(const double* weights, std::size_t count, double& sum,
                                 double& squares) {
    weight_rules::add_weights(weights, count, sum, squares);
}

// One-pass population statistics over the pairs' weights in list order; the exact bits decide
// later comparisons. The pairs go in rounds: on one thread, each round is looked up and then
// added up. On several, each worker looks up its chunk of round r into one of two buffers while
// worker 0 adds up round r - 1 from the other, so the sums stay one pass on one thread.
inline void GraphBuilder::compute_threshold(Worker& worker) {
    const std::size_t pair_count = edges_.size;
    const auto workers = static_cast<std::size_t>(worker.count());
    // Large chunks on several threads, so that the rounds and their barriers are few.
    const std::size_t chunk = workers == 1 ? 4096 : 16384;
    const std::size_t round = chunk * workers;
    const std::size_t rounds = (pair_count + round - 1) / round;
    worker.alone([&] { rounds_.resize(2 * std::min(round, pair_count)); });
    const auto buffer = [&](std::size_t r) { return rounds_.data() + (r % 2) * round; };
    const auto round_size = [&](std::size_t r) { return std::min(round, pair_count - r * round); };

    std::vector<EdgePairs::Edge> decoded(chunk);
    std::vector<EntryIndex> at(chunk);
    // This worker's chunk of round r, looked up into the round's buffer.
    const auto look_up = [&](std::size_t r) {
        const std::size_t offset = chunk * static_cast<std::size_t>(worker.index());
        const std::size_t first = r * round + offset;
        if (first >= pair_count) return;
        const std::size_t count = std::min(chunk, pair_count - first);
        look_up_weights(edges_.read(edges_.source, first, count, decoded.data()), count, at,
                        buffer(r) + offset);
    };
    double sum = 0.0, squares = 0.0;
    const auto add_round = [&](std::size_t r) {
        add_up(buffer(r), round_size(r), sum, squares);
        worker.stop().tick(round_size(r));
    };
    if (workers == 1) {
        for (std::size_t r = 0; r < rounds; ++r) {
            look_up(r);
            add_round(r);
        }
    } else {
        for (std::size_t r = 0; r <= rounds; ++r) {
            if (r < rounds) look_up(r);
            if (worker.index() == 0 && r > 0) add_round(r - 1);
            worker.barrier();
        }
    }
    if (worker.index() != 0) return;

    g_.weight_threshold_ =
        weight_rules::weight_threshold(sum, squares, static_cast<std::int64_t>(pair_count));
}

}  // namespace orvi
