// Node names as the readers produce them and the writers consume them: the UTF-8 text of every
// name, one after the other in node order, and where each ends. One allocation for the text and
// one for the ends, whatever the number of nodes, so that no per-name object exists until a
// caller asks for one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

class NodeNames {
public:
    // Appends the name of the next node.
    void push_back(std::string_view name) {
        text_.insert(text_.end(), name.begin(), name.end());
        ends_.push_back(text_.size());
    }

    void reserve(std::size_t names, std::size_t bytes) {
        ends_.reserve(names);
        text_.reserve(bytes);
    }

    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }

    // The name of node i, valid until the next push_back.
    std::string_view operator[](std::size_t i) const {
        const std::uint64_t begin = i == 0 ? 0 : ends_[i - 1];
        return {text_.data() + begin, static_cast<std::size_t>(ends_[i] - begin)};
    }

    std::size_t text_bytes() const { return text_.size(); }

    // The first node whose name holds one of `bytes`, size() when none does: one scan of the
    // text, whatever the number of names.
    std::size_t first_holding_any(std::string_view bytes) const {
        const std::string_view text{text_.data(), text_.size()};
        const std::size_t found = text.find_first_of(bytes);
        if (found == std::string_view::npos) return size();
        // The name that holds byte `found` is the first whose end lies beyond it.
        return static_cast<std::size_t>(std::upper_bound(ends_.begin(), ends_.end(), found) -
                                        ends_.begin());
    }

private:
    std::vector<char> text_;
    std::vector<std::uint64_t> ends_;
};
