// Verifies the engine without Python: every result of CommunityGraph, on every number of threads
// and every schedule of the sweeps, and of ORVI_Core, node by node against the plain reference
// engine (tests/support/plain/orvi_plain.hpp), which states the rules once, plainly.
//
// The corpus is generated here: random multigraphs (repeated pairs, loops, isolated nodes),
// graphs with hubs and skewed degrees, pairs repeated hundreds of times, paths (one level of the
// sweeps per node), exact ties among many labels, graphs without edges or without nodes. Then
// the failure paths of the constructors, and many threads sharing one object. Built with
// ThreadSanitizer it checks the thread team itself; with AddressSanitizer, UndefinedBehavior-
// Sanitizer and LeakSanitizer, every path, exceptions thrown from a team included.
//
// Prints one line per failure and exits 1 after the first graph that fails; prints a summary
// and exits 0 when everything agrees.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../support/plain/orvi_plain.hpp"
#include "engine/community_graph.hpp"
#include "engine/orvi_core.hpp"
#include "engine/strength_order.hpp"

using orvi::CommunityGraph;
using orvi::EdgePairs;
using orvi::ORVI_Core;
using orvi::Run;
using orvi::StopCheck;
namespace detection = orvi::detection;

namespace {

using NodeId = std::int32_t;
using Edge = std::pair<NodeId, NodeId>;
using Labels = std::vector<NodeId>;
using Items = std::vector<std::pair<NodeId, NodeId>>;

// ThreadSanitizer makes every synchronisation many times dearer: the graphs that run on teams
// are fewer and smaller there (the same kinds of graph, all the same runs of each).
#if defined(__SANITIZE_THREAD__)
constexpr int shrink = 3;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int shrink = 3;
#else
constexpr int shrink = 1;
#endif
#else
constexpr int shrink = 1;
#endif

constexpr int thread_counts[] = {1, 2, 3, 8};
constexpr std::int32_t threaded_max_iters[] = {0, 1, 2, 50};
// ORVI_Core takes any max_iter; none or a negative one runs no sweep.
constexpr std::int32_t max_iters[] = {50, 0, -3, -1000, 1, 2, 7};

struct Graph {
    std::string name;
    NodeId node_count = 0;
    std::vector<Edge> edges;
    // Whether CommunityGraph runs it on every number of threads and schedule too (a team's
    // barriers make each run cost far more than ORVI_Core's on graphs this small).
    bool threaded = true;
};

struct Run {
    const char* engine;
    int threads;
    std::uint64_t level_entries;
    std::int32_t max_iter;
};

int failures = 0;
long long compared = 0;

void report(const Graph& graph, const Run& run, const std::string& what) {
    ++failures;
    std::fprintf(stderr,
                 "verify_engine: %s (%d nodes, %zu pairs), %s on %d threads, level_entries %llu, "
                 "max_iter %d: %s\n",
                 graph.name.c_str(), graph.node_count, graph.edges.size(), run.engine, run.threads,
                 static_cast<unsigned long long>(run.level_entries), run.max_iter, what.c_str());
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "verify_engine: %s\n", what.c_str());
    std::exit(1);
}

Items items(const std::unordered_map<NodeId, NodeId>& labels) {
    return Items(labels.begin(), labels.end());
}

Labels by_node(const std::unordered_map<NodeId, NodeId>& labels, NodeId node_count) {
    Labels result(static_cast<std::size_t>(node_count), -1);
    for (const auto& [node, label] : labels) {
        if (node < 0 || node >= node_count) fail("a result names node " + std::to_string(node));
        result[static_cast<std::size_t>(node)] = label;
    }
    return result;
}

// Compares two labellings node by node; reports the first node that differs.
bool same_labels(const Graph& graph, const Run& run, const Labels& got, const Labels& expected) {
    ++compared;
    if (got.size() != expected.size()) {
        report(graph, run,
               std::to_string(got.size()) + " labels, not " + std::to_string(expected.size()));
        return false;
    }
    for (std::size_t node = 0; node < got.size(); ++node) {
        if (got[node] != expected[node]) {
            report(graph, run,
                   "node " + std::to_string(node) + " has label " + std::to_string(got[node]) +
                       ", the plain engine gives " + std::to_string(expected[node]));
            return false;
        }
    }
    return true;
}

