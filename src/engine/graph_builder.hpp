// Graph builder: the graph model (graph_model.hpp) from a node count and an edge list.
//
// The build runs in passes that touch memory in order wherever they can:
//   1. a blocked fill: the list is cut into slices, and each slice's entries are counted by the
//      block of 2^b consecutive nodes that owns them (ids are checked on the way); every slice
//      then scatters its entries into its own stretch of each block, and each block, small
//      enough for the cache, finds its nodes' degrees, is spread to its nodes and each node's
//      entries are sorted;
//   2. every pair held at its end with the shorter list; the triangles counted once each, at
//      their lowest node, by marking its neighbours above it and walking theirs; each pair's
//      common count is its triangles' share and its loops', and its weight goes to the entries
//      on both sides;
//   3. strengths, then the threshold's sums over the pairs in list order, each pair's weight
//      found in its first end's list.
// On several threads (thread_team.hpp) every value is still computed by one thread, in the order
// above: slices, blocks and nodes are shared out in chunks, and each writes only its own part
// of the arrays; a node's sorted list does not depend on the order its entries arrived in. The
// threshold's two sums stay on one thread and one left-to-right pass, with the weights they
// add looked up by all.
//
// Cost: O(m log d + sum over pairs u < v of the number of v's neighbours above v) time, at most
// O(m^1.5), and O(n + m) memory.
#pragma once

#include <algorithm>
#include <cstring>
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
        // Per node: offsets twice, strengths, repeat flags, every worker's marks. Per pair, as
        // the weights are written: two entries of neighbour and weight, its count and its flag.
        return node_count * (2 * sizeof(EntryIndex) + sizeof(double) + 1 +
                             static_cast<std::uint64_t>(std::max(threads, 1))) +
               pair_count * (2 * (sizeof(NodeId) + sizeof(double)) + sizeof(std::uint32_t) + 1);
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
        worker.alone([&] { owner_ = {}; });
        compute_weights(worker);
        worker.stop().report_pass("graph", 3, 5);
        worker.alone([&] {
            repeats_ = {};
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

    // Every pair of distinct nodes is held at its lower end: v is above u when v's list is
    // longer, or as long with v's id larger (where build_rules::weighed_at puts the pair).
    bool above(NodeId v, NodeId u) const {
        return v != u && build_rules::weighed_at(g_.degree(v), v, g_.degree(u), u);
    }
    bool flagged(EntryIndex e) const { return (above_[e / 64] >> (e % 64)) & 1; }

    void compute_weights(Worker& worker);
    void find_above(NodeId first, NodeId last, StopCheck& stop);
    void list_above(NodeId first, NodeId last);
    template <class Mark>
    void count_all_triangles(Worker& worker);
    template <bool Shared, bool Repeats, class Mark>
    void count_triangles(NodeId first, NodeId last, BigArray<Mark>& marks, StopCheck& stop);
    void write_weights(NodeId first, NodeId last, StopCheck& stop);
    std::int32_t occurrences(NodeId a, NodeId b) const;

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
    // During the weighing: per entry a bit, set at the first entry of each run whose neighbour
    // is above the list's node; per node where its neighbours above it start in up_; those
    // neighbours, distinct, ascending; per pair held, its triangles' share of the common count.
    BigArray<std::uint64_t> above_;
    BigArray<EntryIndex> up_offset_;
    struct Above {
        NodeId id;
        std::uint32_t count;
    };
    // Until a held pair's weight is written, its first entry's weight holds where the weight
    // goes in the other end's list and that end's length.
    struct Mirror {
        EntryIndex at;
        std::int32_t degree;
    };
    static_assert(sizeof(Mirror) == sizeof(double));
    static constexpr std::uint8_t has_loop = 2;  // in repeats_: the list holds its own node
    BigArray<Above> up_;
    BigArray<std::uint32_t> up_multiplicity_;  // the pair's multiplicity, when lists repeat
    EntryIndex longest_up_ = 0;
    bool any_repeats_ = false;  // some list repeats a neighbour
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
        const auto u = static_cast<NodeId>(first + static_cast<NodeId>(o));
        const bool repeated = build_rules::sort_list(from, to);
        const bool loop =
            repeated && std::binary_search(from, to, u);  // a loop's two entries repeat
        repeats_[static_cast<std::size_t>(u)] = loop ? has_loop : repeated ? 1 : 0;
    }
    std::copy(sorted.begin(), sorted.end(), g_.adjacency_.begin() + begin);
}

