// One rank's part of a graph spread over the processes of a distributed run: the kernels that
// each step applies to the nodes the rank owns.
//
// A rank owns the nodes of one contiguous range of ids and holds their sorted neighbour lists
// (neighbours as global ids, and as slots: the owned nodes first, then the ghosts, the
// neighbours owned elsewhere, in ascending id). Every floating-point value is computed by the
// one-process engine's own rules (weight_rules.hpp, vote_tally.hpp): the weights' division,
// each strength's sum in list order, the threshold's two sums (continued from the ranks before,
// so that they stay one left-to-right pass over the pairs), the votes and their tally. What
// moves between ranks (ids, counts, labels, doubles as they are) is the caller's business.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "big_array.hpp"
#include "build_rules.hpp"
#include "strength_order.hpp"
#include "visit_run.hpp"
#include "vote_tally.hpp"
#include "weight_rules.hpp"

namespace orvi::rank_part {

using NodeId = std::int32_t;
using Entry = std::int64_t;  // index of a neighbour entry, or an owned node or slot

// The stable order that groups items by key, every key in [0, key_count): a counting sort in
// O(count + key_count), where a comparison sort of the same keys costs O(count log count).
template <class Key>
void group_order(const Key* key, std::size_t count, std::size_t key_count, std::int64_t* order) {
    std::vector<std::int64_t> next(key_count + 1, 0);
    for (std::size_t k = 0; k < count; ++k) ++next[static_cast<std::size_t>(key[k]) + 1];
    for (std::size_t g = 0; g < key_count; ++g) next[g + 1] += next[g];
    for (std::size_t k = 0; k < count; ++k)
        order[next[static_cast<std::size_t>(key[k])]++] = static_cast<std::int64_t>(k);
}

// The rank that owns node id, given where every rank's range starts (ranks + 1 bounds, the first
// at most id): the last rank whose range starts at or before id. The halving has no branch on
// the comparison, which a random id would mispredict at nearly every step.
inline std::size_t owner_of(const std::int64_t* starts, std::size_t ranks, NodeId id) {
    const std::int64_t* base = starts;
    for (std::size_t n = ranks + 1; n > 1; n -= n / 2)
        base = base[n / 2] <= id ? base + n / 2 : base;
    return static_cast<std::size_t>(base - starts);
}

// The owner of every id (owner_of on ids of any integer type: node ids, or positions in the
// whole edge list, which pass 2^31), each in [starts[0], starts[ranks]).
template <class Id>
void owners_of(const std::int64_t* starts, std::size_t ranks, const Id* id, std::size_t count,
               std::int64_t* owner) {
    for (std::size_t k = 0; k < count; ++k) {
        const auto value = static_cast<std::int64_t>(id[k]);
        const std::int64_t* base = starts;
        for (std::size_t n = ranks + 1; n > 1; n -= n / 2)
            base = base[n / 2] <= value ? base + n / 2 : base;
        owner[k] = base - starts;
    }
}

// The two entries of every pair (u, v), (u, v) for u's owner and (v, u) for v's, grouped by
// owner into node and neighbour, with the count for each owner. Each end's owner is found once.
inline void entries_by_owner(const NodeId* u, const NodeId* v, std::size_t pairs,
                             const std::int64_t* starts, std::size_t ranks, NodeId* node,
                             NodeId* neighbour, std::int64_t* count) {
    std::fill(count, count + ranks, std::int64_t{0});
    std::vector<std::uint32_t> owner(2 * pairs);
    for (std::size_t k = 0; k < pairs; ++k) {
        owner[2 * k] = static_cast<std::uint32_t>(owner_of(starts, ranks, u[k]));
        owner[2 * k + 1] = static_cast<std::uint32_t>(owner_of(starts, ranks, v[k]));
        ++count[owner[2 * k]];
        ++count[owner[2 * k + 1]];
    }
    std::vector<std::int64_t> next(ranks, 0);
    for (std::size_t r = 1; r < ranks; ++r) next[r] = next[r - 1] + count[r - 1];
    for (std::size_t k = 0; k < pairs; ++k) {
        const std::int64_t a = next[owner[2 * k]]++;
        node[a] = u[k];
        neighbour[a] = v[k];
        const std::int64_t b = next[owner[2 * k + 1]]++;
        node[b] = v[k];
        neighbour[b] = u[k];
    }
}

// A stable counting sort of items (key, value), every key in [0, key_count) and every value
// 32 bits wide, into lists by key: key g's values are [offsets[g], offsets[g + 1]) of out, in
// the order the items came. The items are first counted out by blocks of 2^12 keys, few enough
// that every block's write position stays in the cache, then each block, small enough for the
// cache, by key: scattering straight to the keys would miss the cache on nearly every item.
// each_item(emit) calls emit(key, value) for every item, the same items in the same order at
// each of its two calls.
template <class Value, class EachItem>
void sort_by_key_in_blocks(std::size_t key_count, EachItem&& each_item, Entry* offsets,
                           Value* out) {
    constexpr unsigned block_bits = 12;
    const std::size_t blocks = (key_count >> block_bits) + 1;
    std::vector<Entry> block_start(blocks + 1, 0);
    each_item([&](std::size_t key, Value) { ++block_start[(key >> block_bits) + 1]; });
    for (std::size_t b = 0; b < blocks; ++b) block_start[b + 1] += block_start[b];
    // Pass 1: each item, as (key, value), into its block's stretch.
    std::vector<std::uint64_t> by_block(static_cast<std::size_t>(block_start[blocks]));
    {
        std::vector<Entry> next(block_start.begin(), block_start.end() - 1);
        each_item([&](std::size_t key, Value value) {
            by_block[static_cast<std::size_t>(next[key >> block_bits]++)] =
                (static_cast<std::uint64_t>(key) << 32) |
                static_cast<std::uint32_t>(static_cast<std::uint64_t>(value));
        });
    }
    // Pass 2: within each block, the keys' counts, then the values to their keys.
    std::fill(offsets, offsets + key_count + 1, Entry{0});
    for (const std::uint64_t item : by_block) ++offsets[(item >> 32) + 1];
    for (std::size_t g = 0; g < key_count; ++g) offsets[g + 1] += offsets[g];
    std::vector<Entry> next(offsets, offsets + key_count);
    for (const std::uint64_t item : by_block)
        out[next[item >> 32]++] = static_cast<Value>(static_cast<std::uint32_t>(item));
}

// The owned nodes' sorted neighbour lists from their entries (node, neighbour ids) in any
// order, counted out by node, then each list sorted by the builder's rule; offsets has
// owned + 1 places. When `repeats` is given, it receives per owned node whether its list
// repeats a neighbour.
inline void build_lists(const NodeId* node, const NodeId* neighbour_of, std::size_t count,
                        NodeId first, std::size_t owned, Entry* offsets, NodeId* neighbour,
                        std::uint8_t* repeats = nullptr) {
    sort_by_key_in_blocks(
        owned,
        [&](auto&& emit) {
            for (std::size_t k = 0; k < count; ++k)
                emit(static_cast<std::size_t>(node[k] - first), neighbour_of[k]);
        },
        offsets, neighbour);
    for (std::size_t u = 0; u < owned; ++u) {
        const bool repeated =
            build_rules::sort_list(neighbour + offsets[u], neighbour + offsets[u + 1]);
        if (repeats != nullptr) repeats[u] = repeated ? 1 : 0;
    }
}

// The length of the longest run of one neighbour in a sorted list.
inline Entry longest_run(const NodeId* list, std::size_t length) {
    Entry longest = 0;
    for (std::size_t begin = 0, end; begin < length; begin = end) {
        for (end = begin + 1; end < length && list[end] == list[begin]; ++end) {}
        longest = std::max(longest, static_cast<Entry>(end - begin));
    }
    return longest;
}

// Lists in compressed rows (list i is [offsets[i], offsets[i + 1]) of values, every value a
// non-negative id) as build_rules::count_common reads them; `repeated` says per list whether it
// repeats a neighbour. A walked list is fetched up to four cache lines ahead of its turn.
struct MarkLists {
    const Entry* offsets;
    const NodeId* values;
    const std::uint8_t* repeated;
    const double* weight = nullptr;  // the lists' weights, which the weighing writes next