// The plain engine's own result must be compact: labels 0, 1, 2, ... in order of first
// appearance by ascending node id, one per node.
void check_compact(const Graph& graph, const Labels& labels, std::int32_t max_iter) {
    NodeId next = 0;
    for (std::size_t node = 0; node < labels.size(); ++node) {
        if (labels[node] < 0 || labels[node] > next)
            report(graph, {"plain", 1, 0, max_iter},
                   "labels not compact at node " + std::to_string(node));
        if (labels[node] == next) ++next;
    }
}

// The schedule of the sweeps worked out from the plain model: the sweep order (weakest first,
// the smaller id first among equal strengths), every node's level (one more than the highest
// among its neighbours visited before it, 0 without one) and the neighbour entries per level.
struct PlainLevels {
    std::vector<NodeId> order;
    std::vector<std::int32_t> level;
    std::vector<std::uint64_t> entries;
};

PlainLevels plain_levels(const plain::ORVI_Core& model) {
    PlainLevels plain;
    plain.order.resize(static_cast<std::size_t>(model.num_nodes));
    std::iota(plain.order.begin(), plain.order.end(), 0);
    std::sort(plain.order.begin(), plain.order.end(), [&](NodeId a, NodeId b) {
        const double sa = model.strength[static_cast<std::size_t>(a)];
        const double sb = model.strength[static_cast<std::size_t>(b)];
        return sa < sb || (sa == sb && a < b);
    });
    std::vector<long long> level(plain.order.size(), -1);
    for (const NodeId u : plain.order) {
        long long own = 0;
        for (const NodeId v : model.adjacency[static_cast<std::size_t>(u)])
            own = std::max(own, level[static_cast<std::size_t>(v)] + 1);
        level[static_cast<std::size_t>(u)] = own;
        if (static_cast<std::size_t>(own) == plain.entries.size()) plain.entries.push_back(0);
        plain.entries[static_cast<std::size_t>(own)] +=
            model.adjacency[static_cast<std::size_t>(u)].size();
    }
    plain.level.assign(level.begin(), level.end());
    return plain;
}

// A threshold that some levels of the sweeps reach and others do not: the median of the
// distinct numbers of neighbour entries per level.
std::uint64_t middle_level_entries(const plain::ORVI_Core& model) {
    std::vector<std::uint64_t> entries = plain_levels(model).entries;
    std::sort(entries.begin(), entries.end());
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    return entries.empty() ? 1 : std::max<std::uint64_t>(entries[entries.size() / 2], 1);
}

// The schedule that the engine finds on every number of threads against the plain one. The
// levels are shared out in runs of the sweep order, a node waiting for an earlier neighbour
// that another worker still holds: long paths, where every node waits for the one before it,
// and large random graphs, where few do, reach both.
void verify_levels(const Graph& graph, const plain::ORVI_Core& reference) {
    StopCheck never;
    const PlainLevels expected = plain_levels(reference);
    const CommunityGraph built(graph.node_count, EdgePairs::of(graph.edges), never, 1, 0);
    for (const int threads : thread_counts) {
        const detection::Schedule found = detection::make_schedule(built.graph(), threads, never);
        const Run run{"make_schedule", threads, 0, 0};
        if (found.order != expected.order) report(graph, run, "another sweep order");
        if (found.level != expected.level) report(graph, run, "other levels");
        if (found.level_entries != expected.entries)
            report(graph, run, "other neighbour entries per level");
    }
}