// Every pair's common count: its loops' share and its triangles'. Each triangle is found once,
// at its lowest node u: u's neighbours above it are marked, and for each of them, v, the
// neighbours above v are walked; a marked w closes u < v < w and adds to all three pairs. The
// walked lists hold only the neighbours above a node, so a node of many neighbours, above most
// of them, has a short one. On several threads a triangle adds to pairs held at other workers'
// nodes, and each addition is one atomic integer add: the sums come out the same in any order.
inline void GraphBuilder::compute_weights(Worker& worker) {
    const std::size_t node_count = as_size(g_.num_nodes_);
    const std::size_t grain = node_grain(worker, g_.num_nodes_);
    worker.alone([&] {
        above_.assign((g_.adjacency_.size() + 63) / 64, 0);
        up_offset_.resize(node_count + 1);
    });
    worker.share(0, node_count, grain, [&](std::size_t first, std::size_t last) {
        find_above(static_cast<NodeId>(first), static_cast<NodeId>(last), worker.stop());
    });
    worker.alone([&] {
        EntryIndex at = 0;
        for (std::size_t u = 0; u < node_count; ++u) {
            const EntryIndex count = up_offset_[u];
            up_offset_[u] = at;
            at += count;
        }
        up_offset_[node_count] = at;
        any_repeats_ = std::any_of(repeats_.begin(), repeats_.end(),
                                   [](std::uint8_t r) { return r != 0; });
        up_.resize(at);
        if (any_repeats_) up_multiplicity_.resize(at);
        for (std::size_t u = 0; u < node_count; ++u)
            longest_up_ = std::max(longest_up_, up_offset_[u + 1] - up_offset_[u]);
    });
    worker.share(0, node_count, grain, [&](std::size_t first, std::size_t last) {
        list_above(static_cast<NodeId>(first), static_cast<NodeId>(last));
    });
    worker.alone([&] { g_.edge_weight_.resize(g_.adjacency_.size()); });
    if (longest_up_ < UINT16_MAX)
        count_all_triangles<std::uint16_t>(worker);
    else
        count_all_triangles<std::uint32_t>(worker);
    worker.alone([&] { up_multiplicity_ = {}; });
    worker.share(0, node_count, grain, [&](std::size_t first, std::size_t last) {
        write_weights(static_cast<NodeId>(first), static_cast<NodeId>(last), worker.stop());
    });
    worker.alone([&] {
        up_ = {};
        above_ = {};
        up_offset_ = {};
    });
}

// Every worker's marks index every node; a mark holds a place in a list of neighbours above a
// node, so its width is chosen by the longest of those lists.
template <class Mark>
void GraphBuilder::count_all_triangles(Worker& worker) {
    BigArray<Mark> marks(as_size(g_.num_nodes_), 0);
    worker.share(0, as_size(g_.num_nodes_), node_grain(worker, g_.num_nodes_),
                 [&](std::size_t first, std::size_t last) {
                     const auto from = static_cast<NodeId>(first), to = static_cast<NodeId>(last);
                     StopCheck& stop = worker.stop();
                     if (worker.count() == 1 && any_repeats_)
                         count_triangles<false, true>(from, to, marks, stop);
                     else if (worker.count() == 1)
                         count_triangles<false, false>(from, to, marks, stop);
                     else if (any_repeats_)
                         count_triangles<true, true>(from, to, marks, stop);
                     else
                         count_triangles<true, false>(from, to, marks, stop);
                 });
}