    std::pair<const NodeId*, const NodeId*> list(Entry i) const {
        return {values + offsets[i], values + offsets[i + 1]};
    }
    bool repeats(Entry i) const { return repeated[i] != 0; }
    void fetch_start(Entry i) const { __builtin_prefetch(offsets + i); }
    void fetch(Entry i) const {
        const NodeId* const start = values + offsets[i];
        const NodeId* const stop_at = std::min(values + offsets[i + 1], start + 64);
        for (const NodeId* line = start; line < stop_at; line += 16) __builtin_prefetch(line);
        if (weight != nullptr) __builtin_prefetch(weight + offsets[i], 1);
    }
};

// A pair whose common count is found: `marked`'s list is marked, `walked`'s walked against it;
// `wide` when marked's list needs 32-bit marks; `at` names the pair for the caller.
struct MarkedPair {
    Entry marked, walked;
    bool wide;
    Entry at;
};

// Every entry's slot: its neighbour's place among the owned nodes [first, first + owned), or
// owned + its place among the ghosts (ascending ids), every neighbour outside the range being
// a ghost. When the ids up to the largest ghost are few beside the entries (a bit per id against
// four bytes per entry), a ghost's place is counted in a bitmap of those ids, each word beside
// the count of the ghosts before it: 12 bytes per 64 ids, small enough to stay in the cache.
// Otherwise the ghosts are found through a table of where each block of 2^shift ids starts
// among them, about one block per ghost, so that a lookup reads one or two cache lines where a
// binary search over all ghosts would miss on most of its steps.
inline void slots_of(const NodeId* neighbour, std::size_t count, NodeId first, std::size_t owned,
                     const NodeId* ghost, std::size_t ghosts, NodeId* slot) {
    const auto last = static_cast<std::int64_t>(first) + static_cast<std::int64_t>(owned);
    const std::uint32_t largest = ghosts == 0 ? 0 : static_cast<std::uint32_t>(ghost[ghosts - 1]);
    if (largest / 32 <= count) {
        struct Word {
            std::uint64_t bits;
            std::uint32_t before;  // the ghosts of the words before this one
        };
        std::vector<Word> words(largest / 64 + 1, Word{0, 0});
        for (std::size_t g = 0; g < ghosts; ++g) {
            const auto id = static_cast<std::uint32_t>(ghost[g]);
            words[id >> 6].bits |= std::uint64_t{1} << (id & 63);
        }
        std::uint32_t before = 0;
        for (Word& word : words) {
            word.before = before;
            before += static_cast<std::uint32_t>(__builtin_popcountll(word.bits));
        }
        for (std::size_t k = 0; k < count; ++k) {
            const NodeId id = neighbour[k];
            if (id >= first && id < last) {
                slot[k] = id - first;
                continue;
            }
            const auto bit = static_cast<std::uint32_t>(id);
            const Word& word = words[bit >> 6];
            const std::uint64_t below = word.bits & ((std::uint64_t{1} << (bit & 63)) - 1);
            slot[k] = static_cast<NodeId>(owned + word.before +
                                          static_cast<std::size_t>(__builtin_popcountll(below)));
        }
        return;
    }
    unsigned shift = 0;
    while ((largest >> shift) > ghosts) ++shift;
    std::vector<std::size_t> block_start((largest >> shift) + 2, 0);
    for (std::size_t b = 0, g = 0; b < block_start.size(); ++b) {
        while (g < ghosts && (static_cast<std::uint32_t>(ghost[g]) >> shift) < b) ++g;
        block_start[b] = g;
    }
    for (std::size_t k = 0; k < count; ++k) {
        const NodeId id = neighbour[k];
        if (id >= first && id < last) {
            slot[k] = id - first;
            continue;
        }
        const std::size_t block = static_cast<std::uint32_t>(id) >> shift;
        const NodeId* const found =
            std::lower_bound(ghost + block_start[block], ghost + block_start[block + 1], id);
        slot[k] = static_cast<NodeId>(owned + static_cast<std::size_t>(found - ghost));
    }
}

// The lists of the given nodes, back to back.
inline void gather_lists(const Entry* offsets, const NodeId* neighbour, const Entry* node,
                         std::size_t count, NodeId* out) {
    for (std::size_t i = 0; i < count; ++i)
        out = std::copy(neighbour + offsets[node[i]], neighbour + offsets[node[i] + 1], out);
}

// Each ghost's owned neighbours, one per entry, in node order: ghost g's are
// [ghost_offsets[g], ghost_offsets[g + 1]) of ghost_neighbour.
inline void ghost_lists(const Entry* offsets, std::size_t owned, const NodeId* slot,
                        std::size_t ghosts, Entry* ghost_offsets, Entry* ghost_neighbour) {
    sort_by_key_in_blocks(
        ghosts,
        [&](auto&& emit) {
            for (std::size_t u = 0; u < owned; ++u)
                for (Entry k = offsets[u]; k < offsets[u + 1]; ++k)
                    if (static_cast<std::size_t>(slot[k]) >= owned)
                        emit(static_cast<std::size_t>(slot[k]) - owned, static_cast<Entry>(u));
        },
        ghost_offsets, ghost_neighbour);
}

// The common count of every pair k, the size of the multiset intersection of list a_node[k] of
// (a_offsets, a_values) and list b_node[k] of (b_offsets, b_values): the a lists marked, the b
// lists walked (build_rules.hpp). Every value is a non-negative id below id_count, the size of
// the marks.
inline void common_counts(const Entry* a_offsets, const NodeId* a_values, const Entry* b_offsets,
                          const NodeId* b_values, const Entry* a_node, const Entry* b_node,
                          std::size_t pairs, std::size_t id_count, std::int64_t* count) {
    // Walked list k is b_node[k]'s, with its own flag of repeats.
    struct WalkedByPair {
        MarkLists b;
        const Entry* b_node;
        std::pair<const NodeId*, const NodeId*> list(Entry k) const { return b.list(b_node[k]); }
        bool repeats(Entry k) const { return b.repeated[k] != 0; }
        void fetch_start(Entry k) const { b.fetch_start(b_node[k]); }
        void fetch(Entry k) const { b.fetch(b_node[k]); }
    };
    std::vector<MarkedPair> batch(pairs);
    std::vector<std::uint8_t> walked_repeats(pairs, 0);
    bool wide = false;
    for (std::size_t k = 0; k < pairs; ++k) {
        const Entry i = a_node[k], j = b_node[k];
        const auto length = static_cast<std::size_t>(a_offsets[i + 1] - a_offsets[i]);
        batch[k] = {i, static_cast<Entry>(k),
                    build_rules::needs_wide_marks(longest_run(a_values + a_offsets[i], length)),
                    static_cast<Entry>(k)};
        wide = wide || batch[k].wide;
        for (Entry e = b_offsets[j] + 1; e < b_offsets[j + 1]; ++e)
            walked_repeats[k] |= b_values[e - 1] == b_values[e] ? 1 : 0;
    }
    std::vector<std::uint8_t> small_marks(id_count, 0);
    std::vector<std::int32_t> wide_marks(wide ? id_count : 0, 0);
    const MarkLists a_lists{a_offsets, a_values, nullptr};  // never walked
    const WalkedByPair b_lists{{b_offsets, b_values, walked_repeats.data()}, b_node};
    build_rules::count_common(a_lists, b_lists, batch.data(), pairs, small_marks, wide_marks,
                              [&](std::size_t t, std::int32_t c) { count[t] = c; });
}

// The first entry of `id` in owned node u's sorted list (the end of the list when it is not
// there).
inline Entry entry_of(const Entry* offsets, const NodeId* neighbour, Entry u, NodeId id) {
    return offsets[u] +
           static_cast<Entry>(build_rules::lower_bound(
               neighbour + offsets[u], static_cast<std::size_t>(offsets[u + 1] - offsets[u]), id));
}

// The lookups of `count` (node, id) pairs, found(k, entry) for each in turn, found reading or
// writing `values` (one per entry) at the entry. The lists lie all over memory, so the lookups
// run in three stages, each `ahead` pairs behind the one before, as the one-machine builder's
// threshold does: fetch where the list starts; fetch the list; find the id in it and fetch the
// entry's value, which found uses `ahead` pairs later.
template <class Value, class Found>
void look_up(const Entry* offsets, const NodeId* neighbour, Value* values, const Entry* node,
             const NodeId* id, std::size_t count, Found&& found) {
    constexpr std::size_t ahead = 8;
    Entry at[ahead] = {};
    for (std::size_t k = 0; k < count + 3 * ahead; ++k) {
        if (k < count) __builtin_prefetch(offsets + node[k]);
        if (k >= ahead && k - ahead < count)
            __builtin_prefetch(neighbour + offsets[node[k - ahead]]);
        if (k >= 3 * ahead && k - 3 * ahead < count)
            found(k - 3 * ahead, at[(k - 3 * ahead) % ahead]);
        if (k >= 2 * ahead && k - 2 * ahead < count) {
            const std::size_t j = k - 2 * ahead;
            at[j % ahead] = entry_of(offsets, neighbour, node[j], id[j]);
            __builtin_prefetch(values + at[j % ahead]);
        }
    }
}

// Gives every entry of id[k] in node[k]'s list the weight weight[k].
inline void fill_weights(const Entry* offsets, const NodeId* neighbour, const Entry* node,
                         const NodeId* id, const double* weight, std::size_t count,
                         double* entry_weight) {
    look_up(offsets, neighbour, entry_weight, node, id, count, [&](std::size_t k, Entry at) {
        for (const Entry end = offsets[node[k] + 1]; at < end && neighbour[at] == id[k]; ++at)
            entry_weight[at] = weight[k];
    });
}

// The weight of the entry of id[k] in node[k]'s list, which must be there.
inline void weights_at(const Entry* offsets, const NodeId* neighbour, const double* entry_weight,
                       const Entry* node, const NodeId* id, std::size_t count, double* weight) {
    look_up(offsets, neighbour, entry_weight, node, id, count,
            [&](std::size_t k, Entry at) { weight[k] = entry_weight[at]; });
}

// The marks of the weighing walk (build_rules.hpp), indexed by node id: bytes, and 32-bit counts
// allocated when a marked list first needs them. Zero between walks.
struct WalkMarks {
    std::vector<std::uint8_t> small;
    std::vector<std::int32_t> wide;
    std::size_t id_count = 0;

    explicit WalkMarks(std::size_t ids = 0) : small(ids, 0), id_count(ids) {}
    void need_wide() {
        if (wide.empty()) wide.assign(id_count, 0);
    }
};

// A rank's distinct pairs (runs of equal neighbours in its lists), sorted by where they are
// weighed: at the end with the longer list, the larger id among equal lengths (a loop at its
// node; build_rules::weighed_at). Pairs of two owned nodes are weighed at once by the walk
// against marks, in batches, both ends' entries filled; the others wait for the lists of the
// other ends. Two passes over the lists: one sorts every run and counts, reading the other
// ends' degrees a little ahead; the caller then allocates, and one weighs and writes. Besides
// one byte per entry, two per owned node and the marks (a byte per id of every rank), no array
// as long as the runs is ever made.
class OwnedPairs {
public:
    struct Part {
        const Entry* offsets;
        const NodeId* neighbour;
        const NodeId* slot;
        const Entry* ghost_degree;  // each ghost's list length
        std::size_t owned;
        NodeId first;
        const std::int64_t* starts;  // where every rank's range starts (ranks + 1 bounds)
        std::size_t ranks;
    };

