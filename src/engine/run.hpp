// Small shared pieces of the engine's arrays: a read-only view of a run of consecutive values
// (a node's neighbours or their weights), and container sizes from signed counts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvi {

// A read-only run of consecutive values.
template <class T>
class Run {
public:
    Run(const T* begin, const T* end) : begin_(begin), end_(end) {}
    const T* begin() const { return begin_; }
    const T* end() const { return end_; }
    std::size_t size() const { return static_cast<std::size_t>(end_ - begin_); }
    bool empty() const { return begin_ == end_; }
    const T& operator[](std::size_t k) const { return begin_[k]; }

private:
    const T* begin_;
    const T* end_;
};

// A signed count as a container size; only called with counts already checked not negative.
inline std::size_t as_size(std::int32_t count) { return static_cast<std::size_t>(count); }

}  // namespace orvi
