// Node names as the readers produce them and the writers consume them: the UTF-8 text of every
// name, one after the other in node order, and where each ends. One allocation for the text and
// one for the ends, whatever the number of nodes, so that no per-name object exists until a
// caller asks for one.
#pragma once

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

private:
    std::vector<char> text_;
    std::vector<std::uint64_t> ends_;
};