void verify(const Graph& graph) {
    const int failures_before = failures;
    StopCheck never;
    const plain::ORVI_Core reference(graph.node_count, graph.edges);
    const ORVI_Core core(graph.node_count, graph.edges);
    for (const std::int32_t max_iter : max_iters) {
        const auto expected = reference.fit_predict(max_iter);
        const Labels labels = by_node(expected, graph.node_count);
        check_compact(graph, labels, max_iter);
        const Run run{"ORVI_Core", 1, 0, max_iter};
        const auto result = core.fit_predict(max_iter);
        if (same_labels(graph, run, by_node(result, graph.node_count), labels) &&
            items(result) != items(expected))
            report(graph, run, "the same labels in another item order");
        if (items(core.fit_predict(max_iter)) != items(result))
            report(graph, run, "a repeated call differs");
        same_labels(graph, {"ORVI_Core::membership", 1, 0, max_iter},
                    core.membership(max_iter, never), labels);
    }

    if (!graph.threaded) {
        if (failures > failures_before) std::exit(1);
        return;
    }
    // The labels that each sweep changed, as one thread counts them, for every other run.
    const EdgePairs edges = EdgePairs::of(graph.edges);
    const CommunityGraph on_one(graph.node_count, edges, never, 1, 0);
    std::vector<std::vector<std::uint64_t>> changes;
    std::vector<Labels> expected;
    for (const std::int32_t max_iter : threaded_max_iters) {
        changes.push_back(on_one.detect(max_iter, 1, never, 0, 0).changes);
        expected.push_back(by_node(reference.fit_predict(max_iter), graph.node_count));
    }

    verify_levels(graph, reference);
    const std::uint64_t schedules[] = {0, 1, middle_level_entries(reference)};
    for (const int threads : thread_counts) {
        const CommunityGraph built(graph.node_count, edges, never, threads, 0);
        if (built.graph().num_nodes() != graph.node_count)
            report(graph, {"CommunityGraph", threads, 0, 0}, "a model of another node count");
        // One thread has no schedule: it runs the one-thread sweeps whatever level_entries says.
        for (const std::uint64_t level_entries : schedules) {
            if (threads == 1 && level_entries != 0) continue;
            for (std::size_t k = 0; k < std::size(threaded_max_iters); ++k) {
                const std::int32_t max_iter = threaded_max_iters[k];
                const Run run{"CommunityGraph", threads, level_entries, max_iter};
                const auto detection = built.detect(max_iter, threads, never, 0, level_entries);
                same_labels(graph, run, detection.membership, expected[k]);
                if (detection.changes != changes[k])
                    report(graph, run, "other per-sweep changes than on one thread");
                if (detection.changes.size() > static_cast<std::size_t>(max_iter))
                    report(graph, run, "more sweeps than max_iter");
            }
        }
        // The engine's own threshold for starting threads: these graphs stay on one thread.
        const Run own{"CommunityGraph, own threads_from", threads, 0, 50};
        same_labels(
            graph, own,
            built.detect(50, threads, never, CommunityGraph::default_threads_from, 0).membership,
            expected.back());
    }
    if (failures > failures_before) std::exit(1);
}

// ---- The corpus

std::vector<Edge> random_edges(std::mt19937_64& rng, NodeId node_count, int count) {
    std::vector<Edge> edges;
    if (node_count == 0) return edges;
    std::uniform_int_distribution<NodeId> id(0, node_count - 1);
    for (int k = 0; k < count; ++k) {
        const NodeId u = id(rng);
        const auto kind = rng() % 10;
        if (kind == 0) {
            edges.emplace_back(u, u);  // a loop
        } else if (kind == 1 && !edges.empty()) {
            const Edge pair = edges[rng() % edges.size()];  // a repeated pair, either way round
            edges.push_back(rng() % 2 ? pair : Edge{pair.second, pair.first});
        } else {
            edges.emplace_back(u, id(rng));
        }
    }
    return edges;
}

Graph path(NodeId node_count) {
    Graph graph{"path of " + std::to_string(node_count), node_count, {}};
    for (NodeId u = 0; u + 1 < node_count; ++u) graph.edges.emplace_back(u, u + 1);
    return graph;
}

// Half of the pairs' ends drawn by degree, so that hubs form among many sparse nodes.
Graph skewed(std::mt19937_64& rng, NodeId node_count, int pairs) {
    Graph graph{"skewed", node_count, {}};
    std::vector<NodeId> ends;
    std::uniform_int_distribution<NodeId> id(0, node_count - 1);
    for (int k = 0; k < pairs; ++k) {
        const NodeId u = id(rng);
        const NodeId v = !ends.empty() && rng() % 2 ? ends[rng() % ends.size()] : id(rng);
        ends.push_back(u);
        ends.push_back(v);
        graph.edges.emplace_back(u, v);
    }
    return graph;
}

