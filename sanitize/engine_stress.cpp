// Drives the engine directly, without Python, for the sanitizer builds (sanitize/run.sh):
// random multigraphs with repeated pairs, loops and isolated nodes; every failure path of the
// constructor; repeated calls; and many threads calling fit_predict on one object at once.
// Built with AddressSanitizer + UndefinedBehaviorSanitizer, LeakSanitizer checks at exit that
// nothing leaked, exceptions included; built with ThreadSanitizer, it checks the shared calls.
// Exits non-zero, with a message, when a result differs from what it must be.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "engine/orvi_core.hpp"

namespace {

using Items = std::vector<std::pair<ORVI_Core::NodeId, ORVI_Core::NodeId>>;

[[noreturn]] void fail(const char* what, long detail) {
    std::fprintf(stderr, "engine_stress: %s (%ld)\n", what, detail);
    std::exit(1);
}

// The result in its iteration order, which reaches Python as the dict's item order.
Items items(const ORVI_Core::Labelling& labels) { return Items(labels.begin(), labels.end()); }

// One entry per node id; labels 0, 1, 2, ... in order of first appearance by ascending id.
void check_shape(const ORVI_Core::Labelling& labels, std::int32_t n) {
    if (static_cast<std::int64_t>(labels.size()) != n) fail("wrong number of entries", n);
    std::int32_t next = 0;
    for (std::int32_t i = 0; i < n; ++i) {
        const auto it = labels.find(i);
        if (it == labels.end()) fail("missing node", i);
        if (it->second > next || it->second < 0) fail("labels not compact", i);
        if (it->second == next) ++next;
    }
}

std::vector<ORVI_Core::Edge> random_edges(std::mt19937_64& rng, std::int32_t n, int count) {
    std::vector<ORVI_Core::Edge> edges;
    if (n == 0) return edges;
    std::uniform_int_distribution<std::int32_t> id(0, n - 1);
    for (int k = 0; k < count; ++k) {
        const std::int32_t u = id(rng);
        const int kind = static_cast<int>(rng() % 10);
        if (kind == 0) {
            edges.emplace_back(u, u);  // a loop
        } else if (kind == 1 && !edges.empty()) {
            edges.push_back(edges[rng() % edges.size()]);  // a repeated pair
        } else {
            edges.emplace_back(u, id(rng));
        }
    }
    return edges;
}

void random_graphs() {
    std::mt19937_64 rng(20240611);
    const std::int32_t max_iters[] = {50, 0, -3, 1, 2, 7};
    for (int round = 0; round < 400; ++round) {
        const auto n = static_cast<std::int32_t>(rng() % 80);
        const auto edges = random_edges(rng, n, static_cast<int>(rng() % 300));
        const ORVI_Core engine(n, edges);
        for (const std::int32_t m : max_iters) {
            const auto first = engine.fit_predict(m);
            check_shape(first, n);
            if (items(engine.fit_predict(m)) != items(first)) fail("a repeated call differs", round);
        }
        if (items(engine.fit_predict(0)) != items(engine.fit_predict(-1000)))
            fail("max_iter 0 and -1000 differ", round);
    }
}

template <typename Error>
void expect_throw(std::int32_t n, const std::vector<ORVI_Core::Edge>& edges, const char* what) {
    try {
        const ORVI_Core engine(n, edges);
    } catch (const Error&) {
        return;
    }
    fail(what, n);
}

void failure_paths() {
    for (int round = 0; round < 200; ++round) {
        expect_throw<std::length_error>(-1, {{0, 1}}, "negative count accepted");
        expect_throw<std::length_error>(-2147483647 - 1, {}, "most negative count accepted");
        expect_throw<std::invalid_argument>(5, {{0, 1}, {1, 2}, {3, 7}}, "bad id accepted");
        expect_throw<std::invalid_argument>(5, {{0, 1}, {-1, 2}}, "negative id accepted");
        expect_throw<std::invalid_argument>(0, {{0, 0}}, "id in an empty graph accepted");
    }
}

void shared_object() {
    std::mt19937_64 rng(7);
    const std::int32_t n = 3000;
    const ORVI_Core engine(n, random_edges(rng, n, 20000));
    const std::int32_t max_iters[] = {50, 0, 1, 3, -7, 2147483647};
    std::vector<Items> expected;
    for (const std::int32_t m : max_iters) expected.push_back(items(engine.fit_predict(m)));

    std::vector<std::thread> threads;
    threads.reserve(8);
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 6; ++k) {
                const int which = (t + k) % 6;
                if (items(engine.fit_predict(max_iters[which])) != expected[which]) ++mismatches[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 8; ++t)
        if (mismatches[t] != 0) fail("a concurrent call differs from the lone call", t);
}

}  // namespace

int main() {
    random_graphs();
    failure_paths();
    shared_object();
    std::puts("engine_stress: ok");
    return 0;
}
