// A rank's part of a distributed run (engine/rank_part.hpp) on numpy arrays, for
// orvi_core.distributed, which moves the arrays between ranks: RankPart, the part that owns its
// arrays and checks what each call gives it, and the kernels it is made of, each on its own.
// Every array must already have the kernel's dtype and be contiguous: nothing is converted on
// the way in, and the GIL is released while a kernel runs.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/memory_budget.hpp"
#include "engine/rank_part.hpp"
#include "engine/weight_rules.hpp"
#include "engine_parts.hpp"
#include "initialised_only.hpp"

using orvi::require_memory;

namespace py = pybind11;
using orvi::rank_part::Entry;
using orvi::rank_part::NodeId;

namespace {
// Declared ahead of its definition so that the caster below can be specialised for it before
// anything in this file makes pybind11 choose a caster for the type.
class RankPartObject;
}  // namespace

namespace pybind11::detail {
// Instances arriving from Python pass through InitialisedOnly, which is given the hint on how to
// construct one. RankPartObject may still be incomplete here, since the specialisation just names
// it.
template <>
struct type_caster<RankPartObject> : InitialisedOnly<RankPartObject> {
    type_caster() : InitialisedOnly("construct it as RankPart(starts, rank)") {}
};
}  // namespace pybind11::detail