// Nodes first..last-1: the first entry of each run of a neighbour above its node flagged, and
// the number of such runs, each node's, in up_offset_ until the offsets are summed. Workers'
// ranges of entries may share a word of flags at their ends, so a word is or-ed in atomically.
inline void GraphBuilder::find_above(NodeId first, NodeId last, StopCheck& stop) {
    const NodeId* const neighbour = g_.adjacency_.data();
    std::uint64_t word = 0;
    std::size_t word_at = g_.offset(first) / 64;
    for (NodeId u = first; u < last; ++u) {
        EntryIndex count = 0;
        const EntryIndex begin = g_.offset(u), end = g_.offset(u + 1);
        for (EntryIndex e = begin; e < end; ++e) {
            const NodeId v = neighbour[e];
            if ((e > begin && neighbour[e - 1] == v) || !above(v, u)) continue;
            if (e / 64 != word_at) {
                if (word != 0) __atomic_fetch_or(&above_[word_at], word, __ATOMIC_RELAXED);
                word = 0;
                word_at = e / 64;
            }
            word |= std::uint64_t{1} << (e % 64);
            ++count;
        }
        up_offset_[static_cast<std::size_t>(u)] = count;
        stop.tick(end - begin);
    }
    if (word != 0) __atomic_fetch_or(&above_[word_at], word, __ATOMIC_RELAXED);
}

// Nodes first..last-1: their neighbours above them, in list order, each with a count of 0 and,
// when lists repeat, its multiplicity (the length of its run).
inline void GraphBuilder::list_above(NodeId first, NodeId last) {
    const NodeId* const neighbour = g_.adjacency_.data();
    for (NodeId u = first; u < last; ++u) {
        EntryIndex k = up_offset_[static_cast<std::size_t>(u)];
        const EntryIndex end = g_.offset(u + 1);
        for (EntryIndex e = g_.offset(u); e < end; ++e) {
            if (!flagged(e)) continue;
            up_[k] = {neighbour[e], 0};
            if (any_repeats_) {
                EntryIndex run_end = e + 1;
                while (run_end < end && neighbour[run_end] == neighbour[e]) ++run_end;
                up_multiplicity_[k] = run_end - e;
            }
            ++k;
        }
    }
}

// How many times b is in a's list.
inline std::int32_t GraphBuilder::occurrences(NodeId a, NodeId b) const {
    const EntryIndex end = g_.offset(a + 1);
    EntryIndex e = g_.lower_bound_in(a, static_cast<std::uint32_t>(b));
    const EntryIndex from = e;
    while (e < end && g_.adjacency_[e] == b) ++e;
    return static_cast<std::int32_t>(e - from);
}

