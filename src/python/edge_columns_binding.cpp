// Edges given as two 1-D integer columns, read in place.
#include "engine_parts.hpp"

void bind_edge_columns(pybind11::module_& /*m*/, pybind11::class_<CommunityGraph>& /*graph*/) {}