namespace {

// `array` as a contiguous array of T, refused otherwise: the kernels write into some of them.
template <class T>
py::array_t<T> exactly(const py::array& array, const char* name) {
    // Three separate refusals: another dtype, another number of dimensions, and gaps between
    // items. An int32 array where int64 is asked for raises TypeError, and so does a slice such as
    // a[::2] of two or more items.
    if (!py::isinstance<py::array_t<T>>(array) || array.ndim() != 1 ||
        !(array.flags() & py::array::c_style))
        throw py::type_error(std::string(name) + " must be a contiguous 1-D array of " +
                             py::str(py::dtype::of<T>()).cast<std::string>());
    // Another reference to the caller's own array, not a copy. That is what lets a kernel write
    // its results into an array such as entry_weights and the caller see them.
    return py::reinterpret_borrow<py::array_t<T>>(array);
}

// Gives the data pointer without touching a reference count, so it can be called while the GIL is
// released. The array itself has to stay held by the caller of this function for as long as the
// pointer is used.
template <class T>
const T* read(const py::array_t<T>& array) {
    return array.data();
}

// The item count as size_t, for the kernels. Beware of `size(o) - 1` on an empty array of offsets:
// it wraps round to the largest size_t.
std::size_t size(const py::array& array) { return static_cast<std::size_t>(array.size()); }

// Keys {2, 0, 2, 1} with key_count 3 give the order {1, 3, 0, 2}: positions grouped by key, and
// the two items of key 2 still in their original order.
template <class Key>
py::array_t<std::int64_t> group_order_of(const py::array& keys, std::size_t key_count) {
    const auto k = exactly<Key>(keys, "keys");
    // A counting sort indexes its counters by key, so a key outside the range would write outside
    // them. The sign is tested first because the cast would turn a negative key into a huge one.
    for (py::ssize_t i = 0; i < k.size(); ++i)
        if (k.data()[i] < 0 || static_cast<std::size_t>(k.data()[i]) >= key_count)
            throw py::value_error("a key lies outside [0, key_count)");
    py::array_t<std::int64_t> order(k.size());
    // The pattern of the kernels in this file: results are allocated and their pointers taken
    // while the GIL is held, the kernel then sees plain pointers, and the inner block ends the
    // release before a Python object is handled again.
    std::int64_t* const out = order.mutable_data();
    {
        const py::gil_scoped_release unlocked;
        orvi::rank_part::group_order(read(k), size(k), key_count, out);
    }
    return order;
}

// The stable order that groups the items by their keys (int32 or int64, each in [0, key_count)).
py::array_t<std::int64_t> group_order(const py::array& keys, std::size_t key_count) {
    // Only int32 is tested for. Whatever else arrives goes to the int64 version, whose call of
    // exactly() refuses a wrong dtype, so the message then names int64.
    if (py::isinstance<py::array_t<std::int32_t>>(keys))
        return group_order_of<std::int32_t>(keys, key_count);
    return group_order_of<std::int64_t>(keys, key_count);
}

// Expects `st` as owners_of has checked it: at least two bounds, ascending. Starts {0, 4, 4, 9}
// describe three ranks of which rank 1 is empty, so id 3 belongs to rank 0 and id 4 to rank 2.
template <class Id>
py::array_t<std::int64_t> owners_of_ids(const py::array& ids, const py::array_t<std::int64_t>& st) {
    const auto i = exactly<Id>(ids, "ids");
    const std::size_t ranks = size(st) - 1;
    // As the bounds ascend, the first and last enclose every rank's range, and comparing with
    // these two is enough to show that an owner exists. The upper bound itself is outside.
    const std::int64_t low = st.data()[0], high = st.data()[ranks];
    for (py::ssize_t k = 0; k < i.size(); ++k)
        if (i.data()[k] < low || i.data()[k] >= high)
            throw py::value_error("an id lies outside the ranks' ranges");
    py::array_t<std::int64_t> owner(i.size());
    std::int64_t* const out = owner.mutable_data();
    {
        const py::gil_scoped_release unlocked;
        orvi::rank_part::owners_of(read(st), ranks, read(i), size(i), out);
    }
    return owner;
}

// The rank that owns each id (int32 or int64), given where every rank's range starts (ranks + 1
// ascending bounds, the last the end of the ids).
py::array_t<std::int64_t> owners_of(const py::array& ids, const py::array& starts) {
    const auto st = exactly<std::int64_t>(starts, "starts");
    // Comes before the ids are looked at, because owners_of_ids subtracts one from the size and
    // reads both ends. Equal neighbours pass, so a rank may own nothing.
    if (st.size() < 2) throw py::value_error("starts must hold at least two bounds");
    for (py::ssize_t r = 1; r < st.size(); ++r)
        if (st.data()[r] < st.data()[r - 1]) throw py::value_error("starts must be ascending");
    if (py::isinstance<py::array_t<std::int32_t>>(ids)) return owners_of_ids<std::int32_t>(ids, st);
    return owners_of_ids<std::int64_t>(ids, st);
}

// Every pair's two entries grouped by the owner of their node: (nodes, neighbours, counts).
py::tuple entries_by_owner(const py::array& sources, const py::array& targets,
                           const py::array& starts) {
    // A pair (u, v) makes one entry for u with neighbour v and one for v with neighbour u, and the
    // two may go to different ranks. The entries come out grouped by owner, ready to be cut into
    // one part per rank.
    const auto u = exactly<NodeId>(sources, "sources");
    const auto v = exactly<NodeId>(targets, "targets");
    const auto st = exactly<std::int64_t>(starts, "starts");
    if (u.size() != v.size()) throw py::value_error("sources and targets differ in length");
    // `ranks` is one less than the number of bounds, so fewer than two bounds would leave no rank
    // to count for, or wrap round when there are none.
    if (st.size() < 2) throw py::value_error("starts must bound at least one rank");
    const std::size_t ranks = size(st) - 1;
    // Both ends are tested, as either may be the node of an entry. A node beyond the outer bounds
    // has no owner to be counted under.
    for (py::ssize_t k = 0; k < u.size(); ++k)
        if (u.data()[k] < st.data()[0] || u.data()[k] >= st.data()[ranks] ||
            v.data()[k] < st.data()[0] || v.data()[k] >= st.data()[ranks])
            throw py::value_error("a pair names a node outside every rank's range");
    // Two entries per pair, so 3 pairs fill 6 places in each array. `counts` has one item per
    // rank, also for a rank that gets nothing, and its items add up to the number of entries.
    py::array_t<NodeId> nodes(2 * u.size());
    py::array_t<NodeId> neighbours(2 * u.size());
    py::array_t<std::int64_t> counts(static_cast<py::ssize_t>(ranks));
    NodeId* const n = nodes.mutable_data();
    NodeId* const nb = neighbours.mutable_data();
    std::int64_t* const c = counts.mutable_data();
    {
        const py::gil_scoped_release unlocked;
        orvi::rank_part::entries_by_owner(read(u), read(v), size(u), read(st), ranks, n, nb, c);
    }
    return py::make_tuple(nodes, neighbours, counts);
}

// The owned nodes' sorted lists from their entries: (offsets, neighbours).
py::tuple build_lists(const py::array& nodes, const py::array& neighbours, NodeId first,
                      std::size_t owned) {
    const auto u = exactly<NodeId>(nodes, "nodes");
    const auto v = exactly<NodeId>(neighbours, "neighbours");
    if (u.size() != v.size()) throw py::value_error("nodes and neighbours differ in length");
    // The first comparison keeps the difference from going negative before it is cast. With first
    // 10 and owned 5, node 14 has index 4 and passes, 15 has index 5 and is refused, and 9 fails
    // at once.
    for (py::ssize_t k = 0; k < u.size(); ++k)
        if (u.data()[k] < first || static_cast<std::size_t>(u.data()[k] - first) >= owned)
            throw py::value_error("an entry's node is not an owned node");
    // One offset more than there are nodes: the list of owned node i lies between offsets[i] and
    // offsets[i + 1], equal for a node without entries. Each entry gives one neighbour, so the
    // lists are as long as the input.
    py::array_t<Entry> offsets(static_cast<py::ssize_t>(owned + 1));
    py::array_t<NodeId> lists(u.size());
    Entry* const o = offsets.mutable_data();
    NodeId* const l = lists.mutable_data();
    {
        const py::gil_scoped_release unlocked;
        orvi::rank_part::build_lists(read(u), read(v), size(u), first, owned, o, l);
    }
    return py::make_tuple(offsets, lists);
}

// Slots put the owned nodes first and the ghosts after them. With first 10, owned 5 and ghosts {3,
// 20}, neighbour 12 has slot 2 and neighbour 20 has slot 6. The other functions tell the two kinds
// apart by comparing a slot with `owned`.
py::array_t<NodeId> slots_of(const py::array& neighbours, NodeId first, std::size_t owned,
                             const py::array& ghosts) {
    const auto v = exactly<NodeId>(neighbours, "neighbours");
    const auto g = exactly<NodeId>(ghosts, "ghosts");
    py::array_t<NodeId> slots(v.size());
    NodeId* const out = slots.mutable_data();
    {
        const py::gil_scoped_release unlocked;
        orvi::rank_part::slots_of(read(v), size(v), first, owned, read(g), size(g), out);
    }
    return slots;
}

py::array_t<NodeId> gather_lists(const py::array& offsets, const py::array& neighbours,
                                 const py::array& nodes) {
    // `nodes` holds indices among the owned nodes, as Entry, not ids of the whole graph: they are
    // used directly as positions in the offsets.
    const auto o = exactly<Entry>(offsets, "offsets");
    const auto v = exactly<NodeId>(neighbours, "neighbours");
    const auto n = exactly<Entry>(nodes, "nodes");
    const auto owned = static_cast<Entry>(size(o) - 1);
    // The length of the output has to be known before it is allocated. With offsets {0, 2, 2, 5},
    // nodes {2, 0} need 3 + 2 = 5 places. A node given twice has its list counted and written
    // twice.
    Entry total = 0;
    for (py::ssize_t i = 0; i < n.size(); ++i) {
        const Entry u = n.data()[i];
        // Tested before the offsets are read, since the next line looks at both u and u + 1.
        if (u < 0 || u >= owned) throw py::value_error("a node is not an owned node");
        total += o.data()[u + 1] - o.data()[u];
    }
    py::array_t<NodeId> lists(static_cast<py::ssize_t>(total));
    NodeId* const out = lists.mutable_data();
    {
        const py::gil_scoped_release unlocked;
        orvi::rank_part::gather_lists(read(o), read(v), read(n), size(n), out);
    }
    return lists;
}

// Turns the owned nodes' lists round: for each ghost, the owned nodes that have it as a neighbour.
// An entry between two owned nodes does not appear in the result.
py::tuple ghost_lists(const py::array& offsets, const py::array& slots, std::size_t ghosts) {
    const auto o = exactly<Entry>(offsets, "offsets");
    const auto sl = exactly<NodeId>(slots, "slots");
    const std::size_t owned = size(o) - 1;
    // The kernel walks the slots by these offsets, so their end has to agree with the array it
    // reads.
    if (o.data()[owned] != static_cast<Entry>(sl.size()))
        throw py::value_error("the offsets do not end at the number of slots");
    // Counts the entries that lead to a ghost, which is the length of ghost_neighbours. With owned
    // 3, ghosts 2 and slots {1, 3, 4, 3} there are 3, and the ghosts' offsets are {0, 2, 3}.
    std::size_t entries = 0;
    for (py::ssize_t k = 0; k < sl.size(); ++k) {
        if (sl.data()[k] < 0 || static_cast<std::size_t>(sl.data()[k]) >= owned + ghosts)
            throw py::value_error("a slot lies outside the owned nodes and ghosts");
        entries += static_cast<std::size_t>(sl.data()[k]) >= owned ? 1 : 0;
    }
    py::array_t<Entry> ghost_offsets(static_cast<py::ssize_t>(ghosts + 1));
    py::array_t<Entry> ghost_neighbours(static_cast<py::ssize_t>(entries));
    Entry* const go = ghost_offsets.mutable_data();
    Entry* const gn = ghost_neighbours.mutable_data();
    {
        const py::gil_scoped_release unlocked;
        orvi::rank_part::ghost_lists(read(o), owned, read(sl), ghosts, go, gn);
    }
    return py::make_tuple(ghost_offsets, ghost_neighbours);
}

// Sizes of the multiset intersections of list a_node[k] of a with list b_node[k] of b.
py::array_t<std::int64_t> common_counts(const py::array& a_offsets, const py::array& a_values,
                                        const py::array& b_offsets, const py::array& b_values,
                                        const py::array& a_node, const py::array& b_node) {
    // Two sets of lists, a and b, each with its own offsets, and a pair of list numbers per
    // result. Being multisets, {1, 1, 2} and {1, 1, 1, 3} have 2 values in common: each value
    // counts as often as it stands in both.
    const auto ao = exactly<Entry>(a_offsets, "a_offsets");
    const auto av = exactly<NodeId>(a_values, "a_values");
    const auto bo = exactly<Entry>(b_offsets, "b_offsets");
    const auto bv = exactly<NodeId>(b_values, "b_values");
    const auto an = exactly<Entry>(a_node, "a_node");
    const auto bn = exactly<Entry>(b_node, "b_node");
    if (an.size() != bn.size()) throw py::value_error("a_node and b_node differ in length");
    // The counts mark the values: ids, non-negative.
    NodeId largest = -1;
    // One pass over both value arrays does two jobs: it refuses negative values and finds the
    // largest, which tells the kernel how many marks it needs. Starting from -1 makes that number
    // 0 when both arrays are empty.
    for (const auto* values : {&av, &bv})
        for (std::size_t k = 0; k < size(*values); ++k) {
            const NodeId value = read(*values)[k];
            if (value < 0) throw py::value_error("a list holds a negative value");
            largest = std::max(largest, value);
        }
    py::array_t<std::int64_t> count(an.size());
    std::int64_t* const out = count.mutable_data();
    {
        const py::gil_scoped_release unlocked;
        // The last size is the number of possible values, 0 up to the largest, hence the plus one.
        // The cast comes before the addition so that the largest NodeId does not overflow.
        orvi::rank_part::common_counts(read(ao), read(av), read(bo), read(bv), read(an), read(bn),
                                       size(an), static_cast<std::size_t>(largest) + 1, out);
    }
    return count;
}

// Uses the weight rule of weight_rules::pair_weight, so the formula has one home. The loop here
// runs with the GIL held.
py::array_t<double> pair_weights(const py::array& common, const py::array& degree_u,
                                 const py::array& degree_v) {
    const auto c = exactly<std::int64_t>(common, "common");
    const auto du = exactly<std::int64_t>(degree_u, "degree_u");
    const auto dv = exactly<std::int64_t>(degree_v, "degree_v");
    if (du.size() != c.size() || dv.size() != c.size())
        throw py::value_error("common and the degrees differ in length");
    py::array_t<double> weight(c.size());
    double* const out = weight.mutable_data();
    // With 2 common neighbours and degrees 3 and 4 the weight is (2 + 1) / (3 + 4 - 2 + 1) = 0.5.
    for (std::size_t k = 0; k < size(c); ++k)
        out[k] = orvi::weight_rules::pair_weight(c.data()[k], du.data()[k], dv.data()[k]);
    return weight;
}

// Weighs the pairs of two owned nodes into entry_weights; returns the pairs with a ghost weighed
// here, (here_nodes, here_ghosts), and the lists other ranks need, (send_ranks, send_nodes)
// grouped by rank.
py::tuple weigh_owned_pairs(const py::array& offsets, const py::array& neighbours,
                            const py::array& slots, const py::array& ghost_degrees, NodeId first,
                            const py::array& starts, const py::array& entry_weights) {
    // Works in two steps, with the GIL released in each: OwnedPairs is built and says how many
    // results there will be, then the results are allocated and weigh() fills them. The checks in
    // between the two conversions and the first step cover what the kernel indexes by.
    const auto o = exactly<Entry>(offsets, "offsets");
    const auto nb = exactly<NodeId>(neighbours, "neighbours");
    const auto sl = exactly<NodeId>(slots, "slots");
    const auto gd = exactly<Entry>(ghost_degrees, "ghost_degrees");
    const auto st = exactly<std::int64_t>(starts, "starts");
    // Not const, because the weights are written into it. It is the caller's own array, so the
    // weights of pairs of two owned nodes are delivered there and not in the returned tuple.
    auto w = exactly<double>(entry_weights, "entry_weights");
    const std::size_t owned = size(o) - 1;
    // Neighbours, slots and weights are parallel arrays with one item per entry, and the last
    // offset must equal their common length. At least two bounds are needed for `ranks` below.
    if (sl.size() != nb.size() || w.size() != nb.size() || o.data()[owned] != nb.size() ||
        st.size() < 2)
        throw py::value_error("the lists and weights of the pairs do not match");
    const Entry* const offset = read(o);
    const NodeId* const slot = read(sl);
    // Owned nodes and ghosts share one numbering, so the limit is their sum. The ghosts are
    // counted by their degrees, one per ghost.
    const auto slot_count = static_cast<NodeId>(owned + size(gd));
    if (std::any_of(slot, slot + size(sl), [&](NodeId r) { return r < 0 || r >= slot_count; }))
        throw py::value_error("a slot lies outside the owned nodes and ghosts");
    // Neighbours are ids of the whole graph, unlike slots, so they are held against the ranks'
    // outer bounds: a ghost's owner is looked for among these ranges.
    const NodeId* const id = read(nb);
    const std::int64_t* const bound = read(st);
    const std::size_t ranks = size(st) - 1;
    if (std::any_of(id, id + size(nb), [&](NodeId v) { return v < bound[0] || v >= bound[ranks]; }))
        throw py::value_error("a neighbour lies outside every rank's range");
    // A pointer declared outside the block, since the object is built while the GIL is released
    // and needed again after it is taken back.
    std::unique_ptr<orvi::rank_part::OwnedPairs> pairs;
    {
        const py::gil_scoped_release unlocked;
        // Part carries raw pointers into the arrays held by this function's locals, so `pairs`
        // must not outlive the call.
        pairs = std::make_unique<orvi::rank_part::OwnedPairs>(orvi::rank_part::OwnedPairs::Part{
            offset, id, slot, read(gd), owned, first, bound, ranks});
    }
    // Sized by what the first step counted; allocating numpy arrays needs the GIL, which is why
    // the work is split here. here_nodes runs parallel to here_ghosts, and send_ranks to
    // send_nodes.
    py::array_t<Entry> here_nodes(static_cast<py::ssize_t>(pairs->here()));
    py::array_t<Entry> here_ghosts(static_cast<py::ssize_t>(pairs->here()));
    py::array_t<Entry> send_ranks(static_cast<py::ssize_t>(pairs->sends()));
    py::array_t<Entry> send_nodes(static_cast<py::ssize_t>(pairs->sends()));
    double* const out = w.mutable_data();
    Entry* const hn = here_nodes.mutable_data();
    Entry* const hg = here_ghosts.mutable_data();
    Entry* const sr = send_ranks.mutable_data();
    Entry* const sn = send_nodes.mutable_data();
    {
        const py::gil_scoped_release unlocked;
        pairs->weigh(out, hn, hg, sr, sn);
    }
    return py::make_tuple(here_nodes, here_ghosts, send_ranks, send_nodes);
}

// Writes into the caller's entry_weights and returns nothing. `nodes` are Entry indices among the
// owned nodes, while `ids` are NodeId neighbours to be found in those nodes' lists.
void fill_weights(const py::array& offsets, const py::array& neighbours, const py::array& nodes,
                  const py::array& ids, const py::array& weights, const py::array& entry_weights) {
    const auto o = exactly<Entry>(offsets, "offsets");
    const auto nb = exactly<NodeId>(neighbours, "neighbours");
    const auto nd = exactly<Entry>(nodes, "nodes");
    const auto id = exactly<NodeId>(ids, "ids");
    const auto w = exactly<double>(weights, "weights");
    auto out = exactly<double>(entry_weights, "entry_weights");
    // The nodes, ids and weights are three columns of one table, and the output is parallel to the
    // neighbours, so two lengths have to agree separately.
    if (nd.size() != id.size() || nd.size() != w.size() || out.size() != nb.size())
        throw py::value_error("the nodes, ids and weights do not match");
    double* const into = out.mutable_data();
    // Released up to the end of the function. As the last local it is destroyed first, so the GIL
    // is held again when the array handles above it drop their references.
    const py::gil_scoped_release unlocked;
    orvi::rank_part::fill_weights(read(o), read(nb), read(nd), read(id), read(w), size(nd), into);
}

// The reverse of fill_weights: looks up the entry of ids[k] in the list of nodes[k] and reads its
// weight instead of writing it. `nodes` are again indices among the owned nodes.
py::array_t<double> weights_at(const py::array& offsets, const py::array& neighbours,
                               const py::array& entry_weights, const py::array& nodes,
                               const py::array& ids) {
    const auto o = exactly<Entry>(offsets, "offsets");
    const auto nb = exactly<NodeId>(neighbours, "neighbours");
    const auto ew = exactly<double>(entry_weights, "entry_weights");
    const auto nd = exactly<Entry>(nodes, "nodes");
    const auto id = exactly<NodeId>(ids, "ids");
    if (nd.size() != id.size() || ew.size() != nb.size())
        throw py::value_error("the nodes and ids do not match");
    py::array_t<double> weight(nd.size());
    double* const out = weight.mutable_data();
    {
        const py::gil_scoped_release unlocked;
        orvi::rank_part::weights_at(read(o), read(nb), read(ew), read(nd), read(id), size(nd), out);
    }
    return weight;
}

// With offsets {0, 2, 3} and weights {0.5, 0.25, 1}, the strengths are {0.75, 1}. The order of the
// list is part of the result, as the rounding of a sum of doubles depends on it.
py::array_t<double> strengths(const py::array& offsets, const py::array& weights) {
    const auto o = exactly<Entry>(offsets, "offsets");
    const auto w = exactly<double>(weights, "weights");
    // Comes first because the next line subtracts one from the size: without any offset the number
    // of nodes would wrap round.
    if (o.size() == 0) throw py::value_error("offsets must hold at least one entry");
    const std::size_t nodes = size(o) - 1;
    if (o.data()[nodes] != static_cast<Entry>(w.size()))
        throw py::value_error("the offsets do not end at the number of weights");
    py::array_t<double> strength(static_cast<py::ssize_t>(nodes));
    double* const out = strength.mutable_data();
    {
        const py::gil_scoped_release unlocked;
        orvi::rank_part::strengths(read(o), nodes, read(w), out);
    }
    return strength;
}

// The entries of each owned node's list whose neighbour has the node's label (slot_labels: the
// owned nodes' labels, then the ghosts').
py::array_t<std::int64_t> inside_entries(const py::array& offsets, const py::array& slots,
                                         const py::array& slot_labels) {
    // With offsets {0, 2, 3}, slots {1, 2, 0} and slot labels {5, 5, 7} the result is {1, 1}: node
    // 0 shares its label with slot 1 but not with slot 2, and node 1 shares its label with slot 0.
    const auto o = exactly<Entry>(offsets, "offsets");
    const auto sl = exactly<NodeId>(slots, "slots");
    const auto l = exactly<NodeId>(slot_labels, "slot_labels");
    if (o.size() == 0) throw py::value_error("offsets must hold at least one entry");
    const std::size_t nodes = size(o) - 1;
    // Together with the ascending test below, this shows that each list lies inside the slots: a
    // start of 0, an end at the number of slots and no step back leave no offset outside.
    if (o.data()[0] != 0 || o.data()[nodes] != static_cast<Entry>(sl.size()))
        throw py::value_error("the offsets do not run from 0 to the number of slots");
    for (std::size_t u = 0; u < nodes; ++u)
        if (o.data()[u + 1] < o.data()[u]) throw py::value_error("the offsets must be ascending");
    // The owned nodes' labels come first in slot_labels, so that array must be at least as long as
    // the number of nodes. The loop below then checks that each neighbour's slot has a label too.
    if (nodes > size(l)) throw py::value_error("every owned node needs a label");
    for (py::ssize_t k = 0; k < sl.size(); ++k)
        if (sl.data()[k] < 0 || static_cast<std::size_t>(sl.data()[k]) >= size(l))
            throw py::value_error("a slot has no label");
    py::array_t<std::int64_t> inside(static_cast<py::ssize_t>(nodes));
    std::int64_t* const out = inside.mutable_data();
    {
        const py::gil_scoped_release unlocked;
        orvi::rank_part::inside_entries(read(o), nodes, read(sl), read(l), out);
    }
    return inside;
}

// The two sums are parameters by value: the kernel updates these copies and they go back as a new
// tuple. Starting from (1, 1), the weights {0.5, 2} give (3.5, 5.25), which can be handed in again
// with the next batch.
py::tuple add_weights(const py::array& weights, double sum, double squares) {
    const auto w = exactly<double>(weights, "weights");
    {
        const py::gil_scoped_release unlocked;
        orvi::weight_rules::add_weights(read(w), size(w), sum, squares);
    }
    return py::make_tuple(sum, squares);
}

// A strength of 0 gives the factor log(e) = 1. One factor per strength, in the same order.
py::array_t<double> vote_factors(const py::array& strengths) {
    const auto s = exactly<double>(strengths, "strengths");
    py::array_t<double> factor(s.size());
    double* const out = factor.mutable_data();
    {
        const py::gil_scoped_release unlocked;
        orvi::rank_part::vote_factors(read(s), size(s), out);
    }
    return factor;
}

// `slots` lead into slot_ids and slot_strengths, which cover the owned nodes and then the ghosts.
// The result holds ids of the whole graph, not slots, so a parent on another rank can be named.
py::array_t<NodeId> attachments(const py::array& offsets, const py::array& slots,
                                const py::array& weights, const py::array& slot_ids,
                                const py::array& slot_strengths, double threshold) {
    const auto o = exactly<Entry>(offsets, "offsets");
    const auto sl = exactly<NodeId>(slots, "slots");
    const auto w = exactly<double>(weights, "weights");
    const auto id = exactly<NodeId>(slot_ids, "slot_ids");
    const auto st = exactly<double>(slot_strengths, "slot_strengths");
    const std::size_t nodes = size(o) - 1;
    // Weights run parallel to slots, and ids to strengths. The owned nodes are the first slots, so
    // there must be at least as many ids as nodes.
    if (sl.size() != w.size() || id.size() != st.size() || size(id) < nodes)
        throw py::value_error("the lists, weights and slots do not match");
    py::array_t<NodeId> parent(static_cast<py::ssize_t>(nodes));
    NodeId* const out = parent.mutable_data();
    {
        const py::gil_scoped_release unlocked;
        orvi::rank_part::attachments(read(o), nodes, read(sl), read(w), read(id), read(st),
                                     threshold, out);
    }
    return parent;
}

// For each of `levels` levels, the first later level that reads its labels on this rank.
py::array_t<std::int64_t> first_reads(const py::array& ghost_offsets,
                                      const py::array& ghost_neighbours, const py::array& levels_of,
                                      const py::array& ghost_levels, std::size_t levels) {
    // Reads the ghosts' lists, as ghost_lists makes them, from the ghosts' side: ghost_levels has
    // one level per ghost and levels_of one per owned node.
    const auto go = exactly<Entry>(ghost_offsets, "ghost_offsets");
    const auto gn = exactly<Entry>(ghost_neighbours, "ghost_neighbours");
    const auto l = exactly<std::int64_t>(levels_of, "levels_of");
    const auto gl = exactly<std::int64_t>(ghost_levels, "ghost_levels");
    // The two tests depend on their order: the last offset is read only once the number of offsets
    // is known to be one more than the number of ghosts.
    if (size(go) != size(gl) + 1 || read(go)[size(gl)] != gn.size())
        throw py::value_error("the ghosts' lists and levels do not match");
    // Levels index the result, which has `levels` items, so each must lie in [0, levels). The sign
    // is tested before the cast.
    const auto within = [&](const py::array_t<std::int64_t>& a) {
        return std::all_of(read(a), read(a) + size(a), [&](std::int64_t x) {
            return x >= 0 && static_cast<std::size_t>(x) < levels;
        });
    };
    // A ghost's neighbours are owned nodes by index, so they are limited by the number of owned
    // levels and never point at another ghost.
    const Entry* const neighbour = read(gn);
    const auto owned = static_cast<Entry>(size(l));
    if (!within(l) || !within(gl) ||
        !std::all_of(neighbour, neighbour + size(gn), [&](Entry u) { return u >= 0 && u < owned; }))
        throw py::value_error("a level or a ghost's neighbour is out of range");
    py::array_t<std::int64_t> read_at(static_cast<py::ssize_t>(levels));
    std::int64_t* const out = read_at.mutable_data();
    {
        const py::gil_scoped_release unlocked;
        orvi::rank_part::first_reads(read(go), neighbour, size(gl), read(l), read(gl), levels, out);
    }
    return read_at;
}

// The sweeps, holding every array they read or write alive.
class RankSweeps {
public:
    // The arrays are taken first and `sweeps_` is then given their pointers, which works because
    // the members are declared in that order. The labels and the stale flags are the caller's
    // arrays and are written in place. The number of owned nodes is the length of `stale`.
    RankSweeps(const py::array& offsets, const py::array& slots, const py::array& votes,
               const py::array& ghost_offsets, const py::array& ghost_neighbours,
               const py::array& labels, const py::array& stale)
        : offsets_(exactly<Entry>(offsets, "offsets")),
          slots_(exactly<NodeId>(slots, "slots")),
          votes_(exactly<double>(votes, "votes")),
          ghost_offsets_(exactly<Entry>(ghost_offsets, "ghost_offsets")),
          ghost_neighbours_(exactly<Entry>(ghost_neighbours, "ghost_neighbours")),
          labels_(exactly<NodeId>(labels, "labels")),
          stale_(exactly<std::uint8_t>(stale, "stale")),
          sweeps_({read(offsets_), read(slots_), read(votes_), size(stale_), read(ghost_offsets_),
                   read(ghost_neighbours_)},
                  labels_.mutable_data(), stale_.mutable_data()) {
        // With 3 owned nodes and 2 ghosts there must be 4 offsets, 5 labels and 3 ghost offsets,
        // and each set of offsets must end at the length of the lists it describes.
        const std::size_t owned = size(stale_);
        if (size(offsets_) != owned + 1 || slots_.size() != votes_.size() ||
            offsets_.data()[owned] != static_cast<Entry>(slots_.size()) ||
            size(labels_) != owned + size(ghost_offsets_) - 1 ||
            ghost_offsets_.data()[size(ghost_offsets_) - 1] !=
                static_cast<Entry>(ghost_neighbours_.size()))
            throw py::value_error("the lists, labels and flags of the sweeps do not match");
    }