// The triangles whose lowest node is first..last-1. The walked lists lie all over memory, so the
// pairs (u, v above u) of many consecutive nodes are gathered first and walked as one batch,
// each walked list fetched well before its turn: where it starts two strides ahead, the list
// itself one stride ahead. A mark holds a neighbour's place in u's list of neighbours above it,
// plus one, so that a closed triangle finds its third pair (u, w) without a search; those
// pairs' counts are summed in `local` and added once u is done, as is each (u, v)'s. On one
// thread the walk has no branch on the marks: an entry that closes nothing adds 0.
template <bool Shared, bool Repeats, class Mark>
void GraphBuilder::count_triangles(NodeId first, NodeId last, BigArray<Mark>& marks,
                                   StopCheck& stop) {
    constexpr std::size_t batch = 2048, lists_ahead = 8, offsets_ahead = 2 * lists_ahead;
    struct Pair {
        NodeId low, middle;
        EntryIndex slot;  // the pair's place in up_
        EntryIndex run;   // where the run of middle's entries starts in low's list
    };
    Above* const up = up_.data();
    const NodeId* const neighbour = g_.adjacency_.data();
    const auto add = [&](std::uint32_t& count, std::uint32_t amount) {
        if constexpr (Shared)
            __atomic_fetch_add(&count, amount, __ATOMIC_RELAXED);
        else
            count += amount;
    };
    const auto up_begin = [&](NodeId u) { return up_offset_[static_cast<std::size_t>(u)]; };
    const auto up_end = [&](NodeId u) { return up_offset_[static_cast<std::size_t>(u) + 1]; };
    std::vector<std::uint32_t> local;  // [0] takes the walked entries that close nothing
    std::vector<std::uint32_t> held;
    const auto start = [&](NodeId u) {
        const EntryIndex begin = up_begin(u), length = up_end(u) - begin;
        local.assign(length + 1, 0);
        held.resize(length + 1);
        held[0] = 0;
        for (EntryIndex k = 0; k < length; ++k) {
            marks[static_cast<std::size_t>(up[begin + k].id)] = static_cast<Mark>(k + 1);
            held[k + 1] = Repeats ? up_multiplicity_[begin + k] : 1;
        }
    };
    const auto finish = [&](NodeId u) {
        const EntryIndex begin = up_begin(u), length = up_end(u) - begin;
        for (EntryIndex k = 0; k < length; ++k) {
            marks[static_cast<std::size_t>(up[begin + k].id)] = 0;
            if (local[k + 1] != 0) add(up[begin + k].count, local[k + 1]);
        }
    };
    const auto fetch = [&](NodeId v) {
        const Above* const from = up + up_begin(v);
        const Above* const stop_at = std::min<const Above*>(up + up_end(v), from + 32);
        for (const Above* line = from; line < stop_at; line += 8) __builtin_prefetch(line, 1);
        const NodeId* const list = neighbour + g_.offset(v);
        __builtin_prefetch(list);
        __builtin_prefetch(list + 16);
    };
    // u < v < w: each pair's count gains the smaller of its two ends' multiplicities of the
    // third node. held[at] is u's multiplicity of the neighbour whose mark is `at`, 0 for none,
    // so an entry that closes nothing adds 0 to every count.
    const auto walk = [&](const Pair& pair) {
        const NodeId u = pair.low, v = pair.middle;
        const EntryIndex uv = pair.slot;
        const EntryIndex begin = up_begin(v), end = up_end(v);
        const std::uint32_t muv = held[static_cast<std::size_t>(uv - up_begin(u)) + 1];
        std::uint32_t c = 0;
        for (EntryIndex q = begin; q < end; ++q) {
            const Mark at = marks[static_cast<std::size_t>(up[q].id)];
            if (at == 0) continue;
            const std::uint32_t muw = held[at];
            const std::uint32_t mvw = Repeats ? up_multiplicity_[q] : 1;
            c += std::min(muw, mvw);
            local[at] += std::min(muv, mvw);
            add(up[q].count, std::min(muv, muw));
        }
        if (c != 0) add(up[uv].count, c);
    };
    std::vector<Pair> pairs;
    pairs.reserve(batch);
    for (NodeId next = first; next < last;) {
        pairs.clear();
        for (; next < last && pairs.size() < batch; ++next) {
            EntryIndex k = up_begin(next);
            for (EntryIndex e = g_.offset(next); e < g_.offset(next + 1); ++e)
                if (flagged(e)) {
                    pairs.push_back({next, up[k].id, k, e});
                    ++k;
                }
        }
        const std::size_t count = pairs.size();
        const auto fetch_offsets = [&](NodeId v) {
            __builtin_prefetch(up_offset_.data() + v);
            __builtin_prefetch(g_.offset_.data() + v);
        };
        for (std::size_t t = 0; t < std::min(offsets_ahead, count); ++t)
            fetch_offsets(pairs[t].middle);
        for (std::size_t t = 0; t < std::min(lists_ahead, count); ++t) fetch(pairs[t].middle);
        std::uint64_t walked = 0;
        for (std::size_t t = 0; t < count; ++t) {
            if (t + offsets_ahead < count) fetch_offsets(pairs[t + offsets_ahead].middle);
            if (t + lists_ahead < count) fetch(pairs[t + lists_ahead].middle);
            const Pair& pair = pairs[t];
            if (t == 0 || pairs[t - 1].low != pair.low) {
                if (t > 0) finish(pairs[t - 1].low);
                start(pair.low);
            }
            // Where the weight goes in the other end's list, found while that list is near.
            const Mirror mirror{g_.lower_bound_in(pair.middle, static_cast<std::uint32_t>(pair.low)),
                                g_.degree(pair.middle)};
            std::memcpy(g_.edge_weight_.data() + pair.run, &mirror, sizeof mirror);
            walk(pair);
            walked += up_end(pair.middle) - up_begin(pair.middle) + 1;
        }
        if (count > 0) finish(pairs[count - 1].low);
        stop.tick(walked);
    }
}

