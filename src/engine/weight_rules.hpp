// The arithmetic of the model, written once for every engine that builds it: a pair's weight,
// a node's strength, the threshold's two sums and its formula, a neighbour's vote factor and an
// entry's vote. Each is the stated IEEE double operations in the stated order, so whoever calls
// them (the builder on one machine, a rank's kernels in a distributed run) gets the same bits.
// Every one costs O(1) per value added.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace orvi::weight_rules {

// (c + 1) / (deg u + deg v - c + 1): one division of two exact integers. The sum of degrees is
// taken in 64 bits, so that degrees near the 32-bit limit cannot overflow; below it, the value
// is the same.
inline double pair_weight(std::int64_t common, std::int64_t degree_u, std::int64_t degree_v) {
    const std::int64_t rest = degree_u + degree_v - common;
    return static_cast<double>(common + 1) / static_cast<double>(rest + 1);
}

// A node's strength: the weights of its entries summed from 0 in list order.
inline double strength(const double* weight, std::size_t count) {
    double s = 0.0;
    for (std::size_t k = 0; k < count; ++k) s = s + weight[k];
    return s;
}

// The threshold's sum and sum of squares carried on over the next `count` weights.
inline void add_weights(const double* weight, std::size_t count, double& sum, double& squares) {
    for (std::size_t k = 0; k < count; ++k) {
        const double w = weight[k];
        sum = sum + w;
        const double square = w * w;
        squares = squares + square;
    }
}

// mean + (1 - exp(-sd / mean)) * sd over `pair_count` weights, from their two sums; sd from the
// one-pass population variance, 0 when that is not positive; 0 for no pairs.
inline double weight_threshold(double sum, double squares, std::int64_t pair_count) {
    double mean = 0.0, sd = 0.0, ratio = 0.0;
    if (pair_count > 0) {
        const double n = static_cast<double>(pair_count);
        mean = sum / n;
        const double variance = squares / n - mean * mean;
        sd = variance > 0.0 ? std::sqrt(variance) : 0.0;
        ratio = sd / mean;
    }
    return (1.0 - std::exp(-ratio)) * sd + mean;
}

// The factor of every vote cast for a neighbour of this strength: log(e + strength).
inline double vote_factor(double strength) {
    constexpr double e = 2.718281828459045;
    return std::log(e + strength);
}

// The votes of entries [begin, end): each one's neighbour's factor times its weight, one product.
// The factors are read all over memory once they pass the cache, so the factor of the entry
// `ahead` places on is fetched, that many reads being under way at once.
template <class Neighbour>
void entry_votes(const double* factor, const Neighbour* neighbour, const double* weight,
                 std::size_t begin, std::size_t end, double* vote) {
    constexpr std::size_t ahead = 64;
    for (std::size_t k = begin; k < end; ++k) {
        if (k + ahead < end)
            __builtin_prefetch(factor + static_cast<std::size_t>(neighbour[k + ahead]));
        vote[k] = factor[static_cast<std::size_t>(neighbour[k])] * weight[k];
    }
}

}  // namespace orvi::weight_rules
