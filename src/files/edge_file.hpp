// A graph as read from a file: the name of every node by id, the pairs in file order, and what
// the reader noticed on the way (a header line, a third column). Every reader fills one; the
// engine reads its pairs in place and the membership writer its names.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/edge_pairs.hpp"
#include "files/node_names.hpp"

namespace orvi {

struct EdgeFile {
    NodeNames names;
    std::vector<EdgePairs::Edge> edges;
    std::optional<std::vector<std::string>> header;  // the header line's fields, when it was one
    bool third_column = false;                       // some line had a third column, ignored
};

}  // namespace orvi
