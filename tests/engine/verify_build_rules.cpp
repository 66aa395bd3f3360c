// Verifies the build's rules on plain arrays (src/engine/build_rules.hpp) without Python, against
// the plain statements below and against GraphBuilder, which calls them: the list sort and its
// repeat flag against std::sort and std::adjacent_find; where a pair is weighed against its
// statement (exactly one end of two distinct nodes, the end whose list is longer, the larger
// id among equal lengths, a loop at its node); the lower bound against std::lower_bound; and
// the walk against marks, which must count each pair's multiset intersection (std::
// set_intersection) whichever list is marked, with byte and 32-bit marks. Then every entry's
// weight found by the rules on plain lists must equal the GraphBuilder model's, bit for bit, on
// 1, 2 and 8 threads, on random multigraphs with loops, repeated pairs, isolated nodes and a
// pair repeated 300 times (32-bit marks).
//
// Runs on its own: g++ -std=c++17 -O2 -ffp-contract=off -Isrc tests/engine/verify_build_rules.cpp
// -pthread && ./a.out. Prints one line per failure and exits 1; prints a summary and exits 0
// when everything agrees.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>
#include <utility>
#include <vector>

#include "engine/build_rules.hpp"
#include "engine/graph_builder.hpp"
#include "engine/weight_rules.hpp"

using orvi::EdgePairs;
using orvi::GraphBuilder;
using orvi::GraphModel;
using orvi::StopCheck;
namespace rules = orvi::build_rules;

namespace {

// Equal sizes and equal bits; an empty array's data() may be null, which memcmp must not get.
template <class Left, class Right>
bool same_bits(const Left& left, const Right& right) {
    return left.size() == right.size() &&
           (left.size() == 0 ||
            std::memcmp(left.data(), right.data(), left.size() * sizeof(left[0])) == 0);
}

using NodeId = std::int32_t;
using Edge = std::pair<NodeId, NodeId>;

long long compared = 0, failures = 0;

void fail(const char* what, long long at) {
    ++failures;
    if (failures <= 20) std::printf("FAIL %s (case %lld)\n", what, at);
}

void check(bool ok, const char* what, long long at) {
    ++compared;
    if (!ok) fail(what, at);
}

// Lists of every length around the insertion sort's bound, few distinct values (repeats) or many.
void list_sort(std::mt19937_64& rng) {
    for (long long t = 0; t < 4000; ++t) {
        const auto length = static_cast<std::size_t>(rng() % 40);
        const auto values = static_cast<NodeId>(1 + rng() % (t % 2 == 0 ? 5 : 100000));
        std::vector<NodeId> list(length);
        for (NodeId& x : list) x = static_cast<NodeId>(rng() % static_cast<std::uint64_t>(values));
        std::vector<NodeId> expected = list;
        std::sort(expected.begin(), expected.end());
        const bool repeated = rules::sort_list(list.data(), list.data() + list.size());
        check(list == expected, "sort_list: the list sorted ascending", t);
        check(repeated == (std::adjacent_find(expected.begin(), expected.end()) != expected.end()),
              "sort_list: whether the list repeats a neighbour", t);
        std::vector<NodeId> keys = {-1, 0, values};
        for (const NodeId x : expected) keys.insert(keys.end(), {x - 1, x, x + 1});
        for (const NodeId key : keys) {
            const auto expected_at = static_cast<std::size_t>(
                std::lower_bound(expected.begin(), expected.end(), key) - expected.begin());
            check(rules::lower_bound(expected.data(), expected.size(), key) == expected_at,
                  "lower_bound: the first entry not below the key", t);
        }
    }
}

void weighing_end() {
    long long t = 0;
    for (std::int64_t du = 0; du < 5; ++du)
        for (std::int64_t dv = 0; dv < 5; ++dv)
            for (NodeId u = 0; u < 4; ++u)
                for (NodeId v = 0; v < 4; ++v, ++t) {
                    const bool at_u = rules::weighed_at(du, u, dv, v);
                    if (u == v) {
                        if (du == dv) check(at_u, "weighed_at: a loop is weighed at its node", t);
                        continue;
                    }
                    check(at_u != rules::weighed_at(dv, v, du, u),
                          "weighed_at: exactly one end of a pair", t);
                    if (du != dv)
                        check(at_u == (du > dv), "weighed_at: the end with the longer list", t);
                    else
                        check(at_u == (u > v), "weighed_at: the larger id among equal lengths", t);
                }
    check(!rules::needs_wide_marks(254), "needs_wide_marks: 254 fits a byte", 0);
    check(rules::needs_wide_marks(255), "needs_wide_marks: 255 and more take 32 bits", 0);
}

// Compressed rows as count_common reads them.
struct Rows {
    std::vector<std::size_t> offsets;
    std::vector<NodeId> values;
    std::vector<std::uint8_t> repeated;