    // The nodes are indices among the owned nodes; a ghost cannot be visited, because its label is
    // decided by its owner and arrives through receive_changed.
    std::int64_t visit(const py::array& nodes) {
        const auto n = exactly<Entry>(nodes, "nodes");
        const Entry* const node = read(n);
        const auto owned = static_cast<Entry>(size(stale_));
        if (std::any_of(node, node + size(n), [&](Entry u) { return u < 0 || u >= owned; }))
            throw py::value_error("a node to visit is not an owned node");
        // Covers the kernel and the return of a plain integer. It is destroyed before `n`, whose
        // reference has to be dropped with the GIL held.
        const py::gil_scoped_release unlocked;
        return sweeps_.visit(node, size(n));
    }

    // (pairs, pair_counts): the changed labels of a send list grouped by peer, as (place in
    // the peer's part, label) rows.
    py::tuple changed_labels(const py::array& nodes, const py::array& part_counts) {
        // The first half of an exchange: the send list is cut into one part per peer by
        // part_counts, and its rows name places within a part, which receive_changed on the other
        // side turns back into ghost slots.
        const auto n = exactly<Entry>(nodes, "nodes");
        const auto c = exactly<std::int64_t>(part_counts, "part_counts");
        // The kernel cuts the node list by these counts, so they must add up to its length
        // exactly; total() also refuses a negative count.
        if (total(c) != n.size()) throw py::value_error("the parts do not cover the send list");
        const Entry* const node = read(n);
        const auto owned = static_cast<Entry>(size(stale_));
        if (std::any_of(node, node + size(n), [&](Entry u) { return u < 0 || u >= owned; }))
            throw py::value_error("a node to send is not an owned node");
        // Room for the worst case, a (place, label) row for each node of the list. How many labels
        // changed is known only after the kernel has run.
        scratch_.resize(2 * size(n));
        py::array_t<std::int64_t> pair_counts(c.size());
        std::size_t pairs = 0;
        {
            const py::gil_scoped_release unlocked;
            pairs = sweeps_.changed_labels(read(n), read(c), size(c), scratch_.data(),
                                           pair_counts.mutable_data());
        }
        // Made at the exact size once `pairs` is known. Of 4 nodes with 3 changed labels, 8 places
        // were reserved and 6 are copied, as 3 rows of 2.
        py::array_t<NodeId> out({static_cast<py::ssize_t>(pairs), py::ssize_t{2}});
        std::copy(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(2 * pairs),
                  out.mutable_data());
        return py::make_tuple(out, pair_counts);
    }