// A few hubs with many neighbours, some with a loop: vote maps with many labels.
Graph hubs(std::mt19937_64& rng, NodeId node_count) {
    Graph graph{"hubs", node_count, {}};
    std::uniform_int_distribution<NodeId> id(0, node_count - 1);
    for (int hub = 0; hub < 4; ++hub) {
        const NodeId h = id(rng);
        for (int k = 0; k < 120; ++k) graph.edges.emplace_back(h, id(rng));
        if (hub % 2 == 0) graph.edges.emplace_back(h, h);
    }
    for (NodeId k = 0; k < node_count; ++k) graph.edges.emplace_back(id(rng), id(rng));
    std::shuffle(graph.edges.begin(), graph.edges.end(), rng);
    return graph;
}

// A pair repeated past 255 times, a loop half as often and another pair nearly as often, among
// random pairs of 40 nodes.
Graph repeated_pairs(std::mt19937_64& rng, int repeats) {
    Graph graph{"pairs repeated " + std::to_string(repeats) + " times", 40, {}};
    graph.edges.assign(static_cast<std::size_t>(repeats), {0, 1});
    graph.edges.insert(graph.edges.end(), static_cast<std::size_t>(repeats / 2), {2, 2});
    graph.edges.insert(graph.edges.end(), 3, {1, 0});
    graph.edges.insert(graph.edges.end(), static_cast<std::size_t>(repeats - 100), {0, 2});
    std::uniform_int_distribution<NodeId> id(0, 39);
    for (int k = 0; k < 200; ++k) graph.edges.emplace_back(id(rng), id(rng));
    std::shuffle(graph.edges.begin(), graph.edges.end(), rng);
    return graph;
}

// A hub joined to many identical triangles, each holding a label of its own: the hub's votes
// tie exactly among dozens of labels.
Graph petals(int count) {
    Graph graph{"hub and " + std::to_string(count) + " petals", 1 + 3 * count, {}};
    for (NodeId first = 1; first < graph.node_count; first += 3) {
        graph.edges.insert(graph.edges.end(),
                           {{first, first + 1}, {first + 1, first + 2}, {first, first + 2}});
        graph.edges.emplace_back(0, first);
    }
    return graph;
}

// Dense groups of 20 to 80 nodes with a tenth of the pairs between groups.
Graph clustered(std::mt19937_64& rng, NodeId node_count, int pairs) {
    Graph graph{"clustered", node_count, {}};
    std::vector<NodeId> ids(static_cast<std::size_t>(node_count));
    std::iota(ids.begin(), ids.end(), 0);
    std::shuffle(ids.begin(), ids.end(), rng);
    std::vector<std::pair<std::size_t, std::size_t>> groups;
    for (std::size_t start = 0; start < ids.size();) {
        const std::size_t size = std::min<std::size_t>(20 + rng() % 61, ids.size() - start);
        groups.emplace_back(start, size);
        start += size;
    }
    std::uniform_int_distribution<NodeId> id(0, node_count - 1);
    for (int k = 0; k < pairs; ++k) {
        if (rng() % 10 != 0) {
            const auto [start, size] = groups[rng() % groups.size()];
            graph.edges.emplace_back(ids[start + rng() % size], ids[start + rng() % size]);
        } else {
            graph.edges.emplace_back(id(rng), id(rng));
        }
    }
    return graph;
}

