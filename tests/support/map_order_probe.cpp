// Test probe: the engine's results wherever a hash map's order decides them, printed so that
// two builds of the probe (the libstdc++ fast paths, and the real maps forced with
// -DORVI_LIBSTDCXX_MAP_ORDER=0) can be compared line by line. Commands on stdin:
//   "order N"           the result order of N nodes (for_each_in_result_order), one line;
//   "graph N M I T" and M lines "u v"
//                       the membership after at most I sweeps on one thread (ORVI_Core), then
//                       that of the engine on T threads (CommunityGraph, every graph shared
//                       out), one line each.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "engine/community_graph.hpp"
#include "engine/orvi_core.hpp"
#include "engine/result_order.hpp"

using orvi::CommunityGraph;
using orvi::EdgePairs;
using orvi::for_each_in_result_order;
using orvi::ORVI_Core;
using orvi::StopCheck;

namespace {

using NodeId = ORVI_Core::NodeId;

void print_line(const std::vector<NodeId>& values) {
    std::string line;
    for (const NodeId value : values) {
        if (!line.empty()) line += ' ';
        line += std::to_string(value);
    }
    std::printf("%s\n", line.c_str());
}

}  // namespace

int main() {
    std::string command;
    while (std::cin >> command) {
        NodeId n = 0;
        std::cin >> n;
        if (command == "order") {
            std::vector<NodeId> order;
            for_each_in_result_order(n, [&](NodeId id) { order.push_back(id); });
            print_line(order);
            continue;
        }
        std::size_t m = 0;
        std::int32_t max_iter = 0;
        int threads = 1;
        std::cin >> m >> max_iter >> threads;
        std::vector<ORVI_Core::Edge> edges(m);
        for (auto& [u, v] : edges) std::cin >> u >> v;
        StopCheck stop;
        print_line(ORVI_Core(n, edges).membership(max_iter, stop));
        const CommunityGraph graph(n, EdgePairs::of(edges), stop, threads, 0);
        print_line(graph.detect(max_iter, threads, stop, 0).membership);
    }
    return 0;
}