    // Takes the changed labels received (pairs flattened, pair_counts[p] rows from peer p) for
    // the ghost slots that each peer sends to (slot_counts[p] of `slots` each).
    void receive_changed(const py::array& slots, const py::array& slot_counts,
                         const py::array& pairs, const py::array& pair_counts) {
        // `slots` names the ghost slots in the order in which each peer's send list names the
        // nodes, so that a place sent by a peer means the same node here.
        const auto s = exactly<Entry>(slots, "slots");
        const auto sc = exactly<std::int64_t>(slot_counts, "slot_counts");
        const auto pr = exactly<NodeId>(pairs, "pairs");
        const auto pc = exactly<std::int64_t>(pair_counts, "pair_counts");
        // Three lengths must agree: both counts have one item per peer, the slot counts cover
        // `slots`, and each received row takes two items of the flattened pairs.
        if (sc.size() != pc.size() || total(sc) != s.size() || 2 * total(pc) != pr.size())
            throw py::value_error("the received labels do not match their counts");
        const Entry* const slot = read(s);
        // Ghost slots start where the owned nodes end and stop at the number of labels. A slot
        // below `owned` would let a peer overwrite the label of a node that this rank decides.
        const auto owned = static_cast<Entry>(size(stale_));
        const auto slot_count = static_cast<Entry>(size(labels_));
        if (std::any_of(slot, slot + size(s),
                        [&](Entry r) { return r < owned || r >= slot_count; }))
            throw py::value_error("a slot to receive is not a ghost slot");
        // `row` moves on through all peers' rows while `places` changes with the peer. With slot
        // counts {2, 3}, a row with place 2 is refused from peer 0 and accepted from peer 1. This
        // is checked before the kernel changes a label.
        const NodeId* row = read(pr);
        for (std::size_t p = 0; p < size(pc); ++p)
            for (std::int64_t j = 0, places = read(sc)[p]; j < read(pc)[p]; ++j, row += 2)
                if (row[0] < 0 || row[0] >= places)
                    throw py::value_error("a received label's place lies outside its peer's part");
        const py::gil_scoped_release unlocked;
        sweeps_.receive_changed(read(s), read(sc), size(sc), read(pr), read(pc));
    }

private:
    // These references keep the memory behind the pointers of `sweeps_` alive. They must stay
    // declared above it: members are initialised in the order of declaration, and `sweeps_` is
    // built from the others.
    py::array_t<Entry> offsets_;
    py::array_t<NodeId> slots_;
    py::array_t<double> votes_;
    py::array_t<Entry> ghost_offsets_;
    py::array_t<Entry> ghost_neighbours_;
    py::array_t<NodeId> labels_;
    py::array_t<std::uint8_t> stale_;
    orvi::rank_part::GhostSweeps sweeps_;
    // Kept between calls so that its memory is reused by each exchange; its contents mean nothing
    // once changed_labels has returned.
    std::vector<NodeId> scratch_;