std::vector<Graph> corpus() {
    std::mt19937_64 rng(20240611);
    std::vector<Graph> graphs = {
        {"no nodes", 0, {}},
        {"isolated nodes", 5, {}},
        {"one loop", 1, {{0, 0}}},
        {"one pair", 2, {{0, 1}}},
        {"a pair and isolated nodes", 6, {{4, 1}}},
        path(5),
        path(300 / shrink),
        petals(40),
        repeated_pairs(rng, 300),
        repeated_pairs(rng, 256),
        hubs(rng, 250),
        skewed(rng, 3000 / (2 * shrink), 20000 / (2 * shrink)),
        clustered(rng, 2000 / (2 * shrink), 12000 / (2 * shrink)),
    };
    for (int round = 0; round < 400 / shrink; ++round) {
        const auto node_count = static_cast<NodeId>(rng() % 80);
        graphs.push_back({"random multigraph " + std::to_string(round), node_count,
                          random_edges(rng, node_count, static_cast<int>(rng() % 300)),
                          round % (10 * shrink) == 0});
        if (round % 40 == 0) {  // the same pairs among as many isolated nodes again
            Graph more = graphs.back();
            more.name += " with isolated nodes";
            more.node_count *= 2;
            graphs.push_back(std::move(more));
        }
    }
    return graphs;
}

// ---- Failure paths: each refusal is thrown as the given error, on one thread and on a team.

template <typename Error>
void expect_refusal(NodeId node_count, const std::vector<Edge>& edges, const char* what) {
    StopCheck never;
    const auto refuses = [&](auto build) {
        try {
            build();
        } catch (const Error&) {
            return true;
        }
        return false;
    };
    if (!refuses([&] { const ORVI_Core engine(node_count, edges); }))
        fail(std::string("ORVI_Core: ") + what);
    for (const int threads : thread_counts) {
        if (!refuses([&] {
                const CommunityGraph graph(node_count, EdgePairs::of(edges), never, threads, 0);
            }))
            fail("CommunityGraph on " + std::to_string(threads) + " threads: " + what);
    }
}

void failure_paths() {
    for (int round = 0; round < 50 / (3 * shrink); ++round) {
        expect_refusal<std::length_error>(-1, {{0, 1}}, "a negative node count accepted");
        expect_refusal<std::length_error>(-2147483647 - 1, {}, "the most negative count accepted");
        expect_refusal<std::invalid_argument>(5, {{0, 1}, {1, 2}, {3, 7}}, "a bad id accepted");
        expect_refusal<std::invalid_argument>(5, {{0, 1}, {-1, 2}}, "a negative id accepted");
        expect_refusal<std::invalid_argument>(0, {{0, 0}}, "an id in an empty graph accepted");
    }
}

// ---- The levels alone, on graphs too large for the whole comparison of every run

void levels_of_large_graphs() {
    std::mt19937_64 rng(31);
    Graph random{"random graph", 30000 / shrink, {}};
    random.edges = random_edges(rng, random.node_count, 150000 / shrink);
    for (const Graph& graph :
         {path(20000 / shrink), random, clustered(rng, 20000 / shrink, 120000 / shrink)}) {
        const int failures_before = failures;
        verify_levels(graph, plain::ORVI_Core(graph.node_count, graph.edges));
        if (failures > failures_before) std::exit(1);
    }
}

// A stop on worker 0 while the others wait for levels that it holds: on a long path every
// worker waits for the one before it, and the stop must reach the waiting ones too. The stop
// check throws at its first poll, once its period has passed (a clock condition, before the
// work starts); only the levels poll in make_schedule, and worker 0 holds some 1/8 of the
// path, well beyond the work between two polls.
void stopped_levels() {
    const Graph graph = path(1000000);
    StopCheck never;
    const CommunityGraph built(graph.node_count, EdgePairs::of(graph.edges), never, 1, 0);
    for (const int threads : thread_counts) {
        StopCheck stop([](void*) { throw std::runtime_error("stopped"); }, nullptr);
        const auto armed = StopCheck::Clock::now() + StopCheck::period;
        while (StopCheck::Clock::now() <= armed) {}
        bool stopped = false;
        try {
            detection::make_schedule(built.graph(), threads, stop);
        } catch (const std::runtime_error&) {
            stopped = true;
        }
        if (!stopped) fail("make_schedule on " + std::to_string(threads) + " threads: not stopped");
    }
}

// ---- One object, many callers at once: neither engine writes to it after construction.