    // The marks of the walk are the caller's (`marks`, one per id of every rank), kept for
    // the pairs with a ghost, or the object's own when none are given.
    explicit OwnedPairs(const Part& part, WalkMarks* marks = nullptr)
        : p_(part),
          kind_(static_cast<std::size_t>(part.offsets[part.owned]), not_a_run),
          repeats_(part.owned, 0),
          wide_(part.owned, 0),
          send_per_rank_(part.ranks, 0),
          marks_(marks) {
        constexpr Entry ahead = 16;
        const Entry entries = p_.offsets[p_.owned];
        for (std::size_t u = 0; u < p_.owned; ++u) {
            const Entry begin = p_.offsets[u], end = p_.offsets[u + 1];
            const NodeId u_id = p_.first + static_cast<NodeId>(u);
            std::size_t last_rank = p_.ranks;  // the owners along a sorted list never decrease
            Entry run_begin = begin, longest = 0;
            for (Entry k = begin; k < end; ++k) {
                if (k + ahead < entries) prefetch_degree(p_.slot[k + ahead]);
                if (k > begin && p_.neighbour[k] == p_.neighbour[k - 1]) continue;
                longest = std::max(longest, k - run_begin);
                run_begin = k;
                const auto r = static_cast<std::size_t>(p_.slot[k]);
                const bool weighs_here = build_rules::weighed_at(
                    degree(static_cast<Entry>(u)), u_id, degree_of(p_.slot[k]), p_.neighbour[k]);
                auto& kind = kind_[static_cast<std::size_t>(k)];
                if (r < p_.owned) {
                    kind = weighs_here ? local_here : local_there;
                } else if (weighs_here) {
                    kind = ghost_here;
                    ++here_;
                } else {
                    kind = ghost_there;
                    const std::size_t rank = owner_of(p_.starts, p_.ranks, p_.neighbour[k]);
                    if (rank != last_rank) ++send_per_rank_[rank];
                    last_rank = rank;
                }
            }
            longest = std::max(longest, end - run_begin);
            repeats_[u] = longest > 1 ? 1 : 0;
            wide_[u] = build_rules::needs_wide_marks(longest) ? 1 : 0;
        }
        for (const std::int64_t count : send_per_rank_) sends_ += static_cast<std::size_t>(count);
        if (marks_ == nullptr) {
            own_marks_ = WalkMarks(static_cast<std::size_t>(p_.starts[p_.ranks]));
            marks_ = &own_marks_;
        }
    }

    // Per owned node: whether its list repeats a neighbour, and whether it needs 32-bit marks.
    std::vector<std::uint8_t>& repeats() { return repeats_; }
    std::vector<std::uint8_t>& wide() { return wide_; }

    // The pairs with a ghost weighed here, and the (rank, owned node) lists to send.
    std::size_t here() const { return here_; }
    std::size_t sends() const { return sends_; }

    // Weighs the pairs of two owned nodes into weight (one per entry); writes each pair with a
    // ghost weighed here as (its node, the ghost's index), and the lists to send grouped by
    // rank, nodes ascending within a rank.
    void weigh(double* weight, Entry* here_node, Entry* here_ghost, Entry* send_rank,
               Entry* send_node) {
        std::vector<std::int64_t> next(p_.ranks, 0);
        for (std::size_t r = 1; r < p_.ranks; ++r) next[r] = next[r - 1] + send_per_rank_[r - 1];
        std::size_t here = 0;
        for (std::size_t u = 0; u < p_.owned; ++u) {
            std::size_t last_rank = p_.ranks;
            for (Entry k = p_.offsets[u]; k < p_.offsets[u + 1]; ++k) {
                const Entry r = p_.slot[k];
                switch (kind_[static_cast<std::size_t>(k)]) {
                    case local_here:
                        add_local(static_cast<Entry>(u), k, r, weight);
                        break;
                    case ghost_here:
                        here_node[here] = static_cast<Entry>(u);
                        here_ghost[here++] = r - static_cast<Entry>(p_.owned);
                        break;
                    case ghost_there: {
                        const std::size_t rank = owner_of(p_.starts, p_.ranks, p_.neighbour[k]);
                        if (rank != last_rank) {
                            const auto at = static_cast<std::size_t>(next[rank]++);
                            send_rank[at] = static_cast<Entry>(rank);
                            send_node[at] = static_cast<Entry>(u);
                        }
                        last_rank = rank;
                        break;
                    }
                    default:
                        break;
                }
            }
        }
        flush_local(weight);
    }

private:
    enum Kind : std::uint8_t { not_a_run, local_here, local_there, ghost_here, ghost_there };

    Entry degree(Entry u) const { return p_.offsets[u + 1] - p_.offsets[u]; }

    // The list length of any slot's node, owned or ghost.
    Entry degree_of(NodeId slot) const {
        const auto r = static_cast<std::size_t>(slot);
        return r < p_.owned ? degree(static_cast<Entry>(r)) : p_.ghost_degree[r - p_.owned];
    }

    void prefetch_degree(NodeId slot) const {
        const auto r = static_cast<std::size_t>(slot);
        __builtin_prefetch(r < p_.owned ? p_.offsets + r : p_.ghost_degree + (r - p_.owned));
    }

    // Pairs of two owned nodes are weighed by batches, so that the walk can fetch the other
    // ends' lists ahead.
    void add_local(Entry u, Entry k, Entry r, double* weight) {
        if (wide_[static_cast<std::size_t>(u)] != 0) marks_->need_wide();
        batch_.push_back({u, r, wide_[static_cast<std::size_t>(u)] != 0, k});
        if (batch_.size() == batch_size) flush_local(weight);
    }

    void flush_local(double* weight) {
        const MarkLists lists{p_.offsets, p_.neighbour, repeats_.data(), weight};
        build_rules::count_common(
            lists, lists, batch_.data(), batch_.size(), marks_->small, marks_->wide,
            [&](std::size_t t, std::int32_t c) {
                const MarkedPair& pair = batch_[t];
                const Entry u = pair.marked, r = pair.walked;
                const double w = weight_rules::pair_weight(c, degree(u), degree(r));
                fill_run(pair.at, p_.offsets[u + 1], p_.neighbour[pair.at], w, weight);
                const NodeId u_id = p_.first + static_cast<NodeId>(u);
                fill_run(entry_of(p_.offsets, p_.neighbour, r, u_id), p_.offsets[r + 1], u_id, w,
                         weight);
            });
        batch_.clear();
    }

    void fill_run(Entry at, Entry end, NodeId id, double w, double* weight) const {
        for (; at < end && p_.neighbour[at] == id; ++at) weight[at] = w;
    }

    static constexpr std::size_t batch_size = 4096;
    Part p_;
    std::vector<Kind> kind_;  // every entry's: a run's first entry says where its pair is weighed
    std::vector<std::uint8_t> repeats_, wide_;
    std::vector<std::int64_t> send_per_rank_;
    std::size_t here_ = 0, sends_ = 0;
    WalkMarks own_marks_;
    WalkMarks* marks_;
    std::vector<MarkedPair> batch_;
};

// How many entries of each of the first `nodes` slots' lists hold a neighbour of the node's own
// label (slot_label[u] for owned node u): a pair inside a community counts once at either end,
// a loop twice at its node, the cut pairs not at all. Integer counts, exact in any order.
inline void inside_entries(const Entry* offsets, std::size_t nodes, const NodeId* slot,
                           const NodeId* slot_label, std::int64_t* inside) {
    for (std::size_t u = 0; u < nodes; ++u) {
        const NodeId label = slot_label[u];
        std::int64_t count = 0;
        for (Entry k = offsets[u]; k < offsets[u + 1]; ++k)
            count += slot_label[static_cast<std::size_t>(slot[k])] == label ? 1 : 0;
        inside[u] = count;
    }
}

// Each node's strength, from its entries' weights in list order.
inline void strengths(const Entry* offsets, std::size_t nodes, const double* weight,
                      double* strength) {
    for (std::size_t u = 0; u < nodes; ++u)
        strength[u] = weight_rules::strength(weight + offsets[u],
                                             static_cast<std::size_t>(offsets[u + 1] - offsets[u]));
}

// Each slot's vote factor.
inline void vote_factors(const double* strength, std::size_t slots, double* factor) {
    for (std::size_t r = 0; r < slots; ++r) factor[r] = weight_rules::vote_factor(strength[r]);
}

using detection::comes_before;

// The node each owned node attaches to (its own id when it attaches to none): the heaviest
// neighbour, the first among equal weights, when that weight beats the threshold strictly and
// the neighbour comes earlier in the strength order. slot_id and slot_strength cover every slot.
inline void attachments(const Entry* offsets, std::size_t nodes, const NodeId* slot,
                        const double* weight, const NodeId* slot_id, const double* slot_strength,
                        double threshold, NodeId* parent) {
    for (std::size_t u = 0; u < nodes; ++u) {
        parent[u] = slot_id[u];
        const Entry begin = offsets[u], end = offsets[u + 1];
        if (begin == end) continue;
        Entry best = begin;
        for (Entry k = begin + 1; k < end; ++k)
            if (weight[k] > weight[best]) best = k;
        const NodeId b = slot[best];
        if (weight[best] > threshold &&
            comes_before(slot_strength[b], slot_id[b], slot_strength[u], slot_id[u]))
            parent[u] = slot_id[b];
    }
}

// The levels of a rank's nodes, found as a wavefront: a node's level is one more than the
// highest level among its neighbours visited before it (0 when there are none), so a node is
// settled once every earlier neighbour is. The caller hands the settled nodes' levels to the
// ranks that hold them as ghosts and the ghosts' levels back in. Cost: O(entries) in all.
class LevelWavefront {
public:
    struct Graph {
        const Entry* offsets;
        const NodeId* slot;
        std::size_t owned;
        const double* slot_strength;  // every slot's strength
        const NodeId* slot_id;        // every slot's node id
        const Entry* ghost_offsets;   // ghost g's owned neighbours, one per entry
        const Entry* ghost_neighbour;
    };

