// Node names as the readers produce them and the writers consume them: the UTF-8 text of every
// name, one after the other in node order, and where each ends. One allocation for the text and
// one for the ends, whatever the number of nodes, so that no per-name object exists until a
// caller asks for one. Names that are the numbers 1, 2, 3, ... (a Matrix Market file's rows)
// are not stored at all but spelled when asked for: a file may declare two billion rows in one
// line, and their names would take 20 GiB before a single entry is read.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace orvi {

class NodeNames {
public:
    // Room for a name spelled on demand: the digits of any node number.
    using Spelling = std::array<char, 20>;

    // The names "1" .. "n", stored as nothing but their count.
    static NodeNames numbered(std::size_t n) {
        NodeNames names;
        names.numbered_ = n;
        return names;
    }

    // Appends the name of the next node.
    void push_back(std::string_view name) {
        text_.insert(text_.end(), name.begin(), name.end());
        ends_.push_back(text_.size());
    }

    void reserve(std::size_t names, std::size_t bytes) {
        ends_.reserve(names);
        text_.reserve(bytes);
    }

    std::size_t size() const { return numbered_ + ends_.size(); }
    bool empty() const { return size() == 0; }

    // The name of node i: a view of the stored text, valid until the next push_back, or of
    // `spelling`, where a numbered name is written, valid until its next use.
    std::string_view name(std::size_t i, Spelling& spelling) const {
        if (i < numbered_) {
            const std::to_chars_result written =
                std::to_chars(spelling.data(), spelling.data() + spelling.size(), i + 1);
            return {spelling.data(), static_cast<std::size_t>(written.ptr - spelling.data())};
        }
        i -= numbered_;
        const std::uint64_t begin = i == 0 ? 0 : ends_[i - 1];
        return {text_.data() + begin, static_cast<std::size_t>(ends_[i] - begin)};
    }

    // The first node whose name holds one of `bytes`, size() when none does: one scan of the
    // stored text, whatever the number of names. Numbered names are digits alone, so `bytes`
    // must hold no digit.
    std::size_t first_holding_any(std::string_view bytes) const {
        const std::string_view text{text_.data(), text_.size()};
        const std::size_t found = text.find_first_of(bytes);
        if (found == std::string_view::npos) return size();
        // The name that holds byte `found` is the first whose end lies beyond it.
        return numbered_ + static_cast<std::size_t>(
                               std::upper_bound(ends_.begin(), ends_.end(), found) - ends_.begin());
    }

private:
    std::size_t numbered_ = 0;  // the first names are "1" .. "numbered_", then the stored ones
    std::vector<char> text_;
    std::vector<std::uint64_t> ends_;
};

}  // namespace orvi