    std::pair<const NodeId*, const NodeId*> list(std::size_t i) const {
        return {values.data() + offsets[i], values.data() + offsets[i + 1]};
    }
    bool repeats(std::size_t i) const { return repeated[i] != 0; }
    void fetch_start(std::size_t) const {}
    void fetch(std::size_t) const {}
};

struct Pair {
    std::size_t marked, walked;
    bool wide;
};

std::int64_t plain_common(const std::vector<NodeId>& a, const std::vector<NodeId>& b) {
    std::vector<NodeId> both;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
    return static_cast<std::int64_t>(both.size());
}

// Random sorted lists, some with a value repeated 300 times; pairs grouped by marked list, then
// the same pairs with the lists' roles swapped.
void walk_against_marks(std::mt19937_64& rng) {
    constexpr NodeId ids = 50;
    std::vector<std::vector<NodeId>> lists(60);
    Rows rows;
    rows.offsets.push_back(0);
    for (std::size_t i = 0; i < lists.size(); ++i) {
        std::vector<NodeId>& list = lists[i];
        list.resize(rng() % 30);
        for (NodeId& x : list) x = static_cast<NodeId>(rng() % (i % 3 == 0 ? 4 : ids));
        if (i % 10 == 7) list.insert(list.end(), 300, static_cast<NodeId>(i % 4));
        rows.repeated.push_back(rules::sort_list(list.data(), list.data() + list.size()) ? 1 : 0);
        rows.values.insert(rows.values.end(), list.begin(), list.end());
        rows.offsets.push_back(rows.values.size());
    }
    std::vector<Pair> pairs;
    for (std::size_t i = 0; i < lists.size(); ++i) {
        std::size_t longest = 0;
        for (std::size_t b = 0, e; b < lists[i].size(); b = e) {
            for (e = b + 1; e < lists[i].size() && lists[i][e] == lists[i][b]; ++e) {}
            longest = std::max(longest, e - b);
        }
        for (int k = 0; k < 5; ++k)
            pairs.push_back({i, static_cast<std::size_t>(rng() % lists.size()),
                             rules::needs_wide_marks(static_cast<std::int64_t>(longest))});
    }
    std::vector<std::uint8_t> small(ids, 0);
    std::vector<std::int32_t> wide(ids, 0);
    rules::count_common(
        rows, rows, pairs.data(), pairs.size(), small, wide, [&](std::size_t t, std::int32_t c) {
            const Pair& p = pairs[t];
            check(c == plain_common(lists[p.marked], lists[p.walked]),
                  "count_common: the multiset intersection", static_cast<long long>(t));
        });
    check(std::all_of(small.begin(), small.end(), [](std::uint8_t m) { return m == 0; }) &&
              std::all_of(wide.begin(), wide.end(), [](std::int32_t m) { return m == 0; }),
          "count_common: the marks are zero again", 0);
}

// Every entry's weight by the rules on plain lists, each pair weighed at the end weighed_at
// names, against the builder's model.
void against_the_builder(std::mt19937_64& rng) {
    const struct {
        NodeId nodes;
        std::size_t pairs;
        int repeated;
    } graphs[] = {{1, 0, 0}, {5, 3, 0}, {40, 200, 0}, {300, 3000, 0}, {200, 1500, 300}};
    long long t = 0;
    for (const auto& graph : graphs) {
        std::vector<Edge> edges;
        for (std::size_t k = 0; k < graph.pairs; ++k) {
            const auto u = static_cast<NodeId>(rng() % static_cast<std::uint64_t>(graph.nodes));
            const auto v =
                k % 17 == 0 ? u
                            : static_cast<NodeId>(rng() % static_cast<std::uint64_t>(graph.nodes));
            edges.push_back({u, v});
            if (k % 9 == 0) edges.push_back({v, u});
        }
        for (int k = 0; k < graph.repeated; ++k) edges.push_back({1, 2});
        std::vector<std::vector<NodeId>> lists(static_cast<std::size_t>(graph.nodes));
        for (const auto& [u, v] : edges) {
            lists[static_cast<std::size_t>(u)].push_back(v);
            lists[static_cast<std::size_t>(v)].push_back(u);
        }
        Rows rows;
        rows.offsets.push_back(0);
        for (std::vector<NodeId>& list : lists) {
            rows.repeated.push_back(rules::sort_list(list.data(), list.data() + list.size()) ? 1
                                                                                             : 0);
            rows.values.insert(rows.values.end(), list.begin(), list.end());
            rows.offsets.push_back(rows.values.size());
        }
        std::vector<double> weight(rows.values.size(), -1.0);
        std::vector<Pair> pairs;
        std::vector<std::size_t> entry;  // each pair's first entry at its weighing end
        for (std::size_t u = 0; u < lists.size(); ++u) {
            std::size_t longest = 0;
            for (std::size_t b = 0, e; b < lists[u].size(); b = e) {
                for (e = b + 1; e < lists[u].size() && lists[u][e] == lists[u][b]; ++e) {}
                longest = std::max(longest, e - b);
                const auto v = static_cast<std::size_t>(lists[u][b]);
                if (rules::weighed_at(
                        static_cast<std::int64_t>(lists[u].size()), static_cast<NodeId>(u),
                        static_cast<std::int64_t>(lists[v].size()), static_cast<NodeId>(v))) {
                    pairs.push_back({u, v, false});
                    entry.push_back(rows.offsets[u] + b);
                }
            }
            for (std::size_t p = pairs.size(); p > 0 && pairs[p - 1].marked == u; --p)
                pairs[p - 1].wide = rules::needs_wide_marks(static_cast<std::int64_t>(longest));
        }
        std::vector<std::uint8_t> small(static_cast<std::size_t>(graph.nodes), 0);
        std::vector<std::int32_t> wide(static_cast<std::size_t>(graph.nodes), 0);
        rules::count_common(
            rows, rows, pairs.data(), pairs.size(), small, wide,
            [&](std::size_t k, std::int32_t c) {
                const auto [u, v, unused] = pairs[k];
                const double w =
                    orvi::weight_rules::pair_weight(c, static_cast<std::int64_t>(lists[u].size()),
                                                    static_cast<std::int64_t>(lists[v].size()));
                for (std::size_t e = entry[k];
                     e < rows.offsets[u + 1] && rows.values[e] == static_cast<NodeId>(v); ++e)
                    weight[e] = w;
                const std::size_t mirrored =
                    rows.offsets[v] +
                    rules::lower_bound(lists[v].data(), lists[v].size(), static_cast<NodeId>(u));
                for (std::size_t e = mirrored;
                     e < rows.offsets[v + 1] && rows.values[e] == static_cast<NodeId>(u); ++e)
                    weight[e] = w;
            });
        for (const int threads : {1, 2, 8}) {
            StopCheck never;
            const GraphModel model =
                GraphBuilder::build(graph.nodes, EdgePairs::of(edges), never, threads);
            const auto& neighbours = model.neighbours();
            const auto& weights = model.weights();
            check(std::equal(rows.values.begin(), rows.values.end(), neighbours.begin(),
                             neighbours.end()),
                  "the lists sorted by the rules are the model's", t);
            check(same_bits(weights, weight),
                  "every weight found by the rules is the model's, bit for bit", t);
            ++t;
        }
    }
}

}  // namespace

int main() {
    std::mt19937_64 rng(20270102);
    list_sort(rng);
    weighing_end();
    walk_against_marks(rng);
    against_the_builder(rng);
    if (failures > 0) {
        std::printf("verify_build_rules: %lld of %lld checks failed\n", failures, compared);
        return 1;
    }
    std::printf("verify_build_rules: %lld checks equal to the plain statements\n", compared);
    return 0;
}