    // level and ghost_level (the caller's, -1 until known) receive the levels.
    LevelWavefront(const Graph& graph, std::int64_t* level, std::int64_t* ghost_level)
        : g_(graph), level_(level), ghost_level_(ghost_level), node_(graph.owned) {
        for (std::size_t u = 0; u < g_.owned; ++u) {
            Node& node = node_[u];
            node = {g_.slot_strength[u], g_.slot_id[u], 0, 0};
            for (Entry k = g_.offsets[u]; k < g_.offsets[u + 1]; ++k)
                if (earlier(static_cast<std::size_t>(g_.slot[k]), u)) ++node.remaining;
            if (node.remaining == 0) ready_.push_back(static_cast<Entry>(u));
        }
    }

    // Settles every node it can without news from other ranks: those whose earlier neighbours
    // all are, then those that this settles in turn, and so on; returns them all. A level is
    // one more than the highest among settled earlier neighbours, whatever order they settled
    // in, so the rounds of exchanges follow the chains that cross ranks, not every level.
    // The nodes are settled in the order they became ready (the ones this settles join the end
    // of the queue), so that those a few places ahead are known and their lists fetched early.
    const std::vector<Entry>& settle() {
        for (std::size_t i = 0; i < ready_.size(); ++i) {
            if (i + 2 * ready_ahead < ready_.size())
                __builtin_prefetch(g_.offsets + ready_[i + 2 * ready_ahead]);
            if (i + ready_ahead < ready_.size()) {
                const Entry next = ready_[i + ready_ahead];
                const Entry from = g_.offsets[next], to = g_.offsets[next + 1];
                __builtin_prefetch(g_.slot + from);
                if (to - from > 8) __builtin_prefetch(g_.slot + from + 8);
                __builtin_prefetch(level_ + next, 1);
            }
            const Entry u = ready_[i];
            const Node& node = node_[static_cast<std::size_t>(u)];
            level_[u] = node.reach;
            for (Entry k = g_.offsets[u]; k < g_.offsets[u + 1]; ++k) {
                const auto r = static_cast<std::size_t>(g_.slot[k]);
                if (r < g_.owned && r != static_cast<std::size_t>(u) &&
                    comes_before(node_[r].strength, node_[r].id, node.strength, node.id))
                    reached(r, level_[u]);
            }
        }
        frontier_.swap(ready_);
        ready_.clear();
        return frontier_;
    }

    // Takes the levels of ghosts that their owners settled.
    // The ghosts' lists and the owned nodes they name lie all over memory: those of the ghosts
    // a little ahead are fetched while the current one is taken (hints only).
    void receive(const Entry* ghost, const std::int64_t* level, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            if (i + lists_ahead < count) {  // the ghost's list bounds, order and level
                const auto h = static_cast<std::size_t>(ghost[i + lists_ahead]);
                __builtin_prefetch(g_.ghost_offsets + h);
                __builtin_prefetch(g_.slot_strength + g_.owned + h);
                __builtin_prefetch(g_.slot_id + g_.owned + h);
                __builtin_prefetch(ghost_level_ + h, 1);
            }
            if (i + nodes_ahead < count) {
                const auto h = static_cast<std::size_t>(ghost[i + nodes_ahead]);
                for (Entry k = g_.ghost_offsets[h]; k < g_.ghost_offsets[h + 1]; ++k)
                    __builtin_prefetch(node_.data() + g_.ghost_neighbour[k]);
            }
            const auto g = static_cast<std::size_t>(ghost[i]);
            ghost_level_[g] = level[i];
            const double strength = g_.slot_strength[g_.owned + g];
            const NodeId id = g_.slot_id[g_.owned + g];
            for (Entry k = g_.ghost_offsets[g]; k < g_.ghost_offsets[g + 1]; ++k) {
                const auto u = static_cast<std::size_t>(g_.ghost_neighbour[k]);
                if (comes_before(node_[u].strength, node_[u].id, strength, id))
                    reached(u, level[i]);
            }
        }
    }

private:
    // Slot a is visited before slot b: b comes before a in the strength order (weaker, or as
    // strong with a smaller id).
    bool earlier(std::size_t a, std::size_t b) const {
        return comes_before(g_.slot_strength[b], g_.slot_id[b], g_.slot_strength[a], g_.slot_id[a]);
    }

    // An earlier neighbour of owned node u settled at `level`.
    void reached(std::size_t u, std::int64_t level) {
        Node& node = node_[u];
        node.reach = std::max(node.reach, level + 1);
        if (--node.remaining == 0) ready_.push_back(static_cast<Entry>(u));
    }

    // How many received ghosts ahead a ghost's list bounds are fetched, and what its list names;
    // how many ready nodes ahead a list is fetched (its bounds twice as far).
    static constexpr std::size_t lists_ahead = 16, nodes_ahead = 6, ready_ahead = 8;

    // What the wavefront reads and writes of an owned node, side by side: a settled node or a
    // received level reaches owned nodes all over memory, and each is then one cache line.
    struct alignas(32) Node {
        double strength;
        NodeId id;
        std::int64_t remaining;  // earlier neighbours not settled yet
        std::int64_t reach;      // one more than the highest level among those settled
    };

    Graph g_;
    std::int64_t* level_;
    std::int64_t* ghost_level_;
    std::vector<Node> node_;
    std::vector<Entry> ready_, frontier_;
};

// For each level, the first later level that reads its labels on this rank: the lowest level
// above it of an owned node next to a ghost of that level (`levels` when there is none).
inline void first_reads(const Entry* ghost_offsets, const Entry* ghost_neighbour,
                        std::size_t ghosts, const std::int64_t* level,
                        const std::int64_t* ghost_level, std::size_t levels,
                        std::int64_t* read_at) {
    std::fill(read_at, read_at + levels, static_cast<std::int64_t>(levels));
    for (std::size_t g = 0; g < ghosts; ++g) {
        const std::int64_t made = ghost_level[g];
        std::int64_t& first = read_at[static_cast<std::size_t>(made)];
        for (Entry k = ghost_offsets[g]; k < ghost_offsets[g + 1]; ++k) {
            const std::int64_t read = level[static_cast<std::size_t>(ghost_neighbour[k])];
            if (read > made) first = std::min(first, read);
        }
    }
}

// The sweeps over a rank's nodes, level by level: the same visits as the one-process sweep
// (propagation.hpp), the labels of every slot and the pass-over flags of the owned nodes held
// by the caller. After each run of levels only the labels that changed travel: a ghost's new
// label, once received, flags the owned nodes next to it, and an unchanged one would flag none.
class GhostSweeps {
public:
    struct Lists {
        const Entry* offsets;        // owned node u's entries are [offsets[u], offsets[u + 1])
        const NodeId* slot;          // the slot of every entry's neighbour
        const double* vote;          // every entry's vote value
        std::size_t owned;           // the number of owned nodes, the first slots
        const Entry* ghost_offsets;  // ghost g's owned neighbours are [ghost_offsets[g], ...)
        const Entry* ghost_neighbour;
    };

    // The tally keeps no array as large as the graph: a rank holds only its part. The ghosts'
    // labels must be their owners' when the sweeps start.
    GhostSweeps(const Lists& lists, NodeId* labels, std::uint8_t* stale)
        : lists_(lists),
          labels_(labels),
          stale_(stale),
          unsent_(lists.owned, 0),
          tally_(VoteTally::without_label_array()) {}

    // Visits the given owned nodes on the loop of one machine's sweeps (visit_run.hpp), which
    // fetches the reads of the nodes a little ahead; returns how many changed label.
    std::int64_t visit(const Entry* nodes, std::size_t count) {
        const detection::VisitArrays<Entry, NodeId, std::uint8_t> at{lists_.offsets, lists_.slot,
                                                                     lists_.vote, labels_, stale_};
        return static_cast<std::int64_t>(detection::visit_run(
            nodes, nodes + count, nodes + count, at, [&](Entry u) { return visit(u); }));
    }

    // The changed labels among a send list, the owned nodes that each peer holds as ghosts
    // (peer p's part is the next part_count[p] entries): per peer, each changed entry's place in
    // its part and its label, two values per pair, and the pairs' count. The whole list then
    // counts as sent. Returns the number of pairs.
    std::size_t changed_labels(const Entry* node, const std::int64_t* part_count, std::size_t peers,
                               NodeId* pair, std::int64_t* pair_count) {
        std::size_t pairs = 0, at = 0;
        for (std::size_t p = 0; p < peers; ++p) {
            pair_count[p] = 0;
            for (std::int64_t i = 0; i < part_count[p]; ++i, ++at) {
                const auto u = static_cast<std::size_t>(node[at]);
                if (unsent_[u] == 0) continue;
                pair[2 * pairs] = static_cast<NodeId>(i);
                pair[2 * pairs + 1] = labels_[u];
                ++pairs;
                ++pair_count[p];
            }
        }
        for (std::size_t k = 0; k < at; ++k) unsent_[static_cast<std::size_t>(node[k])] = 0;
        return pairs;
    }

