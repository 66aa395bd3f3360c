// Whether the engine may reproduce libstdc++'s std::unordered_map order without building the
// maps, the one place that decides it.
//
// The results follow the iteration order of fresh std::unordered_maps (the vote map's order
// breaks exact ties, the result map's order lays out the keys), that is the order of the
// standard library the engine is built with. Two fast paths know libstdc++'s order and skip
// the maps: the result order asks libstdc++'s own rehash policy when its list of nodes grows
// (result_order.hpp), and a tie between two labels goes to the later-created one, as libstdc++
// iterates such a map (vote_tally.hpp). Any other library may order its maps otherwise, so
// there the engine builds the real maps and follows them.
//
// ORVI_LIBSTDCXX_MAP_ORDER is 1 exactly when building against libstdc++. Defined 0 (with
// -DORVI_LIBSTDCXX_MAP_ORDER=0) it builds the real maps there too, which lets the tests hold the
// fast paths to them (tests/test_map_order.py).
#pragma once

#include <cstddef>  // any standard header defines the library's own macros, __GLIBCXX__ among them

#ifndef ORVI_LIBSTDCXX_MAP_ORDER
#ifdef __GLIBCXX__
#define ORVI_LIBSTDCXX_MAP_ORDER 1
#else
#define ORVI_LIBSTDCXX_MAP_ORDER 0
#endif
#endif

#if ORVI_LIBSTDCXX_MAP_ORDER && !defined(__GLIBCXX__)
#error "ORVI_LIBSTDCXX_MAP_ORDER=1 needs libstdc++: another library orders its maps otherwise"
#endif