    // Negative counts are refused one by one, as a sum can hide them: {3, -1} adds up to a
    // plausible 2, yet would send a kernel backwards through the list.
    static py::ssize_t total(const py::array_t<std::int64_t>& counts) {
        std::int64_t sum = 0;
        for (py::ssize_t p = 0; p < counts.size(); ++p) {
            if (counts.data()[p] < 0) throw py::value_error("a count is negative");
            sum += counts.data()[p];
        }
        return static_cast<py::ssize_t>(sum);
    }
};

// The wavefront, holding its arrays alive.
class RankLevels {
public:
    // The strengths and ids cover the owned nodes and then the ghosts, while the levels are two
    // separate arrays. Both level arrays are written in place, so the caller's arrays show the
    // progress of the wavefront.
    RankLevels(const py::array& offsets, const py::array& slots, const py::array& slot_strengths,
               const py::array& slot_ids, const py::array& ghost_offsets,
               const py::array& ghost_neighbours, const py::array& levels,
               const py::array& ghost_levels)
        : offsets_(exactly<Entry>(offsets, "offsets")),
          slots_(exactly<NodeId>(slots, "slots")),
          strengths_(exactly<double>(slot_strengths, "slot_strengths")),
          ids_(exactly<NodeId>(slot_ids, "slot_ids")),
          ghost_offsets_(exactly<Entry>(ghost_offsets, "ghost_offsets")),
          ghost_neighbours_(exactly<Entry>(ghost_neighbours, "ghost_neighbours")),
          levels_(exactly<std::int64_t>(levels, "levels")),
          ghost_levels_(exactly<std::int64_t>(ghost_levels, "ghost_levels")) {
        // With 3 owned nodes and 2 ghosts: 4 offsets, 5 strengths, 5 ids and 3 ghost offsets. The
        // offsets' last items must match the lengths of the lists.
        const std::size_t owned = size(levels_), ghosts = size(ghost_levels_);
        if (size(offsets_) != owned + 1 ||
            offsets_.data()[owned] != static_cast<Entry>(slots_.size()) ||
            size(strengths_) != owned + ghosts || size(ids_) != owned + ghosts ||
            size(ghost_offsets_) != ghosts + 1 ||
            ghost_offsets_.data()[ghosts] != static_cast<Entry>(ghost_neighbours_.size()))
            throw py::value_error("the lists, slots and levels of the wavefront do not match");
        // Built after the checks, which is why it is held by pointer and not as a plain member:
        // the wavefront is first given the arrays once they are known to match.
        wavefront_ = std::make_unique<orvi::rank_part::LevelWavefront>(
            orvi::rank_part::LevelWavefront::Graph{read(offsets_), read(slots_), owned,
                                                   read(strengths_), read(ids_),
                                                   read(ghost_offsets_), read(ghost_neighbours_)},
            levels_.mutable_data(), ghost_levels_.mutable_data());
    }

    // One round of the wavefront. The nodes returned are those settled now; their levels are then
    // sent to the ranks that hold them as ghosts, which pass them to receive(), and the rounds
    // alternate.
    py::array_t<Entry> settle() {
        // The frontier belongs to the wavefront, so a pointer carries it out of the block and its
        // contents are copied into an array of Python's own.
        const std::vector<Entry>* frontier = nullptr;
        {
            const py::gil_scoped_release unlocked;
            frontier = &wavefront_->settle();
        }
        py::array_t<Entry> nodes(static_cast<py::ssize_t>(frontier->size()));
        std::copy(frontier->begin(), frontier->end(), nodes.mutable_data());
        return nodes;
    }

