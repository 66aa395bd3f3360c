// Test probe: the iteration order of a fresh std::unordered_map<std::int32_t, double> after a
// sequence of insertions, to check the Python model of that order against the standard library
// the module is linked with. Each input line holds the keys of one map, inserted in that order
// (repeats only update); each output line holds the map's bucket count, then its keys in
// iteration order.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <unordered_map>

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::unordered_map<std::int32_t, double> map;
        std::istringstream keys(line);
        std::int32_t key = 0;
        while (keys >> key) map[key] += 1.0;
        std::printf("%zu", map.bucket_count());
        for (const auto& entry : map) std::printf(" %d", entry.first);
        std::printf("\n");
    }
    return 0;
}