void shared_objects() {
    std::mt19937_64 rng(7);
    const Graph graph = clustered(rng, 3000 / shrink, 20000 / shrink);
    const plain::ORVI_Core reference(graph.node_count, graph.edges);
    const ORVI_Core core(graph.node_count, graph.edges);
    StopCheck never;
    const CommunityGraph shared(graph.node_count, EdgePairs::of(graph.edges), never, 3, 0);
    const std::uint64_t schedules[] = {0, 1, middle_level_entries(reference)};
    std::vector<Labels> expected;
    for (const std::int32_t max_iter : threaded_max_iters)
        expected.push_back(by_node(reference.fit_predict(max_iter), graph.node_count));

    constexpr int callers = 8;
    std::vector<std::string> errors(callers);
    std::vector<std::thread> threads;
    threads.reserve(callers);
    for (int caller = 0; caller < callers; ++caller) {
        threads.emplace_back([&, caller] {
            StopCheck own;  // each caller's own, as each Python call has
            for (int k = 0; k < 6; ++k) {
                const std::size_t which = static_cast<std::size_t>(caller + k) % expected.size();
                const std::int32_t max_iter = threaded_max_iters[which];
                if (caller % 2 == 0) {
                    if (by_node(core.fit_predict(max_iter), graph.node_count) != expected[which])
                        errors[static_cast<std::size_t>(caller)] = "ORVI_Core::fit_predict";
                    continue;
                }
                const int team = thread_counts[1 + (caller / 2 + k) % 3];
                const auto detection =
                    shared.detect(max_iter, team, own, 0, schedules[(caller + k) % 3]);
                if (detection.membership != expected[which])
                    errors[static_cast<std::size_t>(caller)] =
                        "CommunityGraph::detect on " + std::to_string(team) + " threads";
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& error : errors)
        if (!error.empty()) fail("a concurrent call differs from the plain engine: " + error);
}

// ---- The sweep order's radix sort against comparisons, on strengths made to tie and to share
// bytes: the same keys in the same order.

void strength_sorts() {
    std::mt19937_64 rng(11);
    const auto keys_of = [](const std::vector<double>& strengths) {
        std::vector<detection::StrengthKey> keys(strengths.size());
        for (std::size_t i = 0; i < keys.size(); ++i) {
            keys[i].id = static_cast<NodeId>(i);
            std::memcpy(&keys[i].strength, &strengths[i], sizeof(double));
        }
        return keys;
    };
    const std::vector<std::function<double(std::size_t)>> kinds = {
        [&](std::size_t) { return static_cast<double>(rng() % 40) / 7.0; },  // many ties
        [&](std::size_t) { return std::ldexp(static_cast<double>(rng() >> 11), -53); },
        [&](std::size_t) { return rng() % 3 == 0 ? 0.0 : 1e300 * static_cast<double>(rng() % 5); },
        [&](std::size_t) { return 2.5; },  // every byte shared
        [&](std::size_t i) { return static_cast<double>(i % 2 == 0 ? i : 100000 - i); },
        [&](std::size_t) { return std::ldexp(1.0, static_cast<int>(rng() % 2000) - 1000); },
    };
    for (const std::size_t n : {0, 1, 1023, 1024, 5000, 70000}) {
        for (const auto& kind : kinds) {
            std::vector<double> strengths(n);
            for (std::size_t i = 0; i < n; ++i) strengths[i] = kind(i);
            std::vector<detection::StrengthKey> expected = keys_of(strengths);
            std::vector<detection::StrengthKey> found = expected, scratch(n);
            std::sort(expected.begin(), expected.end());
            detection::sort_by_strength(found.data(), found.data() + n, scratch.data());
            for (std::size_t i = 0; i < n; ++i)
                if (found[i].id != expected[i].id || found[i].strength != expected[i].strength)
                    fail("sort_by_strength of " + std::to_string(n) + " keys differs at " +
                         std::to_string(i));
        }
    }
}

}  // namespace

int main() {
    const std::vector<Graph> graphs = corpus();
    for (const Graph& graph : graphs) verify(graph);
    levels_of_large_graphs();
    stopped_levels();
    failure_paths();
    shared_objects();
    strength_sorts();
    std::printf("verify_engine: %zu graphs, %lld labellings equal to the plain engine's\n",
                graphs.size(), compared);
    return 0;
}