    // Takes the changed labels received, per peer pair_count[p] pairs as changed_labels writes
    // them; a place indexes the peer's part of `slots`, the ghost slots it sends to
    // (slot_count[p] of them).
    // The slots' labels and ghosts' lists lie all over memory: those of the pairs a little
    // ahead are fetched while the current one is taken (hints only, as in visit_run.hpp).
    void receive_changed(const Entry* slots, const std::int64_t* slot_count, std::size_t peers,
                         const NodeId* pair, const std::int64_t* pair_count) {
        const Entry* part = slots;
        for (std::size_t p = 0; p < peers; ++p) {
            const NodeId* const end = pair + 2 * pair_count[p];
            for (; pair != end; pair += 2) {
                if (end - pair > 2 * slots_ahead) {
                    const auto r = static_cast<std::size_t>(part[pair[2 * slots_ahead]]);
                    __builtin_prefetch(labels_ + r);
                    __builtin_prefetch(lists_.ghost_offsets + (r - lists_.owned));
                }
                if (end - pair > 2 * neighbours_ahead) {
                    const auto r = static_cast<std::size_t>(part[pair[2 * neighbours_ahead]]);
                    __builtin_prefetch(lists_.ghost_neighbour +
                                       lists_.ghost_offsets[r - lists_.owned]);
                }
                take(part[pair[0]], pair[1]);
            }
            part += slot_count[p];
        }
    }

private:
    bool visit(Entry u) {
        if (stale_[u] == 0) return false;
        stale_[u] = 0;
        const Entry begin = lists_.offsets[u], end = lists_.offsets[u + 1];
        if (begin == end) return false;
        const auto count = static_cast<std::size_t>(end - begin);
        const NodeId winner =
            tally_.winner(lists_.slot + begin, count, lists_.vote + begin, labels_);
        if (winner == labels_[u]) return false;
        labels_[u] = winner;
        unsent_[static_cast<std::size_t>(u)] = 1;
        for (Entry k = begin; k < end; ++k)
            if (static_cast<std::size_t>(lists_.slot[k]) < lists_.owned) stale_[lists_.slot[k]] = 1;
        return true;
    }

    // A ghost slot's new label, flagging the owned nodes next to it when it differs.
    void take(Entry r, NodeId label) {
        if (labels_[r] == label) return;
        labels_[r] = label;
        const auto g = static_cast<std::size_t>(r) - lists_.owned;
        for (Entry k = lists_.ghost_offsets[g]; k < lists_.ghost_offsets[g + 1]; ++k)
            stale_[lists_.ghost_neighbour[k]] = 1;
    }

    // How many received pairs ahead a slot's label and list bounds are fetched, and its list.
    static constexpr std::ptrdiff_t slots_ahead = 16, neighbours_ahead = 8;

    Lists lists_;
    NodeId* labels_;
    std::uint8_t* stale_;
    std::vector<std::uint8_t> unsent_;  // owned nodes whose label changed since it was sent
    VoteTally tally_;
};

// One rank's part of the graph model and of its runs, owning every array its steps read and
// write: the caller moves what the steps send between ranks, and every call takes what came in.
// Each call checks what it is given once, with an explicit error (std::invalid_argument), and
// then works without checks: every index it follows was checked or made here.
class RankPart {
public:
    // starts: where every rank's range of ids starts (ranks + 1 ascending bounds, from 0).
    RankPart(std::vector<std::int64_t> starts, std::size_t rank)
        : starts_(std::move(starts)), rank_(rank) {
        if (starts_.size() < 2 || rank_ + 1 >= starts_.size())
            refuse("the starts must bound at least one rank, this rank's among them");
        if (starts_.front() != 0 || starts_.back() > std::int64_t{INT32_MAX} ||
            !std::is_sorted(starts_.begin(), starts_.end()))
            refuse("the starts must ascend from 0 to at most 2^31 - 1");
        ranks_ = starts_.size() - 1;
        first_ = static_cast<NodeId>(starts_[rank_]);
        owned_ = static_cast<std::size_t>(starts_[rank_ + 1] - starts_[rank_]);
    }

    std::size_t ranks() const { return ranks_; }
    NodeId first() const { return first_; }
    std::size_t owned() const { return owned_; }
    std::size_t ghost_count() const { return ghosts_.size(); }
    std::size_t slot_count() const { return owned_ + ghosts_.size(); }
    std::size_t entry_count() const { return neighbour_.size(); }
    const std::vector<std::int64_t>& starts() const { return starts_; }
    const std::vector<Entry>& offsets() const { return offsets_; }
    const std::vector<NodeId>& neighbours() const { return neighbour_; }
    const std::vector<NodeId>& slots() const { return slot_; }
    const std::vector<Entry>& degrees() const { return degree_; }
    const std::vector<NodeId>& ghosts() const { return ghosts_; }
    const std::vector<double>& weights() const { return weight_; }
    const std::vector<double>& strengths() const { return strength_; }
    const std::vector<std::int64_t>& levels() const { return level_; }
    const std::vector<std::int64_t>& ghost_levels() const { return ghost_level_; }
    const std::vector<NodeId>& labels() const { return labels_; }

    // The rank's pairs' two entries grouped by the owner of their node (see entries_by_owner),
    // the pairs refused when an end lies outside every rank's range.
    void entries_by_owner(const NodeId* u, const NodeId* v, std::size_t pairs, NodeId* node,
                          NodeId* neighbour, std::int64_t* count) const {
        const auto outside = [&](NodeId id) { return id < 0 || id >= starts_.back(); };
        for (std::size_t k = 0; k < pairs; ++k)
            if (outside(u[k]) || outside(v[k]))
                refuse("a pair names a node outside every rank's range");
        rank_part::entries_by_owner(u, v, pairs, starts_.data(), ranks_, node, neighbour, count);
    }

    // The owned nodes' sorted lists from their entries (node, neighbour ids, in any order); then
    // the ghosts (the neighbours owned elsewhere, ascending), every entry's slot and each
    // ghost's owned neighbours.
    void build_lists(const NodeId* node, const NodeId* neighbour, std::size_t count) {
        if (built_) refuse("the lists are built once");
        const auto last = static_cast<std::int64_t>(first_) + static_cast<std::int64_t>(owned_);
        for (std::size_t k = 0; k < count; ++k) {
            if (node[k] < first_ || node[k] >= last) refuse("an entry's node is not an owned node");
            if (neighbour[k] < 0 || neighbour[k] >= starts_.back())
                refuse("an entry's neighbour lies outside every rank's range");
        }
        offsets_.assign(owned_ + 1, 0);
        neighbour_.resize(count);
        rank_part::build_lists(node, neighbour, count, first_, owned_, offsets_.data(),
                               neighbour_.data());
        degree_.resize(owned_);
        for (std::size_t u = 0; u < owned_; ++u) degree_[u] = offsets_[u + 1] - offsets_[u];
        find_ghosts();
        slot_.resize(count);
        slots_of(neighbour_.data(), count, first_, owned_, ghosts_.data(), ghosts_.size(),
                 slot_.data());
        slot_id_.resize(slot_count());
        for (std::size_t u = 0; u < owned_; ++u) slot_id_[u] = first_ + static_cast<NodeId>(u);
        std::copy(ghosts_.begin(), ghosts_.end(), slot_id_.begin() + static_cast<Entry>(owned_));
        ghost_offsets_.assign(ghosts_.size() + 1, 0);
        ghost_neighbour_.resize(static_cast<std::size_t>(
            std::count_if(slot_.begin(), slot_.end(), [&](NodeId r) { return is_ghost(r); })));
        ghost_lists(offsets_.data(), owned_, slot_.data(), ghosts_.size(), ghost_offsets_.data(),
                    ghost_neighbour_.data());
        built_ = true;
    }

    // --- weights ----------------------------------------------------------------------------

    // Takes every ghost's list length, then weighs the pairs of two owned nodes; the pairs with
    // a ghost weighed here wait for its list. Returns the lists other ranks need, as the number
    // of (rank, owned node) pairs that send_lists writes.
    std::size_t weigh_owned_pairs(const Entry* ghost_degree) {
        if (!built_ || weighed_) refuse("the pairs are weighed once, after the lists are built");
        if (std::any_of(ghost_degree, ghost_degree + ghosts_.size(), [](Entry d) { return d < 1; }))
            refuse("a ghost's list length must be positive");
        ghost_degree_.assign(ghost_degree, ghost_degree + ghosts_.size());
        weight_.assign(neighbour_.size(), 0.0);
        marks_ = WalkMarks(static_cast<std::size_t>(starts_.back()));
        OwnedPairs pairs(
            OwnedPairs::Part{offsets_.data(), neighbour_.data(), slot_.data(), ghost_degree_.data(),
                             owned_, first_, starts_.data(), ranks_},
            &marks_);
        here_node_.resize(pairs.here());
        here_ghost_.resize(pairs.here());
        send_rank_.resize(pairs.sends());
        send_node_.resize(pairs.sends());
        pairs.weigh(weight_.data(), here_node_.data(), here_ghost_.data(), send_rank_.data(),
                    send_node_.data());
        repeats_.swap(pairs.repeats());
        wide_.swap(pairs.wide());
        pair_list_.assign(here_node_.size(), 0);
        here_weight_.assign(here_node_.size(), 0.0);
        // The pairs waiting for each ghost's list, grouped by ghost.
        here_of_ghost_offsets_.assign(ghosts_.size() + 1, 0);
        for (const Entry g : here_ghost_) ++here_of_ghost_offsets_[static_cast<std::size_t>(g) + 1];
        for (std::size_t g = 0; g < ghosts_.size(); ++g)
            here_of_ghost_offsets_[g + 1] += here_of_ghost_offsets_[g];
        here_of_ghost_.resize(here_ghost_.size());
        {
            std::vector<Entry> next(here_of_ghost_offsets_.begin(),
                                    here_of_ghost_offsets_.end() - 1);
            for (std::size_t k = 0; k < here_ghost_.size(); ++k)
                here_of_ghost_[static_cast<std::size_t>(
                    next[static_cast<std::size_t>(here_ghost_[k])]++)] = static_cast<Entry>(k);
        }
        weighed_ = true;
        return send_node_.size();
    }

