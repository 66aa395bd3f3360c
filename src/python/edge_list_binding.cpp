// Edge-list files read into node names and an (m, 2) int32 edge array.
#include "engine_parts.hpp"

void bind_edge_list_files(pybind11::module_& /*m*/) {}