    // `ghosts` are counted from 0 among the ghosts, not from the first ghost slot: with 3 owned
    // nodes, the ghost in slot 4 is index 1 here.
    void receive(const py::array& ghosts, const py::array& levels) {
        const auto g = exactly<Entry>(ghosts, "ghosts");
        const auto l = exactly<std::int64_t>(levels, "levels");
        if (g.size() != l.size()) throw py::value_error("ghosts and levels differ in length");
        const Entry* const ghost = read(g);
        const auto held = static_cast<Entry>(size(ghost_levels_));
        if (std::any_of(ghost, ghost + size(g), [&](Entry h) { return h < 0 || h >= held; }))
            throw py::value_error("a ghost's index lies outside the ghosts");
        const std::int64_t* const level = read(l);
        // A negative level is refused because the levels received here are those of settled nodes,
        // which count from 0.
        if (std::any_of(level, level + size(l), [](std::int64_t x) { return x < 0; }))
            throw py::value_error("a ghost's level is negative");
        const py::gil_scoped_release unlocked;
        wavefront_->receive(ghost, level, size(g));
    }

private:
    py::array_t<Entry> offsets_;
    py::array_t<NodeId> slots_;
    py::array_t<double> strengths_;
    py::array_t<NodeId> ids_;
    py::array_t<Entry> ghost_offsets_;
    py::array_t<Entry> ghost_neighbours_;
    py::array_t<std::int64_t> levels_;
    py::array_t<std::int64_t> ghost_levels_;
    // Declared last and so destroyed first, before the arrays that its pointers lead into.
    std::unique_ptr<orvi::rank_part::LevelWavefront> wavefront_;
};

// A copy of `values` as a new array.
template <class T>
py::array_t<T> copied(const std::vector<T>& values) {
    py::array_t<T> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

// The namespace of the kernels in Python: a class without instances.
struct RankKernels {};

// One rank's part, owning its arrays: Python sees them as read-only views that keep the part
// alive, and hands in only what came from other ranks.
class RankPartObject {
public:
    // The bounds are copied into a vector of the part's own, so the caller may change or drop the
    // array afterwards. They must be int64 already, as exactly() converts nothing.
    RankPartObject(const py::array& starts, std::size_t rank)
        : part_(vector_of<std::int64_t>(starts, "starts"), rank) {}

    // Direct access for the small lambdas in bind_rank_part, which need no arrays checked.
    orvi::rank_part::RankPart& part() { return part_; }

    // A read-only view of one of the part's arrays, alive as long as the view.
    template <class T>
    static py::array_t<T> view(const py::object& self,
                               const std::vector<T>& (orvi::rank_part::RankPart::*get)() const) {
        // Static and given the Python object rather than `this`, because the array needs that
        // object as its base to keep the part alive.
        RankPartObject& me = self.cast<RankPartObject&>();
        const std::vector<T>& values = (me.part_.*get)();
        // Giving a base makes pybind11 wrap the memory of the vector instead of copying it.
        py::array_t<T> out(static_cast<py::ssize_t>(values.size()), values.data(), self);
        // pybind11 marks an array over foreign memory as writable when its base is not an array,
        // so the flag is cleared by hand: Python must not change the part's state behind its back.
        py::detail::array_proxy(out.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
        return out;
    }

    py::tuple entries_by_owner(const py::array& sources, const py::array& targets) const {
        // Takes no bounds, unlike the kernel of the same name: the part has its own from the
        // constructor. The three results have the same meaning and lengths, two entries per pair
        // and one count per rank.
        const auto u = exactly<NodeId>(sources, "sources");
        const auto v = exactly<NodeId>(targets, "targets");
        if (u.size() != v.size()) throw py::value_error("sources and targets differ in length");
        py::array_t<NodeId> nodes(2 * u.size());
        py::array_t<NodeId> neighbours(2 * u.size());
        py::array_t<std::int64_t> counts(static_cast<py::ssize_t>(part_.ranks()));
        NodeId* const n = nodes.mutable_data();
        NodeId* const nb = neighbours.mutable_data();
        std::int64_t* const c = counts.mutable_data();
        {
            const py::gil_scoped_release unlocked;
            part_.entries_by_owner(read(u), read(v), size(u), n, nb, c);
        }
        return py::make_tuple(nodes, neighbours, counts);
    }

    void build_lists(const py::array& nodes, const py::array& neighbours) {
        // The result stays inside the part, to be read through the properties: the lists, the
        // ghosts found in them and the slots. The entries are those that all ranks'
        // entries_by_owner sent to this one.
        const auto u = exactly<NodeId>(nodes, "nodes");
        const auto v = exactly<NodeId>(neighbours, "neighbours");
        if (u.size() != v.size()) throw py::value_error("nodes and neighbours differ in length");
        const py::gil_scoped_release unlocked;
        part_.build_lists(read(u), read(v), size(u));
    }

    py::tuple weigh_owned_pairs(const py::array& ghost_degrees) {
        // The ghosts are known once build_lists has run, and their degrees come from their owners,
        // in the order of `ghosts`. A wrong length is refused here because the kernel gets a bare
        // pointer.
        const auto d = exactly<Entry>(ghost_degrees, "ghost_degrees");
        if (size(d) != part_.ghost_count())
            throw py::value_error("ghost_degrees must hold one length per ghost");
        {
            const py::gil_scoped_release unlocked;
            part_.weigh_owned_pairs(read(d));
        }
        // Returns just the lists that other ranks need. The pairs with a ghost that are weighed on
        // this rank stay in the part until finish_here hands them out.
        return py::make_tuple(copied(part_.send_ranks()), copied(part_.send_nodes()));
    }

    py::array_t<NodeId> gather_lists(const py::array& nodes) const {
        // lists_length is asked first, with the GIL held, since the result must be allocated
        // before the copying starts.
        const auto n = exactly<Entry>(nodes, "nodes");
        py::array_t<NodeId> lists(static_cast<py::ssize_t>(part_.lists_length(read(n), size(n))));
        NodeId* const out = lists.mutable_data();
        const py::gil_scoped_release unlocked;
        part_.gather_lists(read(n), size(n), out);
        return lists;
    }

    void weigh_arrived(const py::array& ids, const py::array& lengths, const py::array& values) {
        // The arrived lists stand back to back in `values`, and lengths[k] says how much of it
        // belongs to ids[k]. Both lengths are passed on, so that the part knows where each array
        // ends.
        const auto i = exactly<NodeId>(ids, "ids");
        const auto l = exactly<Entry>(lengths, "lengths");
        const auto v = exactly<NodeId>(values, "values");
        if (i.size() != l.size()) throw py::value_error("ids and lengths differ in length");
        const py::gil_scoped_release unlocked;
        part_.weigh_arrived(read(i), read(l), size(i), read(v), size(v));
    }

    // Ends the weighing of pairs with a ghost: the part completes them, three parallel arrays go
    // out for the ghosts' owners, and the part's own copies are let go.
    py::tuple finish_here() {
        {
            const py::gil_scoped_release unlocked;
            part_.finish_here();
        }
        // Copied rather than viewed, and before release_here, because that call gives up the very
        // arrays these are read from.
        auto found = py::make_tuple(copied(part_.here_ghost_ids()), copied(part_.here_node_ids()),
                                    copied(part_.here_weights()));
        part_.release_here();
        return found;
    }

    void fill_weights(const py::array& nodes, const py::array& ids, const py::array& weights) {
        // Takes the nodes as NodeId, where the kernel of the same name takes Entry indices, so an
        // array made for one is refused by the other if the two types differ. The weights go into
        // the part's own array.
        const auto n = exactly<NodeId>(nodes, "nodes");
        const auto i = exactly<NodeId>(ids, "ids");
        const auto w = exactly<double>(weights, "weights");
        if (n.size() != i.size() || n.size() != w.size())
            throw py::value_error("the nodes, ids and weights do not match");
        const py::gil_scoped_release unlocked;
        part_.fill_weights(read(n), read(i), read(w), size(n));
    }

    py::array_t<double> weights_at(const py::array& nodes, const py::array& ids) const {
        // `nodes` are NodeId here as well, matching fill_weights of the part. The k-th result
        // belongs to the pair (nodes[k], ids[k]).
        const auto n = exactly<NodeId>(nodes, "nodes");
        const auto i = exactly<NodeId>(ids, "ids");
        if (n.size() != i.size()) throw py::value_error("nodes and ids differ in length");
        py::array_t<double> weight(n.size());
        double* const out = weight.mutable_data();
        const py::gil_scoped_release unlocked;
        part_.weights_at(read(n), read(i), size(n), out);
        return weight;
    }

    // Fills the owned nodes' strengths from the part's weights, so the weights found by other
    // ranks have to be in place first, through fill_weights.
    void find_strengths() {
        const py::gil_scoped_release unlocked;
        part_.find_strengths();
    }

    // One strength per ghost, in the order of `ghosts`; the length is checked because the part is
    // handed a bare pointer.
    void take_ghost_strengths(const py::array& strengths) {
        const auto s = exactly<double>(strengths, "strengths");
        if (size(s) != part_.ghost_count())
            throw py::value_error("strengths must hold one strength per ghost");
        part_.take_ghost_strengths(read(s));
    }

    // Takes nothing but the threshold: weights and strengths, those of the ghosts included, are
    // read from the part and must have been found or received before. One parent per owned node
    // comes back.
    py::array_t<NodeId> attachments(double threshold) const {
        py::array_t<NodeId> parent(static_cast<py::ssize_t>(part_.owned()));
        NodeId* const out = parent.mutable_data();
        const py::gil_scoped_release unlocked;
        part_.attach(threshold, out);
        return parent;
    }

    void start_levels() { part_.start_levels(); }

    // `frontier` points at a vector of the part, so it is copied before it is returned and a later
    // round cannot change what Python holds.
    py::array_t<Entry> settle() {
        const std::vector<Entry>* frontier = nullptr;
        {
            const py::gil_scoped_release unlocked;
            frontier = &part_.settle();
        }
        return copied(*frontier);
    }

    // The counterpart of settle(): the ghosts' levels as their owners settled them, as two
    // parallel columns.
    void receive_levels(const py::array& ghosts, const py::array& levels) {
        const auto g = exactly<Entry>(ghosts, "ghosts");
        const auto l = exactly<std::int64_t>(levels, "levels");
        if (g.size() != l.size()) throw py::value_error("ghosts and levels differ in length");
        const py::gil_scoped_release unlocked;
        part_.receive_levels(read(g), read(l), size(g));
    }

    // Sets up the exchanges of settle_for_peers and receive_from_peers. `serve` lists owned nodes
    // grouped by the rank that holds them as ghosts, cut by serve_counts, and ghost_counts says
    // how many ghosts each rank owns. Both counts have an item for every rank, zeros included.
    void take_level_peers(const py::array& serve, const py::array& serve_counts,
                          const py::array& ghost_counts) {
        const auto s = exactly<Entry>(serve, "serve");
        const auto sc = exactly<std::int64_t>(serve_counts, "serve_counts");
        const auto gc = exactly<std::int64_t>(ghost_counts, "ghost_counts");
        if (size(sc) != part_.ranks() || size(gc) != part_.ranks())
            throw py::value_error("the counts must hold one count per rank");
        part_.take_level_peers(read(s), size(s), read(sc), read(gc));
    }

    // settle() with the sorting by peer already done: the part writes the rows for each rank one
    // after another, and `count` says how many rows go to each.
    py::tuple settle_for_peers() {
        std::vector<std::int64_t> count, rows;
        std::size_t settled = 0;
        {
            const py::gil_scoped_release unlocked;
            settled = part_.settle_for_peers(count, rows);
        }
        // The rows arrive flat, two values each, so 6 values become a (3, 2) table. With nothing
        // to send the table has shape (0, 2), which receive_from_peers accepts.
        py::array_t<std::int64_t> table(
            {static_cast<py::ssize_t>(rows.size() / 2), py::ssize_t{2}});
        std::copy(rows.begin(), rows.end(), table.mutable_data());
        return py::make_tuple(copied(count), table, settled);
    }

    // Takes a table in the form settle_for_peers makes. exactly() cannot check it, as it insists
    // on one dimension, so the same tests on dtype and contiguity are written out with the two
    // columns.
    void receive_from_peers(const py::array& rows, const py::array& counts) {
        if (!py::isinstance<py::array_t<std::int64_t>>(rows) || rows.ndim() != 2 ||
            rows.shape(1) != 2 || !(rows.flags() & py::array::c_style))
            throw py::type_error("rows must be a contiguous (n, 2) array of int64");
        const auto r = py::reinterpret_borrow<py::array_t<std::int64_t>>(rows);
        const auto c = exactly<std::int64_t>(counts, "counts");
        if (size(c) != part_.ranks())
            throw py::value_error("the counts must hold one count per rank");
        const py::gil_scoped_release unlocked;
        // The number of rows is passed, not of items, and the counts say how many of them came
        // from each rank.
        part_.receive_from_peers(read(r), static_cast<std::size_t>(r.shape(0)), read(c));
    }

    // The levels and the ghosts' lists are the part's own, so the number of levels is all that is
    // given. It also sets the length of the result.
    py::array_t<std::int64_t> first_reads(std::size_t levels) {
        py::array_t<std::int64_t> read_at(static_cast<py::ssize_t>(levels));
        std::int64_t* const out = read_at.mutable_data();
        const py::gil_scoped_release unlocked;
        part_.first_reads(levels, out);
        return read_at;
    }

    // Each step keeps its own nodes, send list and receive list, the two lists cut per rank by
    // their counts. visit, changed_labels and receive_changed later name a step by its index.
    void add_step(const py::array& nodes, const py::array& send, const py::array& send_counts,
                  const py::array& receive, const py::array& receive_counts) {
        const auto n = exactly<Entry>(nodes, "nodes");
        const auto s = exactly<Entry>(send, "send");
        const auto sc = exactly<std::int64_t>(send_counts, "send_counts");
        const auto r = exactly<Entry>(receive, "receive");
        const auto rc = exactly<std::int64_t>(receive_counts, "receive_counts");
        if (size(sc) != part_.ranks() || size(rc) != part_.ranks())
            throw py::value_error("the counts must hold one count per rank");
        // The part gets the two lists as bare pointers without a length, so the sums of their
        // counts must be right here: the lists are read as far as the counts say.
        if (total(sc) != s.size() || total(rc) != r.size())
            throw py::value_error("the counts do not cover the send and receive lists");
        part_.add_step(read(n), size(n), read(s), read(sc), read(r), read(rc));
    }

    // Makes from runs of levels the steps that add_step would otherwise add one by one.
    // run_of_level has one item per level, and the result says how many labels each step moves.
    py::array_t<std::int64_t> plan_steps(const py::array& run_of_level) {
        const auto runs = exactly<std::int64_t>(run_of_level, "run_of_level");
        std::vector<std::int64_t> traffic;
        {
            const py::gil_scoped_release unlocked;
            traffic = part_.plan_steps(read(runs), size(runs));
        }
        return copied(traffic);
    }

    // All five lists are copied, so a tuple already returned does not depend on clear_steps or on
    // steps made later.
    py::tuple step(std::size_t index) const {
        const auto& s = part_.step(index);
        return py::make_tuple(copied(s.nodes), copied(s.send), copied(s.send_count),
                              copied(s.receive), copied(s.receive_count));
    }

    // One label for each slot, the owned nodes first and then the ghosts. From here on the labels
    // live in the part and are read through the `labels` property.
    void start_sweeps(const py::array& labels) {
        const auto l = exactly<NodeId>(labels, "labels");
        if (size(l) != part_.slot_count())
            throw py::value_error("labels must hold one label per owned node and ghost");
        const py::gil_scoped_release unlocked;
        part_.start_sweeps(read(l));
    }

    // One superstep is visit, then changed_labels, then an exchange between the ranks, then
    // receive_changed, each with the same step index. visit returns a count for this rank alone.
    std::int64_t visit(std::size_t step) {
        const py::gil_scoped_release unlocked;
        return part_.visit(step);
    }

    py::tuple changed_labels(std::size_t step) {
        // Two items for each node of the step's send list, the most that can be needed. The send
        // list is the part's, so there is nothing of the caller's to check.
        scratch_.resize(2 * part_.send_length(step));
        py::array_t<std::int64_t> pair_counts(static_cast<py::ssize_t>(part_.ranks()));
        std::size_t pairs = 0;
        {
            const py::gil_scoped_release unlocked;
            pairs = part_.changed_labels(step, scratch_.data(), pair_counts.mutable_data());
        }
        // Just the rows written are copied out: for a send list of 4 nodes with 1 changed label, 2
        // of the 8 places. pair_counts keeps an item for each rank, 0 where nothing changed.
        py::array_t<NodeId> out({static_cast<py::ssize_t>(pairs), py::ssize_t{2}});
        std::copy(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(2 * pairs),
                  out.mutable_data());
        return py::make_tuple(out, pair_counts);
    }

    // `pairs` is flat, two items per row, and its length is passed along with the counts so that
    // the part can tell where the rows end. The slots to write come from the step's receive list.
    void receive_changed(std::size_t step, const py::array& pairs, const py::array& pair_counts) {
        const auto pr = exactly<NodeId>(pairs, "pairs");
        const auto pc = exactly<std::int64_t>(pair_counts, "pair_counts");
        if (size(pc) != part_.ranks())
            throw py::value_error("pair_counts must hold one count per rank");
        const py::gil_scoped_release unlocked;
        part_.receive_changed(step, read(pr), size(pr), read(pc));
    }

private:
    template <class T>
    static std::vector<T> vector_of(const py::array& array, const char* name) {
        // Checked by exactly() and then copied, for state that has to outlive the caller's array.
        const auto a = exactly<T>(array, name);
        return std::vector<T>(read(a), read(a) + size(a));
    }

    // Refuses each negative count, so that a sum equal to the list's length also means that no
    // part of the list runs backwards.
    static py::ssize_t total(const py::array_t<std::int64_t>& counts) {
        std::int64_t sum = 0;
        for (py::ssize_t p = 0; p < counts.size(); ++p) {
            if (counts.data()[p] < 0) throw py::value_error("a count is negative");
            sum += counts.data()[p];
        }
        return static_cast<py::ssize_t>(sum);
    }

    // Holds the state that the calls build on: each method leaves its results here for the next
    // one, which is why so few arrays pass through Python.
    orvi::rank_part::RankPart part_;
    // Working room for changed_labels, kept so that a step does not allocate it afresh. It is
    // separate from what Python receives.
    std::vector<NodeId> scratch_;
};

}  // namespace

// Two faces of the same work: `rank_part` holds the kernels, which get each array from the caller,
// and `RankPart` holds the arrays itself. Several names occur in both with different arguments, so
// a change to one signature does not carry over to the other.
void bind_rank_part(py::module_& m) {
    // The kernels one by one, as static functions of a class that is never made, so that the
    // type stub can spell out every signature.
    py::class_<RankKernels> part(m, "rank_part",
                                 "The kernels of one rank of a distributed run, each on its own.");
    // def_static binds a function without self, so Python calls it as rank_part.group_order(...).
    // The names in py::arg follow the order of the C++ parameters.
    part.def_static("group_order", &group_order, py::arg("keys"), py::arg("key_count"),
                    "The stable order that groups the items by key: a counting sort.");
    part.def_static("owners_of", &owners_of, py::arg("ids"), py::arg("starts"),
                    "The rank whose range of ids holds each id.");
    part.def_static("entries_by_owner", &entries_by_owner, py::arg("sources"), py::arg("targets"),
                    py::arg("starts"),
                    "Every pair's two entries grouped by owner: (nodes, neighbours, counts).");
    part.def_static("build_lists", &build_lists, py::arg("nodes"), py::arg("neighbours"),
                    py::arg("first"), py::arg("owned"),
                    "The owned nodes' sorted lists from their entries: (offsets, neighbours).");
    part.def_static("slots_of", &slots_of, py::arg("neighbours"), py::arg("first"),
                    py::arg("owned"), py::arg("ghosts"),
                    "Every entry's slot among the owned nodes and the ghosts.");
    part.def_static("gather_lists", &gather_lists, py::arg("offsets"), py::arg("neighbours"),
                    py::arg("nodes"), "The lists of the given owned nodes, back to back.");
    part.def_static(
        "ghost_lists", &ghost_lists, py::arg("offsets"), py::arg("slots"), py::arg("ghosts"),
        "Each ghost's owned neighbours, one per entry: (ghost_offsets, ghost_neighbours).");
    part.def_static("common_counts", &common_counts, py::arg("a_offsets"), py::arg("a_values"),
                    py::arg("b_offsets"), py::arg("b_values"), py::arg("a_node"), py::arg("b_node"),
                    "Sizes of the multiset intersections of the lists a_node[k] and b_node[k].");
    part.def_static("pair_weights", &pair_weights, py::arg("common"), py::arg("degree_u"),
                    py::arg("degree_v"), "(c + 1) / (deg u + deg v - c + 1) of every pair.");
    part.def_static("weigh_owned_pairs", &weigh_owned_pairs, py::arg("offsets"),
                    py::arg("neighbours"), py::arg("slots"), py::arg("ghost_degrees"),
                    py::arg("first"), py::arg("starts"), py::arg("entry_weights"),
                    "Weighs the pairs of two owned nodes; returns (here_nodes, here_ghosts, "
                    "send_ranks, send_nodes).");
    part.def_static("fill_weights", &fill_weights, py::arg("offsets"), py::arg("neighbours"),
                    py::arg("nodes"), py::arg("ids"), py::arg("weights"), py::arg("entry_weights"),
                    "Gives the entries of ids[k] in the list of nodes[k] the weight weights[k].");
    part.def_static("weights_at", &weights_at, py::arg("offsets"), py::arg("neighbours"),
                    py::arg("entry_weights"), py::arg("nodes"), py::arg("ids"),
                    "The weight of the entry of ids[k] in the list of nodes[k].");
    part.def_static("strengths", &strengths, py::arg("offsets"), py::arg("weights"),
                    "Each list's weights summed from 0 in list order.");
    part.def_static("inside_entries", &inside_entries, py::arg("offsets"), py::arg("slots"),
                    py::arg("slot_labels"),
                    "Per owned node, the entries of its list whose neighbour has its label.");
    part.def_static("add_weights", &add_weights, py::arg("weights"), py::arg("sum"),
                    py::arg("squares"),
                    "The threshold's sum and sum of squares carried on over `weights`.");
    // Bound straight to the engine's function, as it takes plain numbers and needs no array
    // checked. Its two sums are those that add_weights carries on.
    part.def_static("weight_threshold", &orvi::weight_rules::weight_threshold, py::arg("sum"),
                    py::arg("squares"), py::arg("pair_count"),
                    "The seeding threshold of the pairs from their two sums.");
    part.def_static("vote_factors", &vote_factors, py::arg("strengths"),
                    "log(e + strength) per slot.");
    part.def_static("attachments", &attachments, py::arg("offsets"), py::arg("slots"),
                    py::arg("weights"), py::arg("slot_ids"), py::arg("slot_strengths"),
                    py::arg("threshold"), "The node each owned node attaches to, or its own id.");
    // A lambda fixes the argument types that Python sees, an unsigned size and a string, whatever
    // the engine's own signature takes.
    part.def_static(
        "require_memory",
        [](std::uint64_t bytes, const std::string& what) { require_memory(bytes, what); },
        py::arg("bytes"), py::arg("what"),
        "MemoryError naming `what` when `bytes` are more than this process can ever use.");
    part.def_static("first_reads", &first_reads, py::arg("ghost_offsets"),
                    py::arg("ghost_neighbours"), py::arg("levels_of"), py::arg("ghost_levels"),
                    py::arg("levels"),
                    "For each level, the first later level that reads its labels on this rank.");
    // Registered with `part` as its scope, so that Python finds it as rank_part.LevelWavefront,
    // and likewise Sweeps below. The types in py::init must match the constructor, here eight
    // arrays that pybind11 cannot tell apart: swapped ones show up only in the checks of the
    // constructor.
    py::class_<RankLevels>(part, "LevelWavefront")
        .def(py::init<const py::array&, const py::array&, const py::array&, const py::array&,
                      const py::array&, const py::array&, const py::array&, const py::array&>(),
             py::arg("offsets"), py::arg("slots"), py::arg("slot_strengths"), py::arg("slot_ids"),
             py::arg("ghost_offsets"), py::arg("ghost_neighbours"), py::arg("levels"),
             py::arg("ghost_levels"))
        .def("settle", &RankLevels::settle,
             "Settles the nodes whose earlier neighbours all are; returns them.")
        .def("receive", &RankLevels::receive, py::arg("ghosts"), py::arg("levels"),
             "Takes the levels of ghosts that their owners settled.");
    py::class_<RankSweeps>(part, "Sweeps")
        .def(py::init<const py::array&, const py::array&, const py::array&, const py::array&,
                      const py::array&, const py::array&, const py::array&>(),
             py::arg("offsets"), py::arg("slots"), py::arg("votes"), py::arg("ghost_offsets"),
             py::arg("ghost_neighbours"), py::arg("labels"), py::arg("stale"))
        .def("visit", &RankSweeps::visit, py::arg("nodes"),
             "Visits the owned nodes given; returns how many changed label.")
        .def("changed_labels", &RankSweeps::changed_labels, py::arg("nodes"),
             py::arg("part_counts"),
             "The labels of a send list that changed since sent: (pairs, pair_counts).")
        .def("receive_changed", &RankSweeps::receive_changed, py::arg("slots"),
             py::arg("slot_counts"), py::arg("pairs"), py::arg("pair_counts"),
             "Takes the changed labels received, flagging the owned neighbours of each.");

    using RankPart = orvi::rank_part::RankPart;
    // The calls follow the run: entries_by_owner and build_lists, the weighing from
    // weigh_owned_pairs to fill_weights, strengths and attachments, the levels, the steps, and
    // last the sweeps. The array properties take the Python object itself because view() needs it
    // as the base; the plain numbers are returned by value.
    py::class_<RankPartObject>(m, "RankPart",
                               "One rank's part of a distributed run: its lists, weights, levels "
                               "and sweeps, each call between two exchanges.")
        .def(py::init<const py::array&, std::size_t>(), py::arg("starts"), py::arg("rank"))
        .def_property_readonly("ranks", [](RankPartObject& p) { return p.part().ranks(); })
        .def_property_readonly("first", [](RankPartObject& p) { return p.part().first(); })
        .def_property_readonly("owned", [](RankPartObject& p) { return p.part().owned(); })
        .def_property_readonly("entry_count",
                               [](RankPartObject& p) { return p.part().entry_count(); })
        .def_property_readonly("slot_count",
                               [](RankPartObject& p) { return p.part().slot_count(); })
        .def_property_readonly("step_count",
                               [](RankPartObject& p) { return p.part().step_count(); })
        .def_property_readonly(
            "starts", [](py::object& s) { return RankPartObject::view(s, &RankPart::starts); })
        .def_property_readonly(
            "offsets", [](py::object& s) { return RankPartObject::view(s, &RankPart::offsets); })
        .def_property_readonly(
            "neighbours",
            [](py::object& s) { return RankPartObject::view(s, &RankPart::neighbours); })
        .def_property_readonly(
            "slots", [](py::object& s) { return RankPartObject::view(s, &RankPart::slots); })
        .def_property_readonly(
            "degrees", [](py::object& s) { return RankPartObject::view(s, &RankPart::degrees); })
        .def_property_readonly(
            "ghosts", [](py::object& s) { return RankPartObject::view(s, &RankPart::ghosts); })
        .def_property_readonly(
            "weights", [](py::object& s) { return RankPartObject::view(s, &RankPart::weights); })
        .def_property_readonly(
            "strengths",
            [](py::object& s) { return RankPartObject::view(s, &RankPart::strengths); })
        .def_property_readonly(
            "levels", [](py::object& s) { return RankPartObject::view(s, &RankPart::levels); })
        .def_property_readonly(
            "ghost_levels",
            [](py::object& s) { return RankPartObject::view(s, &RankPart::ghost_levels); })
        .def_property_readonly(
            "labels", [](py::object& s) { return RankPartObject::view(s, &RankPart::labels); })
        .def("entries_by_owner", &RankPartObject::entries_by_owner, py::arg("sources"),
             py::arg("targets"),
             "Every pair's two entries grouped by owner: (nodes, neighbours, counts).")
        .def("build_lists", &RankPartObject::build_lists, py::arg("nodes"), py::arg("neighbours"),
             "The owned nodes' sorted lists from their entries, the ghosts and the slots.")
        .def("weigh_owned_pairs", &RankPartObject::weigh_owned_pairs, py::arg("ghost_degrees"),
             "Weighs the pairs of two owned nodes; returns the lists to send, (ranks, nodes).")
        .def("gather_lists", &RankPartObject::gather_lists, py::arg("nodes"),
             "The lists of the given owned nodes, back to back.")
        .def("weigh_arrived", &RankPartObject::weigh_arrived, py::arg("ids"), py::arg("lengths"),
             py::arg("values"), "Weighs the waiting pairs whose ghost's list arrived.")
        .def("finish_here", &RankPartObject::finish_here,
             "The pairs with a ghost weighed here, by ghost then node: (ghost ids, node ids, "
             "weights).")
        .def("fill_weights", &RankPartObject::fill_weights, py::arg("nodes"), py::arg("ids"),
             py::arg("weights"), "The weights other ranks found for pairs of owned nodes.")
        .def("weights_at", &RankPartObject::weights_at, py::arg("nodes"), py::arg("ids"),
             "The weight of each pair (nodes[k], ids[k]) of an owned node.")
        .def("find_strengths", &RankPartObject::find_strengths,
             "Each owned node's strength, from its weights in list order.")
        .def("take_ghost_strengths", &RankPartObject::take_ghost_strengths, py::arg("strengths"),
             "The ghosts' strengths, from their owners.")
        .def("attachments", &RankPartObject::attachments, py::arg("threshold"),
             "The node each owned node attaches to, or its own id.")
        .def("start_levels", &RankPartObject::start_levels, "Starts the levels' wavefront.")
        .def("settle", &RankPartObject::settle,
             "Settles the nodes whose earlier neighbours all are; returns them.")
        .def("receive_levels", &RankPartObject::receive_levels, py::arg("ghosts"),
             py::arg("levels"), "Takes the levels of ghosts that their owners settled.")
        .def("take_level_peers", &RankPartObject::take_level_peers, py::arg("serve"),
             py::arg("serve_counts"), py::arg("ghost_counts"),
             "Who holds which owned nodes as ghosts, for the wavefront's exchanges.")
        .def("settle_for_peers", &RankPartObject::settle_for_peers,
             "Settles what it can; returns the rows per peer, the rows and how many settled.")
        .def("receive_from_peers", &RankPartObject::receive_from_peers, py::arg("rows"),
             py::arg("counts"), "Takes the levels that the peers' settle_for_peers wrote here.")
        .def("first_reads", &RankPartObject::first_reads, py::arg("levels"),
             "For each level, the first later level that reads its labels on this rank.")
        .def("add_step", &RankPartObject::add_step, py::arg("nodes"), py::arg("send"),
             py::arg("send_counts"), py::arg("receive"), py::arg("receive_counts"),
             "Adds a superstep of the sweeps: its nodes, what it sends and receives.")
        .def("plan_steps", &RankPartObject::plan_steps, py::arg("run_of_level"),
             "Makes the supersteps from the runs of levels; returns the labels each one moves.")
        .def("step", &RankPartObject::step, py::arg("index"),
             "A superstep's nodes, send list and counts, receive list and counts.")
        .def(
            "clear_steps", [](RankPartObject& p) { p.part().clear_steps(); },
            "Forgets the supersteps added.")
        .def(
            "end_sweeps", [](RankPartObject& p) { p.part().end_sweeps(); },
            "Lets go of what only the sweeps need (the labels stay).")
        .def("start_sweeps", &RankPartObject::start_sweeps, py::arg("labels"),
             "Starts the sweeps from every slot's label.")
        .def("visit", &RankPartObject::visit, py::arg("step"),
             "Visits a superstep's nodes; returns how many changed label.")
        .def("changed_labels", &RankPartObject::changed_labels, py::arg("step"),
             "The labels of a superstep's send list changed since sent: (pairs, pair_counts).")
        .def("receive_changed", &RankPartObject::receive_changed, py::arg("step"), py::arg("pairs"),
             py::arg("pair_counts"), "Takes the changed labels received after a superstep.");
}
