// Test probe: builds the engine from a graph on stdin and prints its graph model as JSON, so
// the tests can check every weight, strength and the threshold bit for bit (doubles in %a).
// Input: "graph N M" then M lines "u v"; or "keys N" to print the iteration order of a
// std::unordered_map<int32_t, int32_t> filled with 0..N-1 in ascending order.
#include <cstdio>
#include <iostream>
#include <string>

#include "orvi_core.hpp"

static void print_graph(const ORVI_Core& g) {
    std::printf("{\"adjacency\": [");
    for (std::size_t i = 0; i < g.adjacency.size(); ++i) {
        std::printf("%s[", i ? ", " : "");
        for (std::size_t k = 0; k < g.adjacency[i].size(); ++k)
            std::printf("%s%d", k ? ", " : "", g.adjacency[i][k]);
        std::printf("]");
    }
    std::printf("], \"degree\": [");
    for (std::size_t i = 0; i < g.degree.size(); ++i)
        std::printf("%s%d", i ? ", " : "", g.degree[i]);
    std::printf("], \"weights\": [");
    for (std::size_t i = 0; i < g.edge_weight.size(); ++i) {
        std::printf("%s{", i ? ", " : "");
        bool first = true;
        for (const auto& [j, w] : g.edge_weight[i]) {
            std::printf("%s\"%d\": \"%a\"", first ? "" : ", ", j, w);
            first = false;
        }
        std::printf("}");
    }
    std::printf("], \"strength\": [");
    for (std::size_t i = 0; i < g.strength.size(); ++i)
        std::printf("%s\"%a\"", i ? ", " : "", g.strength[i]);
    std::printf("], \"num_nodes\": %d, \"num_edges\": %d, \"threshold\": \"%a\"}\n", g.num_nodes,
                g.num_edges, g.weight_threshold);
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
    print_graph(ORVI_Core(static_cast<std::int32_t>(n), edges));
    return 0;
}