// Nodes first..last-1: every run of their lists gets its pair's weight, and each pair held at
// the node writes it into the other end's list too. The other ends lie all over memory, so each
// batch of pairs runs in three stages, `ahead` pairs apart: fetch where v's list starts; fetch
// the list; find u in it and write the weight.
inline void GraphBuilder::write_weights(NodeId first, NodeId last, StopCheck& stop) {
    constexpr std::size_t batch = 2048, ahead = 8;
    struct Held {
        NodeId u, v;
        EntryIndex begin, end;  // the run of v's entries in u's list
        EntryIndex slot;        // the pair's place in up_
        Mirror mirror;
    };
    const NodeId* const neighbour = g_.adjacency_.data();
    double* const weight = g_.edge_weight_.data();
    const auto finish = [&](const Held& pair) {
        const auto [u, v, begin, end, slot, mirror] = pair;
        std::int64_t c = up_[slot].count;
        if (repeats_[static_cast<std::size_t>(u)] == has_loop ||
            repeats_[static_cast<std::size_t>(v)] == has_loop) {
            const std::int64_t m = end - begin;  // the pair's multiplicity
            c += std::min<std::int64_t>(occurrences(u, u), m) +
                 std::min<std::int64_t>(m, occurrences(v, v));
        }
        const double w = weight_rules::pair_weight(c, mirror.degree, g_.degree(u));
        std::fill(weight + begin, weight + end, w);
        std::fill_n(weight + mirror.at, end - begin, w);
    };
    std::vector<Held> pairs;
    pairs.reserve(batch);
    for (NodeId next = first; next < last;) {
        pairs.clear();
        for (; next < last && pairs.size() < batch; ++next) {
            EntryIndex slot = up_offset_[static_cast<std::size_t>(next)];
            for (EntryIndex begin = g_.offset(next), end; begin < g_.offset(next + 1);
                 begin = end) {
                const NodeId v = neighbour[begin];
                for (end = begin + 1; end < g_.offset(next + 1) && neighbour[end] == v; ++end) {}
                if (v == next) {  // a loop: its list is all common with itself
                    const std::int64_t d = g_.degree(next);
                    std::fill(weight + begin, weight + end, weight_rules::pair_weight(d, d, d));
                } else if (flagged(begin)) {
                    Mirror mirror;
                    std::memcpy(&mirror, weight + begin, sizeof mirror);
                    pairs.push_back({next, v, begin, end, slot++, mirror});
                }
            }
        }
        const std::size_t count = pairs.size();
        for (std::size_t k = 0; k < count + ahead; ++k) {
            if (k < count) __builtin_prefetch(weight + pairs[k].mirror.at, 1);
            if (k >= ahead) finish(pairs[k - ahead]);
        }
        stop.tick(count);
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