    // The (rank, owned node) lists to send, grouped by rank, nodes ascending within a rank.
    const std::vector<Entry>& send_ranks() const { return send_rank_; }
    const std::vector<Entry>& send_nodes() const { return send_node_; }

    // The total length of the lists of the given owned nodes (checked), which gather_lists
    // writes back to back.
    std::size_t lists_length(const Entry* node, std::size_t count) const {
        if (!built_) refuse("the lists are not built yet");
        std::size_t total = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (node[i] < 0 || static_cast<std::size_t>(node[i]) >= owned_)
                refuse("a node is not an owned node");
            total += static_cast<std::size_t>(degree_[static_cast<std::size_t>(node[i])]);
        }
        return total;
    }
    void gather_lists(const Entry* node, std::size_t count, NodeId* out) const {
        rank_part::gather_lists(offsets_.data(), neighbour_.data(), node, count, out);
    }

    // Weighs the waiting pairs whose ghost's list arrived: lists `lists` of ghosts id[i], of
    // length[i] entries each, back to back in values (every list as its owner holds it). The
    // pairs go by owned node, in the order of its list in memory, each owned list marked once
    // for all of its pairs of the round, and the arrived lists walked against it, each fetched
    // ahead.
    void weigh_arrived(const NodeId* id, const Entry* length, std::size_t lists,
                       const NodeId* values, std::size_t value_count) {
        require_weighing();
        std::vector<Entry> offsets(lists + 1, 0);
        std::vector<std::size_t> ghost(lists);
        for (std::size_t i = 0; i < lists; ++i) {
            ghost[i] = ghost_index(id[i]);
            if (length[i] != ghost_degree_[ghost[i]])
                refuse("an arrived list has the wrong length");
            offsets[i + 1] = offsets[i] + length[i];
        }
        if (offsets[lists] != static_cast<Entry>(value_count))
            refuse("the arrived lists do not add up to their values");
        const auto ids = static_cast<std::uint32_t>(starts_.back());
        std::vector<std::uint8_t> repeated(lists, 0);
        for (std::size_t i = 0; i < lists; ++i) {
            const NodeId* const list = values + offsets[i];
            const auto count = static_cast<std::size_t>(length[i]);
            bool outside = false, repeats = false;
            for (std::size_t k = 0; k < count; ++k) {
                outside |= static_cast<std::uint32_t>(list[k]) >= ids;
                repeats |= k > 0 && list[k - 1] == list[k];
            }
            if (outside) refuse("an arrived list names a node outside every rank's range");
            repeated[i] = repeats ? 1 : 0;
        }
        // The waiting pairs of the arrived lists, found through the pairs grouped by ghost, then
        // taken in the order of their owned nodes (the order of here_node_) from a bitmap of
        // the waiting pairs: only the round's pairs are touched, not every waiting pair.
        std::vector<std::uint64_t> arrived_pairs((here_node_.size() + 63) / 64, 0);
        for (std::size_t i = 0; i < lists; ++i) {
            for (Entry j = here_of_ghost_offsets_[ghost[i]];
                 j < here_of_ghost_offsets_[ghost[i] + 1]; ++j) {
                const auto k =
                    static_cast<std::size_t>(here_of_ghost_[static_cast<std::size_t>(j)]);
                arrived_pairs[k >> 6] |= std::uint64_t{1} << (k & 63);
                pair_list_[k] = static_cast<std::int32_t>(i);
            }
        }
        std::vector<MarkedPair> pairs;
        for (std::size_t w = 0; w < arrived_pairs.size(); ++w) {
            for (std::uint64_t bits = arrived_pairs[w]; bits != 0; bits &= bits - 1) {
                const std::size_t k = 64 * w + static_cast<std::size_t>(__builtin_ctzll(bits));
                const Entry u = here_node_[k];
                const bool wide = wide_[static_cast<std::size_t>(u)] != 0;
                if (wide) marks_.need_wide();
                pairs.push_back({u, pair_list_[k], wide, static_cast<Entry>(k)});
            }
        }
        const MarkLists owned_lists{offsets_.data(), neighbour_.data(), repeats_.data()};
        const MarkLists arrived{offsets.data(), values, repeated.data()};
        // The two degrees are the lengths of the lists just marked and walked (an arrived list's
        // is its ghost's degree, checked above), which are in the cache where the ghosts' degrees
        // are not.
        build_rules::count_common(owned_lists, arrived, pairs.data(), pairs.size(), marks_.small,
                                  marks_.wide, [&](std::size_t t, std::int32_t c) {
                                      const MarkedPair& pair = pairs[t];
                                      here_weight_[static_cast<std::size_t>(pair.at)] =
                                          weight_rules::pair_weight(
                                              c, degree_[static_cast<std::size_t>(pair.marked)],
                                              length[static_cast<std::size_t>(pair.walked)]);
                                  });
    }

    // Once every list arrived: the pairs with a ghost weighed here take their weights at this
    // end; their (ghost id, owned node id, weight) go back to the ghosts' owners, by ascending
    // ghost id (then owned node id).
    std::size_t finish_here() {
        require_weighing();
        const std::size_t count = here_node_.size();
        std::vector<NodeId> ghost_id(count);
        for (std::size_t k = 0; k < count; ++k)
            ghost_id[k] = ghosts_[static_cast<std::size_t>(here_ghost_[k])];
        rank_part::fill_weights(offsets_.data(), neighbour_.data(), here_node_.data(),
                                ghost_id.data(), here_weight_.data(), count, weight_.data());
        // The weights go back by ghost: ascending ids, so already grouped by owner, and at each
        // owner in the order of its own lists, which it then fills one after another instead of
        // all over memory.
        here_ids_.resize(count);
        here_node_ids_.resize(count);
        std::vector<double> by_ghost(count);
        for (std::size_t i = 0; i < count; ++i) {
            const auto k = static_cast<std::size_t>(here_of_ghost_[i]);
            here_ids_[i] = ghost_id[k];
            here_node_ids_[i] = first_ + static_cast<NodeId>(here_node_[k]);
            by_ghost[i] = here_weight_[k];
        }
        here_weight_ = std::move(by_ghost);
        release(send_rank_);
        release(send_node_);
        release(here_node_);
        release(here_ghost_);
        release(here_of_ghost_offsets_);
        release(here_of_ghost_);
        marks_ = WalkMarks();
        release(pair_list_);
        return here_ids_.size();
    }
    const std::vector<NodeId>& here_ghost_ids() const { return here_ids_; }
    const std::vector<NodeId>& here_node_ids() const { return here_node_ids_; }
    const std::vector<double>& here_weights() const { return here_weight_; }
    void release_here() {
        release(here_ids_);
        release(here_node_ids_);
        release(here_weight_);
    }

    // The weights that other ranks found for pairs (node[k], id[k]) of an owned node.
    void fill_weights(const NodeId* node, const NodeId* id, const double* weight,
                      std::size_t count) {
        require_weighing();
        std::vector<Entry> local(count);
        for (std::size_t k = 0; k < count; ++k) local[k] = owned_index(node[k]);
        rank_part::fill_weights(offsets_.data(), neighbour_.data(), local.data(), id, weight, count,
                                weight_.data());
    }

    // The weights of pairs (node[k], id[k]) of an owned node, each of which must be in its list.
    void weights_at(const NodeId* node, const NodeId* id, std::size_t count, double* out) const {
        require_weighing();
        std::vector<Entry> local(count);
        for (std::size_t k = 0; k < count; ++k) local[k] = owned_index(node[k]);
        bool missing = false;
        look_up(offsets_.data(), neighbour_.data(), weight_.data(), local.data(), id, count,
                [&](std::size_t k, Entry at) {
                    const bool found = at < offsets_[static_cast<std::size_t>(local[k]) + 1] &&
                                       neighbour_[static_cast<std::size_t>(at)] == id[k];
                    missing = missing || !found;
                    out[k] = found ? weight_[static_cast<std::size_t>(at)] : 0.0;
                });
        if (missing) refuse("a pair is not in its node's list");
    }

    // Each owned node's strength, from its entries' weights in list order.
    void find_strengths() {
        require_weighing();
        strength_.resize(owned_);
        rank_part::strengths(offsets_.data(), owned_, weight_.data(), strength_.data());
    }

    void take_ghost_strengths(const double* strength) {
        if (strength_.size() != owned_) refuse("the owned nodes' strengths are not known yet");
        slot_strength_.assign(strength_.begin(), strength_.end());
        slot_strength_.insert(slot_strength_.end(), strength, strength + ghosts_.size());
    }

    // --- seeding, levels, sweeps --------------------------------------------------------------

    void attach(double threshold, NodeId* parent) const {
        require_slot_strengths();
        attachments(offsets_.data(), owned_, slot_.data(), weight_.data(), slot_id_.data(),
                    slot_strength_.data(), threshold, parent);
    }

    void start_levels() {
        require_slot_strengths();
        level_.assign(owned_, -1);
        ghost_level_.assign(ghosts_.size(), -1);
        wavefront_ = std::make_unique<LevelWavefront>(
            LevelWavefront::Graph{offsets_.data(), slot_.data(), owned_, slot_strength_.data(),
                                  slot_id_.data(), ghost_offsets_.data(), ghost_neighbour_.data()},
            level_.data(), ghost_level_.data());
    }

    const std::vector<Entry>& settle() { return wavefront().settle(); }

    // The levels of ghosts g[i] (indices among the ghosts) that their owners settled.
    void receive_levels(const Entry* ghost, const std::int64_t* level, std::size_t count) {
        LevelWavefront& levels = wavefront();
        for (std::size_t i = 0; i < count; ++i) {
            if (ghost[i] < 0 || static_cast<std::size_t>(ghost[i]) >= ghosts_.size())
                refuse("a ghost's index lies outside the ghosts");
            if (level[i] < 0) refuse("a ghost's level is negative");
        }
        levels.receive(ghost, level, count);
    }

    // Who holds which owned nodes as ghosts, for the wavefront's exchanges: serve[j] is the
    // owned node of the j-th request, the requests grouped by peer (serve_counts[p] of peer p,
    // in the order the peer asked, its ghosts by ascending id), and ghost_counts[p] the ghosts
    // this rank holds of peer p.
    void take_level_peers(const Entry* serve, std::size_t serve_total,
                          const std::int64_t* serve_counts, const std::int64_t* ghost_counts) {
        if (!built_) refuse("the lists are not built yet");
        std::int64_t served = 0, held = 0;
        for (std::size_t p = 0; p < ranks_; ++p) {
            if (serve_counts[p] < 0 || ghost_counts[p] < 0) refuse("a count is negative");
            served += serve_counts[p];
            held += ghost_counts[p];
        }
        if (served != static_cast<std::int64_t>(serve_total))
            refuse("the requests do not add up to their counts");
        if (held != static_cast<std::int64_t>(ghosts_.size()))
            refuse("the ghosts' counts do not add up to the ghosts");
        for (std::size_t j = 0; j < serve_total; ++j)
            if (serve[j] < 0 || static_cast<std::size_t>(serve[j]) >= owned_)
                refuse("a request names a node that is not an owned node");
        ghost_start_.assign(ranks_ + 1, 0);
        serve_start_.assign(ranks_ + 1, 0);
        for (std::size_t p = 0; p < ranks_; ++p) {
            ghost_start_[p + 1] = ghost_start_[p] + ghost_counts[p];
            serve_start_[p + 1] = serve_start_[p] + serve_counts[p];
        }
        serve_.assign(serve, serve + serve_total);
        // The requests by owned node, each as (peer, place in the peer's requests), in request
        // order within a node.
        serve_offsets_.assign(owned_ + 1, 0);
        for (std::size_t j = 0; j < serve_total; ++j)
            ++serve_offsets_[static_cast<std::size_t>(serve[j]) + 1];
        for (std::size_t u = 0; u < owned_; ++u) serve_offsets_[u + 1] += serve_offsets_[u];
        serve_peer_.resize(serve_total);
        serve_place_.resize(serve_total);
        std::vector<Entry> next(serve_offsets_.begin(), serve_offsets_.end() - 1);
        std::size_t j = 0;
        for (std::size_t p = 0; p < ranks_; ++p) {
            for (std::int64_t place = 0; place < serve_counts[p]; ++place, ++j) {
                const auto at =
                    static_cast<std::size_t>(next[static_cast<std::size_t>(serve[j])]++);
                serve_peer_[at] = static_cast<std::int32_t>(p);
                serve_place_[at] = place;
            }
        }
        peers_known_ = true;
    }

    // Settles what it can (settle), and writes the settled nodes' levels for the peers that hold
    // them: rows (place in the peer's requests, level) grouped by peer, count[p] for peer p.
    // Returns how many nodes settled.
    std::size_t settle_for_peers(std::vector<std::int64_t>& count,
                                 std::vector<std::int64_t>& rows) {
        if (!peers_known_) refuse("the peers' requests are not taken yet");
        const std::vector<Entry>& frontier = settle();
        count.assign(ranks_, 0);
        for (const Entry u : frontier)
            for (Entry k = serve_offsets_[u]; k < serve_offsets_[u + 1]; ++k)
                ++count[static_cast<std::size_t>(serve_peer_[static_cast<std::size_t>(k)])];
        std::vector<std::int64_t> next(ranks_, 0);
        for (std::size_t p = 1; p < ranks_; ++p) next[p] = next[p - 1] + count[p - 1];
        rows.resize(2 * static_cast<std::size_t>(next.back() + count.back()));
        for (const Entry u : frontier) {
            for (Entry k = serve_offsets_[u]; k < serve_offsets_[u + 1]; ++k) {
                const auto at = static_cast<std::size_t>(
                    next[static_cast<std::size_t>(serve_peer_[static_cast<std::size_t>(k)])]++);
                rows[2 * at] = serve_place_[static_cast<std::size_t>(k)];
                rows[2 * at + 1] = level_[static_cast<std::size_t>(u)];
            }
        }
        return frontier.size();
    }

    // Takes the rows that the peers' settle_for_peers wrote for this rank (count[p] rows from
    // peer p, in peer order): the levels of the ghosts at those places among p's.
    void receive_from_peers(const std::int64_t* rows, std::size_t row_count,
                            const std::int64_t* count) {
        if (!peers_known_) refuse("the peers' requests are not taken yet");
        std::vector<Entry> ghost(row_count);
        std::vector<std::int64_t> level(row_count);
        std::size_t i = 0;
        for (std::size_t p = 0; p < ranks_; ++p) {
            if (count[p] < 0 || static_cast<std::size_t>(count[p]) > row_count - i)
                refuse("the rows do not add up to their counts");
            const std::int64_t held = ghost_start_[p + 1] - ghost_start_[p];
            for (std::int64_t r = 0; r < count[p]; ++r, ++i) {
                if (rows[2 * i] < 0 || rows[2 * i] >= held)
                    refuse("a row's place lies outside the ghosts of its peer");
                if (rows[2 * i + 1] < 0) refuse("a ghost's level is negative");
                ghost[i] = ghost_start_[p] + rows[2 * i];
                level[i] = rows[2 * i + 1];
            }
        }
        if (i != row_count) refuse("the rows do not add up to their counts");
        // Each ghost lies in its peer's range, checked above: the rows go to the wavefront as
        // they are.
        wavefront().receive(ghost.data(), level.data(), row_count);
    }

    // Once every node is settled: per level, the first later level that reads its labels here.
    void first_reads(std::size_t levels, std::int64_t* read_at) {
        const auto within = [&](std::int64_t x) {
            return x >= 0 && static_cast<std::size_t>(x) < levels;
        };
        if (!std::all_of(level_.begin(), level_.end(), within) ||
            !std::all_of(ghost_level_.begin(), ghost_level_.end(), within))
            refuse("a level is unsettled or not below the number of levels");
        wavefront_.reset();
        rank_part::first_reads(ghost_offsets_.data(), ghost_neighbour_.data(), ghosts_.size(),
                               level_.data(), ghost_level_.data(), levels, read_at);
    }

    // A superstep: its owned nodes in visiting order, the owned nodes whose labels go to each
    // peer after it (peer p's part is the next send_count[p] of send) and the ghost slots the
    // peers' labels go to (receive_count[p] from peer p).
    struct Step {
        std::vector<Entry> nodes, send;
        std::vector<std::int64_t> send_count;
        std::vector<Entry> receive;
        std::vector<std::int64_t> receive_count;
    };

    // Adds a superstep of the sweeps, its lists as Step holds them.
    void add_step(const Entry* nodes, std::size_t node_count, const Entry* send,
                  const std::int64_t* send_count, const Entry* receive,
                  const std::int64_t* receive_count) {
        const auto owned_node = [&](Entry u) {
            return u >= 0 && static_cast<std::size_t>(u) < owned_;
        };
        const std::size_t sent = counted(send_count), received = counted(receive_count);
        if (!std::all_of(nodes, nodes + node_count, owned_node) ||
            !std::all_of(send, send + sent, owned_node))
            refuse("a node of a superstep is not an owned node");
        if (!std::all_of(receive, receive + received, [&](Entry r) {
                return r >= static_cast<Entry>(owned_) && r < static_cast<Entry>(slot_count());
            }))
            refuse("a slot to receive is not a ghost slot");
        steps_.push_back(Step{{nodes, nodes + node_count},
                              {send, send + sent},
                              {send_count, send_count + ranks_},
                              {receive, receive + received},
                              {receive_count, receive_count + ranks_}});
    }
    std::size_t step_count() const { return steps_.size(); }

    // Every superstep of a sweep, once the levels are settled and the peers' requests taken,
    // from the runs of consecutive levels that are visited at once (run_of_level[l] for each of
    // the `levels` levels: 0 for the first, and from one level to the next the same run or the
    // next one). Per run: its owned nodes level by level, by id within a level; the owned nodes
    // of the peers' requests that lie in the run, in the peers' order (so grouped by peer); and
    // the slots of the ghosts whose levels lie in it, ascending (so grouped by owner). Returns
    // per run how many labels it sends and receives. Replaces the steps held.
    // Cost: O(owned + requests + ghosts + levels + runs * ranks).
    std::vector<std::int64_t> plan_steps(const std::int64_t* run_of_level, std::size_t levels) {
        if (!peers_known_) refuse("the peers' requests are not taken yet");
        const auto below = [&](std::int64_t l) {
            return l >= 0 && static_cast<std::size_t>(l) < levels;
        };
        if (!std::all_of(level_.begin(), level_.end(), below) ||
            !std::all_of(ghost_level_.begin(), ghost_level_.end(), below))
            refuse("a level is unsettled or not below the number of levels");
        for (std::size_t l = 0; l < levels; ++l) {
            const std::int64_t rise =
                l == 0 ? run_of_level[0] : run_of_level[l] - run_of_level[l - 1];
            if (rise != 0 && (l == 0 || rise != 1))
                refuse("the runs must number consecutive levels from 0 in order");
        }
        const std::size_t runs =
            levels == 0 ? 0 : static_cast<std::size_t>(run_of_level[levels - 1]) + 1;
        const auto run_of = [&](std::int64_t level) {
            return static_cast<std::size_t>(run_of_level[static_cast<std::size_t>(level)]);
        };
        steps_.assign(runs, Step{{},
                                 {},
                                 std::vector<std::int64_t>(ranks_, 0),
                                 {},
                                 std::vector<std::int64_t>(ranks_, 0)});
        // The owned nodes by level, by id within one: each run's are one stretch of them.
        std::vector<Entry> by_level(owned_);
        std::vector<Entry> level_start(levels + 1, 0);
        for (const std::int64_t l : level_) ++level_start[static_cast<std::size_t>(l) + 1];
        for (std::size_t l = 0; l < levels; ++l) level_start[l + 1] += level_start[l];
        {
            std::vector<Entry> next(level_start.begin(), level_start.end() - 1);
            for (std::size_t u = 0; u < owned_; ++u)
                by_level[static_cast<std::size_t>(next[static_cast<std::size_t>(level_[u])]++)] =
                    static_cast<Entry>(u);
        }
        for (std::size_t l = 0; l < levels;) {
            const std::size_t run = run_of(static_cast<std::int64_t>(l));
            std::size_t end = l + 1;
            while (end < levels && run_of(static_cast<std::int64_t>(end)) == run) ++end;
            steps_[run].nodes.assign(by_level.begin() + level_start[l],
                                     by_level.begin() + level_start[end]);
            l = end;
        }
        for (std::size_t p = 0; p < ranks_; ++p) {
            for (auto j = static_cast<std::size_t>(serve_start_[p]);
                 j < static_cast<std::size_t>(serve_start_[p + 1]); ++j) {
                const Entry u = serve_[j];
                Step& step = steps_[run_of(level_[static_cast<std::size_t>(u)])];
                step.send.push_back(u);
                ++step.send_count[p];
            }
            for (auto g = static_cast<std::size_t>(ghost_start_[p]);
                 g < static_cast<std::size_t>(ghost_start_[p + 1]); ++g) {
                Step& step = steps_[run_of(ghost_level_[g])];
                step.receive.push_back(static_cast<Entry>(owned_ + g));
                ++step.receive_count[p];
            }
        }
        std::vector<std::int64_t> traffic(runs);
        for (std::size_t run = 0; run < runs; ++run)
            traffic[run] =
                static_cast<std::int64_t>(steps_[run].send.size() + steps_[run].receive.size());
        return traffic;
    }

    // Superstep `index`'s lists, as add_step or plan_steps made them.
    const Step& step(std::size_t index) const { return step_at(index); }
    void clear_steps() { steps_.clear(); }

    // Starts the sweeps from every slot's label (owned nodes first, then the ghosts, as their
    // owners hold them), every owned node to be visited.
    void start_sweeps(const NodeId* labels) {
        require_slot_strengths();
        labels_.assign(labels, labels + slot_count());
        stale_.assign(owned_, 1);
        vote_.resize(neighbour_.size());
        std::vector<double> factor(slot_count());
        vote_factors(slot_strength_.data(), slot_count(), factor.data());
        weight_rules::entry_votes(factor.data(), slot_.data(), weight_.data(), 0, neighbour_.size(),
                                  vote_.data());
        sweeps_ = std::make_unique<GhostSweeps>(
            GhostSweeps::Lists{offsets_.data(), slot_.data(), vote_.data(), owned_,
                               ghost_offsets_.data(), ghost_neighbour_.data()},
            labels_.data(), stale_.data());
    }

    // Visits superstep `step`'s nodes; returns how many changed label.
    std::int64_t visit(std::size_t step) {
        GhostSweeps& sweeps = sweeping();
        const Step& s = step_at(step);
        return sweeps.visit(s.nodes.data(), s.nodes.size());
    }

    // The labels of step `step`'s send list that changed since they were sent, as
    // GhostSweeps::changed_labels writes them (pair needs two places per send-list entry).
    std::size_t changed_labels(std::size_t step, NodeId* pair, std::int64_t* pair_count) {
        const Step& s = step_at(step);
        return sweeping().changed_labels(s.send.data(), s.send_count.data(), ranks_, pair,
                                         pair_count);
    }
    std::size_t send_length(std::size_t step) const { return step_at(step).send.size(); }

    // Takes the changed labels received after step `step`: pair_count[p] (place, label) pairs
    // from peer p, a place indexing that peer's part of the step's receive list.
    void receive_changed(std::size_t step, const NodeId* pair, std::size_t pair_values,
                         const std::int64_t* pair_count) {
        const Step& s = step_at(step);
        if (2 * counted(pair_count) != pair_values)
            refuse("the received labels do not match their counts");
        const NodeId* row = pair;
        for (std::size_t p = 0; p < ranks_; ++p)
            for (std::int64_t j = 0; j < pair_count[p]; ++j, row += 2)
                if (row[0] < 0 || row[0] >= s.receive_count[p])
                    refuse("a received label's place lies outside its peer's part");
        sweeping().receive_changed(s.receive.data(), s.receive_count.data(), ranks_, pair,
                                   pair_count);
    }

    void end_sweeps() {
        sweeps_.reset();
        release(vote_);
        release(stale_);
    }

