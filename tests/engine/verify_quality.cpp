// Verifies the quality kernel (src/engine/quality.hpp) without Python: on 1, 2, 3 and 8 threads,
// every field bit for bit against the plain statement below, which counts on one thread with
// ordered maps and writes every formula out once more, in the order the kernel's header states.
//
// The corpus: random multigraphs with loops, repeated pairs and isolated nodes, under labels
// numbered densely, labels far beyond the node count (the sort), one community, all singletons,
// int8 and uint64 labels; graphs without edges and without nodes. Then the refusals, which must
// name the same first fault on every number of threads.
//
// Runs on its own: g++ -std=c++17 -O2 -ffp-contract=off -Isrc tests/engine/verify_quality.cpp
// -pthread && ./a.out. Prints one line per failure and exits 1; prints a summary and exits 0
// when everything agrees.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/quality.hpp"

using orvi::EdgePairs;
using orvi::StopCheck;

namespace {

using NodeId = std::int32_t;
using Edge = std::pair<NodeId, NodeId>;

// One thread comes first, so a disagreement that needs no team is reported as such before a team
// runs.
constexpr int thread_counts[] = {1, 2, 3, 8};
// Counts fully matched results and matched refusals alike; a mismatch exits before the increment,
// so the printed total holds agreements only.
long long compared = 0;

// The vectors run in parallel: position c in each describes the community whose label is
// labels[c]. Labels are held as int64 whatever type the caller's labels have.
struct Plain {
    double modularity = 0, coverage = 0;
    std::uint64_t singletons = 0;
    std::vector<std::int64_t> labels;
    std::vector<std::uint64_t> sizes, internal, cut;
    std::vector<double> conductance;
};

// The statement: communities are the distinct labels in ascending order.
template <class Label>
Plain plain(NodeId n, const std::vector<Edge>& edges, const std::vector<Label>& labels,
            double resolution) {
    // Numbering takes two passes because a position is known only once every distinct label is in
    // the map. Labels 7, 3, 7 give the keys 3 and 7, then the positions 0 and 1, so p.labels is
    // {3, 7}.
    std::map<std::int64_t, std::size_t> index;
    for (const Label label : labels) index.emplace(static_cast<std::int64_t>(label), 0);
    Plain p;
    for (auto& [label, c] : index) {
        c = p.labels.size();
        p.labels.push_back(label);
    }
    const std::size_t k = p.labels.size();
    p.sizes.assign(k, 0);
    p.internal.assign(k, 0);
    p.cut.assign(k, 0);
    std::vector<std::uint64_t> volume(k, 0);
    // Operator[] would insert a label it does not find, but the first pass has entered them all.
    // Labels must hold at least n entries, and the edges below must name nodes from 0 to n - 1,
    // since neither is checked here.
    for (NodeId i = 0; i < n; ++i) ++p.sizes[index[static_cast<std::int64_t>(labels[i])]];
    for (const auto& [u, v] : edges) {
        const std::size_t cu = index[static_cast<std::int64_t>(labels[u])];
        const std::size_t cv = index[static_cast<std::int64_t>(labels[v])];
        volume[cu] += 1;  // a loop's two ends both count
        volume[cv] += 1;
        // A pair inside a community counts once, a pair between two counts in the cut of both.
        // With labels 0, 0, 1 and the pairs (0,1), (1,1), (1,2), the volumes are 5 and 1, internal
        // is 2 and 0, and cut is 1 and 1.
        if (cu == cv) {
            ++p.internal[cu];
        } else {
            ++p.cut[cu];
            ++p.cut[cv];
        }
    }
    const double m = static_cast<double>(edges.size());
    std::uint64_t inside = 0;
    for (std::size_t c = 0; c < k; ++c) {
        const double share = static_cast<double>(volume[c]) / (2 * m);
        // The order of operations is part of the expected result, because the sum is compared bit
        // for bit: resolution times share is rounded before the second factor, and communities are
        // added in ascending label order. Regrouping the terms can change the last bits.
        p.modularity += static_cast<double>(p.internal[c]) / m - resolution * share * share;
        // The volumes of all communities add up to twice the number of pairs, so this unsigned
        // subtraction cannot wrap.
        const std::uint64_t rest = 2 * edges.size() - volume[c];
        const std::uint64_t smaller = volume[c] < rest ? volume[c] : rest;
        // A community with no edge ends, or with all of them, has nothing on one side; it gets 0
        // instead of 0 divided by 0.
        p.conductance.push_back(
            smaller == 0 ? 0.0 : static_cast<double>(p.cut[c]) / static_cast<double>(smaller));
        inside += p.internal[c];
        if (p.sizes[c] == 1) ++p.singletons;
    }
    // The inside pairs are summed as integers and divided once, so coverage carries a single
    // rounding whatever the number of communities.
    p.coverage = static_cast<double>(inside) / m;
    // Without pairs the divisions above give NaN with an unspecified bit pattern, and without
    // nodes modularity would still be 0. Setting both here fixes the one pattern that the bitwise
    // comparison expects.
    if (edges.empty()) p.modularity = p.coverage = std::nan("");
    return p;
}

std::uint64_t bits_of(double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Unlike ==, this accepts a NaN as equal to the same NaN, which graphs without edges need, and
// tells 0.0 from -0.0.
bool same_bits(double a, double b) { return bits_of(a) == bits_of(b); }

template <class A, class B>
bool same_array(const A& a, const B& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The element type of the first array picks the comparison, so conductances are matched by
        // bits and labels and counts by value.
        if constexpr (std::is_floating_point_v<typename A::value_type>) {
            if (!same_bits(a[i], b[i])) return false;
        } else {
            if (a[i] != b[i]) return false;
        }
    }
    return true;
}

[[noreturn]] void fail(const std::string& name, int threads, const char* what) {
    std::printf("FAIL %s on %d threads: %s differs from the plain statement\n", name.c_str(),
                threads, what);
    std::exit(1);
}

// The expected result is worked out once and serves every number of threads, so the runs are also
// held equal to one another.
template <class Label>
void verify(const std::string& name, NodeId n, const std::vector<Edge>& edges,
            const std::vector<Label>& labels, double resolution) {
    const Plain expected = plain(n, edges, labels, resolution);
    const auto read = [&labels](std::size_t i) { return labels[i]; };
    for (const int threads : thread_counts) {
        StopCheck never;
        const orvi::quality::Quality got = orvi::quality::measure(
            n, EdgePairs::of(edges), read, labels.size(), resolution, never, threads, 0);
        if (!same_bits(got.modularity, expected.modularity)) fail(name, threads, "modularity");
        if (!same_bits(got.coverage, expected.coverage)) fail(name, threads, "coverage");
        if (got.singletons != expected.singletons) fail(name, threads, "singletons");
        if (!same_array(got.labels, expected.labels)) fail(name, threads, "labels");
        if (!same_array(got.sizes, expected.sizes)) fail(name, threads, "sizes");
        if (!same_array(got.internal, expected.internal)) fail(name, threads, "internal");
        if (!same_array(got.cut, expected.cut)) fail(name, threads, "cut");
        if (!same_array(got.conductance, expected.conductance)) fail(name, threads, "conductance");
        ++compared;
    }
}

std::vector<Edge> random_multigraph(std::mt19937_64& random, NodeId n, std::size_t m) {
    std::vector<Edge> edges;
    // The distribution below needs a range that is not empty, and n - 1 would be -1 here.
    if (n == 0) return edges;
    std::uniform_int_distribution<NodeId> node(0, n - 1);
    for (std::size_t e = 0; e < m; ++e) {
        const NodeId u = node(random);
        const int kind = static_cast<int>(random() % 10);
        if (kind == 0) {
            edges.emplace_back(u, u);
        } else if (kind == 1 && !edges.empty()) {
            // Copies an earlier pair as it stands. While there is none to copy, this kind falls
            // through to a fresh random pair.
            edges.push_back(edges[random() % edges.size()]);
        } else {
            edges.emplace_back(u, node(random));
        }
    }
    return edges;
}

void corpus() {
    std::mt19937_64 random(20270102);
    // The pair {1, 3} can only yield loops, as both ends must be node 0; {5, 0} has communities
    // but no edges, which reaches the NaN results.
    const std::pair<NodeId, std::size_t> shapes[] = {{0, 0},      {1, 0},        {1, 3},
                                                     {5, 0},      {7, 12},       {40, 90},
                                                     {300, 2000}, {2000, 30000}, {30000, 200000}};
    const double resolutions[] = {1.0, 0.5, 2.25};
    int shape_number = 0;
    for (const auto& [n, m] : shapes) {
        const std::vector<Edge> edges = random_multigraph(random, n, m);
        const std::string base = "graph " + std::to_string(shape_number++) + " (" +
                                 std::to_string(n) + " nodes, " + std::to_string(m) + " pairs)";
        // From 1 to n / 3 + 1 labels, so the remainder below never divides by zero, even for n =
        // 0. For 7 nodes k is 1, 2 or 3.
        const auto k = static_cast<std::int64_t>(1 + random() % (n / 3 + 1));
        std::vector<std::int32_t> dense(static_cast<std::size_t>(n));
        std::vector<std::int64_t> far(static_cast<std::size_t>(n));
        std::vector<std::int32_t> one(static_cast<std::size_t>(n), 3);
        std::vector<std::int64_t> apart(static_cast<std::size_t>(n));
        std::vector<std::int8_t> small(static_cast<std::size_t>(n));
        std::vector<std::uint64_t> wide(static_cast<std::size_t>(n));
        // The label draws share the generator with the graphs, so one draw more or less here
        // changes every later graph.
        for (std::size_t i = 0; i < dense.size(); ++i) {
            dense[i] = static_cast<std::int32_t>(random() % static_cast<std::uint64_t>(k));
            far[i] = static_cast<std::int64_t>(random() % 5) * 1000000007LL + 11;
            apart[i] = static_cast<std::int64_t>(i);
            small[i] = static_cast<std::int8_t>(random() % 100);
            // Neighbouring labels from 2**62 on differ by 1, far less than a double can resolve at
            // that size, yet they still fit the int64 labels of the result.
            wide[i] = (std::uint64_t{1} << 62) + random() % 4;
        }
        for (const double resolution : resolutions) {
            const std::string name = base + ", resolution " + std::to_string(resolution);
            verify(name + ", dense labels", n, edges, dense, resolution);
            verify(name + ", labels beyond n", n, edges, far, resolution);
            verify(name + ", one community", n, edges, one, resolution);
            verify(name + ", singletons", n, edges, apart, resolution);
            verify(name + ", int8 labels", n, edges, small, resolution);
            verify(name + ", uint64 labels", n, edges, wide, resolution);
        }
    }
}

// Turns the outcome into text, so that an accepted input fails the same comparison as a wrong
// message. Exceptions of other types are not caught and end the program.
template <class Label>
std::string refusal(NodeId n, const std::vector<Edge>& edges, const std::vector<Label>& labels,
                    double resolution, int threads) {
    const auto read = [&labels](std::size_t i) { return labels[i]; };
    StopCheck never;
    try {
        orvi::quality::measure(n, EdgePairs::of(edges), read, labels.size(), resolution, never,
                               threads, 0);
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return "(accepted)";
}

template <class Label>
void expect_refusal(const std::string& name, NodeId n, const std::vector<Edge>& edges,
                    const std::vector<Label>& labels, const std::string& message,
                    double resolution = 1.0) {
    for (const int threads : thread_counts) {
        const std::string got = refusal(n, edges, labels, resolution, threads);
        if (got != message) {
            std::printf("FAIL %s on %d threads: got \"%s\", expected \"%s\"\n", name.c_str(),
                        threads, got.c_str(), message.c_str());
            std::exit(1);
        }
        ++compared;
    }
}

void refusals() {
    // Long enough that several slices and chunks see a fault: the first must be named.
    std::vector<Edge> edges(100000, Edge{0, 1});
    // Both faulty pairs must be present: the later one must not win when another thread meets it
    // first. In (2, 9) the first end is valid, so the message has to name the second.
    edges[70001] = {2, 9};
    edges[90000] = {-1, 0};
    std::vector<std::int32_t> labels(3, 0);
    expect_refusal("an id out of range", 3, edges, labels,
                   "edge 70001 is (2, 9): node id 9 is out of range; valid ids are 0 to 2 for 3 "
                   "nodes");
    // The empty labels match the 0 nodes, leaving the pair as the only fault.
    expect_refusal("a pair in a graph of 0 nodes", 0, {{0, 0}}, std::vector<std::int32_t>{},
                   "edge 0 is (0, 0): node id 0 is out of range; there are none in a graph of 0 "
                   "nodes");
    expect_refusal("too few labels", 4, {{0, 1}}, labels,
                   "the membership has 3 labels for a graph of 4 nodes: it needs one community "
                   "label per node");
    std::vector<std::int64_t> negative(100000, 5);
    // Two negative labels again, the lower index expected. The vector has one label per node, so
    // its length gives no reason to refuse.
    negative[65537] = -2;
    negative[99999] = -7;
    expect_refusal("a negative label", 100000, {{0, 1}}, negative,
                   "membership[65537] is -2: community labels must be integers from 0 to 2**63 "
                   "- 1");
    // One more than the largest int64; a conversion to signed before the check would show in the
    // message as a negative number.
    std::vector<std::uint64_t> huge(2, std::uint64_t{1} << 63);
    expect_refusal("a label beyond int64", 2, {{0, 1}}, huge,
                   "membership[0] is 9223372036854775808: community labels must be integers "
                   "from 0 to 2**63 - 1");
    expect_refusal("a resolution that is not finite", 3, {{0, 1}}, labels,
                   "resolution must be a finite number, got nan", std::nan(""));
}

}  // namespace

// Any failure exits with 1 on the way, so reaching the summary means that all agreed: 9 shapes, 3
// resolutions, 6 labellings and 4 thread counts make 648 results, and 6 refusals on 4 thread
// counts bring the total to 672.
int main() {
    corpus();
    refusals();
    std::printf("verify_quality: %lld results equal to the plain statement\n", compared);
    return 0;
}
