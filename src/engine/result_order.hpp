// The iteration order of the result map, a std::unordered_map<int32_t, int32_t> created empty
// (one bucket, maximum load factor 1.0) and filled with the node ids 0..n-1 in ascending order.
//
// Built against libstdc++ (map_order.hpp), the order is produced without building the map.
// With the default hash an id is its own hash, and the map's bucket count never falls below
// its size, so every id already inserted sits alone in its bucket. libstdc++ then behaves
// simply: inserting into an empty bucket puts the new node at the front of the map's one list,
// and growing the bucket array re-inserts the list front to back, each node again into an empty
// bucket, which reverses it. So between two growths the ids are prepended one by one, and
// each growth reverses the whole list. When the map grows is decided by the library's own
// prime rehash policy, asked exactly as the map asks it, so the sizes follow the library that
// the module is linked with. Against any other library (or with the switch off) the map itself
// is built and walked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "map_order.hpp"

namespace orvi {

// Calls visit(id) for every id 0..n-1, in the map's iteration order.
#if ORVI_LIBSTDCXX_MAP_ORDER
template <class Visit>
void for_each_in_result_order(std::int32_t n, Visit&& visit) {
    // The list as runs of consecutive ids, each walked from `from` to `to` inclusive.
    struct IdRun {
        std::int32_t from, to;
    };
    std::vector<IdRun> list;                     // front to back
    std::__detail::_Prime_rehash_policy policy;  // the state of a new map's policy
    std::size_t buckets = 1;
    std::int32_t run_start = 0;  // ids run_start..k-1 were prepended since the last growth
    const auto flush = [&](std::int32_t k) {
        if (k > run_start) list.insert(list.begin(), IdRun{k - 1, run_start});
    };
    for (std::int32_t k = 0; k < n; ++k) {
        const std::pair<bool, std::size_t> growth =
            policy._M_need_rehash(buckets, static_cast<std::size_t>(k), 1);
        if (!growth.first) continue;
        buckets = growth.second;
        flush(k);
        run_start = k;
        std::vector<IdRun> reversed(list.rbegin(), list.rend());
        for (IdRun& segment : reversed) std::swap(segment.from, segment.to);
        list.swap(reversed);
    }
    flush(n);
    for (const IdRun& segment : list) {
        const std::int32_t step = segment.from <= segment.to ? 1 : -1;
        for (std::int32_t id = segment.from;; id += step) {
            visit(id);
            if (id == segment.to) break;
        }
    }
}
#else
template <class Visit>
void for_each_in_result_order(std::int32_t n, Visit&& visit) {
    // The ids leave the map before the first visit, so that what the visits build never has
    // to fit beside the map.
    std::vector<std::int32_t> order;
    {
        std::unordered_map<std::int32_t, std::int32_t> map;
        for (std::int32_t id = 0; id < n; ++id) map.emplace(id, id);
        order.reserve(map.size());
        for (const auto& entry : map) order.push_back(entry.first);
    }
    for (const std::int32_t id : order) visit(id);
}
#endif

}  // namespace orvi