private:
    [[noreturn]] static void refuse(const std::string& why) { throw std::invalid_argument(why); }

    // The neighbours owned elsewhere, ascending and distinct: marked in a bitmap of every id
    // when it is small beside the lists (a bit per id against four bytes per entry), else sorted.
    void find_ghosts() {
        const auto last = static_cast<std::int64_t>(first_) + static_cast<std::int64_t>(owned_);
        const auto outside = [&](NodeId id) { return id < first_ || id >= last; };
        const auto ids = static_cast<std::size_t>(starts_.back());
        ghosts_.clear();
        if (ids / 32 <= neighbour_.size()) {
            std::vector<std::uint64_t> seen(ids / 64 + 1, 0);
            for (const NodeId id : neighbour_)
                if (outside(id))
                    seen[static_cast<std::size_t>(id) >> 6] |= std::uint64_t{1} << (id & 63);
            for (std::size_t w = 0; w < seen.size(); ++w)
                for (std::uint64_t bits = seen[w]; bits != 0; bits &= bits - 1)
                    ghosts_.push_back(static_cast<NodeId>(64 * w) +
                                      static_cast<NodeId>(__builtin_ctzll(bits)));
            return;
        }
        for (const NodeId id : neighbour_)
            if (outside(id)) ghosts_.push_back(id);
        std::sort(ghosts_.begin(), ghosts_.end());
        ghosts_.erase(std::unique(ghosts_.begin(), ghosts_.end()), ghosts_.end());
    }

    bool is_ghost(NodeId r) const { return static_cast<std::size_t>(r) >= owned_; }

    Entry owned_index(NodeId id) const {
        const auto u = static_cast<std::int64_t>(id) - first_;
        if (u < 0 || static_cast<std::size_t>(u) >= owned_) refuse("a node is not an owned node");
        return u;
    }

    std::size_t ghost_index(NodeId id) const {
        const auto found = std::lower_bound(ghosts_.begin(), ghosts_.end(), id);
        if (found == ghosts_.end() || *found != id) refuse("a node is not a ghost of this rank");
        return static_cast<std::size_t>(found - ghosts_.begin());
    }

    // The sum of one count per rank, each refused when negative.
    std::size_t counted(const std::int64_t* count) const {
        std::size_t total = 0;
        for (std::size_t p = 0; p < ranks_; ++p) {
            if (count[p] < 0) refuse("a count is negative");
            total += static_cast<std::size_t>(count[p]);
        }
        return total;
    }

    void require_weighing() const {
        if (!weighed_) refuse("the pairs of owned nodes are not weighed yet");
    }

    void require_slot_strengths() const {
        if (slot_strength_.size() != slot_count())
            refuse("the strengths of the owned nodes and ghosts are not known yet");
    }

    LevelWavefront& wavefront() {
        if (!wavefront_) refuse("the levels are not being found");
        return *wavefront_;
    }

    GhostSweeps& sweeping() {
        if (!sweeps_) refuse("the sweeps have not started");
        return *sweeps_;
    }

    const Step& step_at(std::size_t step) const {
        if (step >= steps_.size()) refuse("no such superstep");
        return steps_[step];
    }

    std::vector<std::int64_t> starts_;
    std::size_t rank_, ranks_ = 0, owned_ = 0;
    NodeId first_ = 0;
    // The arrays Python views are sized once, by the one build of the lists and the one
    // weighing, so that no view is left pointing at memory given back.
    bool built_ = false, weighed_ = false;
    std::vector<Entry> offsets_, degree_;
    std::vector<NodeId> neighbour_, slot_, ghosts_, slot_id_;
    std::vector<Entry> ghost_offsets_, ghost_neighbour_, ghost_degree_;
    std::vector<double> weight_, strength_, slot_strength_;
    // The weighing of the pairs with a ghost: those weighed here, and the lists to send.
    std::vector<Entry> here_node_, here_ghost_, send_rank_, send_node_;
    std::vector<Entry> here_of_ghost_offsets_, here_of_ghost_;
    std::vector<double> here_weight_;
    std::vector<NodeId> here_ids_, here_node_ids_;
    // The weighing walk's marks; per owned node whether its list repeats a neighbour and needs
    // 32-bit marks; per waiting pair the arrived list of its ghost, in the round that holds it.
    WalkMarks marks_;
    std::vector<std::uint8_t> repeats_, wide_;
    std::vector<std::int32_t> pair_list_;
    std::vector<std::int64_t> level_, ghost_level_;
    std::unique_ptr<LevelWavefront> wavefront_;
    // The peers' requests by owned node (take_level_peers) and where each peer's ghosts start.
    std::vector<Entry> serve_offsets_;
    std::vector<std::int32_t> serve_peer_;
    std::vector<std::int64_t> serve_place_, ghost_start_;
    // The requests in the peers' order, and where each peer's start among them.
    std::vector<Entry> serve_;
    std::vector<std::int64_t> serve_start_;
    bool peers_known_ = false;
    std::vector<Step> steps_;
    std::vector<NodeId> labels_;
    std::vector<std::uint8_t> stale_;
    std::vector<double> vote_;
    std::unique_ptr<GhostSweeps> sweeps_;
};

}  // namespace orvi::rank_part
