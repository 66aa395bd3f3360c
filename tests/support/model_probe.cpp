// Test probe: builds the engine from a graph on stdin and prints its graph model as JSON, so
// the tests can check every weight, strength and the threshold bit for bit (doubles in %a).
// Input: "graph N M" then M lines "u v"; or "nodes N M", the M lines and node ids, to print
// those nodes alone; or "keys N" to print the iteration order of a
// std::unordered_map<int32_t, int32_t> filled with 0..N-1 in ascending order.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "engine/orvi_core.hpp"

using orvi::GraphModel;
using orvi::ORVI_Core;

static void print_graph(const GraphModel& g) {
    const GraphModel::NodeId n = g.num_nodes();
    std::printf("{\"adjacency\": [");
    for (GraphModel::NodeId i = 0; i < n; ++i) {
        std::printf("%s[", i ? ", " : "");
        for (std::size_t k = 0; k < g.adjacency(i).size(); ++k)
            std::printf("%s%d", k ? ", " : "", g.adjacency(i)[k]);
        std::printf("]");
    }
    std::printf("], \"degree\": [");
    for (GraphModel::NodeId i = 0; i < n; ++i) std::printf("%s%d", i ? ", " : "", g.degree(i));
    // One weight per distinct neighbour; every repeated entry must carry the same bits.
    std::printf("], \"weights\": [");
    for (GraphModel::NodeId i = 0; i < n; ++i) {
        std::printf("%s{", i ? ", " : "");
        const auto neighbours = g.adjacency(i);
        const auto weights = g.edge_weight(i);
        for (std::size_t k = 0; k < neighbours.size(); ++k) {
            if (k > 0 && neighbours[k] == neighbours[k - 1]) {
                if (weights[k] != weights[k - 1]) {
                    std::fprintf(stderr, "node %d: repeated entries weigh differently\n", i);
                    std::exit(1);
                }
                continue;
            }
            std::printf("%s\"%d\": \"%a\"", k ? ", " : "", neighbours[k], weights[k]);
        }
        std::printf("}");
    }
    std::printf("], \"strength\": [");
    for (GraphModel::NodeId i = 0; i < n; ++i)
        std::printf("%s\"%a\"", i ? ", " : "", g.strength(i));
    std::printf("], \"num_nodes\": %d, \"num_edges\": %d, \"threshold\": \"%a\"}\n", n,
                g.num_edges(), g.weight_threshold());
}

// Only the given nodes of a graph too large to print: each one's neighbour list, with every
// entry's weight, and its strength, as hex doubles; then the threshold.
static void print_nodes(const GraphModel& g, const std::vector<GraphModel::NodeId>& nodes) {
    std::printf("{\"nodes\": {");
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        const GraphModel::NodeId u = nodes[k];
        std::printf("%s\"%d\": {\"adjacency\": [", k ? ", " : "", u);
        for (std::size_t e = 0; e < g.adjacency(u).size(); ++e)
            std::printf("%s%d", e ? ", " : "", g.adjacency(u)[e]);
        std::printf("], \"weights\": [");
        for (std::size_t e = 0; e < g.edge_weight(u).size(); ++e)
            std::printf("%s\"%a\"", e ? ", " : "", g.edge_weight(u)[e]);
        std::printf("], \"strength\": \"%a\"}", g.strength(u));
    }
    std::printf("}, \"threshold\": \"%a\"}\n", g.weight_threshold());
}

int main() {
    std::string mode;
    long long n = 0;
    std::cin >> mode >> n;
    if (mode == "keys") {
        std::unordered_map<std::int32_t, std::int32_t> map;
        for (std::int32_t i = 0; i < n; ++i) map.emplace(i, i);
        for (const auto& entry : map) std::printf("%d\n", entry.first);
        return 0;
    }
    long long m = 0;
    std::cin >> m;
    std::vector<ORVI_Core::Edge> edges(static_cast<std::size_t>(m));
    for (auto& [u, v] : edges) std::cin >> u >> v;
    if (mode == "nodes") {
        std::vector<GraphModel::NodeId> nodes;
        for (GraphModel::NodeId u; std::cin >> u;) nodes.push_back(u);
        print_nodes(ORVI_Core(static_cast<std::int32_t>(n), edges).graph(), nodes);
        return 0;
    }
    print_graph(ORVI_Core(static_cast<std::int32_t>(n), edges).graph());
    return 0;
}
